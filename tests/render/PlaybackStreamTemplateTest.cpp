#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSources.h"
#include "render/PlaybackStreamTemplate.h"
#include "render/VideoPlaybackStream.h"
#include "tovcore/Clock.h"
#include "tovcore/Trace.h"
#include "tovplayer/MainThread.h"

using namespace tovplayer;
using testsupport::VideoPoolSource;

namespace {

std::atomic<uint64_t> gNow{1000000000};
uint64_t FakeNow() { return gNow.load(); }

// A video stream driven pass by pass on the test's thread.
class TestStream : public VideoPlaybackStream {
 public:
  TestStream(int64_t timeScale, int64_t sampleSize, const PrefetchSourceVector<VideoFrame*>& sources)
      : VideoPlaybackStream(timeScale, sampleSize, sources, int64_t(1) << 40) {
    SetThreadMode(kManual);
  }
  using PlaybackStreamTemplate::RequestRestart;
  std::atomic<int> mReadySignals{0};
};
using TestStreamPtr = boost::intrusive_ptr<TestStream>;

class StreamEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    tovcore::clock::SetClockForTesting(&FakeNow);
  }
  void TearDown() override {
    if (stream) stream->Deactivate();
    Drain();
    stream.reset();
    tovcore::clock::SetClockForTesting(nullptr);
    tovcore::trace::SetSink(nullptr);
    tovcore::trace::SetLevel("tovplayer", 0);
  }
  // Delivers what the framework's main thread has queued (signals post further signals).
  static void Drain() {
    for (int i = 0; i < 3; ++i) MainThread::WaitForAll();
  }
  // A stream at 30 frames per second over sources made by `make`.
  void Make(std::vector<VideoPoolSource*> made) {
    sources = made;
    PrefetchSourceVector<VideoFrame*> vector(made.begin(), made.end());
    stream = new TestStream(30, 1, vector);
    stream->GetStreamReadySignal().connect([this](PlaybackStream::Ptr) { ++stream->mReadySignals; });
  }
  void MakeOne(int32_t frames = 8, bool async = true) { Make({new VideoPoolSource(frames, async)}); }
  // Starts, pre-rolls, delivers the ready signals and completes the start.
  void StartAndPreRoll() {
    stream->Start();
    stream->ProcessBegin();
    Drain();
    stream->CompleteStart();
  }
  StreamPrefetchQueue<VideoFrame*>* SQ(int i = 0) { return stream->GetPrefetchQueue(i)->mStreamQueue.get(); }
  PrefetchQueue<VideoFrame*>* Q(int i = 0) { return stream->GetPrefetchQueue(i); }
  bool Get(int64_t frame, int index = 0) {
    VideoFrame* out = nullptr;
    return stream->GetFrameBuffer(index, frame, &out);
  }
  void CaptureTrace() {
    tovcore::trace::SetLevel("tovplayer", 6);
    tovcore::trace::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(traceMutex);
      trace.push_back(line);
    });
  }
  int CountTrace(const std::string& text) {
    std::lock_guard<std::mutex> lock(traceMutex);
    int n = 0;
    for (const std::string& line : trace) n += line.find(text) != std::string::npos;
    return n;
  }

  TestStreamPtr stream;
  std::vector<VideoPoolSource*> sources;
  std::mutex traceMutex;
  std::vector<std::string> trace;
};

}  // namespace

TEST_F(StreamEngine, FrameworkDefaultsAndAFrameTimesRingOfAtLeastOneSlot) {
  MakeOne();
  EXPECT_FALSE(stream->GetPrefetchCorrection());
  EXPECT_EQ(stream->GetIdleWaitMs(), PlaybackStreamDefaults::kIdleWaitMs);
  EXPECT_EQ(stream->GetPreRollFrames(), 0);
  EXPECT_EQ(stream->GetDroppedFrameLimit(), 100);
  EXPECT_EQ(stream->GetFrameTimes().GetCapacity(), 30);

  // Below one frame per second the ring would have no slot at all; a
  // synchronous pre-roll then measured into it.
  auto* slow = new VideoPoolSource(4, false);
  slow->mKeepFurthest = true;
  boost::intrusive_ptr<TestStream> half(new TestStream(1, 2, {slow}));
  EXPECT_EQ(half->GetFrameTimes().GetCapacity(), 1);
  half->Start();
  half->ProcessBegin();
  half->CompleteStart();
  EXPECT_GE(half->GetFrameTimes().GetCount(), 1);
  EXPECT_EQ(half->ProcessPass(), 2000);  // one frame period of a synchronous source
  half->Deactivate();
}

