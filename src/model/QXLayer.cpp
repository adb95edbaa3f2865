/*
 * Builds layer nodes and keeps their child lists usable for drawing: cycle-checked insertion,
 * ordering by z, and a recursive diagnostic trace. Insertion relies on the subtree search, and
 * both that search and the trace rely on the tree having no cycles, since neither remembers
 * visited nodes. Appending does not sort, so ordering is a separate step after the children are in
 * place.
 */
#include "model/QXLayer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/QXLayerPropertyUpdate.h"
#include "model/QXStillFrame.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
// Deeper trees than this are not dumped (a dump is a diagnostic; the depth
// is a 16-bit number).
constexpr int16_t kMaxDumpDepth = 1024;

float SortKey(const QXLayerPtr& layer) {
  const float z = layer->mProperties.Property(kQXZPosition);
  // A raw NaN would compare false against every key and break the strict weak ordering
  // std::stable_sort requires.
  return std::isnan(z) ? 0.0f : z;
}
}  // namespace

QXLayer::QXLayer(const std::string& name, float width, float height) : mName(name) {
  mProperties.mName = name;
  QXLayerPropertyUpdate::GetDefaultProperties(mProperties, width, height);
}

QXLayer::QXLayer(const QXLayerProperties& properties) : mName(properties.mName), mProperties(properties) {}

bool QXLayer::Contains(const QXLayer* layer) const {
  if (layer == this) return true;
  // Iterative walk: a malformed builder may have made a deep tree.
  std::vector<const QXLayer*> pending{this};
  // Null children are skipped, so searching for null visits the whole subtree and answers false.
  while (!pending.empty()) {
    const QXLayer* node = pending.back();
    pending.pop_back();
    for (const QXLayerPtr& child : node->mChildren) {
      if (!child) continue;
      if (child.get() == layer) return true;
      pending.push_back(child.get());
    }
  }
  return false;
}

bool QXLayer::AddChild(const QXLayerPtr& child) {
  // Asks the child whether it already holds this layer; Contains also matches the node itself,
  // which rules out self-insertion.
  if (!child || child->Contains(this)) {
    TOV_TRACE("QXLayer", 1,
              "QXLayer::AddChild: refused <" << (child ? child->mName : std::string()) << "> under <" << mName
                                             << ">: it would make a cycle");
    return false;
  }
  mChildren.push_back(child);
  return true;
}

void QXLayer::SortChildren() {
  std::stable_sort(mChildren.begin(), mChildren.end(),
                   [](const QXLayerPtr& a, const QXLayerPtr& b) { return SortKey(a) < SortKey(b); });
}

void QXLayer::DumpLayerProperties(bool force, bool passOn, int16_t depth) const {
  // Depth 1024 is still dumped and 1025 stops here, so the int16_t cast below cannot overflow.
  if (depth > kMaxDumpDepth) {
    TOV_TRACE("QXLayer", 6, "-ID-:  <" << depth << "> <" << mName << ">   (deeper layers not dumped)");
    return;
  }
  if (mProperties.mDumpLayer || force) {
    const std::string indent(depth > 0 ? size_t(depth) : 0, ' ');
    TOV_TRACE("QXLayer", 6,
              indent << "-ID-:  <" << depth << "> <" << mName << ">   " << static_cast<const void*>(this));
    mProperties.DumpProperties(indent.c_str());
    TOV_TRACE("QXLayer", 6, indent << "StillFrameRef: " << static_cast<const void*>(mStillFrameRef.get()));
    for (const QXLayerPtr& child : mChildren)
      if (child)
        TOV_TRACE("QXLayer", 6,
                  indent << "-child-:  <" << child->mName << ">   " << static_cast<const void*>(child.get()));
  }
  // Runs even when this layer printed nothing, so a flagged layer below unflagged ones is still
  // found.
  for (const QXLayerPtr& child : mChildren)
    if (child) child->DumpLayerProperties(force, passOn, int16_t(depth + 1));
}

}  // namespace Vistarix
