// The audio half of a sequence player: the sources' frames and their
// spans, stale answers, the one early ready signal of a stream's sources,
// and the pull that mixes the tracks.
#include <gtest/gtest.h>

#include <vector>

#include "render/FeedTestSupport.h"
#include "render/QXAudioPlaybackStream.h"

using namespace Vistarix;
using namespace rendertest;
using tovplayer::AudioFrame;

namespace {

class AudioFeedTest : public FeedFixture {
 protected:
  QXAudioPlaybackStream::Ptr Stream() { return QXAudioPlaybackStream::Ptr(new QXAudioPlaybackStream(mSequence)); }
  static QXSequenceAudioPrefetchSource* Source(const QXAudioPlaybackStream::Ptr& stream, int i) {
    return static_cast<QXSequenceAudioPrefetchSource*>(stream->GetPrefetchQueue(i)->mStreamQueue->GetSource());
  }
  // Hands out n frames of the source, each answered inside the call.
  static void Fill(QXSequenceAudioPrefetchSource* source, int n) {
    for (int i = 0; i < n; ++i) {
      AudioFrame* frame = nullptr;
      ASSERT_GE(source->GetNextFrame(&frame), 0);
    }
  }
};

}  // namespace

TEST_F(AudioFeedTest, AFrameCoversItsSamplesAndAStaleAnswerChangesNothing) {
  AudioTracks(1);
  Sessions(false);
  const auto stream = Stream();
  ASSERT_EQ(stream->GetNumPrefetchQueues(), 1);
  QXSequenceAudioPrefetchSource* source = Source(stream, 0);
  EXPECT_EQ(source->mNumFrames, 4);
  EXPECT_EQ(source->GetDuration(), 480000);  // 10 s at 48 kHz

  source->Start(3, 1);
  AudioFrame* frame = nullptr;
  ASSERT_EQ(source->GetNextFrame(&frame), 3);
  const auto renderer = AudioRenderer("a0");
  ASSERT_TRUE(WaitUntil([&] { return renderer->renders.PendingCount() == 1; }));
  // Frame 3 is samples [98304, 131072): asked of the clip at 98304 / 48000 s.
  EXPECT_EQ(renderer->renders.Times().back(), corvane::RationalTime(98304, 48000));

  // The slot is handed out again before the first answer comes.
  RenderSpanRequest stale;
  stale.mSlot = 0;
  stale.mGuid = frame->mRequestGuid;
  stale.mContext = source;
  source->Start(0, 1);
  AudioFrame* again = nullptr;
  ASSERT_EQ(source->GetNextFrame(&again), 0);
  ASSERT_EQ(again, frame);
  GetNextFrameDone(stale, kQXRenderDone);
  EXPECT_EQ(frame->mDataReady.load(), 0) << "an answer for the slot's earlier request";

  // The cancelled render is answered first, then the one of the new request.
  ASSERT_TRUE(WaitUntil([&] { return renderer->renders.PendingCount() == 2; }));
  ASSERT_TRUE(renderer->renders.AnswerNext());
  EXPECT_EQ(frame->mDataReady.load(), 0);
  ASSERT_TRUE(renderer->renders.AnswerNext());
  ASSERT_TRUE(WaitUntil([&] { return frame->mDataReady.load() == 1; }));
  EXPECT_FLOAT_EQ(frame->mChannels[0][5], AudioValue(5, 0));
  EXPECT_FLOAT_EQ(frame->mChannels[1][32767], AudioValue(32767, 1));
  stream->Stop();
}

