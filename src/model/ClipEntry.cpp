/*
 * Turns a host's clip record into an entry with tick times and keyframe lists, and evaluates those
 * lists into layer properties. Both Create overloads go through Initialize, which converts the
 * times, hands each keyframe record to CreateKeyframe, and then extends the lists to the in and
 * out times. ValidateTrackClipInfo rejects bad times and counts, whereas Initialize carries on
 * with clamped values and a trace. No lock guards the lists, so changes such as ScaleKeyframes
 * must be finished before other threads evaluate the entry.
 */
#include "model/ClipEntry.h"

#include <cstring>
#include <limits>

#include "tovcore/Trace.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {
using tovcore::utility::Guid;
constexpr int64_t kTicks = tovmediatypes::kTicksPerSecond;

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

double Seconds(int64_t ticks) { return double(ticks) / double(kTicks); }

// Converts one record time, tracing what cannot be converted exactly.
int64_t ConvertTime(int64_t value, int64_t scale, const char* what) {
  // Set even when the conversion fails, so a bad time carries on as 0 or as the nearest limit.
  int64_t ticks;
  if (!ClipEntry::RecordTimeToTicks(value, scale, &ticks))
    TOV_TRACE("QXSequence", 1, "ClipEntry: " << what << " " << value << "/" << scale << " is not a valid time");
  return ticks;
}
}  // namespace

// For 1001/30000 the unit is 254016000000 / 30000 = 8467200 ticks and the result 8475667200. A
// scale that does not divide evenly loses the remainder once per unit: 11/11 gives 23092363636 x
// 11 = 254015999996, four ticks short of a second.
bool ClipEntry::RecordTimeToTicks(int64_t value, int64_t scale, int64_t* ticks) {
  if (scale == 0) {
    *ticks = 0;
    return false;
  }
  const int64_t perUnit = kTicks / scale;
  if (__builtin_mul_overflow(perUnit, value, ticks)) {
    // Overflow means neither factor is 0, so comparing their signs gives the sign of the true
    // product. The wrapped value already stored in *ticks is then replaced.
    const bool negative = (perUnit < 0) != (value < 0);
    *ticks = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return false;
  }
  return true;
}

// Stops at the first failure; `why` may be null when the caller needs no text. Unknown keyframe
// types pass here and are dropped later by CreateKeyframe.
bool ClipEntry::ValidateTrackClipInfo(const QXTrackClipInfo* info, std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!info) return fail("no clip information");
  // Must come before the keyframe loop, which trusts the count as its bound on the record's array.
  if (info->keyframeCount < 0 || info->keyframeCount > QX_MAX_KEYFRAMES)
    return fail("keyframe count " + std::to_string(info->keyframeCount) + " is outside 0 to 128");
  int64_t start, in, out, sum;
  if (!RecordTimeToTicks(info->startTime.numerator, info->startTime.denominator, &start) ||
      !RecordTimeToTicks(info->inTime.numerator, info->inTime.denominator, &in) ||
      !RecordTimeToTicks(info->outTime.numerator, info->outTime.denominator, &out))
    return fail("a clip time has a zero scale or is out of range");
  // Only the overflow matters; the sum is discarded. Initialize forms the same two sums and clamps
  // them instead.
  if (__builtin_add_overflow(start, in, &sum) || __builtin_add_overflow(start, out, &sum))
    return fail("the clip's sequence times are out of range");
  for (int32_t i = 0; i < info->keyframeCount; ++i) {
    int64_t t;
    if (!RecordTimeToTicks(info->keyframes[i].time.numerator, info->keyframes[i].time.denominator, &t))
      return fail("keyframe " + std::to_string(i) + " has a zero scale or is out of range");
  }
  return true;
}

