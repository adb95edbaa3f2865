// Play lists: the regions a stream plays in turn, each possibly repeated.
#pragma once
#include <cstdint>
#include <vector>

namespace tovplayer {

// One region (56 bytes). Bounds are in samples of the stream; a region is
// played mRepeatCount times (once when below 2).
struct PlayListRegion {
  int64_t mID = 0;
  int64_t mStartSample = -1;  // first sample
  int64_t mEndSample = -1;    // last sample
  int32_t mRepeatCount = 0;
  int32_t mRepeatIndex = 0;  // repetitions done so far
  int64_t mNextRegion = -1;
  int64_t mPreviousRegion = -1;
  int64_t mFlags = 0;
};
static_assert(sizeof(PlayListRegion) == 56, "a play-list region is 56 bytes");

struct PlayListData {
  std::vector<PlayListRegion> mRegions;
  int32_t mFirstIndex = 0;  // the list's first region
  int32_t mStartIndex = 0;  // the region playback starts in
  int32_t mLoopIndex = 0;   // the region a loop returns to
};

}  // namespace tovplayer
