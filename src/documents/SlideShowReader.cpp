#include "documents/SlideShowReader.h"

#include <algorithm>

#include "base/KroffTypes.h"
#include "documents/DocumentPaths.h"
#include "documents/DocumentTree.h"
#include "documents/SegmentDefinitions.h"
#include "media/QXClip.h"
#include "media/QXClipMediaCache.h"
#include "model/QXLayer.h"
#include "model/QXStillFrame.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {
using tovcore::filesupport::File;
using tovcore::utility::Guid;
using WriteLock = std::unique_lock<std::shared_mutex>;

constexpr int64_t kTicks = tovmediatypes::kTicksPerSecond;
constexpr int64_t kFrameTicks = kTicks / kDocumentFrameRate;  // 8467200000
constexpr int64_t kAudioSampleTicks = kTicks / 44100;         // 5760000

// Each element as a number; one that is not a number ends the reading.
void AppendTransitionPoints(const ptree& points, std::vector<double>& out) {
  for (const ptree::value_type& point : points) out.push_back(ValueAsDouble(point.second));
}
}  // namespace

void QXSequence::ReadSlideShow(ptree& document, const File& file) {
  SlideShowReading reading;
  reading.documentFile = file;
  mRootLayer->mFitToSurface = true;
  ReadSlideShowFrame(document, reading);
  ReadSlideShowLook(document, reading);
  ptree audioTree;
  ReadAudioTransitionPoints(document, reading, audioTree);
  ReadSlideShowLayers(document, reading);
  ReadAudioBed(document, audioTree, reading);
  MeasureRootChildren(reading);
  EndReading(document, reading);
  SetInitialCacheWindow(reading);
}

void QXSequence::ReadSlideShowFrame(const ptree& document, SlideShowReading& reading) {
  const double width = ReadDouble(document, "bounds.width", 1080.0);
  const double height = ReadDouble(document, "bounds.height", 720.0);
  reading.startHint = ReadDouble(document, "initialStartTimeHint", 0.0);
  reading.windowBefore = ReadDouble(document, "cacheWindowMinusHint", -1.0);
  reading.windowAfter = ReadDouble(document, "cacheWindowPlusHint", -1.0);
  reading.zoomRate = ReadFloat(document, "zoomRate", 0.05f);
  reading.width = TruncateToInt32(width);
  reading.height = TruncateToInt32(height);

  WriteLock lock(mModelMutex);
  // Float arithmetic throughout: 720 x (1 + 0.05f) is 755.99994, not 756.
  const float w = float(reading.width), h = float(reading.height);
  const float zoom = 1.0f + reading.zoomRate;
  mFloatParameters.clear();
  mFloatParameters["$width"] = w;
  mFloatParameters["$height"] = h;
  mFloatParameters["$zoomWidth"] = w * zoom;
  mFloatParameters["$zoomHeight"] = zoom * h;
  mFloatParameters["$centerX"] = w * 0.5f;
  mFloatParameters["$centerY"] = h * 0.5f;

  float* background = mRootLayer->mProperties.BackgroundColor();
  background[0] = background[1] = background[2] = 0.0f;
  background[3] = 1.0f;
  mSourceInfo.frameRate = _QXRate64{kFrameTicks, kTicks};
  mSourceInfo.audioSampleRate = _QXRate64{kAudioSampleTicks, kTicks};
  mSourceInfo.workInPoint = _QXTime64{0, 1};
}

void QXSequence::ReadSlideShowLook(ptree& document, SlideShowReading& reading) {
  // The map moves into the definitions, which replace the earlier ones;
  // nothing below reads the map from the document again.
  if (const auto map = document.get_child_optional("layertree_map"))
    ReplaceSegmentDefinitions(*map);
  else if (const auto other = document.get_child_optional("layerTreeMap"))
    ReplaceSegmentDefinitions(*other);
  reading.rootMedia = PrepareMediaAsyncInfo(_QXGUID(), mNotificationGuid);

  // The global look: a GUID travels with the root clip to the media cache; a
  // path is decoded now, before any segment is read.
  const auto look = document.get_child_optional("section.look");
  if (!look) return;
  const std::string text = look->data();
  const Guid guid = ConvertStringToGuid(text);
  if (!guid.IsNull()) {
    reading.rootMedia.mMediaGuid = ConvertGUID(guid);
    return;
  }
  const File lookFile = Filepath2File(tovcore::UTF8to16(text), reading.documentFile);
  QXClip::DoOpenStillFile([this](QXStatusEnum status,
                                 boost::shared_ptr<QXStillFrame> still) { SetupGlobalLookTable(status, still, false); },
                          lookFile, true);
}

