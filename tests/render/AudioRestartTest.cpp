// A sequence's audio stream played, stopped and started again: the reset
// that every player start makes lets the restarted sources send their one
// early ready signal once more.
#include <gtest/gtest.h>

#include <vector>

#include "render/FeedTestSupport.h"
#include "render/QXAudioPlaybackStream.h"

using namespace Vistarix;
using namespace rendertest;
using tovplayer::AudioFrame;

namespace {

class AudioRestartTest : public FeedFixture {};

TEST_F(AudioRestartTest, ARestartedStreamSendsItsEarlyReadySignalAgain) {
  AudioTracks(2);
  Sessions(true);
  const QXAudioPlaybackStream::Ptr stream(new QXAudioPlaybackStream(mSequence));
  ASSERT_EQ(stream->GetNumPrefetchQueues(), 2);
  std::vector<int> signalling;
  std::vector<boost::signals2::scoped_connection> connections;
  std::vector<QXSequenceAudioPrefetchSource*> sources;
  for (int i = 0; i < 2; ++i) {
    sources.push_back(
        static_cast<QXSequenceAudioPrefetchSource*>(stream->GetPrefetchQueue(i)->mStreamQueue->GetSource()));
    connections.emplace_back(sources.back()->GetSourceReadySignal().connect(
        [&signalling, i](tovplayer::PrefetchSource<AudioFrame*>*) { signalling.push_back(i); }));
  }
  auto play = [&] {
    for (QXSequenceAudioPrefetchSource* source : sources) source->Start(0, 1);
    for (QXSequenceAudioPrefetchSource* source : sources)
      for (int f = 0; f < QXSequenceAudioPrefetchSource::kReadyThreshold; ++f) {
        AudioFrame* frame = nullptr;
        ASSERT_GE(source->GetNextFrame(&frame), 0);
      }
    tovplayer::MainThread::WaitForAll();
  };
  play();
  EXPECT_EQ(signalling, std::vector<int>{1});
  for (QXSequenceAudioPrefetchSource* source : sources) source->Stop();

  // Started again without the reset, the sources counted this round already.
  play();
  EXPECT_EQ(signalling, std::vector<int>{1});
  for (QXSequenceAudioPrefetchSource* source : sources) source->Stop();

  // The player's start resets the count of its master stream first.
  ResetTrackCountBugWorkaround(tovplayer::PlaybackStream::Ptr(stream.get()));
  play();
  EXPECT_EQ(signalling, (std::vector<int>{1, 1}));
  stream->Stop();
}

}  // namespace
