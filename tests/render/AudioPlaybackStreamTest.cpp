/*
 * Checks how prefetched audio frames turn into continuous spans of samples, first at the queue,
 * then through a stream, and last at the device renderer. The source's sample values encode frame
 * and offset, so a wrong span shows up as a wrong number. The tests drive the work by hand:
 * ProcessFrame fills a queue and RenderBlock pulls a block through the device. A queue is started
 * before its frames are processed, and a stream goes through Start and CompleteStart before it
 * plays.
 */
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
  // The base class picks the pool frame and its number; this adds the samples. A negative result
  // is passed on before the frame is touched.
  int64_t GetNextFrame(AudioFrame** out) override {
    const int64_t f = AudioPoolSource::GetNextFrame(out);
    if (f < 0) return f;
    AudioFrame* frame = *out;
    // The frame's place in the pool selects its buffer, so frames in different slots never share
    // samples.
    ScopedAudioBuffer& buffer = mBuffers[size_t(frame - GetPool())];
    for (int i = 0; i < 8; ++i) {
      buffer.GetBuffers()[0][i] = float(f * 100 + i);
      buffer.GetBuffers()[1][i] = -float(f * 100 + i);
    }
    frame->mChannels = buffer.GetBuffers();
    frame->mNumChannels = 2;
    return f;
  }
  // One buffer per pool slot. Frames point into these, so they must live as long as the frames are
  // in use.
  std::vector<ScopedAudioBuffer> mBuffers;
};

}  // namespace

TEST(AudioStreamPrefetchQueue, ServesSpansAcrossFramesAndFailsOnAMissingFrame) {
  auto* source = new RampSource;
  AudioStreamPrefetchQueue queue(source, 3);  // one channel more than the frames carry
  queue.SetLeadIn(2);
  queue.SetPrePad(false);
  queue.Start(0, 1, false, true);
  // Fetches frames 0 to 3, which cover samples 0 to 31.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(queue.ProcessFrame(), i);

  ScopedAudioBuffer out(16, 3);
  // A value that is not silence, so the zero expected in the third channel must have been written
  // by the queue.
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

  // Samples 30 and 31 are in frame 3 but 32 and 33 would need frame 4, so the whole request fails.
  EXPECT_FALSE(queue.GetAudioData(30, 4, &channels));  // frame 3 is there, frame 4 is not
  EXPECT_FALSE(queue.GetAudioData(-1, 4, &channels));
  float** none = nullptr;
  EXPECT_FALSE(queue.GetAudioData(0, 4, &none));
}

TEST(AudioPlaybackStream, BuildsAudioQueuesAndFlagsADataMiss) {
  Initialize();
  auto* source = new RampSource;
  // In manual mode no frame is fetched unless the test asks, which makes the first read below a
  // certain miss.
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
  // Cleared by hand, so a value of 0 after the second miss shows that no new reset was requested.
  queue->mResetRequested.store(0);
  EXPECT_FALSE(stream->GetAudioData(0, 8, &channels));
  EXPECT_EQ(queue->mResetRequested.load(), 0);
  stream->Deactivate();
  MainThread::WaitForAll();
}

TEST(AudioDeviceRenderer, PullsAStreamOfItsOwnAtItsPositionWhileItPlays) {
  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  // Blocks are rendered when the test calls RenderBlock, so positions and samples can be checked
  // exactly.
  device.SetManualRendering(true);
  auto* source = new RampSource;
  boost::intrusive_ptr<AudioPlaybackStream> stream(new AudioPlaybackStream(48000, 512, {source}, 1 << 20, 2, false));
  stream->SetThreadMode(PlaybackStream::kManual);
  EXPECT_EQ(stream->GetAudioChannelCount(), 2);
  AudioStreamPrefetchQueue* queue = stream->GetAudioQueue(0);
  queue->SetPrePad(false);
  queue->Start(0, 1, false, true);
  for (int i = 0; i < 4; ++i) queue->ProcessFrame();
  stream->SetGain(0.5f);

  std::vector<float> left, right;
  device.SetCaptureSink([&](const float* const* channels, int64_t numChannels, int64_t count, int64_t) {
    ASSERT_EQ(numChannels, 2);
    left.assign(channels[0], channels[0] + count);
    right.assign(channels[1], channels[1] + count);
  });
  ASSERT_TRUE(device.RegisterPlaybackStream(stream));
  // The qualified name calls the base class's version directly, past any override.
  stream->PlaybackStream::SetPosition(6);
  EXPECT_EQ(device.RenderBlock(4), 4);
  EXPECT_EQ(left, std::vector<float>(4, 0.0f));  // not playing: silence, and the position stays
  EXPECT_EQ(stream->GetPosition(), 6);

  stream->Start();
  stream->CompleteStart();
  EXPECT_EQ(device.RenderBlock(4), 4);
  // Samples 6 and 7 of frame 0 and the first two of frame 1 (100, 101), each halved by the gain of
  // 0.5.
  EXPECT_EQ(left, (std::vector<float>{3.0f, 3.5f, 50.0f, 50.5f}));
  EXPECT_EQ(right, (std::vector<float>{-3.0f, -3.5f, -50.0f, -50.5f}));
  // Four samples were played from position 6.
  EXPECT_EQ(stream->GetPosition(), 10);

  device.UnregisterPlaybackStream(stream);
  device.RenderBlock(4);
  // The stream was not stopped, but once unregistered it is neither heard nor moved on.
  EXPECT_EQ(left, std::vector<float>(4, 0.0f));
  EXPECT_EQ(stream->GetPosition(), 10);
  // The sink refers to the local vectors, so it is replaced before they go out of scope.
  device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
  stream->Deactivate();
  MainThread::WaitForAll();
}
