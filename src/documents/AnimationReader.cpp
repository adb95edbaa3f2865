#include "documents/AnimationReader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/KroffTypes.h"
#include "documents/DocumentPaths.h"
#include "documents/DocumentTree.h"
#include "documents/SegmentDefinitions.h"
#include "model/Keyframe.h"
#include "model/QXSequence.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

namespace {
using tovcore::filesupport::File;
using tovcore::utility::Guid;

struct Curve {
  bool linear;
  float c1x, c1y, c2x, c2y;
};

Curve FromPreset(const QXAnimationControlPoints& p) {
  return Curve{p.mIsLinear, p.mPoints[1].x, p.mPoints[1].y, p.mPoints[2].x, p.mPoints[2].y};
}

// "timingFunction": a preset's name, or an object of control points; with
// none of the four given the curve is linear.
Curve ReadCurve(const ptree& animation) {
  const std::string name = ReadText(animation, "timingFunction");
  if (name == "linear") return FromPreset(QXAnimationControlPoints::sLinearInterpolationPoints);
  if (name == "easeIn") return FromPreset(QXAnimationControlPoints::sEaseInInterpolationPoints);
  if (name == "easeOut") return FromPreset(QXAnimationControlPoints::sEaseOutInterpolationPoints);
  if (name == "easeInOut") return FromPreset(QXAnimationControlPoints::sEaseInOutInterpolationPoints);
  Curve c;
  c.c1x = ReadFloat(animation, "timingFunction.c1x", -1.0f);
  c.c1y = ReadFloat(animation, "timingFunction.c1y", -1.0f);
  c.c2x = ReadFloat(animation, "timingFunction.c2x", -1.0f);
  c.c2y = ReadFloat(animation, "timingFunction.c2y", -1.0f);
  c.linear = c.c1x == -1.0f && c.c1y == -1.0f && c.c2x == -1.0f && c.c2y == -1.0f;
  return c;
}

const Curve kLinear = {true, 0.25f, 0.25f, 0.75f, 0.75f};

// Appends keyframe records to one clip description, never past the 128th.
class KeyframeWriter {
 public:
  KeyframeWriter(QXTrackClipInfo& info, int64_t rate, const std::string& layer)
      : mInfo(info), mRate(rate), mLayer(layer) {}

  // Room for `records` more; traced once per description when there is not.
  bool Room(int records) {
    if (mInfo.keyframeCount + records <= QX_MAX_KEYFRAMES) return true;
    if (!mFullTraced)
      TOV_TRACE("QXSequence", 5,
                "JsonParseAnimations: layer <" << mLayer << "> has more than " << QX_MAX_KEYFRAMES
                                               << " keyframes; the rest are dropped");
    mFullTraced = true;
    return false;
  }
  void Append(QXKeyframeType type, int64_t time, const float* values, int count, const Curve& curve) {
    QXKeyframe k;
    std::memset(&k, 0, sizeof k);
    k.type = type;
    k.time = _QXTime64{time, mRate};
    for (int i = 0; i < count; ++i) k.value[i] = values[i];
    k.linear = curve.linear;
    k.c1x = curve.c1x;
    k.c1y = curve.c1y;
    k.c2x = curve.c2x;
    k.c2y = curve.c2y;
    // Copied in: the record is packed, its members are not bound by reference.
    std::memcpy(&mInfo.keyframes[mInfo.keyframeCount], &k, sizeof k);
    ++mInfo.keyframeCount;
  }
  // A FROM keyframe with the animation's curve and a linear TO keyframe.
  void Pair(QXKeyframeType type, int64_t from, int64_t to, const Curve& curve, const float* fromValues,
            const float* toValues, int count) {
    if (!Room(2)) return;
    Append(type, from, fromValues, count, curve);
    Append(type, to, toValues, count, kLinear);
  }
  void Pair(QXKeyframeType type, int64_t from, int64_t to, const Curve& curve, float fromValue, float toValue) {
    Pair(type, from, to, curve, &fromValue, &toValue, 1);
  }

