// Sequence players of the player framework: what the factory builds, and a
// sequence played on the virtual audio device run by hand, its captured
// audio and its shown frames checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "render/ClipMixer.h"
#include "render/ClipRenderer.h"
#include "render/FeedTestSupport.h"
#include "render/TrackRenderSession.h"
#include "render/QXAudioPlaybackStream.h"
#include "render/QXSequenceVideoPlaybackStream.h"
#include "tovplayer/Player.h"
#include "tovplayer/PlayerFactory.h"
#include "tovcore/Clock.h"

using namespace Vistarix;
using namespace rendertest;
using tovplayer::Player;
using tovplayer::PlayerFactory;

namespace {

class SequencePlayerTest : public FeedFixture {
 protected:
  void TearDown() override {
    if (mPlayer) {
      mPlayer->StopSynchronous(true, false);
      mPlayer->Deactivate();
      mPlayer.reset();
    }
    FeedFixture::TearDown();
  }
  Player::Ptr mPlayer;
};

}  // namespace

TEST_F(SequencePlayerTest, TheFactoryBuildsTheAudioMasterAndTheVideoStreamUnlessAudioOnly) {
  AudioTracks(2);
  VideoTracks(1);
  Sessions(true);
  for (bool audioOnly : {true, false}) {
    SCOPED_TRACE(audioOnly ? "audio only" : "audio and video");
    Player::SetScrubbingFrameRate(0);
    mPlayer = PlayerFactory::QXSequenceCreate(mSequence, audioOnly);
    ASSERT_TRUE(mPlayer);
    auto* audio = dynamic_cast<QXAudioPlaybackStream*>(mPlayer->GetMasterPlaybackStream().get());
    ASSERT_TRUE(audio);
    EXPECT_TRUE(Device().IsRegistered(mPlayer->GetMasterPlaybackStream()));
    EXPECT_FALSE(audio->GetPrePadMedia());
    ASSERT_EQ(audio->GetNumPrefetchQueues(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(audio->GetPrefetchQueue(i)->mStreamQueue->GetLeadIn(), 2);
    EXPECT_EQ(mPlayer->GetStartTime(), 0);
    EXPECT_EQ(mPlayer->GetEndTime(), 480000);
    EXPECT_TRUE(mPlayer->GetSyncStreamingStateToMasterClock());
    EXPECT_EQ(Player::GetScrubbingFrameRate(), 15.0);
    EXPECT_EQ(bool(dynamic_cast<QXSequenceVideoPlaybackStream*>(mPlayer->GetVideoPlaybackStream().get())), !audioOnly);
    mPlayer->Deactivate();
    mPlayer.reset();
  }
}

TEST_F(SequencePlayerTest, ARateTheDeviceCannotPlayGivesNoPlayer) {
  AudioTracks(1);
  QXAudioChannelLayout layout{};
  layout.count = 2;
  mSequence->SetSoundOnlyFormat(layout, _QXRate64{1, tovmediatypes::kTicksPerSecond});  // 254 GHz
  const size_t streams = Device().GetRegisteredStreamCount();
  for (bool audioOnly : {true, false}) EXPECT_FALSE(PlayerFactory::QXSequenceCreate(mSequence, audioOnly));
  EXPECT_EQ(Device().GetRegisteredStreamCount(), streams);
}

// Three seconds of a two-track sequence with video: every block of the
// device is checked against the two tracks' mix, every frame reaches the
// display in order and carries both video tracks.
TEST_F(SequencePlayerTest, PlaysAudioAndVideoInStepOnTheVirtualDevice) {
  AudioTracks(2);
  VideoTracks(2);
  Sessions(true);
  std::mutex m;
  std::condition_variable changed;
  std::vector<float> left, right;
  std::vector<int64_t> frames;
  std::vector<size_t> updates;
  bool started = false;
  Device().SetCaptureSink([&](const float* const* channels, int64_t, int64_t count, int64_t) {
    std::lock_guard<std::mutex> lock(m);
    left.insert(left.end(), channels[0], channels[0] + count);
    right.insert(right.end(), channels[1], channels[1] + count);
  });
  mPlayer = PlayerFactory::QXSequenceCreate(mSequence, false);
  ASSERT_TRUE(mPlayer);
  mPlayer->Started().connect([&](Player::Ptr) {
    std::lock_guard<std::mutex> lock(m);
    started = true;
    changed.notify_all();
  });
  mPlayer->SetDisplayBitmapCallback([&](boost::shared_ptr<tovplayer::VideoFrameDisplayInfo> info) {
    const auto* packet = dynamic_cast<const QXSequencePlayerPacket*>(info->mFrameData.get());
    std::lock_guard<std::mutex> lock(m);
    frames.push_back(info->mFrameNumber);
    updates.push_back(packet && packet->mTransaction ? packet->mTransaction->mLayerUpdates.size() : 0);
    changed.notify_all();
  });
  mPlayer->Activate();
  mPlayer->Start();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
    // The first frame is shown before the clock moves.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !frames.empty(); }));
  }
  auto* audio = static_cast<QXAudioPlaybackStream*>(mPlayer->GetMasterPlaybackStream().get());
  auto* video = static_cast<QXSequenceVideoPlaybackStream*>(mPlayer->GetVideoPlaybackStream().get());
  // A block of one video frame at a time, each rendered once the stream
  // threads have what it needs, so nothing depends on their pace. The video
  // queue is kept more than 2 frames ahead: a stream that finds itself with
  // fewer skips frames to catch up.
  constexpr int64_t kBlock = 1600;
  constexpr int kFrames = 90;
  for (int n = 0; n < kFrames; ++n) {
    const int64_t position = int64_t(n) * kBlock;
    ASSERT_TRUE(WaitUntil([&] {
      const int64_t ahead = video->GetPrefetchQueue(0)->mStreamQueue->GetNumberOfFramesInQueue(n + 1);
      if (ahead < std::min<int64_t>(5, kFrames + 1 - n)) return false;
      for (int i = 0; i < audio->GetNumPrefetchQueues(); ++i) {
        const auto* queue = audio->GetAudioQueue(i);
        const int64_t need = (position + kBlock - 1) / QXSequenceAudioPrefetchSource::kSamplesPerFrame;
        bool found = false;
        for (int32_t s = 0; s < queue->GetQueueSize(); ++s) {
          const auto& slot = queue->GetForwardRing()[s];
          const tovplayer::AudioFrame* f = slot.mBuffer.load();
          if (slot.mFrame.load() == need && f && f->mDataReady.load() == 1) found = true;
        }
        if (!found) return false;
      }
      return true;
    })) << "block "
        << n;
    ASSERT_EQ(Device().RenderBlock(kBlock), kBlock);
    const int64_t frame = mPlayer->GetCurrentFrame();
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return !frames.empty() && frames.back() == frame; }))
        << "frame " << frame;
  }
  mPlayer->StopSynchronous(true, true);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(left.size(), size_t(kFrames * kBlock));
  for (size_t i = 0; i < left.size(); ++i) {
    ASSERT_FLOAT_EQ(left[i], 2 * AudioValue(int64_t(i), 0)) << i;
    ASSERT_FLOAT_EQ(right[i], 2 * AudioValue(int64_t(i), 1)) << i;
  }
  std::vector<int64_t> expected(kFrames + 1);
  for (int i = 0; i <= kFrames; ++i) expected[size_t(i)] = i;
  EXPECT_EQ(frames, expected);
  for (size_t u : updates) ASSERT_EQ(u, 2u);
}

