#include "documents/LayerTreeReader.h"

#include <atomic>
#include <string>

#include <boost/make_shared.hpp>

#include "documents/DocumentPaths.h"
#include "documents/DocumentTree.h"
#include "documents/ReadingWork.h"
#include "documents/SegmentDefinitions.h"
#include "media/QXClip.h"
#include "model/QXLayer.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

namespace {
using tovcore::filesupport::File;
using tovcore::utility::Guid;

std::atomic<uint64_t> sLayerTreeCount{0};
thread_local ReadingWork tReadingWork;

// Sorts a layer's sublayers once the list is complete, also when the
// reading of one of them throws: the sort is stable, so one sort of the
// whole list orders it as a sort after every sublayer would.
class SortWhenComplete {
 public:
  explicit SortWhenComplete(QXLayer& layer) : mLayer(layer) {}
  ~SortWhenComplete() { SortLayerChildren(mLayer); }
  SortWhenComplete(const SortWhenComplete&) = delete;
  SortWhenComplete& operator=(const SortWhenComplete&) = delete;

 private:
  QXLayer& mLayer;
};

// The node's own keys, in the order they are read. "volume" is not part of
// the record: it goes to the animation reader.
void ReadNodeProperties(const QXSequence& sequence, const ptree& node, QXLayerProperties& p) {
  p.mHeadsUpDisplay = ReadBool(node, "headsUpDisplay", false);
  p.mDumpLayer = ReadBool(node, "dumpLayer", false);
  p.mHidden = ReadBool(node, "hidden", false);
  p.mContentsGravityFill = ReadBool(node, "contentsGravityFill", false);
  p.Property(kQXOpacity) = ReadFloat(node, "opacity", p.Property(kQXOpacity));
  p.Property(kQXAngle) = ReadFloat(node, "angle", p.Property(kQXAngle));
  // Not the record's default: a node that does not say so does not clip.
  p.mMaskToBounds = ReadBool(node, "masksToBounds", false);
  p.Property(kQXZPosition) = ReadFloat(node, "zPosition", p.Property(kQXZPosition));
  p.Property(kQXWidth) = sequence.GetFloatParameterValue(node, "bounds.width", p.Property(kQXWidth));
  p.Property(kQXHeight) = sequence.GetFloatParameterValue(node, "bounds.height", p.Property(kQXHeight));
  p.Property(kQXCenterX) = sequence.GetFloatParameterValue(node, "position.x", p.Property(kQXCenterX));
  p.Property(kQXCenterY) = sequence.GetFloatParameterValue(node, "position.y", p.Property(kQXCenterY));
  // Groups whose object is absent keep their current values: their keys are
  // not looked up one by one (most nodes have no transform at all).
  if (node.get_child_optional("backgroundColor")) {
    static const char* const kColor[4] = {"backgroundColor.r", "backgroundColor.g", "backgroundColor.b",
                                          "backgroundColor.a"};
    float* color = p.BackgroundColor();
    for (int i = 0; i < 4; ++i) color[i] = ReadFloat(node, kColor[i], color[i]);
  }
  float* t = p.Transform();
  if (node.get_child_optional("affineTransform")) {
    // x' = a x + c y + tx, y' = b x + d y + ty, column-major.
    static const struct {
      const char* key;
      int element;
    } kAffine[6] = {{"affineTransform.a", 0}, {"affineTransform.c", 4},   {"affineTransform.b", 1},
                    {"affineTransform.d", 5}, {"affineTransform.tx", 12}, {"affineTransform.ty", 13}};
    for (const auto& k : kAffine) t[k.element] = ReadFloat(node, k.key, t[k.element]);
  }
  if (node.get_child_optional("transform")) {
    // "transform.mRC" is row R, column C: element 4 (C - 1) + (R - 1); read
    // after the affine keys, each defaulting to the element as it stands.
    for (int c = 1; c <= 4; ++c)
      for (int r = 1; r <= 4; ++r) {
        const int e = 4 * (c - 1) + (r - 1);
        t[e] = ReadFloat(node, "transform.m" + std::to_string(r) + std::to_string(c), t[e]);
      }
  }
}
}  // namespace

