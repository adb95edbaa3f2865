#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestSources.h"
#include "render/AudioPlaybackStream.h"
#include "tovplayer/MainThread.h"

using namespace tovplayer;
using testsupport::AudioPoolSource;

namespace {

// An audio source whose frames carry 8 samples of 2 channels, sample i of
// frame f holding f * 100 + i (the second channel negated).
class RampSource : public AudioPoolSource {
 public:
  RampSource() : AudioPoolSource(4, true, 8), mBuffers(4) {
    for (auto& b : mBuffers) b.Reset(8, 2);
  }
  int64_t GetNextFrame(AudioFrame** out) override {
    const int64_t f = AudioPoolSource::GetNextFrame(out);
    if (f < 0) return f;
    AudioFrame* frame = *out;
    ScopedAudioBuffer& buffer = mBuffers[size_t(frame - GetPool())];
    for (int i = 0; i < 8; ++i) {
      buffer.GetBuffers()[0][i] = float(f * 100 + i);
      buffer.GetBuffers()[1][i] = -float(f * 100 + i);
    }
    frame->mChannels = buffer.GetBuffers();
    frame->mNumChannels = 2;
    return f;
  }
  std::vector<ScopedAudioBuffer> mBuffers;
};

}  // namespace

TEST(AudioStreamPrefetchQueue, ServesSpansAcrossFramesAndFailsOnAMissingFrame) {
  auto* source = new RampSource;
  AudioStreamPrefetchQueue queue(source, 3);  // one channel more than the frames carry
  queue.SetLeadIn(2);
  queue.SetPrePad(false);
  queue.Start(0, 1, false, true);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(queue.ProcessFrame(), i);

  ScopedAudioBuffer out(16, 3);
  for (int c = 0; c < 3; ++c) out.GetBuffers()[c][0] = 42.0f;
  float** channels = out.GetBuffers();
  ASSERT_TRUE(queue.GetAudioData(6, 4, &channels));  // frame 0's last two, frame 1's first two
  const float expected[] = {6, 7, 100, 101};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(channels[0][i], expected[i]);
    EXPECT_EQ(channels[1][i], -expected[i]);
    EXPECT_EQ(channels[2][i], 0.0f);  // a channel the frame lacks is silent
  }
  ASSERT_TRUE(queue.GetAudioData(10, 2, &channels));  // the same frame again: lead-in 2 allows it
  EXPECT_EQ(channels[0][0], 102.0f);

  EXPECT_FALSE(queue.GetAudioData(30, 4, &channels));  // frame 3 is there, frame 4 is not
  EXPECT_FALSE(queue.GetAudioData(-1, 4, &channels));
  float** none = nullptr;
  EXPECT_FALSE(queue.GetAudioData(0, 4, &none));
}

TEST(AudioPlaybackStream, BuildsAudioQueuesAndFlagsADataMiss) {
  Initialize();
  auto* source = new RampSource;
  boost::intrusive_ptr<AudioPlaybackStream> stream(new AudioPlaybackStream(48000, 4096, {source}, 1 << 20, 2, true));
  stream->SetThreadMode(PlaybackStream::kManual);
  ASSERT_EQ(stream->GetNumPrefetchQueues(), 1);
  AudioStreamPrefetchQueue* queue = stream->GetAudioQueue(0);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->GetLeadIn(), AudioPlaybackStream::kAudioLeadIn);
  EXPECT_EQ(stream->GetTimeScale(), 48000);
  EXPECT_EQ(stream->GetSampleSize(), 4096);

  ScopedAudioBuffer out(8, 2);
  float** channels = out.GetBuffers();
  EXPECT_FALSE(stream->GetAudioData(0, 8, &channels));  // nothing prefetched: a miss
  EXPECT_EQ(queue->mResetRequested.load(), 1);
  stream->SetResetPrefetchOnDataMiss(false);
  queue->mResetRequested.store(0);
  EXPECT_FALSE(stream->GetAudioData(0, 8, &channels));
  EXPECT_EQ(queue->mResetRequested.load(), 0);
  stream->Deactivate();
  MainThread::WaitForAll();
}

TEST(AudioDeviceRenderer, PullsRegisteredStreamsAtTheDevicePosition) {
  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  ASSERT_EQ(device.GetNumChannels(), 2);  // the virtual output device
  EXPECT_TRUE(device.CanBeRendered(44100.0f));
  EXPECT_FALSE(device.CanBeRendered(0.0f));
  EXPECT_LE(device.GetBlockSize(), AudioDeviceRenderer::kMaxProcessingBlockSize);

  auto* source = new RampSource;
  boost::intrusive_ptr<AudioPlaybackStream> stream(new AudioPlaybackStream(48000, 512, {source}, 1 << 20, 2, false));
  stream->SetThreadMode(PlaybackStream::kManual);
  AudioStreamPrefetchQueue* queue = stream->GetAudioQueue(0);
  queue->SetPrePad(false);
  queue->Start(0, 1, false, true);
  for (int i = 0; i < 4; ++i) queue->ProcessFrame();
  stream->SetGain(0.5f);

  std::vector<float> left, right;
  std::vector<int64_t> positions;
  device.SetCaptureSink([&](const float* const* channels, int64_t numChannels, int64_t count, int64_t position) {
    ASSERT_EQ(numChannels, 2);
    positions.push_back(position);
    left.assign(channels[0], channels[0] + count);
    right.assign(channels[1], channels[1] + count);
  });
  device.SetPosition(6);
  EXPECT_FALSE(device.RegisterPlaybackStream(boost::intrusive_ptr<PlaybackStream>()));
  ASSERT_TRUE(device.RegisterPlaybackStream(stream));
  ASSERT_TRUE(device.RegisterPlaybackStream(stream));  // once only
  EXPECT_EQ(device.GetRegisteredStreamCount(), 1u);
  EXPECT_EQ(device.RenderBlock(4), 4);
  EXPECT_EQ(left, (std::vector<float>{3.0f, 3.5f, 50.0f, 50.5f}));
  EXPECT_EQ(right, (std::vector<float>{-3.0f, -3.5f, -50.0f, -50.5f}));
  EXPECT_EQ(device.GetPosition(), 10);

  device.UnregisterPlaybackStream(stream);
  device.RenderBlock(4);
  EXPECT_EQ(left, std::vector<float>(4, 0.0f));  // nothing registered: silence
  EXPECT_EQ(positions, (std::vector<int64_t>{6, 10}));

  // The device thread renders block after block until stopped.
  std::atomic<int64_t> blocks{0};
  device.SetCaptureSink([&](const float* const*, int64_t, int64_t, int64_t) { ++blocks; });
  device.StartDevice(false);
  while (blocks.load() < 10) std::this_thread::yield();
  device.StopDevice();
  EXPECT_FALSE(device.IsRunning());
  device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
  device.SetPosition(0);
}