// The audio bed, first pass: its transition points bound the segments.
void QXSequence::ReadAudioTransitionPoints(const ptree& document, SlideShowReading& reading, ptree& audioTree) {
  const boost::optional<const ptree&> audio = document.get_child_optional("section.audio");
  std::vector<double> points;
  if (audio) {
    audioTree = *audio;
    if (const auto given = document.get_child_optional("section.audio.transitionPoints")) {
      AppendTransitionPoints(*given, points);
    } else {
      const std::string text = audio->data();
      const Guid guid = ConvertStringToGuid(text);
      if (!guid.IsNull()) {
        GetSegmentFromGUID(guid, audioTree);  // without a definition the copy stays
      } else if (!text.empty()) {
        File treeFile;
        audioTree = GetJsonTreeFromPath(text, reading.documentFile, treeFile);
      }
      if (const auto inTree = audioTree.get_child_optional("transitionPoints")) AppendTransitionPoints(*inTree, points);
    }
  }
  WriteLock lock(mModelMutex);
  mAudioTransitionPoints.swap(points);
}

// A document without a section is one layer tree; a section must have its
// segment list. The heads-up mark is read between the two, as it always was.
void QXSequence::ReadSlideShowLayers(const ptree& document, SlideShowReading& reading) {
  const bool hasSection = bool(document.get_child_optional("section"));
  if (!hasSection)
    JsonLayerTree("SimpleLayerTree", document, reading.documentFile, mRootLayer, 0.0, kDocumentFrameRate,
                  1.0 / kDocumentFrameRate, false);
  reading.headsUp = ReadBool(document, "headsUpDisplay", false);
  if (hasSection) ReadSegments(document.get_child("section.segments"), reading);
}

// The audio bed, second pass: its layers, over the whole show.
void QXSequence::ReadAudioBed(const ptree& document, const ptree& audioTree, SlideShowReading& reading) {
  const boost::optional<const ptree&> audio = document.get_child_optional("section.audio");
  if (!audio) return;
  const File& file = reading.documentFile;
  const double duration = reading.sequenceEnd;
  const bool fadeOut = reading.hasTransitions;
  if (document.get_child_optional("section.audio.contents")) {
    ParseAudioEntry(*audio, file, kDocumentFrameRate, duration, fadeOut);
    return;
  }
  const std::string text = audio->data();
  if (!text.empty()) {
    JsonLayerTree("section.audio", audioTree, Filepath2File(tovcore::UTF8to16(text), file), mRootLayer, 0.0,
                  kDocumentFrameRate, duration, fadeOut);
    return;
  }
  for (const ptree::value_type& entry : *audio)
    ParseAudioEntry(entry.second, file, kDocumentFrameRate, duration, fadeOut);
}

void QXSequence::MeasureRootChildren(SlideShowReading& reading) {
  for (const boost::shared_ptr<QXLayer>& child : mRootLayer->mChildren) {
    if (!child) continue;
    if (reading.headsUp) child->mProperties.mHeadsUpDisplay = true;
    reading.largestChildWidth =
        std::max(reading.largestChildWidth, TruncateToInt32(child->mProperties.Property(kQXWidth)));
    reading.largestChildHeight =
        std::max(reading.largestChildHeight, TruncateToInt32(child->mProperties.Property(kQXHeight)));
  }
}

// The cache keeps its own window size unless both hints are given.
void QXSequence::SetInitialCacheWindow(SlideShowReading& reading) {
  mInitialMediaLoaded = false;
  if (const auto cache = QXClipMediaCache::Of(*this)) {
    if (reading.windowBefore != -1.0 && reading.windowAfter != -1.0)
      cache->SetCacheWindowSize(reading.windowBefore, reading.windowAfter);
    cache->SetCacheWindow(reading.startHint, TruncateToInt64(reading.sequenceEnd * double(kTicks)), weak_from_this());
  } else {
    mInitialMediaLoaded = true;  // no cache, nothing to load
  }
}

void QXSequence::ParseAudioEntry(const ptree& entry, const File& document, int32_t frameRate, double duration,
                                 bool fadeOut) {
  const std::string text = entry.data();
  if (text.empty()) {
    JsonLayerTree("section.audio", entry, document, mRootLayer, 0.0, frameRate, duration, fadeOut);
    return;
  }
  // An entry given as text names its layer tree (by GUID or path): read that
  // tree, resolving its paths against the file it came from.
  File treeFile = Filepath2File(tovcore::UTF8to16(text), document);
  const ptree tree = GetJsonTreeFromPath(text, document, treeFile);
  JsonLayerTree("section.audio", tree, treeFile, mRootLayer, 0.0, frameRate, duration, fadeOut);
}

void QXSequence::StoreLayer(const boost::shared_ptr<QXLayer>& layer) {
  boost::shared_ptr<QXLayer> replaced;  // released after the lock
  WriteLock lock(mModelMutex);
  boost::shared_ptr<QXLayer>& slot = mLayers[layer->mName];
  replaced.swap(slot);
  slot = layer;
}

}  // namespace Vistarix