ReadingWork& ThisThreadReadingWork() { return tReadingWork; }

void SortLayerChildren(QXLayer& layer) {
  tReadingWork.sortedChildren += layer.mChildren.size();
  layer.SortChildren();
}

uint64_t PeekLayerTreeCount() { return sLayerTreeCount.load(std::memory_order_relaxed); }

void QXSequence::JsonLayerTree(std::string name, const ptree& node, const File& document,
                               const boost::shared_ptr<QXLayer>& parent, double begin, int64_t frameRate,
                               double duration, bool fadeOut) {
  const uint64_t number = sLayerTreeCount.fetch_add(1, std::memory_order_relaxed);
  QXLayerProperties record;
  QXLayerPropertyUpdate::GetDefaultProperty(record);
  record.mName = name + "-layerTree-" + std::to_string(number);
  ReadNodeProperties(*this, node, record);
  const float volume = ReadFloat(node, "volume", 1.0f);

  const boost::shared_ptr<QXLayer> layer = boost::make_shared<QXLayer>(record);
  {
    std::unique_lock<std::shared_mutex> lock(mModelMutex);
    if (mLayers.count(record.mName)) {
      lock.unlock();
      TOV_TRACE("QXSequence", 5,
                "JsonLayerTree: refused the node <" << record.mName << ">: a layer of that name exists");
      return;
    }
    mLayers[record.mName] = layer;
  }

  const bool hasAnimations = bool(node.get_child_optional("animations"));
  if (const auto contents = node.get_child_optional("contents")) {
    const std::u16string asset = MapParameterToString(tovcore::UTF8to16(ReadText(*contents, "asset")));
    const std::u16string type = MapParameterToString(ReadText(*contents, "type"));
    const double offset = ReadDouble(*contents, "timeOffset", 0.0);
    if (type == u"photo") {
      JsonParseAnimations(record.mName, node, record, document, asset, begin, frameRate, duration, 0.0, false, true,
                          fadeOut, kDocumentMediaPhoto, Guid(), volume);
    } else if (type == u"video") {
      // The video's own look: by GUID it travels with the media; a path is
      // decoded now, before the clip is made.
      Guid lookGuid;
      const std::string look = ReadText(*contents, "look");
      if (!look.empty()) {
        lookGuid = ConvertStringToGuid(look);
        if (lookGuid.IsNull())
          QXClip::DoOpenStillFile(
              [this, layer](QXStatusEnum status, boost::shared_ptr<QXStillFrame> still) {
                SetupLocalLookTable(status, still, layer, false);
              },
              Filepath2File(tovcore::UTF8to16(look), document), true);
      }
      JsonParseAnimations(record.mName, node, record, document, asset, begin, frameRate, duration, offset, true, false,
                          fadeOut, kDocumentMediaVideo, lookGuid, volume);
    } else if (type == u"audio") {
      JsonParseAnimations(record.mName, node, record, document, asset, begin, frameRate, duration, offset, true, false,
                          fadeOut, kDocumentMediaAudio, Guid(), volume);
    }
  } else if (hasAnimations) {
    JsonParseAnimations(record.mName, node, record, document, std::u16string(), begin, frameRate, duration, 0.0, false,
                        false, fadeOut, kDocumentMediaNone, Guid(), volume);
  }

  // The parent's list is sorted by whoever completes it: this call for its
  // sublayers, the segment reader for a segment's layer, the end of the
  // reading for the root's.
  if (!parent->AddChild(layer)) return;
  if (const auto sublayers = node.get_child_optional("sublayers")) {
    const SortWhenComplete sort(*layer);
    for (const ptree::value_type& child : *sublayers)
      JsonLayerTree(std::to_string(TakeSublayerNumber()), child.second, document, layer, begin, frameRate, duration,
                    false);
  }
}

}  // namespace Vistarix