 private:
  QXTrackClipInfo& mInfo;
  int64_t mRate;
  const std::string& mLayer;
  bool mFullTraced = false;
};

// E(i, j): element 4 (i - 1) + (j - 1) of a transform.
constexpr int E(int i, int j) { return 4 * (i - 1) + (j - 1); }

void ScaleMatrix(float sx, float sy, float* m) {
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  m[0] = sx;
  m[5] = sy;
  m[10] = m[15] = 1.0f;
}

// The 2D affine transform as a column-major matrix: (a, b) the first
// column, (c, d) the second, the translation in elements 12 and 13, where
// the layer's own transform and the display keep it.
void AffineMatrix(const float v[6], float* m) {
  static const int kElement[6] = {0, 1, 4, 5, 12, 13};  // a, b, c, d, x, y
  ScaleMatrix(1.0f, 1.0f, m);
  m[0] = m[5] = 0.0f;
  for (int i = 0; i < 6; ++i) m[kElement[i]] = v[i];
}

QXAnimationControlPoints PointsOf(const QXKeyframe& k) {
  QXAnimationControlPoints points;
  points.mIsLinear = k.linear;
  points.mPoints[0] = {0.0f, 0.0f};
  points.mPoints[1] = {k.c1x, k.c1y};
  points.mPoints[2] = {k.c2x, k.c2y};
  points.mPoints[3] = {1.0f, 1.0f};
  return points;
}

// The curve of a span cut short at the fraction s of its length, so that the
// shorter span follows the longer one's values: the first part of the cubic
// in s (de Casteljau), rescaled to end at 1. The span's value runs along the
// curve's y in the fraction of time elapsed, as the model evaluates it.
void CutCurve(QXKeyframe& k, double s) {
  if (k.linear || !(s > 0.0) || !(s < 1.0)) return;
  const double y1 = k.c1y, y2 = k.c2y, a = 1.0 - s;
  const double q1 = s * y1;
  const double q2 = 2.0 * s * a * y1 + s * s * y2;
  const double q3 = 3.0 * s * a * a * y1 + 3.0 * s * s * a * y2 + s * s * s;
  if (q3 == 0.0) {
    // The value does not move before the cut: a flat span.
    k.linear = true;
    return;
  }
  k.c1y = ToFloat(q1 / q3);
  k.c2y = ToFloat(q2 / q3);
}

// Reads and writes one packed record through a copy.
template <class F>
void EditKeyframe(QXTrackClipInfo& info, int32_t index, F edit) {
  QXKeyframe k;
  std::memcpy(&k, &info.keyframes[index], sizeof k);
  edit(k);
  std::memcpy(&info.keyframes[index], &k, sizeof k);
}

// The volume records of the description make the bed's level; the fade takes
// over at `fadeStart`. Returns the level there, as the model evaluates the
// records (the list stretched over the clip), drops the records at or after
// it and cuts the span that crosses it, so that the fade's keys follow the
// animation's in time.
float CutVolumeKeysAtFade(QXTrackClipInfo& info, int64_t fadeStart) {
  const int32_t count = std::min<int32_t>(info.keyframeCount, QX_MAX_KEYFRAMES);
  std::vector<KeyframeScalar> volume;
  std::vector<int32_t> at;  // the record of each volume key
  for (int32_t i = 0; i < count; ++i) {
    QXKeyframe k;
    std::memcpy(&k, &info.keyframes[i], sizeof k);
    if (k.type != kQXKeyframeVolume) continue;
    volume.push_back(KeyframeScalar(k.time.numerator, k.value[0], PointsOf(k)));
    at.push_back(i);
  }
  float level = 1.0f;
  {
    std::vector<KeyframeScalar> stretched = volume;
    SetFirstAndLastKeyframe(stretched, info.inTime.numerator, info.outTime.numerator);
    if (!EvaluateScalarKeys(stretched, fadeStart, level)) level = 1.0f;
  }
  // The span from the last key before the fade to the first key after it.
  for (size_t v = 0; v + 1 < volume.size(); ++v) {
    const int64_t t0 = volume[v].mTime, t1 = volume[v + 1].mTime;
    if (t0 < fadeStart && fadeStart < t1) {
      // In doubles: the frames may span the whole 64-bit range.
      const double s = (double(fadeStart) - double(t0)) / (double(t1) - double(t0));
      EditKeyframe(info, at[v], [&](QXKeyframe& k) { CutCurve(k, s); });
      break;
    }
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    QXKeyframe k;
    std::memcpy(&k, &info.keyframes[i], sizeof k);
    if (k.type == kQXKeyframeVolume && k.time.numerator >= fadeStart) continue;
    if (kept != i) std::memcpy(&info.keyframes[kept], &info.keyframes[i], sizeof k);
    ++kept;
  }
  if (kept < count) std::memset(&info.keyframes[kept], 0, sizeof(QXKeyframe) * size_t(count - kept));
  info.keyframeCount = kept;
  return level;
}

// The spare description of this thread; null while one is in use.
thread_local std::unique_ptr<QXTrackClipInfo> tSpareClipInfo;
}  // namespace