TEST_F(StreamEngine, SynchronousSourceThatRendersAtHalfTheRateGetsStepTwo) {
  auto* slow = new VideoPoolSource(4, false);
  slow->mKeepFurthest = true;
  slow->mOnRequest = [] { gNow += 1000000000 / 15; };  // 15 frames per second for a 30 fps stream
  Make({slow});
  stream->Start();
  stream->ProcessBegin();
  EXPECT_EQ(Q()->mStepSize.load(), 2);
  EXPECT_EQ(slow->GetStepSize(), 2);
  EXPECT_EQ(stream->GetPreRollDuration(), 7);  // 30 x 4/15 s, truncated
  Drain();
  EXPECT_EQ(stream->mReadySignals.load(), 1);  // a synchronous stream reports ready itself
  stream->CompleteStart();
  stream->PlaybackStream::SetPosition(4);
  EXPECT_EQ(stream->ProcessPass(), 33);  // one frame period
  EXPECT_EQ(Q()->mStepSize.load(), 2);   // measured again per frame
}

TEST_F(StreamEngine, MeasuredStepsStayWithinSixteen) {
  // A synchronous source at one frame per second for a 30 fps stream: both
  // the pre-roll's and the per-frame measurement come to a step of 30.
  auto* slow = new VideoPoolSource(4, false);
  slow->mKeepFurthest = true;
  slow->mOnRequest = [] { gNow += 1000000000; };
  Make({slow});
  stream->Start();
  stream->ProcessBegin();
  EXPECT_EQ(Q()->mStepSize.load(), 16);
  EXPECT_EQ(slow->GetStepSize(), 16);
  Drain();
  stream->CompleteStart();
  stream->SetPrefetchStepSize(Q(), 1);
  stream->PlaybackStream::SetPosition(4);
  stream->ProcessPass();  // produces a frame and measures it
  EXPECT_EQ(Q()->mStepSize.load(), 16);
  EXPECT_EQ(slow->GetStepSize(), 16);
  stream->Deactivate();

  // An asynchronous pre-roll that got 15 frames in 15 s measures 30 media
  // frames per frame obtained.
  auto* late = new VideoPoolSource(30, true);
  late->mPrefetchSeconds = 1e9;  // the test clock decides, not the time bound
  late->mOnRequest = [] { gNow += 1000000000; };
  Make({late});
  stream->Start();
  stream->ProcessBegin();
  EXPECT_EQ(Q()->mStepSize.load(), 16);
  EXPECT_EQ(late->GetStepSize(), 16);
}

TEST_F(StreamEngine, AsynchronousPreRollReportsReadyThroughTheMainThread) {
  MakeOne();
  stream->Start();
  stream->ProcessBegin();
  EXPECT_EQ(SQ()->GetNumberOfFramesInQueue(0), 8);  // the pre-roll filled the queue
  EXPECT_EQ(sources[0]->mSourceReadySent.load(), 1);
  Drain();
  EXPECT_EQ(SQ()->mReady.load(), 1);  // the framework's source-ready handler
  EXPECT_EQ(stream->mReadySignals.load(), 1);
  stream->CompleteStart();
  VideoFrame* out = nullptr;
  ASSERT_TRUE(stream->GetFrameBuffer(0, 0, &out));
  EXPECT_EQ(out->mFrameNumber.load(), 0);
  EXPECT_EQ(stream->GetLastFrameDelivered(), 0);
}

TEST_F(StreamEngine, StreamReadyWaitsForEverySource) {
  Make({new VideoPoolSource(4, true), new VideoPoolSource(4, true)});
  stream->Start();
  stream->ProcessBegin();
  Drain();
  EXPECT_EQ(stream->mReadySignals.load(), 1);  // once, after both
  EXPECT_EQ(SQ(0)->mReady.load(), 1);
  EXPECT_EQ(SQ(1)->mReady.load(), 1);
}