TEST_F(AudioFeedTest, TheSourcesOfOneStreamSendOneEarlyReadySignal) {
  struct Row {
    const char* what;
    int tracks;
    int64_t endFrame;             // the play range is [0, endFrame]
    std::vector<int> fills;       // frames answered, source by source in turn
    std::vector<int> signalling;  // the sources that sent a ready signal
  } rows[] = {
      {"three tracks: the third to hold 4 frames", 3, 100, {4, 4, 4}, {2}},
      {"fewer than 4 frames each: nobody", 3, 100, {3, 4, 4}, {}},
      {"a short range: one source's later frames count once", 2, 1, {2}, {}},
      {"a short range: each source once", 2, 1, {2, 1}, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    mSequence = QXSequence::Create(boost::rational<long long>(10), nullptr, nullptr);
    AudioTracks(r.tracks);
    Sessions(true);
    const auto stream = Stream();
    ASSERT_EQ(stream->GetNumPrefetchQueues(), r.tracks);
    EXPECT_EQ(stream->GetTrackGate().GetTracks(), r.tracks);
    std::vector<int> signalling;
    std::vector<boost::signals2::scoped_connection> connections;
    for (int i = 0; i < r.tracks; ++i) {
      QXSequenceAudioPrefetchSource* source = Source(stream, i);
      source->SetEndFrame(r.endFrame);
      source->Start(0, 1);
      connections.emplace_back(source->GetSourceReadySignal().connect(
          [&signalling, i](tovplayer::PrefetchSource<AudioFrame*>*) { signalling.push_back(i); }));
    }
    QXAudioPlaybackStream::Ptr other;
    for (size_t i = 0; i < r.fills.size(); ++i) {
      Fill(Source(stream, int(i)), r.fills[i]);
      // A stream built meanwhile for another player has a gate of its own.
      if (i == 0) other = Stream();
    }
    tovplayer::MainThread::WaitForAll();
    EXPECT_EQ(signalling, r.signalling);
    stream->Stop();
    mSequence->UnReference();
  }
}

TEST_F(AudioFeedTest, ThePullMixesTheTracksAndFlagsAQueueThatFellBehind) {
  AudioTracks(2);
  Sessions(true);
  const auto stream = Stream();
  tovplayer::ScopedAudioBuffer out(QXAudioPlaybackStream::kMaxPullSamples + 1, 2);
  float** channels = out.GetBuffers();
  EXPECT_FALSE(stream->GetAudioDataImpl(0, QXAudioPlaybackStream::kMaxPullSamples + 1, &channels))
      << "longer than the mix buffer";

  // Nothing prefetched yet: both queues missed and are flagged, the count restarts.
  channels = out.GetBuffers();
  EXPECT_FALSE(stream->GetAudioDataImpl(0, 512, &channels));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(stream->GetAudioQueue(i)->mResetRequested.load(), 1);
  EXPECT_EQ(stream->GetTrackGate().GetInitialized(), 0);
  EXPECT_EQ(channels[0][0], 0.0f);

  // Prefetched on the stream thread; both tracks mix with gain 1.
  stream->SetPosition(0);
  stream->SetEndTime(stream->GetDuration());
  stream->Start();
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < 2; ++i) {
      float** c = out.GetBuffers();
      if (!stream->GetAudioQueue(i)->GetAudioData(40000, 512, &c)) return false;
    }
    return true;
  }));
  channels = out.GetBuffers();
  ASSERT_TRUE(stream->GetAudioDataImpl(40000, 512, &channels));
  EXPECT_FLOAT_EQ(channels[0][0], 2 * AudioValue(40000, 0));
  EXPECT_FLOAT_EQ(channels[1][511], 2 * AudioValue(40511, 1));
  stream->Stop();
}

TEST_F(AudioFeedTest, ASequenceWithoutAudioPullsSilence) {
  VideoTracks(1);
  Sessions(true);
  const auto stream = Stream();
  EXPECT_EQ(stream->GetNumPrefetchQueues(), 0);
  EXPECT_EQ(stream->GetTrackGate().GetTracks(), 0);
  float** channels = nullptr;
  EXPECT_FALSE(stream->GetAudioDataImpl(0, 4096, &channels));
  ASSERT_TRUE(channels);
  EXPECT_EQ(channels[1][4095], 0.0f);
}