// A stream thread waits for a clip renderer that never becomes ready; with
// the core clock slowed, that wait would last for hours. Stopping the
// player, and then letting go of it while a restarted stream waits again,
// each end the wait: the stop returns and the waiting task is gone.
TEST_F(SequencePlayerTest, AStopOrAFreeEndsAWaitForARendererThatNeverBecomesReady) {
  tovcore::clock::SetTimeScale(1000.0);
  AudioTracks(1);
  Sessions(true, false);
  const auto track = mSequence->GetPlayerAudioRenderSession()->GetTrack(0);
  ASSERT_TRUE(track);
  mPlayer = PlayerFactory::QXSequenceCreate(mSequence, true);
  ASSERT_TRUE(mPlayer);
  mPlayer->Activate();
  auto stopped = [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready; };
  for (const char* how : {"stop", "free"}) {
    SCOPED_TRACE(how);
    mPlayer->Start();
    ASSERT_TRUE(WaitUntil([&] { return track->GetTaskCount() > 0; })) << "no request reached the track";
    std::future<void> done;
    if (std::string(how) == "stop") {
      done = std::async(std::launch::async, [this] { mPlayer->StopSynchronous(true, true); });
    } else {
      Player::Ptr player;
      player.swap(mPlayer);
      done = std::async(std::launch::async, [player]() mutable {
        player->Deactivate();
        player.reset();
      });
    }
    ASSERT_TRUE(stopped(done)) << "the " << how << " waited for the renderer";
    EXPECT_EQ(track->GetTaskCount(), 0u);
    for (const auto& mixer : track->GetClipMixers()) EXPECT_FALSE(mixer->GetRendererRef()->IsRenderReady());
  }
}
