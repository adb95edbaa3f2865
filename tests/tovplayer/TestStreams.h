// Small streams for the player framework's tests: an audio stream whose
// sample i is its own position (negated on the second channel) and a video
// stream of 30 frames per second whose frames carry their number. Both run
// a stream thread that reports ready through the framework's main thread
// when told to, as the engine's streams do after their pre-roll.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/Frames.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/PlaybackStream.h"
#include "tovplayer/VideoDisplaySource.h"

namespace testsupport {

// A stream whose thread reports ready at once (or when ReportReady is
// called) and then idles until it is stopped.
class ReadyStream : public tovplayer::PlaybackStream {
 public:
  ReadyStream(int64_t timeScale, int64_t sampleSize, int64_t duration) {
    mTimeScale.store(timeScale);
    mSampleSize.store(sampleSize);
    mDuration.store(duration);
  }
  void Process() override {
    mThreadRunning.store(1);
    ++mRuns;
    if (IsStartPending() && !mHoldReady.load()) ReportReady();
    while (GetPlayableState() == kActive) WaitForNextPass(1000);
    mThreadRunning.store(0);
  }
  void ReportReady() { PostStreamReadySignal(); }
  std::atomic<bool> mHoldReady{false};
  std::atomic<int> mRuns{0};
};

class RampAudioStream : public ReadyStream, public tovplayer::AudioPullStream {
 public:
  explicit RampAudioStream(int64_t rate = 48000, int64_t duration = int64_t(1) << 40, int64_t channels = 2)
      : ReadyStream(rate, 512, duration), mChannels(channels) {}
  bool PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) override {
    ++mPulls;
    mLargestPull = std::max<int64_t>(mLargestPull.load(), count);
    if (mOnPull) mOnPull();
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < count; ++i) out[c][i] = Sample(c, position + i);
    return true;
  }
  int64_t GetAudioChannelCount() const override { return mChannels; }
  static float Sample(int64_t channel, int64_t position) { return channel == 0 ? float(position) : -float(position); }
  const int64_t mChannels;
  std::atomic<int64_t> mPulls{0};
  std::atomic<int64_t> mLargestPull{0};
  std::function<void()> mOnPull;  // runs inside every pull (on the rendering thread)
};

// Frame data that knows its frame number (its header's first reserved word).
class NumberedFrame : public tovplayer::VideoFrameData {
 public:
  explicit NumberedFrame(int64_t number) : mNumber(number) {
    std::memset(&mHeader, 0, sizeof mHeader);
    mHeader.headerSize = tovmediatypes::VideoFrameHeader::kSize;
    mHeader.version = tovmediatypes::VideoFrameHeader::kVersion;
  }
  const tovmediatypes::VideoFrameHeader* GetVideoFrameHeader() const override { return &mHeader; }
  const uint8_t* GetVideoFrameBaseAddress() const override { return nullptr; }
  void Reset() override {}
  const int64_t mNumber;

 private:
  tovmediatypes::VideoFrameHeader mHeader;
};

class NumberedVideoStream : public ReadyStream, public tovplayer::VideoDisplaySource {
 public:
  explicit NumberedVideoStream(int64_t duration = int64_t(1) << 40) : ReadyStream(30, 1, duration) {}
  bool GetDisplayFrame(int64_t frame, boost::shared_ptr<tovplayer::VideoFrameData>* out) override {
    if (frame >= mReadyUpTo.load()) return false;
    *out = boost::make_shared<NumberedFrame>(frame);
    return true;
  }
  // Renders the frame at the stream's position at once, on the caller's thread.
  bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) override {
    ++mRenderRequests;
    if (!mRendersOnDemand) return false;
    callback(boost::make_shared<NumberedFrame>(GetPosition() / GetSampleSize()), time);
    return true;
  }
  void UpdateFrameOnStopped() override { ++mStoppedUpdates; }
  std::atomic<int64_t> mReadyUpTo{int64_t(1) << 40};  // frames from here on are not prefetched
  std::atomic<int> mRenderRequests{0};
  std::atomic<int> mStoppedUpdates{0};
  bool mRendersOnDemand = true;
};

}  // namespace testsupport
