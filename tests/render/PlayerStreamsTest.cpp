/*
 * Plays an audio stream and a video stream through one player and checks that the captured samples
 * and the displayed frames come out complete and in order. The sources write each frame's own
 * number or sample position into its data, so a lost, repeated or misplaced frame shows up as a
 * wrong value. The test thread pulls the audio in blocks, which moves playback on, while the
 * player's callbacks record what they get under a mutex and wake the test. The start has to be
 * reported before the first block is pulled.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "TestSources.h"
#include "render/AudioPlaybackStream.h"
#include "render/VideoPlaybackStream.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/Player.h"

using namespace tovplayer;
using testsupport::AudioPoolSource;
using testsupport::VideoPoolSource;

namespace {

constexpr int64_t kSamplesPerFrame = 512;

// Audio frames of 512 samples whose sample i is its position (negated on
// the second channel), completed at once.
class PositionSource : public AudioPoolSource {
 public:
  PositionSource() : AudioPoolSource(16, true, kSamplesPerFrame), mBuffers(16) {
    for (auto& b : mBuffers) b.Reset(kSamplesPerFrame, 2);
  }
  int64_t GetNextFrame(AudioFrame** out) override {
    // Keeps the base class from answering the request inside its own call; otherwise the frame
    // could be read as complete before its samples are written. CompletePending() answers it once
    // the channels are set.
    mCompleteAtOnce = false;
    const int64_t f = AudioPoolSource::GetNextFrame(out);
    if (f < 0) return f;
    AudioFrame* frame = *out;
    // The buffer is chosen by the frame's index in the pool, so each pool frame has its own
    // samples and overwrites them only when it is itself reused.
    ScopedAudioBuffer& buffer = mBuffers[size_t(frame - GetPool())];
    for (int64_t i = 0; i < kSamplesPerFrame; ++i) {
      // The positions this test plays are small enough for a float to hold exactly, so they can be
      // compared for equality.
      buffer.GetBuffers()[0][i] = float(f * kSamplesPerFrame + i);
      buffer.GetBuffers()[1][i] = -float(f * kSamplesPerFrame + i);
    }
    frame->mChannels = buffer.GetBuffers();
    frame->mNumChannels = 2;
    CompletePending();
    return f;
  }
  std::vector<ScopedAudioBuffer> mBuffers;
};

class FrameNumber : public VideoFrameData {
 public:
  explicit FrameNumber(int64_t n) : mNumber(n) {}
  const tovmediatypes::VideoFrameHeader* GetVideoFrameHeader() const override { return nullptr; }
  const uint8_t* GetVideoFrameBaseAddress() const override { return nullptr; }
  void Reset() override {}
  const int64_t mNumber;
};

// Video frames carrying their number as frame data, completed at once.
class NumberSource : public VideoPoolSource {
 public:
  NumberSource() : VideoPoolSource(8, true) {}
  int64_t GetNextFrame(VideoFrame** out) override {
    // As in PositionSource, the answer is held back until the frame carries its data.
    mCompleteAtOnce = false;
    const int64_t f = VideoPoolSource::GetNextFrame(out);
    if (f < 0) return f;
    (*out)->mFrameData = boost::make_shared<FrameNumber>(f);
    CompletePending();
    return f;
  }
};

}  // namespace

TEST(PlayerOverTheStreamTemplates, PlaysTheAudioQueueAndShowsEveryVideoFrameInOrder) {
  Initialize();
  tovaudiodevice::ResetCurrentDevice();
  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  device.SetManualRendering(true);
  std::mutex m;
  std::condition_variable changed;
  std::vector<float> left;
  std::vector<int64_t> frames;
  bool started = false;
  device.SetCaptureSink([&](const float* const* channels, int64_t, int64_t count, int64_t) {
    std::lock_guard<std::mutex> lock(m);
    left.insert(left.end(), channels[0], channels[0] + count);
  });

  boost::intrusive_ptr<AudioPlaybackStream> audio(
      new AudioPlaybackStream(48000, kSamplesPerFrame, {new PositionSource}, int64_t(1) << 30, 2, true));
  boost::intrusive_ptr<VideoPlaybackStream> video(new VideoPlaybackStream(30, 1, {new NumberSource}, int64_t(1) << 30));
  Player::Ptr player = Player::Create();
  player->SetMasterPlaybackStream(audio);
  player->SetVideoPlaybackStream(video);
  player->Started().connect([&](Player::Ptr) {
    std::lock_guard<std::mutex> lock(m);
    started = true;
    changed.notify_all();
  });
  player->SetDisplayBitmapCallback([&](boost::shared_ptr<VideoFrameDisplayInfo> info) {
    // Frame data of another type gives a null pointer here, which fails the expectation instead of
    // being read.
    const auto* data = dynamic_cast<const FrameNumber*>(info->mFrameData.get());
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(data && data->mNumber == info->mFrameNumber);
    frames.push_back(info->mFrameNumber);
    changed.notify_all();
  });
  player->Activate();
  player->Start();  // both streams pre-roll on their threads; their sources report ready
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers a start that was reported before this wait began.
    changed.wait(lock, [&] { return started; });
  }
  // 4096 samples, within the 16 frames the pre-roll prefetched; frame 2 of
  // the video begins at sample 3200.
  for (int i = 0; i < 8; ++i) {
    // Rendered without holding the mutex, because the capture sink locks it.
    device.RenderBlock(kSamplesPerFrame);
    const int64_t frame = player->GetCurrentFrame();
    std::unique_lock<std::mutex> lock(m);
    // Waiting for the current frame after each block keeps the audio from running ahead of the
    // display, which could skip a frame. At 1600 samples per video frame, 4096 samples end in
    // frame 2.
    changed.wait(lock, [&] { return !frames.empty() && frames.back() == frame; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(left.size(), 4096u);
    for (size_t i = 0; i < left.size(); ++i) ASSERT_EQ(left[i], float(i)) << i;
    EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 2}));
  }
  EXPECT_EQ(audio->GetPosition(), 4096);
  EXPECT_EQ(video->GetPosition(), 2);
  player->StopSynchronous(true, true);
  player->Deactivate();
  player.reset();
  // The sink refers to locals of this test, so it must be gone before they are.
  device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
  for (int i = 0; i < 3; ++i) MainThread::WaitForAll();
}