TEST_F(StreamEngine, WithoutQueuesAPendingStartIsReadyAtOnceAndEveryPassReopensTheResetGate) {
  Make({});
  stream->Start();
  stream->ProcessBegin();
  Drain();
  EXPECT_EQ(stream->mReadySignals.load(), 1);
  stream->CompleteStart();
  stream->ResetPrefetch(0, -1);  // no queues: nothing happens
  EXPECT_FALSE(stream->IsPrefetchResetting());
  EXPECT_EQ(stream->ProcessPass(), PlaybackStreamDefaults::kIdleWaitMs);
  // A negative idle wait is no wait, never the answer that ends the loop.
  stream->SetIdleWaitMs(-5);
  EXPECT_EQ(stream->ProcessPass(), 0);
}

TEST_F(StreamEngine, ConsumerRefusesBadIndicesAndUnreadySources) {
  MakeOne();
  stream->Start();
  EXPECT_FALSE(Get(0));  // the source has not reported ready
  stream->ProcessBegin();
  Drain();
  stream->CompleteStart();
  EXPECT_FALSE(Get(0, -1));
  EXPECT_FALSE(Get(0, 1));
  EXPECT_TRUE(stream->GetDroppedFrameLog().empty());
  EXPECT_EQ(SQ()->mResetRequested.load(), 0);
}

TEST_F(StreamEngine, SpeedAndPositionChangesRaiseRestarts) {
  struct Case {
    const char* name;
    float before, after;
    bool scrubbing;
    bool restart;
  } cases[] = {
      {"faster", 1.0f, 2.0f, false, false},       {"slower", 2.0f, 1.0f, false, true},
      {"reversed", 1.0f, -1.0f, false, true},     {"1.01 is slow", 1.0f, 1.01f, false, true},
      {"fast reverse", 2.0f, -2.0f, false, true}, {"scrubbing", 1.0f, -1.0f, true, false},
  };
  for (const Case& c : cases) {
    MakeOne();
    StartAndPreRoll();
    stream->PlaybackStream::SetSpeed(c.before);
    if (c.scrubbing) stream->PlaybackStream::StartScrubbing();
    stream->SetSpeed(c.after);
    EXPECT_EQ(SQ()->mResetRequested.load(), c.restart ? 1 : 0) << c.name;
    EXPECT_EQ(stream->IsResetPending(), c.restart) << c.name;
    stream->Deactivate();
  }

  MakeOne();
  stream->SetPosition(100);  // not playing: no restart
  EXPECT_EQ(SQ()->mResetRequested.load(), 0);
  StartAndPreRoll();
  stream->SetPosition(100);
  EXPECT_EQ(SQ()->mResetRequested.load(), 1);
  // The restart begins at the new position with step 1; SetQueueFilled ends the pending state.
  stream->ProcessPass();
  EXPECT_EQ(sources[0]->GetStartFrame(), 97);  // pre-padded by the lead-in
  EXPECT_EQ(Q()->mStepSize.load(), 1);
  Drain();
  EXPECT_FALSE(stream->IsResetPending());
}

TEST_F(StreamEngine, FallingBehindGrowsTheStepByOneUpToSixteen) {
  CaptureTrace();
  MakeOne();
  StartAndPreRoll();
  for (int drop = 1; drop <= 20; ++drop) {
    ASSERT_FALSE(Get(5000)) << drop;  // never prefetched: a drop
    ASSERT_EQ(SQ()->mResetRequested.load(), 1);
    stream->ProcessPass();  // restarts the queue one step larger
    Drain();                // the restarted source reports ready again
    ASSERT_EQ(Q()->mStepSize.load(), std::min(1 + drop, 16)) << drop;
    EXPECT_EQ(sources[0]->GetStepSize(), Q()->mStepSize.load());
  }
  // The trace line comes with every too-far-behind restart, also at 16.
  EXPECT_EQ(CountTrace("prefetch step size = 16, too far behind, resetting the queue"), 20 - 14);
  EXPECT_EQ(stream->GetDroppedFrameLog().size(), 20u);
}

