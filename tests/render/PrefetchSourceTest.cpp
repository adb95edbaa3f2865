/*
 * Checks the frame arithmetic of a prefetch source, its cancelling of requests and its ready
 * signal, and then the signal binder. The sources are driven directly, without a stream or a
 * prefetch queue, so each expected number follows from the values set just before. Only the ready
 * signal test involves a second thread, the framework's main thread, and it has to wait for that
 * thread before it reads a result.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/signals2/signal.hpp>

#include "TestSources.h"
#include "render/PrefetchSource.h"
#include "render/SignalBinder.h"
#include "tovplayer/MainThread.h"

using namespace tovplayer;
using testsupport::VideoPoolSource;

namespace {

// One call of TickFrameNumber: `from` is moved by `step` and must give `expected`. Both `loopBack`
// and `end` belong to the loop, so with 10 and 99 a tick from 98 by 3 reaches 101, two past the
// end, and lands on 11.
struct TickCase {
  const char* name;
  float speed;
  bool looping;
  int64_t loopBack, end;
  int64_t from, step, expected;
};

}  // namespace

TEST(PrefetchSourceTick, LoopsReversesAndClamps) {
  const TickCase cases[] = {
      {"forward wrap by 1", 1.0f, true, 10, 99, 99, 1, 10},
      {"forward wrap by 3", 1.0f, true, 10, 99, 98, 3, 11},
      {"forward inside range", 1.0f, true, 10, 99, 50, 2, 52},
      {"reverse wrap by 1", -1.0f, true, 10, 99, 10, 1, 99},
      {"reverse clamps at 0", -1.0f, false, 10, 99, 1, 3, 0},
      {"forward not clamped without looping", 1.0f, false, 10, 99, 99, 5, 104},
      {"speed 0 ticks backwards", 0.0f, false, 0, 99, 5, 1, 4},
  };
  for (const TickCase& c : cases) {
    // A new source for each case, so that no speed or loop setting carries over from the one
    // before.
    VideoPoolSource source(4, true);
    source.SetSpeed(c.speed);
    source.SetLooping(c.looping);
    source.SetLoopBackFrame(c.loopBack);
    source.SetEndFrame(c.end);
    int64_t f = c.from;
    source.TickFrameNumber(f, c.step);
    EXPECT_EQ(f, c.expected) << c.name;
  }
}

TEST(PrefetchSourceTick, PlayListRegionsRepeatThenMoveOn) {
  // The third argument is the number of samples per frame. Regions are given in samples, so an end
  // sample of 288 is frame 9.
  VideoPoolSource source(4, true, 32);
  PlayListRegion first, second;
  first.mStartSample = 0;
  first.mEndSample = 9 * 32;  // frames 0..9
  first.mRepeatCount = 3;
  second.mStartSample = 20 * 32;  // frames 20..29
  second.mEndSample = 29 * 32;
  source.SetPlayListRegions({first, second}, 0, 0, 0);

  // Two overshoots restart the region, the third moves to the next one.
  int64_t f = 9;
  source.TickFrameNumber(f, 1);
  EXPECT_EQ(f, 0);
  // Only the frame number is put back by hand; the count of repeats is kept in the source and goes
  // on from the last overshoot.
  f = 9;
  source.TickFrameNumber(f, 1);
  EXPECT_EQ(f, 0);
  f = 9;
  source.TickFrameNumber(f, 1);
  EXPECT_EQ(f, 20);

  // Inside a region nothing changes; an overshoot of 2 lands 1 frame in.
  f = 22;
  source.TickFrameNumber(f, 1);
  EXPECT_EQ(f, 23);
  // With one sample per frame the region bounds can be read as frame numbers. These regions leave
  // the repeat count at its default, with which the first overshoot already moves on.
  VideoPoolSource other(4, true, 1);
  PlayListRegion a, b;
  a.mStartSample = 0;
  a.mEndSample = 9;
  b.mStartSample = 40;
  b.mEndSample = 49;
  other.SetPlayListRegions({a, b}, 0, 0, 0);
  f = 8;
  other.TickFrameNumber(f, 3);  // 11: two past the last frame
  EXPECT_EQ(f, 41);
  // Past the last region without looping the frame stays where ticking put it.
  f = 49;
  other.TickFrameNumber(f, 1);
  EXPECT_EQ(f, 50);
}

TEST(PrefetchSourceTick, LastRegionLoopsBackToTheLoopIndex) {
  VideoPoolSource source(4, true, 1);
  PlayListRegion a, b;
  a.mStartSample = 0;
  a.mEndSample = 9;
  b.mStartSample = 40;
  b.mEndSample = 49;
  source.SetLooping(true);
  // Far beyond both regions, so the wrap below comes from the end of region b and not from the end
  // frame.
  source.SetEndFrame(1000);
  source.SetPlayListRegions({a, b}, 0, 1, 0);  // starts in b, loops to a
  int64_t f = 49;
  source.TickFrameNumber(f, 1);
  EXPECT_EQ(f, 0);
}

TEST(PrefetchSource, SpeedReversalStepChangesAndSizes) {
  VideoPoolSource source(4, true, 32);
  source.SetEndFrame(1000);
  source.SetSpeed(-1.0f, 50);  // after 1.0: reversed
  // Reversing continues behind the given position 50, whereas the change to 2.0 below keeps its
  // direction and therefore its next frame, ignoring the 60.
  EXPECT_EQ(source.GetNextFrameNumber(), 48);
  VideoPoolSource faster(4, true);
  faster.SetEndFrame(1000);
  faster.SetNextFrameNumber(50);
  faster.SetSpeed(2.0f, 60);  // same direction
  EXPECT_EQ(faster.GetNextFrameNumber(), 50);
  EXPECT_EQ(faster.GetPreviousSpeed(), 1.0f);

  faster.SetNextFrameNumber(20);
  faster.SetStepSize(4);
  // The old step is taken back before the new one is applied: 20 - 1 + 4 = 23.
  EXPECT_EQ(faster.GetNextFrameNumber(), 23);
  EXPECT_EQ(faster.GetStepSizeChangedFrame(), 23);

  source.SetDuration(100);
  EXPECT_EQ(source.GetDurationInFrames(), 4);  // 100 / 32 + 1, truncated
  source.SetStartFrame(10);
  source.SetEndFrame(4);
  // The range is a distance, so an end before the start still counts: from 10 to 4 is 6. With
  // looping it runs from the loop-back frame instead, from 1 to 4.
  EXPECT_EQ(source.GetPlayRangeInFrames(), 6);
  source.SetLooping(true);
  source.SetLoopBackFrame(1);
  EXPECT_EQ(source.GetPlayRangeInFrames(), 3);
  EXPECT_EQ(source.GetNumSamplesAheadOfPlayback(), 4 * 32);
}

TEST(PrefetchSource, StartAndUpdateFramePosition) {
  VideoPoolSource source(4, true);
  source.SetEndFrame(1000);
  // Leftovers of an earlier run, set so that the checks below can tell that Start() clears them.
  source.mFurthestReadyFrame.store(7);
  source.mSourceReadySent.store(1);
  source.Start(5, 2);
  EXPECT_TRUE(source.IsRunning());
  EXPECT_EQ(source.GetCurrentFrame(), 5);
  EXPECT_EQ(source.GetNextFrameNumber(), 5);
  EXPECT_EQ(source.GetStepSize(), 2);
  EXPECT_EQ(source.mFurthestReadyFrame.load(), -1);
  EXPECT_EQ(source.mSourceReadySent.load(), 0);
  EXPECT_EQ(source.mPlaybackFrame.load(), 5);
  source.UpdateFramePosition();
  EXPECT_EQ(source.GetCurrentFrame(), 5);
  // The update moves the next frame on by the step size, 5 + 2, while the current frame is the 5
  // that was next before.
  EXPECT_EQ(source.GetNextFrameNumber(), 7);
  source.Stop();
  EXPECT_FALSE(source.IsRunning());
}

TEST(PrefetchSource, CancelFramesOnlyWhenCancellable) {
  VideoPoolSource synchronous(3, false);
  VideoFrame* frames = synchronous.GetPool();
  // A request id without ready data is what marks a frame as outstanding.
  frames[0].mRequestGuid = tovcore::utility::Guid::CreateUnique();
  synchronous.CancelFrames(false, frames);
  EXPECT_EQ(frames[0].mCancelled.load(), 0);  // untouched

  VideoPoolSource source(3, true);
  frames = source.GetPool();
  frames[0].mRequestGuid = tovcore::utility::Guid::CreateUnique();  // outstanding
  frames[1].mRequestGuid = tovcore::utility::Guid::CreateUnique();
  frames[1].mDataReady.store(1);  // complete: not cancelled
  source.CancelFrames(false, frames);
  EXPECT_EQ(frames[0].mCancelled.load(), 1);
  EXPECT_EQ(frames[1].mCancelled.load(), 0);
  EXPECT_EQ(source.mCancelledFrames.size(), 1u);
  EXPECT_FALSE(source.mCancelGate.IsOpen());  // a cancel is outstanding

  // With true the frames are also cleared for reuse: the remembered cancels are dropped, which
  // opens the gate again, and even the completed frame loses its ready mark.
  source.CancelFrames(true, frames);
  EXPECT_TRUE(source.mCancelledFrames.empty());
  EXPECT_TRUE(source.mCancelGate.IsOpen());
  EXPECT_TRUE(frames[0].mRequestGuid.IsNull());
  EXPECT_EQ(frames[0].mCancelled.load(), 0);
  EXPECT_EQ(frames[1].mDataReady.load(), 0);
}

TEST(PrefetchSource, ReadySignalArrivesOnTheFrameworkMainThreadOnly) {
  Initialize();
  // Held by a plain pointer because the test deletes it while a signal is still queued.
  auto* source = new VideoPoolSource(3, true);
  std::atomic<int> calls{0};
  std::atomic<bool> onMainThread{false};
  source->GetSourceReadySignal().connect([&](PrefetchSource<VideoFrame*>* s) {
    EXPECT_EQ(s, source);
    onMainThread = MainThread::IsCurrentThread();
    ++calls;
  });
  source->SendSourceReadySignal();
  // Set by the sending call itself, before the main thread has delivered anything.
  EXPECT_EQ(source->mSourceReadySent.load(), 1);
  MainThread::WaitForAll();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onMainThread.load());

  // A signal still queued when its source goes away is not emitted.
  std::atomic<bool> hold{true};
  // Keeps the main thread busy, so the signal queued behind this function cannot be emitted before
  // the source is deleted.
  MainThread::CallFunction([&] {
    while (hold.load()) std::this_thread::yield();
  });
  source->SendSourceReadySignal();
  delete source;
  hold = false;
  // Also needed because the queued function refers to `hold`, which must outlive it.
  MainThread::WaitForAll();
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalBinder, OneConnectionPerKeyUntilDestroyed) {
  using Signal = boost::signals2::signal<void(int)>;
  // Declared outside the binder's scope so that they can still be raised after it is destroyed.
  Signal a, b;
  int calls = 0;
  {
    SignalBinder<int, Signal, boost::function<void(int)>> binder([&](int) { ++calls; });
    binder.AddConnection(1, a);
    binder.AddConnection(1, a);  // the same key again: nothing
    binder.AddConnection(2, b);
    EXPECT_EQ(binder.GetConnectionCount(), 2u);
    a(0);
    b(0);
    // A second connection for key 1 would have made this 3.
    EXPECT_EQ(calls, 2);
  }
  a(0);
  b(0);
  EXPECT_EQ(calls, 2);
}