boost::shared_ptr<ClipEntry> ClipEntry::Create(const Guid& mediaGuid, const QXTrackClipInfo* info,
                                               const QXLayerProperties& properties, uint32_t kind) {
  // The constructor is private, so the object is made with new here; boost::make_shared could not
  // reach it.
  boost::shared_ptr<ClipEntry> entry(new ClipEntry);
  entry->Initialize(boost::shared_ptr<QXBaseSequence>(), mediaGuid, Guid::CreateUnique(), info, properties, kind);
  return entry;
}

boost::shared_ptr<ClipEntry> ClipEntry::Create(const boost::shared_ptr<QXBaseSequence>& clip,
                                               const QXTrackClipInfo* info, const QXLayerProperties& properties,
                                               uint32_t kind) {
  boost::shared_ptr<ClipEntry> entry(new ClipEntry);
  // Drawn in its own statement, so the media GUID is made before the entry GUID. As two arguments
  // of one call their order would be unspecified.
  const Guid media = Guid::CreateUnique();
  entry->Initialize(clip, media, Guid::CreateUnique(), info, properties, kind);
  return entry;
}

void ClipEntry::Initialize(const boost::shared_ptr<QXBaseSequence>& clip, const Guid& mediaGuid, const Guid& entryGuid,
                           const QXTrackClipInfo* info, const QXLayerProperties& properties, uint32_t kind) {
  mClip = clip;
  mMediaGuid = mediaGuid;
  mGuid = entryGuid;
  mInitialProperties = properties;
  mKind = kind;
  // Without a record a new entry keeps zero times and empty lists, so it evaluates to its initial
  // properties.
  if (!info) return;

  mStartTime = ConvertTime(info->startTime.numerator, info->startTime.denominator, "start time");
  mInTime = ConvertTime(info->inTime.numerator, info->inTime.denominator, "in time");
  mOutTime = ConvertTime(info->outTime.numerator, info->outTime.denominator, "out time");
  // The start time is where clip-local time 0 falls on the sequence. With start 10 s, in 2 s and
  // out 5 s, the clip occupies 12 s to 15 s.
  mSequenceInTime = SaturatingAdd(mStartTime, mInTime);
  mSequenceOutTime = SaturatingAdd(mStartTime, mOutTime);

  // The record holds 128 keyframes; a larger count would read past it.
  int32_t count = info->keyframeCount;
  // A negative count needs no clamp, as the loop below then does not run.
  if (count > QX_MAX_KEYFRAMES) {
    TOV_TRACE("QXSequence", 1,
              "ClipEntry: keyframe count " << count << " exceeds " << QX_MAX_KEYFRAMES << "; the rest are refused");
    count = QX_MAX_KEYFRAMES;
  }
  for (int32_t i = 0; i < count; ++i) {
    // Copied out: the record is packed, so its members are not bound by reference.
    QXKeyframe record;
    std::memcpy(&record, &info->keyframes[i], sizeof record);
    QXAnimationControlPoints points;
    points.mIsLinear = record.linear;
    // The record supplies only the two inner points. The outer ones are fixed, so a curve begins
    // at 0 and ends at 1.
    points.mPoints[0] = {0.0f, 0.0f};
    points.mPoints[1] = {record.c1x, record.c1y};
    points.mPoints[2] = {record.c2x, record.c2y};
    points.mPoints[3] = {1.0f, 1.0f};
    CreateKeyframe(record, points);
  }

  // Runs after all keys are in, because it looks at the front and back of each list. With in 0 s,
  // out 10 s and keys at 2 s and 6 s, copies at 0 s and 10 s hold the end values; without them,
  // ticks outside 2 s to 6 s would fall back to the initial property. A single key needs no
  // copies, since it applies at any tick.
  SetFirstAndLastKeyframe(mVolumeKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mOpacityKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mCenterXKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mCenterYKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mTopLeftOriginXKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mTopLeftOriginYKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mWidthKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mHeightKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mTransform3DKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mZPositionKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mBackgroundColorKeys, mInTime, mOutTime);
  SetFirstAndLastKeyframe(mAngleKeys, mInTime, mOutTime);
}