TEST_F(StreamEngine, MonitoringGrowsTheStepOfASourceThatFallsBehindButNotPastSixteen) {
  Make({new VideoPoolSource(8, true)});
  sources[0]->mKeepFurthest = true;
  StartAndPreRoll();
  ASSERT_TRUE(Get(0));                  // a frame delivered: step adaptation may run
  sources[0]->mCompleteAtOnce = false;  // the renderer stalls from now on
  // Playback has moved past everything prefetched.
  stream->PlaybackStream::SetPosition(1000);
  std::vector<int64_t> steps;
  for (int pass = 0; pass < 40; ++pass) {
    stream->ProcessPass();
    steps.push_back(Q()->mStepSize.load());
  }
  EXPECT_EQ(steps[0], 2);
  EXPECT_EQ(steps[13], 15);
  EXPECT_EQ(steps.back(), 16);
  EXPECT_EQ(sources[0]->GetStepSize(), 16);

  // Once frames are plentiful again the step comes back down.
  stream->PlaybackStream::SetPosition(0);
  sources[0]->CompletePending();
  for (int i = 0; i < 8; ++i) sources[0]->GetPool()[i].mDataReady.store(1);
  stream->ProcessPass();
  EXPECT_EQ(Q()->mStepSize.load(), 15);
}

TEST_F(StreamEngine, DropsCountToTheLimitAndTheLogKeepsEveryDrop) {
  MakeOne();
  sources[0]->mKeepFurthest = true;
  StartAndPreRoll();
  stream->SetDroppedFrameLimit(3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(Get(5000 + i));
    EXPECT_EQ(stream->GetDroppedFrames(), (i + 1) % 3);
    stream->SetQueueFilled(Q());  // clean again
  }
  EXPECT_EQ(stream->GetDroppedFrameLog().size(), 4u);
  EXPECT_EQ(stream->GetDroppedFrameLog()[0].mFrameNumber, 5000);
  EXPECT_FLOAT_EQ(stream->GetDroppedFrameLog()[0].mFramesPerSecond, 30.0f);

  // A frame behind the furthest completed one is simply not there: no drop.
  EXPECT_FALSE(Get(-5));
  EXPECT_EQ(stream->GetDroppedFrameLog().size(), 4u);
  // While the queue is not clean a miss is no drop either.
  SQ()->mResetRequested.store(1);
  EXPECT_FALSE(Get(6000));
  EXPECT_EQ(stream->GetDroppedFrameLog().size(), 4u);

  stream->Start();  // a new start forgets the drops
  EXPECT_TRUE(stream->GetDroppedFrameLog().empty());
}

TEST_F(StreamEngine, RestartsNearTheEndWrapOrStopAtTheEndFrame) {
  for (bool looping : {true, false}) {
    MakeOne();
    stream->SetEndTime(100);
    stream->SetLoopBackTime(10);
    stream->SetLooping(looping);
    stream->SetPrePadMedia(false);
    StartAndPreRoll();
    stream->PlaybackStream::SetPosition(105);
    SQ()->mResetRequested.store(1);  // fell behind
    stream->ProcessPass();
    EXPECT_EQ(sources[0]->GetStartFrame(), looping ? 15 : 100) << looping;
    stream->Deactivate();
  }
}

TEST_F(StreamEngine, ResetPrefetchHoldsTheConsumerOffUntilTheLoopRestarts) {
  MakeOne();
  StartAndPreRoll();
  ASSERT_TRUE(Get(0));
  stream->ResetPrefetch(0, -1);  // flags every queue and returns at once
  EXPECT_TRUE(stream->IsPrefetchResetting());
  EXPECT_EQ(Q()->mResetPrefetch.load(), 1);
  stream->ProcessPass();
  EXPECT_FALSE(stream->IsPrefetchResetting());
  EXPECT_EQ(Q()->mResetPrefetch.load(), 0);
  Drain();

  std::thread waiter([&] { stream->ResetPrefetch(60000, 0); });
  while (!stream->IsPrefetchResetting()) std::this_thread::yield();
  EXPECT_FALSE(Get(1));   // the prefetch lock is held while the caller waits
  stream->ProcessPass();  // the restart reopens the gate and ends the wait
  waiter.join();
  EXPECT_FALSE(stream->IsPrefetchResetting());
}

