/*
 * Tests the player framework's building blocks without a device or media: the main thread's call
 * queue, reference counting, transport states and commands, the stream thread, and frame and
 * buffer storage. Work handed to another thread is checked after waiting for it, through
 * WaitForAll for the main thread and Stop for a stream thread. CountingStream stands in for a real
 * stream loop and publishes its progress through atomics, so that tests can wait for a pass before
 * they look.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "tovcore/RefCounted.h"
#include "tovcore/Threads.h"
#include "tovplayer/Frames.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/Playable.h"
#include "tovplayer/PlaybackStream.h"

using namespace tovplayer;

TEST(MainThread, RunsCallsInOrderOnItsOwnThreadAndSurvivesAThrow) {
  Initialize();
  EXPECT_FALSE(Initialize());  // already running
  std::vector<int> order;
  std::string name;
  bool onIt = false;
  // Queued ahead of the others, so an exception that ended the thread or its queue would leave the
  // list below empty.
  MainThread::CallFunction([] { throw std::runtime_error("a failing call"); });
  // The index is copied because the call may run after the loop has moved on. The vector needs no
  // lock: the test reads it after WaitForAll.
  for (int i = 0; i < 20; ++i) MainThread::CallFunction([&order, i] { order.push_back(i); });
  MainThread::CallFunction([&] {
    name = tovcore::threads::GetCurrentThreadName();
    onIt = MainThread::IsCurrentThread();
  });
  MainThread::WaitForAll();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(name, "tovplayer main thread");
  EXPECT_TRUE(onIt);
  EXPECT_FALSE(MainThread::IsCurrentThread());

  // Ending the thread is not final: the next call queued brings it back without another
  // Initialize.
  Terminate();
  bool ran = false;
  MainThread::CallFunction([&] { ran = true; });  // starts it again
  MainThread::WaitForAll();
  EXPECT_TRUE(ran);
}

TEST(RefCountedObject, DeletesItselfOnceWhenTheLastReferenceGoes) {
  // Static because a local class cannot use its function's automatic variables. It is set to 0
  // below so that a repeated run in the same process starts afresh.
  static int destroyed = 0;
  struct Counted : tovcore::utility::RefCountedObject {
    ~Counted() override { ++destroyed; }
  };
  destroyed = 0;
  boost::intrusive_ptr<Counted> a(new Counted);
  {
    boost::intrusive_ptr<Counted> b = a;
    EXPECT_EQ(a->GetRefCount(), 2);
  }
  EXPECT_EQ(destroyed, 0);
  a.reset();
  EXPECT_EQ(destroyed, 1);

  // No reference can be taken while the count is 0.
  Counted unowned;
  // An object on the stack has no counted owner. Had this taken a reference, releasing it would
  // delete memory that new did not provide.
  EXPECT_FALSE(unowned.TryAddRef());
  EXPECT_EQ(unowned.GetRefCount(), 0);
  boost::intrusive_ptr<Counted> held(new Counted);
  EXPECT_TRUE(held->TryAddRef());
  EXPECT_EQ(held->GetRefCount(), 2);
  // Pairs with TryAddRef, whose reference no intrusive_ptr owns; without it, held.reset() would
  // leave the object alive.
  held->Release();
  held.reset();
  EXPECT_EQ(destroyed, 2);  // `unowned` goes at the end of the scope
}

// Start passes through a pending state until CompleteStart. The queue holds a fixed number of
// commands and runs them when it is dispatched, on the caller's thread.
TEST(Playable, TransportStatesAndTheCommandQueue) {
  boost::intrusive_ptr<Playable> p(new Playable);
  EXPECT_TRUE(p->IsStopped());
  p->Start();
  EXPECT_TRUE(p->IsStartPending());
  EXPECT_FALSE(p->IsPlaying());
  p->CompleteStart();
  EXPECT_TRUE(p->IsPlaying());
  p->Pause();
  EXPECT_TRUE(p->IsPaused());
  EXPECT_FALSE(p->IsPlaying());
  p->Unpause();
  EXPECT_TRUE(p->IsPlaying());
  p->Stop();
  EXPECT_TRUE(p->IsStopped());

  int ran = 0;
  for (int i = 0; i < Playable::kCommandQueueCapacity; ++i) EXPECT_TRUE(p->WriteToCommandQueue([&] { ++ran; }));
  EXPECT_FALSE(p->WriteToCommandQueue([&] { ++ran; }));  // full: dropped
  EXPECT_FALSE(p->WriteToCommandQueue(boost::function<void()>()));
  EXPECT_EQ(p->DispatchCommandQueue(), Playable::kCommandQueueCapacity);
  EXPECT_EQ(ran, Playable::kCommandQueueCapacity);
  p->WriteToCommandQueue([] { throw std::runtime_error("a failing command"); });
  p->WriteToCommandQueue([&] { ++ran; });
  // The failing command counts as dispatched, so the result is 2 although ran grows by one.
  EXPECT_EQ(p->DispatchCommandQueue(), 2);  // the throw does not stop the rest
  EXPECT_EQ(ran, Playable::kCommandQueueCapacity + 1);

  Playable::ScrubRequest request;
  // With nothing written the read reports false, and the request has its default values.
  EXPECT_FALSE(p->ReadScrubRequest(request));
  EXPECT_EQ(request.mSpeed, 1.0f);  // the empty request
  request.mPosition = 7;
  p->WriteScrubRequest(request);
  Playable::ScrubRequest read;
  ASSERT_TRUE(p->ReadScrubRequest(read));
  EXPECT_EQ(read.mPosition, 7);
}

namespace {

// A stream whose loop counts passes until the state leaves active.
class CountingStream : public PlaybackStream {
 public:
  // The running flag is cleared before the gate opens, so a thread released by the gate finds the
  // stream stopped. A subclass loop has to leave once the state is no longer active, or Stop would
  // wait for it without end.
  void Process() override {
    mThreadGate.Close();
    mThreadRunning.store(1);
    mSawStartPending = IsStartPending();
    if (mStartFromTheLoop) Start();  // refused: the loop would wait for itself
    while (GetPlayableState() == kActive) {
      // Counted after the pending state was stored, so a test that has seen a pass can rely on
      // that flag.
      ++mPasses;
      WaitForNextPass(1000);  // cut short by Stop
    }
    // A plain string, written before the thread ends and read by the test after Stop has joined
    // it.
    mThreadName = tovcore::threads::GetCurrentThreadName();
    mThreadRunning.store(0);
    mThreadGate.Open();
  }
  std::atomic<int> mPasses{0};
  std::atomic<bool> mSawStartPending{false};
  // Not atomic, so it must be set before Start creates the thread that reads it.
  bool mStartFromTheLoop = false;
  std::string mThreadName;
};

}  // namespace

TEST(PlaybackStream, StartRunsTheStreamThreadAndStopJoinsIt) {
  boost::intrusive_ptr<CountingStream> stream(new CountingStream);
  stream->Start();
  while (stream->mPasses.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(stream->mSawStartPending.load());
  EXPECT_EQ(stream->GetPlayableState(), Playable::kActive);
  stream->Stop();  // wakes the waiting loop and joins the thread
  EXPECT_FALSE(stream->IsThreadRunning());
  // A wait of 0 succeeds at once, because Stop has already seen the loop end.
  EXPECT_TRUE(stream->WaitForProcessEnd(0));
  EXPECT_EQ(stream->mThreadName, PlaybackStream::kStreamThreadName);

  // A second start runs a new thread; dropping every reference while it
  // runs leaves the stream alive until it is stopped.
  stream->Start();
  while (!stream->IsThreadRunning()) std::this_thread::yield();
  // After the reset this pointer is valid just because the running thread holds a reference. It
  // must not be used after Deactivate.
  CountingStream* raw = stream.get();
  stream.reset();
  EXPECT_GE(raw->GetRefCount(), 1);
  raw->Deactivate();  // the thread lets go of its reference and the stream goes

  // A start asked for on the stream thread itself changes nothing.
  boost::intrusive_ptr<CountingStream> again(new CountingStream);
  again->mStartFromTheLoop = true;
  again->Start();
  while (again->mPasses.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(again->IsThreadRunning());
  again->Stop();
  EXPECT_FALSE(again->IsThreadRunning());
}

// Clearing the regions must drop both the list and the current region, so that no region of an old
// play list stays current.
TEST(PlaybackStream, ResetGateAndPlayListData) {
  boost::intrusive_ptr<CountingStream> stream(new CountingStream);
  EXPECT_FALSE(stream->IsPrefetchResetting());
  EXPECT_TRUE(stream->GetPrePadMedia());
  EXPECT_TRUE(stream->GetNotifyOnStop());
  PlayListData data;
  data.mRegions.resize(2);
  data.mStartIndex = 1;
  stream->SetPlayListData(data);
  EXPECT_EQ(stream->GetPlayListData().mRegions.size(), 2u);
  auto region = boost::make_shared<PlayListRegion>();
  stream->SetCurrentPlayListRegion(region);
  EXPECT_EQ(stream->GetCurrentPlayListRegion(), region);
  stream->ClearPlayListRegions();
  EXPECT_TRUE(stream->GetPlayListData().mRegions.empty());
  EXPECT_FALSE(stream->GetCurrentPlayListRegion());
}

// Fills the frame with values unlike the defaults first, so that a field Reset misses is noticed.
TEST(Frames, ResetAndScopedBuffers) {
  AudioFrame frame;
  frame.mDataReady.store(1);
  frame.mCancelled.store(1);
  frame.mFrameNumber.store(9);
  frame.mRequestGuid = tovcore::utility::Guid::CreateUnique();
  float* channel = nullptr;
  frame.mChannels = &channel;
  frame.mNumChannels = 1;
  frame.Reset();
  EXPECT_EQ(frame.mDataReady.load(), 0);
  EXPECT_EQ(frame.mCancelled.load(), 0);
  // The empty frame number is -1, since 0 is the number of a real first frame.
  EXPECT_EQ(frame.mFrameNumber.load(), -1);
  EXPECT_TRUE(frame.mRequestGuid.IsNull());
  EXPECT_EQ(frame.mChannels, nullptr);

  ScopedAudioBuffer buffer(32768, 2);
  ASSERT_NE(buffer.GetBuffers(), nullptr);
  // The last sample of the last channel: it shows that the buffer spans its full size and that
  // Clear reaches the end.
  buffer.GetBuffers()[1][32767] = 1.0f;
  EXPECT_EQ(buffer.GetBuffers()[0][0], 0.0f);
  buffer.Clear();
  EXPECT_EQ(buffer.GetBuffers()[1][32767], 0.0f);
  EXPECT_EQ(ScopedAudioBuffer(0, 0).GetBuffers(), nullptr);
}
