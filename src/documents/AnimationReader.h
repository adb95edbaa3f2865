// Layer animations (QXSequence::JsonParseAnimations): a layer's timing in
// its window, its clip description, its animations as keyframe pairs (a
// FROM keyframe with the animation's curve, a linear TO keyframe) by key
// path, its volume and fade-out keyframes, and its media, ending in the
// layer's track with one clip entry.
//
// A clip description holds at most 128 keyframe records: a pair that no
// longer fits, and media keyframes without room, are dropped and traced once.
#pragma once
#include <cstdint>

#include <vistarix/VistaroModelTypes.h>

namespace Vistarix {

// A zeroed clip description for the length of one scope. Descriptions are
// 16.5 KB: each thread keeps one for the next reader instead of allocating
// it anew (which also spares the allocator a consolidation pass each time);
// a nested use (a host callback that reads another document) gets its own.
class ScratchClipInfo {
 public:
  ScratchClipInfo();
  ~ScratchClipInfo();
  ScratchClipInfo(const ScratchClipInfo&) = delete;
  ScratchClipInfo& operator=(const ScratchClipInfo&) = delete;
  QXTrackClipInfo* get() const { return mInfo; }
  QXTrackClipInfo* operator->() const { return mInfo; }
  QXTrackClipInfo& operator*() const { return *mInfo; }

 private:
  QXTrackClipInfo* mInfo;
};

// A time in seconds as a frame number at `rate` frames a second, truncated
// toward zero (the whole 64-bit range, NaN as 0).
int64_t FrameOfTime(double seconds, int64_t rate);
// A double as the nearest float; beyond the float range, infinity.
float ToFloat(double value);

}  // namespace Vistarix
