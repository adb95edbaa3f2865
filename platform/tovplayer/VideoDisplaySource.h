// What a video stream offers the player's display: the prefetched frame of a
// given number, and one frame rendered on demand (for a player that is
// stopped, positioned or scrubbing). The framework's video stream
// implements it.
#pragma once
#include <cstdint>

#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "tovplayer/Frames.h"

namespace tovplayer {

class VideoDisplaySource {
 public:
  using RenderFrameCallback =
      boost::function<void(boost::shared_ptr<VideoFrameData>, const boost::rational<int64_t>& time)>;

  virtual ~VideoDisplaySource() = default;
  // The data of prefetched frame `frame` when it is ready; false otherwise.
  // Called on the display thread only; never waits.
  virtual bool GetDisplayFrame(int64_t frame, boost::shared_ptr<VideoFrameData>* out) = 0;
  // Renders one frame outside the prefetch ring and hands it to `callback`,
  // on any thread, perhaps before this returns. False when nothing will be
  // rendered (the callback is then never called).
  virtual bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) = 0;
  // The player has stopped on a frame.
  virtual void UpdateFrameOnStopped() {}
};

}  // namespace tovplayer
