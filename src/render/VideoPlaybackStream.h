// The player framework's video stream over the stream engine.
#pragma once
#include <cstdint>

#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "render/PlaybackStreamTemplate.h"
#include "tovplayer/Frames.h"
#include "tovplayer/VideoDisplaySource.h"

namespace tovplayer {

class VideoPlaybackStream : public PlaybackStreamTemplate<VideoFrame*>, public VideoDisplaySource {
 public:
  using RenderFrameCallback = VideoDisplaySource::RenderFrameCallback;

  // timeScale / sampleSize is the frame rate; duration in time-scale units.
  VideoPlaybackStream(int64_t timeScale, int64_t sampleSize, const PrefetchSourceVector<VideoFrame*>& sources,
                      int64_t duration) {
    Init(timeScale, sampleSize, sources, duration);
  }

  // A video stream keeps prefetching while the player scrubs.
  bool StartPrefetchForScrubbing() override { return true; }
  // Called when the player stops on a frame; nothing to do by default.
  void UpdateFrameOnStopped() override {}
  // Renders one frame at `time` outside the prefetch ring and hands it to
  // `callback`; the default has nothing to render and answers false.
  bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) override {
    (void)time;
    (void)callback;
    return false;
  }
  // The display's access to the first queue: the frame's data once it is ready.
  bool GetDisplayFrame(int64_t frame, boost::shared_ptr<VideoFrameData>* out) override {
    VideoFrame* found = nullptr;
    if (!out || !GetFrameBuffer(0, frame, &found) || !found || found->mDataReady.load() != 1) return false;
    *out = found->mFrameData;
    return bool(*out);
  }
};

}  // namespace tovplayer
