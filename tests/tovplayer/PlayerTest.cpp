/*
 * Drives a player through its life (pre-roll, playing, ranges, seeking, scrubbing, stopping,
 * release) against an audio device that the tests render by hand. A render call moves the clock by
 * a known number of samples, and the ramp stream's samples equal their own positions, so captured
 * output shows exactly which positions were played. The player's signals and callbacks arrive on
 * its main and display threads; a recorder collects them under a mutex and the test thread blocks
 * on its condition variable instead of sleeping. The fixture attaches streams first, then starts,
 * renders and checks, and its teardown undoes process-wide device settings in a fixed order. The
 * arithmetic rests on 48000 samples and 30 video frames per second, so one frame lasts 1600
 * samples.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestStreams.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovcore/Threads.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/Player.h"

using namespace tovplayer;
using testsupport::NumberedFrame;
using testsupport::NumberedVideoStream;
using testsupport::RampAudioStream;

namespace {

// What the player reported, in order, with the thread that reported it.
struct Events {
  // Held while the vectors below are written, since the writers run on the player's threads while
  // the test thread waits.
  std::mutex mMutex;
  // Shared by names and frames, so a wake-up may concern either; each waiter rechecks its own
  // condition.
  std::condition_variable mChanged;
  std::vector<std::string> mNames;
  // Parallel to mNames: Add pushes to both under one lock, so mThreads[i] is the thread that
  // reported mNames[i].
  std::vector<std::string> mThreads;
  std::vector<int64_t> mFrames;  // frames the display callback received
  std::vector<int> mErrors;

  // Takes mMutex itself, which is not recursive, so a caller must have released it first. The
  // error callback below closes its own locked block before calling this for that reason.
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNames.push_back(name);
    mThreads.push_back(tovcore::threads::GetCurrentThreadName());
    mChanged.notify_all();
  }
  // The lambdas keep a bare pointer to this object, so it has to outlive the callbacks of each
  // player connected to it. One recorder may be connected to several players in turn; their events
  // then share one history.
  void Connect(Player& player) {
    player.Started().connect([this](Player::Ptr) { Add("started"); });
    player.Stopped().connect([this](Player::Ptr) { Add("stopped"); });
    player.ScrubbingStarted().connect([this](Player::Ptr) { Add("scrubbing started"); });
    player.ScrubbingStopped().connect([this](Player::Ptr) { Add("scrubbing stopped"); });
    player.SetErrorCallback([this](int code) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mErrors.push_back(code);
      }
      Add("error");
    });
    // Checks the frame on arrival, where the thread can still be seen. The cast gives null for a
    // foreign frame type, which fails the expectation instead of crashing.
    player.SetDisplayBitmapCallback([this](boost::shared_ptr<VideoFrameDisplayInfo> info) {
      const auto* frame = dynamic_cast<const NumberedFrame*>(info->mFrameData.get());
      std::lock_guard<std::mutex> lock(mMutex);
      EXPECT_EQ(tovcore::threads::GetCurrentThreadName(), Player::kDisplayThreadName);
      EXPECT_EQ(info->mHeader, info->mFrameData->GetVideoFrameHeader());
      EXPECT_TRUE(frame && frame->mNumber == info->mFrameNumber);
      mFrames.push_back(info->mFrameNumber);
      mChanged.notify_all();
    });
  }
  // Counts over the whole history, which is not cleared, so an event that came before the call
  // satisfies it at once. To wait for a new occurrence, pass the earlier count plus one. There is
  // no time limit.
  void WaitFor(const std::string& name, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return size_t(std::count(mNames.begin(), mNames.end(), name)) >= count; });
  }
  // Looks at the newest frame alone: if a later frame has already replaced the wanted one, this
  // keeps waiting. Callers therefore stop moving the clock until the frame has been seen.
  void WaitForFrame(int64_t frame) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return !mFrames.empty() && mFrames.back() == frame; });
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    return size_t(std::count(mNames.begin(), mNames.end(), name));
  }
  std::vector<int64_t> Frames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
  }
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    unsetenv(tovaudiodevice::kOutputSettingVariable);
    tovaudiodevice::ResetCurrentDevice();
    // Lets the test decide when blocks are rendered, so positions can be compared exactly.
    device.SetManualRendering(true);
    // Keeps the first channel, where the ramp stream writes its position; the second carries the
    // negated value and is dropped.
    device.SetCaptureSink([this](const float* const* channels, int64_t, int64_t count, int64_t) {
      std::lock_guard<std::mutex> lock(captureMutex);
      captured.insert(captured.end(), channels[0], channels[0] + count);
    });
    player = Player::Create();
    events.Connect(*player);
    audio = new RampAudioStream(48000);
    video = new NumberedVideoStream();
  }
  // The player goes first and the main thread is drained after it, so late work still finds the
  // recorder and streams alive. The sink captures the fixture and has to be replaced before the
  // fixture is destroyed, because the device is a process-wide instance.
  void TearDown() override {
    player->StopSynchronous(true, false);
    player->Deactivate();
    player.reset();
    Drain();
    device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
    tovaudiodevice::ResetCurrentDevice();
    device.SetManualRendering(true);
  }
  // Used where no event can be awaited, above all before asserting that something did not happen.
  // Repeating the wait gives work posted by earlier work a turn as well.
  static void Drain() {
    for (int i = 0; i < 3; ++i) MainThread::WaitForAll();
  }
  void Attach(bool withVideo = true) {
    player->SetMasterPlaybackStream(audio);
    if (withVideo) player->SetVideoPlaybackStream(video);
    player->Activate();
  }
  // The count is read before Start because the signal may arrive before the wait begins; read
  // afterwards, it could already include this start and the wait would ask for one too many.
  void StartAndWait() {
    const size_t started = events.Count("started");
    player->Start();
    events.WaitFor("started", started + 1);
  }
  std::vector<float> Captured() {
    std::lock_guard<std::mutex> lock(captureMutex);
    return captured;
  }
  // After this, index 0 of the capture is the first sample of the next rendered block.
  void ClearCaptured() {
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
  }

  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  Player::Ptr player;
  boost::intrusive_ptr<RampAudioStream> audio;
  boost::intrusive_ptr<NumberedVideoStream> video;
  Events events;
  std::mutex captureMutex;
  std::vector<float> captured;
};

}  // namespace

TEST_F(PlayerTest, PlaysOnceEveryStreamIsReadyAndTellsOnTheMainThread) {
  Attach();
  // Set before Start because the stream's thread looks at this flag once, at the beginning of its
  // run.
  video->mHoldReady = true;
  player->Start();
  EXPECT_TRUE(device.IsRegistered(audio));
  Drain();
  EXPECT_TRUE(player->IsPreRolling());  // the master is ready, the video stream is not
  EXPECT_EQ(events.Count("started"), 0u);
  EXPECT_FALSE(audio->IsPlaying());
  video->ReportReady();
  events.WaitFor("started");
  EXPECT_EQ(events.mThreads[0], "tovplayer main thread");
  EXPECT_TRUE(player->IsPlaying());
  EXPECT_FALSE(player->IsPreRolling());
  EXPECT_TRUE(audio->IsPlaying());
  EXPECT_TRUE(video->IsPlaying());

  // The clock is the device's: each block moves the player and both streams.
  EXPECT_EQ(device.RenderBlock(4800), 4800);
  std::vector<float> out = Captured();
  ASSERT_EQ(out.size(), 4800u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[4799], 4799.0f);
  // The position is the next sample to play, one past the last value captured (4799).
  EXPECT_EQ(player->GetPosition(), 4800);
  EXPECT_EQ(audio->GetPosition(), 4800);
  EXPECT_EQ(video->GetPosition(), 3);  // 0.1 s at 30 frames per second
  EXPECT_EQ(player->GetCurrentFrame(), 3);

  player->StopSynchronous(true, true);
  EXPECT_TRUE(player->IsStopped());
  EXPECT_FALSE(audio->IsThreadRunning());
  EXPECT_FALSE(video->IsThreadRunning());
  EXPECT_EQ(video->mStoppedUpdates.load(), 1);
  events.WaitFor("stopped");
  EXPECT_EQ(events.mThreads[1], "tovplayer main thread");
  ClearCaptured();
  device.RenderBlock(100);
  EXPECT_EQ(Captured(), std::vector<float>(100, 0.0f));  // stopped: silence, the clock stands
  EXPECT_EQ(player->GetPosition(), 4800);
}

TEST_F(PlayerTest, AStartPlaysFromTheStartTimeAndAStaleReadySignalStartsNothing) {
  Attach(false);
  audio->mHoldReady = true;
  player->SetStartTime(2000);
  player->Start();
  EXPECT_EQ(player->GetPosition(), 2000);
  EXPECT_EQ(audio->GetPosition(), 2000);
  player->StopSynchronous(true, true);
  // This signal is posted before the second start. If it counted for that run, the player would
  // leave pre-roll although its master had not reported ready again.
  audio->ReportReady();  // late, from the run that was stopped
  player->Start();
  Drain();
  EXPECT_TRUE(player->IsPreRolling());
  EXPECT_EQ(events.Count("stopped"), 0u);  // the stopped run never played
  audio->ReportReady();
  events.WaitFor("started");
  EXPECT_EQ(events.Count("started"), 1u);
  // The ramp stream's block is 512 samples, so 2000 / 512 gives block 3 in integer division.
  EXPECT_EQ(player->GetCurrentFrame(), 2000 / 512);  // no video: blocks of the master stream
}

TEST_F(PlayerTest, TheVideoStreamJoinsLateWhenNotSynchronisedToTheMaster) {
  Attach();
  player->SetSyncStreamingStateToMasterClock(false);
  video->mHoldReady = true;
  // Returns although the video stream is still held: here the master's readiness is enough to
  // start.
  StartAndWait();
  EXPECT_TRUE(player->IsPlaying());
  EXPECT_FALSE(video->IsPlaying());
  video->ReportReady();
  Drain();
  EXPECT_TRUE(video->IsPlaying());
}

TEST_F(PlayerTest, TheEndOfTheRangeStopsOrLoops) {
  for (bool looping : {false, true}) {
    SCOPED_TRACE(looping ? "looping" : "stopping");
    player->StopSynchronous(true, false);
    player = Player::Create();
    events.Connect(*player);
    Attach(false);
    // Both ends are played: 100 to 1099 is 1000 samples. Of the 1500 rendered below, the last 500
    // are either silence or samples 100 to 599 again, which leaves the looping clock at 600.
    player->SetPlayRange(100, 1099);
    player->SetStartTime(100);
    player->SetLooping(looping);
    player->SetStopAtEndTime(true);
    // The recorder outlives the players of both rounds, so the wait below is relative to this
    // count.
    const size_t stopped = events.Count("stopped");
    StartAndWait();
    ClearCaptured();
    device.RenderBlock(1500);
    std::vector<float> out = Captured();
    ASSERT_EQ(out.size(), 1500u);
    EXPECT_EQ(out[0], 100.0f);
    EXPECT_EQ(out[999], 1099.0f);
    if (looping) {
      EXPECT_EQ(out[1000], 100.0f);
      EXPECT_EQ(out[1499], 599.0f);
      EXPECT_EQ(player->GetPosition(), 600);
      Drain();
      EXPECT_TRUE(player->IsPlaying());
    } else {
      EXPECT_EQ(out[1000], 0.0f);
      EXPECT_EQ(player->GetPosition(), 1099);  // stays at the end
      events.WaitFor("stopped", stopped + 1);
      EXPECT_TRUE(player->IsStopped());
      EXPECT_GE(player->GetPosition(), player->GetEndTime());
    }
    // Both rounds use the same audio stream, so this player has to give up its registration before
    // the next one attaches it.
    player->Deactivate();
    EXPECT_FALSE(device.IsRegistered(audio));
  }

  // Without a range, the master stream's duration ends it.
  player->StopSynchronous(true, false);
  player = Player::Create();
  events.Connect(*player);
  // A duration of 1000 samples makes 999 the last one played and index 1000 the first silent one.
  audio = new RampAudioStream(48000, 1000);
  Attach(false);
  player->SetStopAtEndTime(true);
  StartAndWait();
  ClearCaptured();
  device.RenderBlock(1500);
  EXPECT_EQ(Captured()[999], 999.0f);
  EXPECT_EQ(Captured()[1000], 0.0f);
  events.WaitFor("stopped");
}

TEST_F(PlayerTest, APositionMovesTheClockAndBothStreams) {
  Attach();
  StartAndWait();
  // One second: 48000 samples for the audio stream, frame 30 for the video stream.
  player->SetPosition(48000);
  EXPECT_EQ(audio->GetPosition(), 48000);
  EXPECT_EQ(video->GetPosition(), 30);
  EXPECT_EQ(player->GetCurrentFrame(), 30);
  ClearCaptured();
  device.RenderBlock(10);
  EXPECT_EQ(Captured()[0], 48000.0f);
  // A position before the start is clamped to zero.
  player->SetPosition(-5);
  EXPECT_EQ(player->GetPosition(), 0);
  EXPECT_EQ(player->ToVideoTime(96000), 60);
}

TEST_F(PlayerTest, TheDisplayShowsEveryFrameInOrderAsTheClockReachesIt) {
  Attach();
  StartAndWait();
  events.WaitForFrame(0);
  // One frame is 1600 samples; the device renders half a frame at a time.
  for (int64_t frame = 1; frame <= 12; ++frame) {
    device.RenderBlock(800);
    device.RenderBlock(800);
    // Waiting inside the loop keeps the clock from running ahead of the display thread, so a
    // skipped frame would be the player's doing.
    events.WaitForFrame(frame);
  }
  std::vector<int64_t> frames = events.Frames();
  ASSERT_EQ(frames.size(), 13u);
  for (int64_t i = 0; i < 13; ++i) EXPECT_EQ(frames[size_t(i)], i);

  // A frame not prefetched in time is shown once it is there.
  video->mReadyUpTo = 13;
  device.RenderBlock(1600);
  video->mReadyUpTo = int64_t(1) << 40;
  events.WaitForFrame(13);

  // Switched off, nothing is shown; switched on, the frame at the clock.
  player->EnableDisplayCallbacks(false);
  for (int i = 0; i < 3; ++i) device.RenderBlock(1600);
  player->EnableDisplayCallbacks(true);
  events.WaitForFrame(16);
  frames = events.Frames();
  // The three blocks moved the clock from frame 13 to 16; 13 directly before the last entry proves
  // that 14 and 15 were not delivered, even late.
  EXPECT_EQ(frames[frames.size() - 2], 13);
}

TEST_F(PlayerTest, StopAndSwitchingCallbacksOffNeverWaitForARunningCallback) {
  Attach();
  // The callback of frame 1 runs until the stop has returned, as a display
  // callback that waits for a lock its owner holds while stopping would.
  std::mutex m;
  std::condition_variable cv;
  bool inCallback = false, stopReturned = false, waitedInVain = false, callbackDone = false;
  // Replaces the recorder's display callback, so this test synchronises through its own flags,
  // guarded by m.
  player->SetDisplayBitmapCallback([&](boost::shared_ptr<VideoFrameDisplayInfo> info) {
    if (info->mFrameNumber != 1) return;
    std::unique_lock<std::mutex> lock(m);
    inCallback = true;
    cv.notify_all();
    // Bounded only so that a player that does wait fails instead of hanging.
    waitedInVain = !cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopReturned; });
    callbackDone = true;
    cv.notify_all();
  });
  StartAndWait();
  device.RenderBlock(1600);
  {
    std::unique_lock<std::mutex> lock(m);
    // The stop has to overlap a callback that is already running, or the test would prove nothing.
    cv.wait(lock, [&] { return inCallback; });
  }
  player->EnableDisplayCallbacks(false);
  player->StopSynchronous(true, true);
  {
    std::lock_guard<std::mutex> lock(m);
    stopReturned = true;
    cv.notify_all();
  }
  events.WaitFor("stopped");
  std::unique_lock<std::mutex> lock(m);
  // The callback refers to locals of this test, so the test may not return before the callback has
  // finished with them.
  cv.wait(lock, [&] { return callbackDone; });
  EXPECT_FALSE(waitedInVain);
}

TEST_F(PlayerTest, ADeviceThatRefusesToStartIsReportedAndNothingStarts) {
  class Refusing : public tovaudiodevice::AudioDevice {
   public:
    Refusing() : AudioDevice("Refusing", 2, 48000.0f, 512) {}
    // Refuses each start, whatever render procedure it is given.
    bool Start(const tovaudiodevice::RenderProc&) override { return false; }
  };
  tovaudiodevice::SetCurrentDevice(tovaudiodevice::AudioDevicePtr(new Refusing));
  device.SetManualRendering(false);
  Attach();
  // The error callback stops the player, as the synchronizer's does, on the
  // thread the error comes on; that stop must not wait for the callback.
  std::atomic<bool> stoppedInCallback{false};
  // Replaces the recorder's error callback and adds the event itself as its last step, so once
  // "error" is seen the stop has returned and the flag is set.
  player->SetErrorCallback([&](int code) {
    EXPECT_EQ(code, Player::kErrorAudioDeviceStart);
    EXPECT_EQ(tovcore::threads::GetCurrentThreadName(), "tovplayer main thread");
    player->StopSynchronous(true, true);
    stoppedInCallback = true;
    events.Add("error");
  });
  player->Start();
  events.WaitFor("error");
  EXPECT_TRUE(stoppedInCallback.load());
  EXPECT_TRUE(player->IsStopped());
  EXPECT_FALSE(audio->IsThreadRunning());
  Drain();
  EXPECT_EQ(events.Count("started"), 0u);
  EXPECT_EQ(events.Count("stopped"), 0u);
}

TEST_F(PlayerTest, ScrubbingShowsTheFrameAtEachPositionAndTheClockStands) {
  Attach();
  player->SetAlwaysDoFrameUpdates(true);
  // A static setting shared by all players, which is why the test puts it back to 0.0 at its end.
  Player::SetScrubbingFrameRate(0.0);  // no rate limit
  StartAndWait();
  player->StartScrubbing();
  events.WaitFor("scrubbing started");
  // 16000 / 1600 is frame 10. No block is rendered here, so the frame can come from the new
  // position alone.
  player->SetPosition(16000);
  events.WaitForFrame(10);  // rendered on demand at the position
  player->SetPosition(32000);
  events.WaitForFrame(20);
  EXPECT_GE(video->mRenderRequests.load(), 2);
  device.RenderBlock(1600);
  EXPECT_EQ(player->GetPosition(), 32000);  // scrubbing: the clock stands
  EXPECT_TRUE(player->IsPlaying());
  player->StopScrubbing();
  events.WaitFor("scrubbing stopped");
  device.RenderBlock(1600);  // playing on from where the scrub left it
  // One block from 32000 reaches 33600, the start of frame 21.
  events.WaitForFrame(21);

  // Stopped, a new position shows its frame too.
  player->StopSynchronous(true, true);
  player->SetPosition(48000);
  events.WaitForFrame(30);

  Player::SetScrubbingFrameRate(15.0);  // for every player
  EXPECT_EQ(Player::GetScrubbingFrameRate(), 15.0);
  Player::SetScrubbingFrameRate(0.0);
}

TEST_F(PlayerTest, APlayerLetGoWhileItPlaysGoesAwayAndLetsGoOfItsStreams) {
  // Blocks render on another thread all along, so the last reference may go
  // on the device's or the display's thread as well as on this one.
  std::atomic<bool> rendering{true};
  std::thread renderer([&] {
    while (rendering.load()) device.RenderBlock(256);
  });
  for (int i = 0; i < 20; ++i) {
    audio = new RampAudioStream(48000);
    video = new NumberedVideoStream();
    player = Player::Create();
    Attach();
    player->SetDisplayBitmapCallback([](boost::shared_ptr<VideoFrameDisplayInfo>) {});
    player->Start();
    // Odd rounds let pending main-thread work run before the release; even rounds release the
    // player straight after Start, possibly still in pre-roll.
    if (i % 2) Drain();
    player.reset();
    while (audio->GetRefCount() != 1 || video->GetRefCount() != 1) std::this_thread::yield();
    EXPECT_FALSE(device.IsRegistered(audio));
    EXPECT_FALSE(audio->IsThreadRunning());
  }
  rendering = false;
  // The thread uses a local flag by reference, so it has to be joined before the test ends.
  renderer.join();
  player = Player::Create();  // for TearDown
}