// A null result also covers the two vector types, which CreateKeyframe must therefore tell apart
// from unknown ones.
std::vector<KeyframeScalar>* ClipEntry::ScalarList(QXKeyframeType type) {
  switch (type) {
    case kQXKeyframeVolume:
      return &mVolumeKeys;
    case kQXKeyframeOpacity:
      return &mOpacityKeys;
    case kQXKeyframeCenterX:
      return &mCenterXKeys;
    case kQXKeyframeCenterY:
      return &mCenterYKeys;
    case kQXKeyframeTopLeftOriginX:
      return &mTopLeftOriginXKeys;
    case kQXKeyframeTopLeftOriginY:
      return &mTopLeftOriginYKeys;
    case kQXKeyframeWidth:
      return &mWidthKeys;
    case kQXKeyframeHeight:
      return &mHeightKeys;
    case kQXKeyframeZPosition:
      return &mZPositionKeys;
    case kQXKeyframeAngle:
      return &mAngleKeys;
    default:
      return nullptr;
  }
}

// Keys are appended in record order without sorting. Evaluation looks for neighbours that bracket
// the tick, and a pair whose times descend brackets none, so records need to come in time order.
void ClipEntry::CreateKeyframe(const QXKeyframe& record, const QXAnimationControlPoints& points) {
  const bool scalar = ScalarList(record.type) != nullptr;
  // Tested before the time, so an unknown type is dropped without a trace even if its scale is 0.
  if (!scalar && record.type != kQXKeyframeTransform3D && record.type != kQXKeyframeBackgroundColor) return;
  // Only a zero scale refuses the key; a time that overflows is kept at the nearest limit.
  if (record.time.denominator == 0) {
    TOV_TRACE("QXSequence", 1, "ClipEntry: keyframe of type " << record.type << " with time scale 0 refused");
    return;
  }
  const int64_t t = ConvertTime(record.time.numerator, record.time.denominator, "keyframe time");
  if (record.type == kQXKeyframeZPosition) {
    // The list stores plain KeyframeScalar objects, so the key is sliced here. Nothing is lost, as
    // the derived class adds no members.
    mZPositionKeys.push_back(ZPositionKeyframe(t, record.value[0], points));
  } else if (scalar) {
    // The list a key stands in tells its property; mType stays at the constructor's default of 1.
    ScalarList(record.type)->push_back(KeyframeScalar(t, record.value[0], points));
  } else if (record.type == kQXKeyframeTransform3D) {
    QXTransform3D transform;
    std::memcpy(transform.m, record.value, sizeof transform.m);
    mTransform3DKeys.push_back(Transform3DKeyframe(t, kQXTransformSlot, transform, points));
  } else {
    const QXColor color{record.value[0], record.value[1], record.value[2], record.value[3]};
    mBackgroundColorKeys.push_back(BackgroundColorKeyframe(t, kQXBackgroundColorSlot, color, points));
  }
}

void ClipEntry::InterpolateScalar(const std::vector<KeyframeScalar>& keys, int64_t tick, QXPropertyIndex index,
                                  QXLayerProperties& properties) {
  InterpolateScalarKeys(keys, tick, index, properties);
}

void ClipEntry::InterpolateVector(const std::vector<KeyframeVector>& keys, int64_t tick, QXPropertyIndex,
                                  QXLayerProperties& properties) {
  InterpolateVectorKeys(keys, tick, properties);
}

