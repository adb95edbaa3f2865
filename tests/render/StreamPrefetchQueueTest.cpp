#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "TestSources.h"
#include "render/StreamPrefetchQueue.h"

using namespace tovplayer;
using testsupport::VideoPoolSource;

namespace {

using Queue = StreamPrefetchQueue<VideoFrame*>;

// A queue over a pool source of n frames, playing a long range forward.
struct Fixture {
  explicit Fixture(int32_t n, bool async = true) : source(new VideoPoolSource(n, async)), queue(source) {}
  int64_t Fill(int max = 1000) {
    int64_t made = 0;
    for (int i = 0; i < max && queue.ProcessFrame() >= 0; ++i) ++made;
    return made;
  }
  bool Read(int64_t frame) {
    VideoFrame* out = nullptr;
    const bool ok = queue.GetFrameBuffer(frame, &out);
    if (ok) {
      EXPECT_EQ(out->mFrameNumber.load(), frame);
    }
    return ok;
  }
  void Recycle() {
    VideoFrame* frame = nullptr;
    while (queue.TakeRecycledFrame(frame)) source->RecycleBuffer(frame);
  }
  VideoPoolSource* source;  // owned by the queue
  Queue queue;
};

// Once neither side runs: both rings hold the same frames (slot i of one is
// slot N - 1 - i of the other), no frame sits in two slots, and every frame
// the pool has handed out is in the rings (after the recycle ring has been
// emptied), so none was lost or given back twice.
void ExpectRingsAccountForEveryFrame(Queue& queue, VideoPoolSource* source) {
  VideoFrame* frame = nullptr;
  while (queue.TakeRecycledFrame(frame)) source->RecycleBuffer(frame);
  const int32_t n = queue.GetQueueSize();
  std::set<const VideoFrame*> held;
  for (int32_t i = 0; i < n; ++i) {
    const auto& forward = queue.GetForwardRing()[i];
    const auto& reverse = queue.GetReverseRing()[n - 1 - i];
    EXPECT_EQ(forward.mBuffer.load(), reverse.mBuffer.load()) << "slot " << i;
    EXPECT_EQ(forward.mFrame.load(), reverse.mFrame.load()) << "slot " << i;
    if (const VideoFrame* b = forward.mBuffer.load()) {
      EXPECT_TRUE(held.insert(b).second) << "slot " << i << " holds a frame twice";
      EXPECT_TRUE(source->IsInUse(b)) << "slot " << i << " holds a frame the pool thinks is free";
    }
  }
  EXPECT_EQ(source->GetInUseCount(), int64_t(held.size()));
  EXPECT_EQ(source->mBadRecycles, 0);
}

}  // namespace