TEST_F(StreamEngine, CommandsRunOnTheStreamLoopAndStopPostsStreamStopped) {
  MakeOne();
  std::atomic<int> stopped{0};
  stream->GetStreamStoppedSignal().connect([&](PlaybackStream::Ptr) { ++stopped; });
  StartAndPreRoll();
  PlayListData data;
  PlayListRegion region;
  region.mStartSample = 0;
  region.mEndSample = 9;
  data.mRegions.push_back(region);
  stream->SetPlayListData(data);
  EXPECT_TRUE(sources[0]->HasPlayListRegions());
  stream->ClearPlayListRegions();  // playing: posted to the loop
  EXPECT_TRUE(sources[0]->HasPlayListRegions());
  stream->ProcessPass();
  EXPECT_FALSE(sources[0]->HasPlayListRegions());
  stream->Deactivate();
  EXPECT_EQ(stream->ProcessPass(), -1);
  stream->ProcessEnd();
  Drain();
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_FALSE(SQ()->IsRunning());
}

TEST_F(StreamEngine, StopEndsAPreRollThatWaitsForItsSource) {
  MakeOne();
  sources[0]->mCompleteAtOnce = false;  // the renderer never answers
  // The test clock stands still, so the pre-roll's time bound is never
  // reached: only the stop can end its wait (a missed wake-up hangs here).
  sources[0]->mPrefetchSeconds = 1e9;
  stream->SetThreadMode(PlaybackStream::kOwnThread);
  stream->Start();
  while (!sources[0]->mPreRollGate.load()) std::this_thread::yield();  // the pre-roll is under way
  stream->Stop();
  EXPECT_FALSE(stream->IsThreadRunning());
  EXPECT_TRUE(stream->WaitForProcessEnd(0));
  EXPECT_EQ(sources[0]->mPreRollGate.load(), nullptr);
}

TEST_F(StreamEngine, AStreamBeingDestroyedPostsNoSignal) {
  // A count of 0 is what a stream has while its last reference goes; a
  // source signal delivered just then must not take a new one.
  auto* raw = new TestStream(30, 1, {new VideoPoolSource(4, true)});
  std::atomic<int> ready{0};
  raw->GetStreamReadySignal().connect([&](PlaybackStream::Ptr) { ++ready; });
  raw->SendStreamReadySignal();
  Drain();
  EXPECT_EQ(ready.load(), 0);
  EXPECT_EQ(raw->GetRefCount(), 0);
  delete raw;  // still ours: nothing deleted it behind our back
}

TEST_F(StreamEngine, StreamThreadRunsTheLoopUntilStopped) {
  tovcore::clock::SetClockForTesting(nullptr);  // real waits of a few milliseconds
  MakeOne();
  sources[0]->mKeepFurthest = true;  // frames behind the furthest ready one are no drops
  stream->SetThreadMode(PlaybackStream::kOwnThread);
  std::atomic<int> stopped{0};
  stream->GetStreamReadySignal().connect([&](PlaybackStream::Ptr s) { s->CompleteStart(); });
  stream->GetStreamStoppedSignal().connect([&](PlaybackStream::Ptr) { ++stopped; });
  stream->Start();
  // The consumer plays frame after frame, at whatever pace the two threads
  // happen to run. It asks only for frames the source has completed a later
  // frame than (so a miss is never a drop and nothing restarts the queue
  // under its feet), and a frame that is not there then was skipped by a
  // larger step: playback moves on past it, as it would.
  const int64_t kFrames = 20;
  VideoFrame* out = nullptr;
  int64_t position = 0;
  int delivered = 0;
  while (delivered < kFrames) {
    stream->PlaybackStream::SetPosition(position);
    if (!stream->IsPlaying() || position >= sources[0]->mFurthestReadyFrame.load()) {
      std::this_thread::yield();
      continue;
    }
    if (stream->GetFrameBuffer(0, position, &out)) {
      EXPECT_EQ(out->mFrameNumber.load(), position);
      ++delivered;
    }
    ++position;
  }
  EXPECT_TRUE(stream->GetDroppedFrameLog().empty());
  stream->Stop();
  EXPECT_FALSE(stream->IsThreadRunning());
  Drain();
  EXPECT_EQ(stopped.load(), 1);
}
