// A node of a layer tree: a name, the properties the layer is drawn with, its
// sublayers in drawing order (first drawn first, later ones on top), a still
// frame of its own and optionally a colour look of its own. The root adds the
// number of the frame being drawn and whether the picture is fitted to the
// display surface.
//
// A layer does not know its parent. While a tree is shown, only the display's
// render thread writes layer properties and walks the tree; there is no lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "model/QXLayerProperties.h"

namespace Vistarix {

class QXStillFrame;
class QXInterpolator;

class QXLayer {
 public:
  // Properties defaulted for the size (opacity 1, centre at half the size,
  // identity transform, masks-to-bounds on) and named `name` as well.
  QXLayer(const std::string& name, float width, float height);
  // A full copy of the record; the layer is named after the record.
  explicit QXLayer(const QXLayerProperties& properties);

  // Appends `child` (drawn after the present children) unless it is null,
  // this layer, or a layer that has this one in its subtree: a tree must stay
  // a tree. False (traced) when refused. Builders call SortChildren after a
  // level is complete.
  bool AddChild(const boost::shared_ptr<QXLayer>& child);
  // Whether `layer` is this layer or lies in its subtree.
  bool Contains(const QXLayer* layer) const;

  // Orders the children by ascending z position; a NaN z counts as 0 and
  // children of equal z keep their order, so the drawing order is always the
  // same for the same document.
  void SortChildren();

  // Traces this layer (when its mDumpLayer flag or `force` is set) and then its
  // subtree, category "QXLayer", level 6, indented by `depth` spaces.
  void DumpLayerProperties(bool force, bool passOn, int16_t depth) const;

  std::string mName;
  QXLayerProperties mProperties;
  boost::shared_ptr<QXStillFrame> mStillFrameRef;
  std::vector<boost::shared_ptr<QXLayer>> mChildren;
  // The layer's own look. Replaced from reading, command and look-load
  // threads while the render thread draws: read and write it only with
  // boost::atomic_load / atomic_store.
  boost::shared_ptr<QXInterpolator> mLookInterpolator;
};
using QXLayerPtr = boost::shared_ptr<QXLayer>;

class QXRootLayer : public QXLayer {
 public:
  QXRootLayer(const std::string& name, float width, float height) : QXLayer(name, width, height) {}

  int64_t mFrameNumber = 0;
  bool mFitToSurface = false;  // every creator sets it; false until then
};
using QXRootLayerPtr = boost::shared_ptr<QXRootLayer>;

}  // namespace Vistarix
