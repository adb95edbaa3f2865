// The player framework's video stream over the stream engine.
#pragma once
#include <cstdint>

#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "render/PlaybackStreamTemplate.h"
#include "tovplayer/Frames.h"

namespace tovplayer {

class VideoPlaybackStream : public PlaybackStreamTemplate<VideoFrame*> {
 public:
  using RenderFrameCallback = boost::function<void(boost::shared_ptr<VideoFrameData>, const boost::rational<int64_t>&)>;

  // timeScale / sampleSize is the frame rate; duration in time-scale units.
  VideoPlaybackStream(int64_t timeScale, int64_t sampleSize, const PrefetchSourceVector<VideoFrame*>& sources,
                      int64_t duration) {
    Init(timeScale, sampleSize, sources, duration);
  }

  // A video stream keeps prefetching while the player scrubs.
  bool StartPrefetchForScrubbing() override { return true; }
  // Called when the player stops on a frame; nothing to do by default.
  virtual void UpdateFrameOnStopped() {}
  // Renders one frame at `time` outside the prefetch ring and hands it to
  // `callback`; the default has nothing to render and answers false.
  virtual bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) {
    (void)time;
    (void)callback;
    return false;
  }
};

}  // namespace tovplayer
