#include "documents/TransitionReader.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/KroffTypes.h"
#include "documents/AnimationReader.h"
#include "documents/ReadingWork.h"
#include "documents/SlideShowReader.h"
#include "model/Keyframe.h"
#include "model/QXLayer.h"
#include "model/QXLayerPropertyUpdate.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
using WriteLock = std::unique_lock<std::shared_mutex>;

bool HasRoomForPair(const QXTrackClipInfo* info) {
  return info && info->keyframeCount >= 0 && info->keyframeCount + 2 <= QX_MAX_KEYFRAMES;
}

// Reads and writes one packed record through a copy.
template <class F>
void EditRecord(QXTrackClipInfo* info, int index, F edit) {
  QXKeyframe k;
  std::memcpy(&k, &info->keyframes[index], sizeof k);
  edit(k);
  std::memcpy(&info->keyframes[index], &k, sizeof k);
}

// Which way a transition moves its segment, and along which axis its
// centre is written as a fraction of the picture.
enum class Axis { kNone, kHorizontal, kVertical };
struct Move {
  Axis axis;
  QXKeyframeType type;
  float from;
};
// The move of a side ("fromRight", ...), or none for another text.
bool SideMove(const std::string& side, Move& move) {
  if (side == "fromRight")
    move = {Axis::kHorizontal, kQXKeyframeCenterX, 1.5f};
  else if (side == "fromTop")
    move = {Axis::kVertical, kQXKeyframeCenterY, -0.5f};
  else if (side == "fromLeft")
    move = {Axis::kHorizontal, kQXKeyframeCenterX, -0.5f};
  else if (side == "fromBottom")
    move = {Axis::kVertical, kQXKeyframeCenterY, 1.5f};
  else
    return false;
  return true;
}
}  // namespace

bool AddTransition(QXTrackClipInfo* info, double begin, double duration, int64_t scale, _QXGUID guid) {
  if (!HasRoomForPair(info)) {
    TOV_TRACE("QXSequence", 5, "AddTransition: no room for another keyframe pair");
    return false;
  }
  const int n = info->keyframeCount;
  const QXAnimationControlPoints& ease = QXAnimationControlPoints::sEaseInOutInterpolationPoints;
  EditRecord(info, n, [&](QXKeyframe& k) {
    k.time = _QXTime64{TruncateToInt64(begin * double(scale)), scale};
    k.guid = guid;
    k.linear = ease.mIsLinear;
    k.c1x = ease.mPoints[1].x;
    k.c1y = ease.mPoints[1].y;
    k.c2x = ease.mPoints[2].x;
    k.c2y = ease.mPoints[2].y;
  });
  EditRecord(info, n + 1, [&](QXKeyframe& k) {
    k.time = _QXTime64{TruncateToInt64((duration + begin) * double(scale)), scale};
    k.guid = ConvertGUID(tovcore::utility::Guid::CreateUnique());
    k.linear = true;
    k.c1x = k.c1y = 0.25f;
    k.c2x = k.c2y = 0.75f;
  });
  return true;
}

bool SetAnimation(boost::shared_ptr<QXLayer> /*layer*/, QXTrackClipInfo* info, QXKeyframeType type, float from,
                  float to) {
  if (!HasRoomForPair(info)) return false;
  const int n = info->keyframeCount;
  EditRecord(info, n, [&](QXKeyframe& k) {
    k.type = type;
    k.value[0] = from;
  });
  EditRecord(info, n + 1, [&](QXKeyframe& k) {
    k.type = type;
    k.value[0] = to;
  });
  info->keyframeCount = n + 2;
  return true;
}

bool QXSequence::ReadTransition(const ptree& transition, QXTrackClipInfo& clip, QXLayerProperties& properties,
                                const boost::shared_ptr<QXLayer>& layer, double duration, SlideShowReading& reading) {
  const bool headsUp = ReadBool(transition, "headsUpDisplay", false);
  const double d = ReadDouble(transition, "duration", -1.0);
  const std::string type = ReadText(transition, "type");
  const std::string subtype = ReadText(transition, "subtype");

  // The pair that brings the segment in over the transition's first d
  // seconds; the property starts at its FROM value.
  auto entry = [&](QXKeyframeType keyType, QXPropertyIndex index, float from, float to) {
    if (!AddTransition(&clip, 0.0, d + 0.0, kDocumentFrameRate, ConvertGUID(tovcore::utility::Guid::CreateUnique())))
      return;
    SetAnimation(layer, &clip, keyType, from, to);
    properties.Property(index) = from;
    layer->mProperties.Property(index) = from;
  };
  // The pair that fades it out over the last d seconds of the lengthened segment.
  auto exit = [&]() {
    if (!AddTransition(&clip, duration - d, d, kDocumentFrameRate, ConvertGUID(tovcore::utility::Guid::CreateUnique())))
      return;
    SetAnimation(layer, &clip, kQXKeyframeOpacity, 1.0f, 0.0f);
    properties.Property(kQXOpacity) = 1.0f;
  };

  Move move{Axis::kNone, kQXKeyframeCenterX, 0.0f};
  if (type == "moveIn" || type == "push") {
    // A push moves its segment in from the side it names, as a move-in does;
    // its centre is written as a fraction, which the end of the reading
    // turns into pixels.
    if (SideMove(subtype, move))
      entry(move.type, move.type == kQXKeyframeCenterX ? kQXCenterX : kQXCenterY, move.from, 0.5f);
  } else if (type == "fade") {
    if (subtype == "in") {
      entry(kQXKeyframeOpacity, kQXOpacity, 0.0f, 1.0f);
    } else if (subtype == "out") {
      exit();
    } else if (subtype == "inOut") {
      entry(kQXKeyframeOpacity, kQXOpacity, 0.0f, 1.0f);
      exit();
    }
  }
  if (move.axis == Axis::kHorizontal) reading.horizontal.push_back(layer);
  if (move.axis == Axis::kVertical) reading.vertical.push_back(layer);
  reading.hasTransitions = true;
  return headsUp;
}