// Volume keys take no part here.
void ClipEntry::InterpolateVideoChannelsAtTime(int64_t tick, QXLayerProperties& properties) const {
  if (tick < 0) tick = 0;
  // Must come first: it overwrites the whole output, and a property whose list gives no value at
  // this tick keeps what is set here.
  properties = mInitialProperties;
  InterpolateScalar(mOpacityKeys, tick, kQXOpacity, properties);
  InterpolateScalar(mCenterXKeys, tick, kQXCenterX, properties);
  InterpolateScalar(mCenterYKeys, tick, kQXCenterY, properties);
  InterpolateScalar(mTopLeftOriginXKeys, tick, kQXTopLeftOriginX, properties);
  InterpolateScalar(mTopLeftOriginYKeys, tick, kQXTopLeftOriginY, properties);
  InterpolateScalar(mWidthKeys, tick, kQXWidth, properties);
  InterpolateScalar(mHeightKeys, tick, kQXHeight, properties);
  // The index argument is only a filler; the keys carry their own first slot.
  InterpolateVector(mTransform3DKeys, tick, kQXOpacity, properties);
  InterpolateScalar(mZPositionKeys, tick, kQXZPosition, properties);
  InterpolateVector(mBackgroundColorKeys, tick, kQXOpacity, properties);
  InterpolateScalar(mAngleKeys, tick, kQXAngle, properties);
  // Set after the copy above, which would otherwise replace it with the flag from the initial
  // properties.
  properties.mHeadsUpDisplay = mHeadsUpDisplay;
}

void ClipEntry::ScaleKeyframes(QXPropertyIndex index, float factor) {
  // The position in this table is the QXPropertyIndex value, so the order must follow that
  // enumeration.
  std::vector<KeyframeScalar>* lists[] = {&mOpacityKeys,        &mAngleKeys,   &mZPositionKeys,
                                          &mCenterXKeys,        &mCenterYKeys, &mTopLeftOriginXKeys,
                                          &mTopLeftOriginYKeys, &mWidthKeys,   &mHeightKeys};
  // The cast turns a negative index into a huge one, so one comparison rejects both ends.
  if (size_t(index) >= sizeof lists / sizeof lists[0]) return;
  // Calls accumulate: factors 2 and then 3 multiply the keys by 6. The value in mInitialProperties
  // is not scaled.
  for (KeyframeScalar& key : *lists[index]) key.mValue *= factor;
}

void ClipEntry::DumpKeyframe() const {
  TOV_TRACE("DumpTracks", 6, "    Clip:   " << mInitialProperties.mName);
  // This prints the sequence in time, not mStartTime. The bracketed number is seconds times 30, so
  // 2.5 s shows 75.
  TOV_TRACE("DumpTracks", 6,
            "    startTime: " << Seconds(mSequenceInTime) << " (" << Seconds(mSequenceInTime) * 30 << ")");
  TOV_TRACE("DumpTracks", 6, "    inTime: " << Seconds(mInTime));
  TOV_TRACE("DumpTracks", 6, "    outTime: " << Seconds(mOutTime));
  // Subtracted as doubles, because clamped times at opposite limits would overflow a 64-bit
  // difference.
  const double duration = (double(mOutTime) - double(mInTime)) / double(kTicks);
  TOV_TRACE("DumpTracks", 6, "    duration: " << duration << " (" << duration * 30 << ")");
  const std::pair<const char*, const std::vector<KeyframeScalar>*> lists[] = {
      {"        Volume time: ", &mVolumeKeys},
      {"        Opacity time: ", &mOpacityKeys},
      {"        Angle time: ", &mAngleKeys},
      {"        ZPosition time: ", &mZPositionKeys},
      {"        CenterX time: ", &mCenterXKeys},
      {"        CenterY time: ", &mCenterYKeys},
      {"        TopLeftOriginX time: ", &mTopLeftOriginXKeys},
      {"        TopLeftOriginY time: ", &mTopLeftOriginYKeys},
      {"        Width time: ", &mWidthKeys},
      {"        Height time: ", &mHeightKeys},
  };
  for (const auto& list : lists)
    for (const KeyframeScalar& key : *list.second)
      TOV_TRACE("DumpTracks", 6, list.first << Seconds(key.mTime) << " : " << key.GetValue());
}

}  // namespace Vistarix