ScratchClipInfo::ScratchClipInfo() : mInfo(tSpareClipInfo ? tSpareClipInfo.release() : new QXTrackClipInfo()) {
  std::memset(mInfo, 0, sizeof *mInfo);
}

ScratchClipInfo::~ScratchClipInfo() {
  if (tSpareClipInfo)
    delete mInfo;
  else
    tSpareClipInfo.reset(mInfo);
}

int64_t FrameOfTime(double seconds, int64_t rate) { return TruncateToInt64(seconds * double(rate)); }

float ToFloat(double value) {
  if (value > double(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (value < -double(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  return float(value);
}

namespace {

// What one layer's animations are read from: its node and name, the
// properties it starts with, its media (none: animations only) and the
// window it plays in; all of it the caller's, for the length of the reading.
struct AnimatedLayer {
  const std::string& name;
  const ptree& node;
  const QXLayerProperties& properties;
  const File& document;
  // ---- the media ----
  const std::u16string& asset;  // empty: a layer of animations only
  bool audio;                   // a video or audio clip: the layer's volume applies
  bool photo;                   // a photo: a GUID names the host's image
  uint32_t kind;                // the document's media kind
  const Guid& lookGuid;         // the video's own look, by GUID
  float volume;
  bool fadeOut;        // the audio bed fades out at its end
  double mediaOffset;  // seconds into the media at the layer's start
  // ---- the window ----
  double parentBegin;
  double parentDuration;
  int64_t frameRate;  // frames a second of the clip's times
};

// A layer's timing in its window, in seconds.
struct LayerTiming {
  double begin = 0.0;  // after the window's start
  double duration = 0.0;
  double inWindow = 0.0;  // how much of it lies inside the window
  double end = 0.0;       // in the parent's time: where animations are cut
};

// "beginTime" and "duration" (the window's length when absent).
LayerTiming ReadLayerTiming(const AnimatedLayer& layer) {
  LayerTiming t;
  t.begin = ReadDouble(layer.node, "beginTime", -1.0);
  if (t.begin == -1.0) t.begin = 0.0;
  t.duration = ReadDouble(layer.node, "duration", -1.0);
  if (t.duration == -1.0) t.duration = layer.parentDuration;
  t.inWindow = t.begin + t.duration > layer.parentDuration ? layer.parentDuration - t.begin : t.duration;
  t.end = layer.parentBegin + t.begin + t.duration;
  return t;
}

// The clip's start in the sequence and its in and out points in the media.
void SetClipTimes(const AnimatedLayer& layer, const LayerTiming& timing, QXTrackClipInfo& info) {
  const int64_t rate = layer.frameRate;
  info.startTime = _QXTime64{FrameOfTime(layer.parentBegin + timing.begin - layer.mediaOffset, rate), rate};
  info.inTime = _QXTime64{FrameOfTime(layer.mediaOffset, rate), rate};
  info.outTime = _QXTime64{TruncateToInt64((timing.duration + layer.mediaOffset) * double(rate) + 0.5), rate};
}

// One animation as the keyframe writer needs it: its node, its FROM and TO
// frames and its curve.
struct AnimationSpan {
  const ptree& node;
  int64_t from, to;
  Curve curve;
};

// Writes the keyframe pairs of one animation's key path; any other key
// path makes none. True for a volume animation.
bool WriteAnimationKeys(const std::string& keyPath, const AnimationSpan& span, const QXLayerProperties& properties,
                        const QXSequence& sequence, KeyframeWriter& keys) {
  const ptree& a = span.node;
  const int64_t from = span.from, to = span.to;
  const Curve& curve = span.curve;
  const float* t = properties.Transform();
  auto number = [&a](const char* key, double def) { return ReadDouble(a, key, def); };
  auto parameter = [&](const char* key, float def) { return sequence.GetFloatParameterValue(a, key, def); };
  // A scalar pair of doubles (the TO value defaults to `toDefault`, or to
  // the FROM value when it is null).
  auto doubles = [&](QXKeyframeType type, double fromDefault, const double* toDefault) {
    const double f = number("fromValue", fromDefault);
    const double v = number("toValue", toDefault ? *toDefault : f);
    keys.Pair(type, from, to, curve, ToFloat(f), ToFloat(v));
  };
  auto parameters = [&](QXKeyframeType type, const char* fromKey, const char* toKey, float fromDefault) {
    const float f = parameter(fromKey, fromDefault);
    keys.Pair(type, from, to, curve, f, parameter(toKey, f));
  };
  auto scale = [&](bool x, bool y) {
    const float f = ReadFloat(a, "fromValue", 1.0f), v = ReadFloat(a, "toValue", 1.0f);
    float m0[16], m1[16];
    ScaleMatrix(x ? f : 1.0f, y ? f : 1.0f, m0);
    ScaleMatrix(x ? v : 1.0f, y ? v : 1.0f, m1);
    keys.Pair(kQXKeyframeTransform3D, from, to, curve, m0, m1, 16);
  };
  static const double kZero = 0.0;

  if (keyPath == "volume") {
    doubles(kQXKeyframeVolume, 0.0, &kZero);
    return true;
  }
  if (keyPath == "opacity") {
    doubles(kQXKeyframeOpacity, properties.Property(kQXOpacity), nullptr);
  } else if (keyPath == "position") {
    parameters(kQXKeyframeCenterX, "fromValue.x", "toValue.x", properties.Property(kQXCenterX));
    parameters(kQXKeyframeCenterY, "fromValue.y", "toValue.y", properties.Property(kQXCenterY));
  } else if (keyPath == "bounds") {
    parameters(kQXKeyframeWidth, "fromValue.width", "toValue.width", properties.Property(kQXWidth));
    parameters(kQXKeyframeTopLeftOriginX, "fromValue.x", "toValue.x", properties.Property(kQXTopLeftOriginX));
    parameters(kQXKeyframeHeight, "fromValue.height", "toValue.height", properties.Property(kQXHeight));
    parameters(kQXKeyframeTopLeftOriginY, "fromValue.y", "toValue.y", properties.Property(kQXTopLeftOriginY));
  } else if (keyPath == "zPosition") {
    doubles(kQXKeyframeZPosition, 0.0, &kZero);
  } else if (keyPath == "transform") {
    // The animation's digits R and C address element E(R, C), the
    // transpose of the layer node's keys of the same digits.
    float m0[16], m1[16];
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c)
        m0[E(r, c)] = ReadFloat(a, "fromValue.m" + std::to_string(r) + std::to_string(c), t[E(c, r)]);
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 4; ++c)
        m1[E(r, c)] = ReadFloat(a, "toValue.m" + std::to_string(r) + std::to_string(c), m0[E(r, c)]);
    keys.Pair(kQXKeyframeTransform3D, from, to, curve, m0, m1, 16);
  } else if (keyPath == "affineTransform") {
    // a, b, c, d, x, y; from the layer's own a (0), b (1), c (4), d (5)
    // and translation (12, 13).
    static const char* const kFrom[6] = {"fromValue.a", "fromValue.b", "fromValue.c",
                                         "fromValue.d", "fromValue.x", "fromValue.y"};
    static const char* const kTo[4] = {"toValue.a", "toValue.b", "toValue.c", "toValue.d"};
    static const int kDefault[6] = {0, 1, 4, 5, 12, 13};
    float f[6], v[6];
    for (int i = 0; i < 6; ++i) f[i] = ReadFloat(a, kFrom[i], t[kDefault[i]]);
    for (int i = 0; i < 4; ++i) v[i] = ReadFloat(a, kTo[i], f[i]);
    // The translation's TO keys are written in capitals; the lower-case
    // ones, as the FROM side has them, are read when those are absent.
    v[4] = ReadFloat(a, "toValue.X", ReadFloat(a, "toValue.x", f[4]));
    v[5] = ReadFloat(a, "toValue.Y", ReadFloat(a, "toValue.y", f[5]));
    float m0[16], m1[16];
    AffineMatrix(f, m0);
    AffineMatrix(v, m1);
    keys.Pair(kQXKeyframeTransform3D, from, to, curve, m0, m1, 16);
  } else if (keyPath == "angle" || keyPath == "transform.rotation.z") {
    doubles(kQXKeyframeAngle, 0.0, &kZero);
  } else if (keyPath == "backgroundColor") {
    static const char* const kFrom[4] = {"fromValue.r", "fromValue.g", "fromValue.b", "fromValue.a"};
    static const char* const kTo[4] = {"toValue.r", "toValue.g", "toValue.b", "toValue.a"};
    float f[4], v[4];
    for (int i = 0; i < 4; ++i) f[i] = ReadFloat(a, kFrom[i], 0.0f);
    for (int i = 0; i < 4; ++i) v[i] = ReadFloat(a, kTo[i], 0.0f);
    keys.Pair(kQXKeyframeBackgroundColor, from, to, curve, f, v, 4);
  } else if (keyPath == "position.x") {
    parameters(kQXKeyframeCenterX, "fromValue", "toValue", properties.Property(kQXCenterX));
  } else if (keyPath == "position.y") {
    parameters(kQXKeyframeCenterY, "fromValue", "toValue", properties.Property(kQXCenterY));
  } else if (keyPath == "bounds.size.width") {
    parameters(kQXKeyframeWidth, "fromValue", "toValue", properties.Property(kQXWidth));
  } else if (keyPath == "bounds.size.height") {
    parameters(kQXKeyframeHeight, "fromValue", "toValue", properties.Property(kQXHeight));
  } else if (keyPath == "transform.scale") {
    scale(true, true);
  } else if (keyPath == "transform.scale.x") {
    scale(true, false);
  } else if (keyPath == "transform.scale.y") {
    scale(false, true);
  }
  return false;
}

// Every animation of the layer (its "keyPath" required), each cut at the
// layer's end; one that has no time left makes no keyframe. True when one
// animates the volume.
bool WriteAnimations(const AnimatedLayer& layer, const LayerTiming& timing, const QXSequence& sequence,
                     KeyframeWriter& keys) {
  bool volumeAnimated = false;
  const auto animations = layer.node.get_child_optional("animations");
  if (!animations) return false;
  for (const ptree::value_type& item : *animations) {
    const ptree& a = item.second;
    const std::string keyPath = a.get_child("keyPath").data();  // required
    const double animBegin = ReadDouble(a, "beginTime", 0.0);
    double animDuration = ReadDouble(a, "duration", 0.0);
    const Curve curve = ReadCurve(a);
    if (animBegin + animDuration > timing.end) animDuration = timing.end - animBegin;
    if (!(animDuration > 0.0)) continue;
    const int64_t from = FrameOfTime(animBegin + layer.mediaOffset, layer.frameRate);
    const int64_t to = FrameOfTime((animBegin + layer.mediaOffset) + animDuration, layer.frameRate);
    const AnimationSpan span{a, from, to, curve};
    if (WriteAnimationKeys(keyPath, span, layer.properties, sequence, keys)) volumeAnimated = true;
  }
  return volumeAnimated;
}

// The layer's volume, unless an animation drives it, and the audio bed's
// fade-out, ending at the clip's end in media time: the layer's level until
// 2 seconds before (or from the clip's start when it is shorter), then
// linearly down to silence. A volume animation drives the level until the
// fade begins, and the fade starts from the level it has reached there.
void WriteVolumeAndFade(const AnimatedLayer& layer, const LayerTiming& timing, bool volumeAnimated,
                        QXTrackClipInfo& info, KeyframeWriter& keys) {
  if (layer.audio && !volumeAnimated && keys.Room(1)) keys.Append(kQXKeyframeVolume, 0, &layer.volume, 1, kLinear);
  if (!layer.fadeOut) return;
  const int64_t rate = layer.frameRate;
  const double clipEnd = layer.mediaOffset + timing.duration;
  const int64_t fadeStart = FrameOfTime(std::max(layer.mediaOffset, clipEnd - 2.0), rate);
  const float silence = 0.0f;
  if (volumeAnimated) {
    const float level = CutVolumeKeysAtFade(info, fadeStart);
    if (keys.Room(2)) {
      keys.Append(kQXKeyframeVolume, fadeStart, &level, 1, kLinear);
      keys.Append(kQXKeyframeVolume, FrameOfTime(clipEnd, rate), &silence, 1, kLinear);
    }
  } else if (keys.Room(3)) {
    keys.Append(kQXKeyframeVolume, FrameOfTime(layer.mediaOffset, rate), &layer.volume, 1, kLinear);
    keys.Append(kQXKeyframeVolume, fadeStart, &layer.volume, 1, kLinear);
    keys.Append(kQXKeyframeVolume, FrameOfTime(clipEnd, rate), &silence, 1, kLinear);
  }
}

// The layer's track with its one clip entry over the layer's media.
void AddMediaClip(QXSequence& sequence, const AnimatedLayer& layer, QXTrackClipInfo& info, bool headsUp) {
  // The media: a photo named by GUID comes from the host, a video or audio
  // named by GUID is a file the host names now, anything else a path.
  const std::u16string mapped = sequence.MapParameterToString(layer.asset);
  std::string narrow;
  narrow.reserve(mapped.size());
  for (char16_t unit : mapped) narrow.push_back(char(unit & 0xFF));
  const Guid assetGuid = ConvertStringToGuid(narrow);
  PrepareMediaAsyncInfo media(_QXGUID(), sequence.GetNotificationGuid());
  const PrepareMediaAsyncInfo look(ConvertGUID(layer.lookGuid), sequence.GetNotificationGuid());
  File file;
  if (layer.photo && !assetGuid.IsNull()) {
    media.mMediaGuid = ConvertGUID(assetGuid);
    TOV_TRACE("QXSequence", 6, "JsonParseAnimations:isPhoto with GUID: AddClip  : " << tovcore::UTF16to8(mapped));
  } else {
    file = assetGuid.IsNull() ? Filepath2File(mapped, layer.document)
                              : GUID2File(assetGuid, layer.document, sequence.GetNotificationGuid());
    TOV_TRACE("QXSequence", 6, "JsonParseSlideShow: AddClip  : " << file.GetFullPathUTF8());
  }
  sequence.CreateNewTrack(layer.name)
      ->AddClipFromFilePath2(file, &info, media, look, layer.properties, layer.kind, headsUp);
}

}  // namespace

void QXSequence::JsonParseAnimations(const std::string& name, const ptree& node, QXLayerProperties properties,
                                     const File& document, const std::u16string& asset, double parentBegin,
                                     int64_t frameRate, double parentDuration, double mediaOffset, bool audio,
                                     bool photo, bool fadeOut, uint32_t kind, Guid lookGuid, float volume) {
  const AnimatedLayer layer{name,     node,   properties, document,    asset,       audio,          photo,    kind,
                            lookGuid, volume, fadeOut,    mediaOffset, parentBegin, parentDuration, frameRate};
  // Only a layer with no time at all in its window is dropped.
  const LayerTiming timing = ReadLayerTiming(layer);
  if (timing.inWindow == 0.0) return;

  // One description per layer, zeroed, on the heap (the readers recurse).
  const ScratchClipInfo info;
  SetClipTimes(layer, timing, *info);
  const bool headsUp = ReadBool(layer.node, "headsUpDisplay", false);
  KeyframeWriter keys(*info, layer.frameRate, layer.name);
  const bool volumeAnimated = WriteAnimations(layer, timing, *this, keys);

  if (layer.asset.empty()) {
    TOV_TRACE("QXSequence", 6, "ParseCSVFile: AddClip Animation : ");
    CreateNewTrack(layer.name)->AddClipForAnimation(info.get(), layer.properties, headsUp);
    return;
  }
  WriteVolumeAndFade(layer, timing, volumeAnimated, *info, keys);
  AddMediaClip(*this, layer, *info, headsUp);
}

}  // namespace Vistarix
