// Layer-tree nodes (QXSequence::JsonLayerTree): one node of a layer-tree
// document becomes one named layer under its parent, with its properties,
// its media or animations (the animation reader makes its track and clip),
// its own colour look for a video, and its sublayers.
//
// Names: the caller's name, "-layerTree-" and a process-wide count, so that
// two layers never share a name (the count is 64 bits wide and never wraps);
// a node whose name is already in the layer map is refused all the same. Sublayers are named by the
// sequence's sublayer counter, depth first.
#pragma once
#include <cstdint>

namespace Vistarix {

// The count the next layer-tree node takes. Atomic: several host threads
// may read documents at once.
uint64_t PeekLayerTreeCount();

// The media kinds the animation reader passes to the clip entry.
enum DocumentMediaKind : uint32_t {
  kDocumentMediaNone = 0,
  kDocumentMediaAudio = 1,
  kDocumentMediaPhoto = 2,
  kDocumentMediaVideo = 3,
};

}  // namespace Vistarix
