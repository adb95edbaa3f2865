// Frames the player framework's streams carry: audio frames of planar float
// samples, video frames with their frame data, and scoped audio buffers.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tovcore/Guid.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace tovplayer {

// What every prefetched frame carries. The flags are shared between the
// producing render threads, the stream thread and the consumer.
class Frame {
 public:
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  virtual ~Frame() = default;
  // Back to the unused state: flags 0, no request, frame number -1.
  virtual void Reset();

  std::atomic<int32_t> mDataReady{0};    // 1 when the frame is complete
  std::atomic<int32_t> mCancelled{0};    // 1 after its request was cancelled
  tovcore::utility::Guid mRequestGuid;   // all zero when no request is outstanding
  std::atomic<int64_t> mRequestTime{0};  // tovcore clock nanoseconds of the request
  double mLatency = 0.0;                 // seconds from request to completion
  std::atomic<int64_t> mFrameNumber{-1};
};

// An audio frame: planar float channels owned by whoever fills the frame.
class AudioFrame : public Frame {
 public:
  void Reset() override;

  float** mChannels = nullptr;
  int64_t mNumChannels = 0;
  int64_t mReserved = 0;
};

// Pixels (or whatever a stream hands to the display) of one video frame.
class VideoFrameData {
 public:
  virtual const tovmediatypes::VideoFrameHeader* GetVideoFrameHeader() const = 0;
  virtual const uint8_t* GetVideoFrameBaseAddress() const = 0;
  virtual ~VideoFrameData() = default;
  virtual void Reset() = 0;
};

// What the player hands its display callback for one frame to show.
struct VideoFrameDisplayInfo {
  boost::shared_ptr<VideoFrameData> mFrameData;
  const tovmediatypes::VideoFrameHeader* mHeader = nullptr;  // the frame data's header
  int64_t mFrameNumber = -1;                                 // in frames of the video stream
};

class VideoFrame : public Frame {
 public:
  void Reset() override;

  boost::shared_ptr<VideoFrameData> mFrameData;
};

// Planar float buffers of a fixed number of samples per channel, zeroed.
class ScopedAudioBuffer {
 public:
  ScopedAudioBuffer() = default;
  ScopedAudioBuffer(int64_t samples, int64_t channels) { Reset(samples, channels); }
  // Reallocates for `samples` per channel and `channels` channels, all zero.
  void Reset(int64_t samples, int64_t channels);
  // Zeroes the first `samples` samples of every channel (all when negative).
  void Clear(int64_t samples = -1);
  float** GetBuffers() { return mPointers.empty() ? nullptr : mPointers.data(); }
  int64_t GetNumSamples() const { return mSamples; }
  int64_t GetNumChannels() const { return int64_t(mPointers.size()); }

 private:
  int64_t mSamples = 0;
  std::vector<float> mData;
  std::vector<float*> mPointers;
};

// One dropped frame, as a video stream logs it (24 bytes).
struct DroppedFrameInfo {
  int64_t mFrameNumber = 0;
  float mFramesPerSecond = 0.0f;  // the stream's rate divided by its queue's step size
  double mLatency = 0.0;          // seconds from the frame's request to its miss; 0 without a frame
};
static_assert(sizeof(DroppedFrameInfo) == 24, "a dropped-frame record is 24 bytes");

}  // namespace tovplayer