void QXSequence::EndReading(const ptree& document, SlideShowReading& reading) {
  const double width = ReadDouble(document, "bounds.width", double(reading.largestChildWidth));
  const double height = ReadDouble(document, "bounds.height", double(reading.largestChildHeight));
  const int32_t w = TruncateToInt32(width), h = TruncateToInt32(height);
  const float fw = float(w), fh = float(h);
  QXLayerProperties& root = mRootLayer->mProperties;
  root.Property(kQXWidth) = fw;
  root.Property(kQXHeight) = fh;
  root.Property(kQXCenterX) = 0.5f * fw;
  root.Property(kQXCenterY) = 0.5f * fh;
  // Move-in centres were written as fractions of the picture: the layers,
  // and the keyframes on every track of their names, in one pass over the
  // tracks (a layer listed twice is scaled twice).
  std::unordered_map<std::string, std::pair<int, int>> moving;  // horizontal, vertical
  for (const boost::shared_ptr<QXLayer>& layer : reading.horizontal) {
    layer->mProperties.Property(kQXCenterX) *= fw;
    ++moving[layer->mName].first;
  }
  for (const boost::shared_ptr<QXLayer>& layer : reading.vertical) {
    layer->mProperties.Property(kQXCenterY) *= fh;
    ++moving[layer->mName].second;
  }
  if (!moving.empty()) {
    const std::vector<boost::shared_ptr<QXTrack>> tracks = GetTracks();
    ThisThreadReadingWork().searchedTracks += tracks.size();
    for (const boost::shared_ptr<QXTrack>& track : tracks) {
      const auto found = moving.find(track->GetName());
      if (found == moving.end()) continue;
      for (int i = 0; i < found->second.first; ++i) track->ScaleKeyframes(kQXCenterX, fw);
      for (int i = 0; i < found->second.second; ++i) track->ScaleKeyframes(kQXCenterY, fh);
    }
  }
  {
    WriteLock lock(mModelMutex);
    mSourceInfo.frameRect = QXRect{0, 0, w, h};
  }
  SortLayerChildren(*mRootLayer);

  // The root track: one clip over the whole show, carrying the global look
  // named by GUID to the media cache.
  const int64_t frames = TruncateToInt64(30.0 * reading.sequenceEnd);
  const ScratchClipInfo clip;
  clip->startTime = _QXTime64{0, kDocumentFrameRate};
  clip->inTime = _QXTime64{0, kDocumentFrameRate};
  clip->outTime = _QXTime64{frames, kDocumentFrameRate};
  QXLayerProperties properties;
  properties.mName = "root";
  QXLayerPropertyUpdate::GetDefaultProperties(properties, fw, fh);
  CreateNewTrack("root")->AddClipForAnimation2(clip.get(), reading.rootMedia, properties, false);

  TOV_TRACE("QXSequence", 6, "---Final Tree---");
  static tovcore::trace::CachedCheck dumpLayers;
  if (dumpLayers.Enabled("QXLayer", 6)) mRootLayer->DumpLayerProperties(true, true, 0);
  DumpTracks();
  TOV_TRACE("QXSequence", 6, "----------------");

  {
    WriteLock lock(mModelMutex);
    mDuration = boost::rational<long long>(frames, kDocumentFrameRate);
    mSourceInfo.duration = mSourceInfo.workOutPoint = _QXTime64{frames, kDocumentFrameRate};
    mSourceInfo.hasAudio = mSourceInfo.hasVideo = 1;
    // Clips added later do not lengthen the show.
    mDurationLocked = true;
  }
}

void QXSequence::ScaleKeyframesOnTrack(std::string name, QXPropertyIndex index, float factor) {
  const std::vector<boost::shared_ptr<QXTrack>> tracks = GetTracks();
  ThisThreadReadingWork().searchedTracks += tracks.size();
  for (const boost::shared_ptr<QXTrack>& track : tracks)
    if (track->GetName() == name) track->ScaleKeyframes(index, factor);
}

void QXSequence::DumpTracks() const {
  static tovcore::trace::CachedCheck dumpTracks;
  if (!dumpTracks.Enabled("DumpTracks", 6)) return;  // nothing would be written
  for (const boost::shared_ptr<QXTrack>& track : GetTracks()) track->DumpTrack();
}

}  // namespace Vistarix
