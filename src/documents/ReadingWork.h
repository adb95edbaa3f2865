// What the readers have done on this thread in the steps whose cost could
// grow with the width of a document rather than with its size: the children
// in the lists they sorted, and the tracks they looked at to scale a moving
// segment's keyframes. Tests and benchmarks read it to check that a reading
// stays linear in the document; nothing in a reading depends on it.
#pragma once
#include <cstdint>

namespace Vistarix {

class QXLayer;

struct ReadingWork {
  uint64_t sortedChildren = 0;
  uint64_t searchedTracks = 0;
};

// This thread's counts since it started (a thread's own, so readers on
// several threads never share a counter).
ReadingWork& ThisThreadReadingWork();

// Sorts the layer's children by ascending z position, counted.
void SortLayerChildren(QXLayer& layer);

}  // namespace Vistarix