TEST(SingleReaderSingleWriterQueue, DropsWhenFullAndYieldsNothingWhenEmpty) {
  SingleReaderSingleWriterQueue<int64_t> ring(4);
  int64_t v = -7;
  EXPECT_FALSE(ring.Read(v));
  EXPECT_EQ(v, -7);
  for (int64_t i = 1; i <= 4; ++i) EXPECT_TRUE(ring.Write(i));
  EXPECT_FALSE(ring.Write(5));  // full: dropped
  EXPECT_TRUE(ring.Read(v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ring.Write(6));  // a read freed a slot
  for (int64_t expected : {2, 3, 4, 6}) {
    ASSERT_TRUE(ring.Read(v));
    EXPECT_EQ(v, expected);
  }
  EXPECT_FALSE(ring.Read(v));
  ring.Write(9);
  ring.Reset();
  EXPECT_EQ(ring.GetCount(), 0);
  EXPECT_FALSE(ring.Read(v));
}

TEST(StreamPrefetchQueue, FillsNSlotsThenProducesAgainAfterARelease) {
  Fixture f(4);
  f.queue.SetLeadIn(1);
  f.queue.SetPrePad(false);
  f.queue.Start(0, 1, false, true);
  EXPECT_EQ(f.Fill(), 4);
  EXPECT_EQ(f.queue.ProcessFrame(), -1);  // head met tail
  EXPECT_EQ(f.queue.GetNumberOfFramesInQueue(0), 4);

  // Lead-in 1: a frame read is released at once; asking again fails.
  EXPECT_TRUE(f.Read(0));
  EXPECT_FALSE(f.Read(0));
  f.Recycle();
  EXPECT_EQ(f.queue.ProcessFrame(), 4);
  EXPECT_EQ(f.queue.ProcessFrame(), -1);
  for (int64_t i = 1; i <= 4; ++i) EXPECT_TRUE(f.Read(i));
  EXPECT_EQ(f.source->mPoolMisses, 0);  // no frame handed out while the rings held it
}

TEST(StreamPrefetchQueue, FirstFrameTheSourceCannotServeLeavesTheRingsEmpty) {
  Fixture f(4);
  f.queue.Start(0, 1, false, true);
  f.source->mFail = true;
  EXPECT_EQ(f.queue.ProcessFrame(), -1);
  EXPECT_EQ(f.queue.GetForwardHead(), -1);
  EXPECT_EQ(f.queue.GetReverseHead(), -1);
  f.source->mFail = false;
  EXPECT_GE(f.queue.ProcessFrame(), 0);
}

TEST(StreamPrefetchQueue, FramesAtOrBeyondTheDurationAreNeverFound) {
  Fixture f(4);
  f.source->SetDuration(3);
  f.queue.SetPrePad(false);
  f.queue.Start(0, 1, false, true);
  f.Fill();
  EXPECT_TRUE(f.Read(2));
  EXPECT_FALSE(f.Read(3));
}

TEST(StreamPrefetchQueue, LeadInKeepsPlayedFramesBeforeReleasingThem) {
  Fixture f(8);
  f.source->SetEndFrame(1000);
  f.queue.Start(10, 1, false, true);  // pre-pad: starts 3 frames early
  EXPECT_EQ(f.source->mProduced.size(), 0u);
  f.Fill();
  EXPECT_EQ(f.source->mProduced.front(), 7);
  EXPECT_EQ(f.queue.GetReleaseFrame(), 7);
  EXPECT_TRUE(f.Read(10));  // 3 ahead of the release frame: 7 goes back
  EXPECT_EQ(f.queue.GetReleaseFrame(), 8);
  EXPECT_TRUE(f.Read(8));  // still there
  EXPECT_TRUE(f.Read(9));
  EXPECT_TRUE(f.Read(11));
  EXPECT_FALSE(f.Read(7));  // released
}

TEST(StreamPrefetchQueue, PrePadPositions) {
  struct Case {
    const char* name;
    bool looping;
    int64_t start, loopBack, end;
    int64_t expectedFirst, expectedRelease;
  } cases[] = {
      {"forward", false, 10, 0, 1000, 7, 7},
      {"near the start without looping", false, 1, 0, 1000, 0, 0},
      {"from the loop-back frame", true, 10, 10, 99, 97, 9},
      {"from a loop-back frame of 0", true, 0, 0, 99, 97, 99},
  };
  for (const Case& c : cases) {
    Fixture f(8);
    f.source->SetLoopBackFrame(c.loopBack);
    f.source->SetEndFrame(c.end);
    f.queue.Start(c.start, 1, c.looping, true);
    EXPECT_EQ(f.source->GetNextFrameNumber(), c.expectedFirst) << c.name;
    EXPECT_EQ(f.queue.GetReleaseFrame(), c.expectedRelease) << c.name;
  }
}

TEST(StreamPrefetchQueue, APlayListSwitchesPrePadOffAndFollowsRegions) {
  Fixture f(8);
  PlayListRegion a, b;
  a.mStartSample = 0;
  a.mEndSample = 2;
  b.mStartSample = 100;
  b.mEndSample = 200;
  f.source->SetPlayListRegions({a, b}, 0, 0, 0);
  f.queue.Start(1, 1, false, true);
  EXPECT_FALSE(f.queue.GetPrePad());
  EXPECT_EQ(f.source->GetNextFrameNumber(), 1);
  f.Fill(5);
  EXPECT_EQ(f.source->mProduced, (std::vector<int64_t>{1, 2, 100, 101, 102}));
}

TEST(StreamPrefetchQueue, AShortLoopReplaysFromMemory) {
  Fixture f(8);
  f.queue.SetLeadIn(1);
  f.source->SetLoopBackFrame(0);
  f.source->SetEndFrame(3);
  f.queue.SetPrePad(false);
  f.queue.Start(0, 1, true, true);
  f.Fill(20);
  EXPECT_EQ(f.source->mProduced, (std::vector<int64_t>{0, 1, 2, 3}));
  for (int pass = 0; pass < 3; ++pass) {
    for (int64_t i = 0; i <= 3; ++i) EXPECT_TRUE(f.Read(i)) << "pass " << pass << " frame " << i;
    f.Recycle();
    f.Fill(20);
  }
  EXPECT_EQ(f.source->mProduced.size(), 4u);  // nothing prefetched again
}

TEST(StreamPrefetchQueue, DirectionReversalReusesTheMirroredFrames) {
  Fixture f(8);
  f.source->SetEndFrame(1000);
  f.queue.SetPrePad(false);
  f.queue.Start(0, 1, false, true);
  EXPECT_EQ(f.Fill(6), 6);  // frames 0..5
  EXPECT_TRUE(f.Read(3));   // the lead-in of 3 lets frame 0 go
  f.queue.SetSpeed(-1.0f, 3);
  EXPECT_EQ(f.source->GetSpeed(), 1.0f);  // the producer learns later
  EXPECT_TRUE(f.Read(2));                 // the consumer re-aligns and reads backwards
  EXPECT_TRUE(f.Read(1));
  EXPECT_EQ(f.queue.ProcessFrame(), -1);  // the producer re-aligns; frame 1 is there already
  EXPECT_EQ(f.source->GetSpeed(), -1.0f);
  EXPECT_EQ(f.source->mProduced.size(), 6u);  // nothing prefetched again
  EXPECT_EQ(f.queue.ProcessFrame(), 0);       // the released frame comes back
  EXPECT_TRUE(f.Read(0));
}

TEST(StreamPrefetchQueue, TheLastForwardFrameFollowsALoopAcrossItsSeam) {
  Fixture f(8);
  f.source->SetLoopBackFrame(0);
  f.source->SetEndFrame(9);
  f.queue.SetPrePad(false);
  f.queue.Start(6, 1, true, true);
  EXPECT_EQ(f.Fill(), 8);  // 6 7 8 9, then around the loop: 0 1 2 3
  EXPECT_TRUE(f.Read(6));
  // Past the seam the loop-back frame starts the search again: 3, not 9.
  EXPECT_EQ(f.queue.FindLastForwardFrame(f.queue.GetForwardRing()), 3);
  f.source->SetLooping(false);
  EXPECT_EQ(f.queue.FindLastForwardFrame(f.queue.GetForwardRing()), 9);
}

TEST(StreamPrefetchQueue, ReversalWithoutAReadyCopyFailsAndKeepsTheProducer) {
  Fixture f(8);
  f.source->mCompleteAtOnce = false;
  f.source->SetEndFrame(1000);
  f.queue.SetPrePad(false);
  f.queue.Start(0, 1, false, true);
  f.Fill(4);  // outstanding, none ready
  f.queue.SetSpeed(-1.0f, 2);
  EXPECT_FALSE(f.Read(1));
  const int32_t head = f.queue.GetForwardHead();
  f.queue.ProcessFrame();
  EXPECT_EQ(f.source->GetSpeed(), 1.0f);
  EXPECT_NE(f.queue.GetForwardHead(), -1);
  EXPECT_LE(f.queue.GetForwardHead(), head + 1);
  EXPECT_FALSE(f.Read(1));  // stays out of the rings until restarted, without touching memory outside them
  f.queue.SetSpeed(1.0f, 2);
  EXPECT_FALSE(f.Read(7));
}

TEST(StreamPrefetchQueue, CountsReadyFramesAndOutstandingRequestsAhead) {
  Fixture f(8);
  f.source->mCompleteAtOnce = false;
  f.source->SetEndFrame(1000);
  f.queue.SetPrePad(false);
  f.queue.Start(0, 1, false, true);
  f.Fill(6);
  f.source->CompletePending(4);  // 0..3 ready, 4..5 outstanding
  EXPECT_EQ(f.queue.GetNumberOfFramesInQueue(0), 4);
  EXPECT_EQ(f.queue.GetNumberOfFramesInQueue(2), 2);
  EXPECT_EQ(f.queue.GetNumberOfRequestsOutstanding(0), 2);
  f.source->GetPool()[4].mCancelled.store(1);
  EXPECT_EQ(f.queue.GetNumberOfRequestsOutstanding(0), 1);
}

TEST(StreamPrefetchQueue, DistancesAcross32BitBoundariesStillRelease) {
  // Frame numbers across 2^31: as 32-bit values the two sides of the
  // distance lie 2^32 apart and the subtraction overflows.
  Fixture f(8);
  const int64_t base = (int64_t(1) << 31) + 1;
  f.source->SetEndFrame(base + 1000);
  f.queue.Start(base, 1, false, true);
  f.Fill();
  EXPECT_EQ(f.queue.GetReleaseFrame(), base - 3);
  EXPECT_TRUE(f.Read(base));
  EXPECT_EQ(f.queue.GetReleaseFrame(), base - 2);
}

TEST(StreamPrefetchQueue, StopEndsProductionAndDestructionReturnsEveryFrame) {
  auto* source = new VideoPoolSource(4, true);
  {
    Queue queue(source);
    queue.SetPrePad(false);
    queue.Start(0, 1, false, true);
    queue.mReady.store(1);
    queue.ProcessFrame();
    queue.Stop();
    EXPECT_EQ(queue.mReady.load(), 0);
    EXPECT_FALSE(source->IsRunning());
    EXPECT_EQ(queue.ProcessFrame(), -1);
  }
  // The source went with the queue (ASan would report a leak otherwise).
}

// One producer and one consumer thread on one queue: every frame handed out
// is the one asked for and complete, and when both stop every frame is
// accounted for. Nothing here depends on how the threads interleave: the
// producer may find the pool empty for a moment (a released frame waits in
// the recycle ring until its next pass), which only makes the source
// deliver nothing that time, so misses are counted but not asserted. Run
// under ThreadSanitizer by hand as well.
TEST(StreamPrefetchQueue, ProducerAndConsumerThreads) {
  auto* source = new VideoPoolSource(16, true);
  source->SetEndFrame(int64_t(1) << 40);
  source->mRecordProduced = false;
  Queue queue(source);
  queue.Start(0, 1, false, true);
  constexpr int64_t kFrames = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    while (!done.load()) {
      VideoFrame* frame = nullptr;
      while (queue.TakeRecycledFrame(frame)) source->RecycleBuffer(frame);
      if (queue.ProcessFrame() < 0) std::this_thread::yield();
    }
  });
  int64_t wrong = 0;
  for (int64_t next = 0; next < kFrames;) {
    VideoFrame* out = nullptr;
    if (queue.GetFrameBuffer(next, &out)) {
      // The lead-in keeps this frame in the rings until later reads release it.
      if (!out || out->mFrameNumber.load() != next || out->mDataReady.load() != 1) ++wrong;
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  done = true;
  producer.join();
  EXPECT_EQ(wrong, 0);
  ExpectRingsAccountForEveryFrame(queue, source);
  // Every frame was made once: a miss makes nothing, so the requests that
  // produced a frame are exactly the frames the consumer could walk through.
  EXPECT_GE(source->mRequests - source->mPoolMisses, kFrames);
}
