#include "documents/SegmentReader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "documents/AnimationReader.h"
#include "documents/ReadingWork.h"
#include "documents/SegmentDefinitions.h"
#include "documents/SlideShowReader.h"
#include "model/QXLayer.h"
#include "model/QXLayerPropertyUpdate.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
using WriteLock = std::unique_lock<std::shared_mutex>;

int64_t SaturatingSubtract(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
}  // namespace

void QXSequence::ReadSegments(const ptree& segments, SlideShowReading& reading) {
  size_t points = 0;
  {
    WriteLock lock(mModelMutex);
    mStringParameters.clear();
    points = mAudioTransitionPoints.size();
  }
  tovcore::filesupport::File treeFile = reading.documentFile;
  // Whether a segment is the list's last is its position, whether or not the
  // transition points let it be read.
  const ptree::value_type* last = segments.empty() ? nullptr : &segments.back();
  int32_t index = 0;
  for (const ptree::value_type& segment : segments) {
    // N transition points bound the show to N - 1 segments.
    if (points > 0 && size_t(index) + 1 >= points) break;
    const ptree& s = segment.second;
    const double begin = ReadDouble(s, "beginTime", -1.0);
    double duration = ReadDouble(s, "duration", -1.0);

    // The zoom of this segment, from its duration as read.
    const double zoom = 1.0 + double(reading.zoomRate) * duration;
    {
      WriteLock lock(mModelMutex);
      mFloatParameters["$zoomWidth"] = ToFloat(double(reading.width) * zoom);
      mFloatParameters["$zoomHeight"] = ToFloat(zoom * double(reading.height));
    }

    const std::string reference = ReadText(s, "layerTree");
    ParseParameters(segment);
    // A definition is read in place, held with the definitions it belongs
    // to; a file's tree is read into `fromFile`.
    ptree fromFile;
    boost::shared_ptr<const ptree> definition;
    if (!reference.empty()) {
      const tovcore::utility::Guid guid = ConvertStringToGuid(reference);
      if (!guid.IsNull()) {
        treeFile = reading.documentFile;
        definition = FindSegmentDefinition(guid);
      } else {
        fromFile = GetJsonTreeFromPath(reference, reading.documentFile, treeFile);
      }
    }
    const ptree& tree = definition ? *definition : fromFile;
    const float width = GetFloatParameterValue(tree, "bounds.width", -1.0f);
    const float height = GetFloatParameterValue(tree, "bounds.height", -1.0f);
    bool dump = ReadBool(s, "transition.dumpLayer", false);
    if (!dump) dump = ReadBool(s, "dumpLayer", false);
    bool headsUp = ReadBool(s, "headsUpDisplay", false);

    // The segment layer: drawn only in frames that update it.
    QXLayerProperties properties;
    QXLayerPropertyUpdate::GetDefaultProperties(properties, width, height);
    properties.mMaskToBounds = false;
    properties.mDumpLayer = dump;
    properties.mRequiresUpdate = true;
    properties.mName = reference + "-transition-" + std::to_string(index);
    properties.Property(kQXZPosition) = float(index);
    const boost::shared_ptr<QXLayer> layer = boost::make_shared<QXLayer>(properties);
    StoreLayer(layer);

    {
      // The description goes once the clip entry is made from it, before the
      // tree's layers need theirs.
      const ScratchClipInfo clip;
      const int64_t start = FrameOfTime(begin, kDocumentFrameRate);
      clip->startTime = _QXTime64{start, kDocumentFrameRate};
      clip->inTime = _QXTime64{0, kDocumentFrameRate};
      clip->outTime =
          _QXTime64{SaturatingSubtract(TruncateToInt64((begin + duration) * kDocumentFrameRate + 0.5), start),
                    kDocumentFrameRate};
      clip->guid = ConvertGUID(tovcore::utility::Guid::CreateUnique());
      if (const auto transition = s.get_child_optional("transition")) {
        // A transition overlaps the next segment by a second, except on the last.
        if (&segment != last) duration += 1.0;
        clip->outTime.numerator = SaturatingSubtract(FrameOfTime(begin + duration, kDocumentFrameRate), start);
        if (ReadTransition(*transition, *clip, properties, layer, duration, reading)) headsUp = true;
      }
      CreateNewTrack(properties.mName)->AddClipForAnimation(clip.get(), properties, headsUp);
    }
    mRootLayer->AddChild(layer);

    TOV_TRACE("QXSequence", 6, "---Tree After Adding Transition---");
    // The walk writes nothing with the layer dump off; it would make the
    // reading quadratic in the number of segments.
    static tovcore::trace::CachedCheck dumpLayers;
    if (dumpLayers.Enabled("QXLayer", 6)) mRootLayer->DumpLayerProperties(false, false, 0);
    TOV_TRACE("QXSequence", 6, "----------------------------------");

    if (!reference.empty())
      JsonLayerTree(reference + std::to_string(index), tree, treeFile, layer, begin, kDocumentFrameRate,
                    duration + 1.0 / 60.0, false);
    SortLayerChildren(*layer);
    reading.sequenceEnd = std::max(reading.sequenceEnd, begin + duration);
    ++index;
  }
}

}  // namespace Vistarix
