// The engine of every playback stream: one prefetch queue per prefetch
// source, the stream thread's loop that pre-rolls the queues, restarts them
// when they fall behind or are repositioned and adapts how many source frames
// each prefetched frame advances (the step size), and the consumer's access
// to the prefetched frames. Built for T = AudioFrame* and T = VideoFrame*;
// the framework's audio and video streams derive from it.
//
// Owned by its player (intrusive pointer; the stream thread and posted
// signals hold references while they run). Threads: the player's thread
// drives the transport (Start, Pause, SetSpeed, SetPosition...); the stream
// thread runs Process, each pass under mProcessMutex, which Pause takes too,
// so that a pause never lands inside a pass; the consumer (the audio device's
// render thread, the display's frame pull) calls GetFrameBuffer, which only
// tries the base's mPrefetchLock and never waits; the framework's main thread
// delivers the sources' ready signals. mPrefetchLock guards the dropped-frame
// count and log; the words both sides read are atomic.
#pragma once
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "render/FrameTimes.h"
#include "render/PrefetchSource.h"
#include "render/SignalBinder.h"
#include "render/StreamPrefetchQueue.h"
#include "tovcore/Clock.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"
#include "tovplayer/Frames.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/PlaybackStream.h"

namespace tovplayer {

// One entry of a stream's queue list: the stream queue over one source, the
// step the stream gives it and its prefetch-reset flag. Owned by its stream;
// the stream thread writes both fields, which the consumer's side reads, so
// both are atomic.
template <typename T>
class PrefetchQueue {
 public:
  explicit PrefetchQueue(const boost::shared_ptr<StreamPrefetchQueue<T>>& queue) : mStreamQueue(queue) {}
  void SetPrePadMedia(bool prePad) { mStreamQueue->SetPrePad(prePad); }

  boost::shared_ptr<StreamPrefetchQueue<T>> mStreamQueue;
  std::atomic<int64_t> mStepSize{1};  // the stream thread writes it; a drop record reads it
  std::atomic<int32_t> mResetPrefetch{0};
};

// What the framework chooses for a new stream.
struct PlaybackStreamDefaults {
  static constexpr bool kPrefetchCorrection = false;   // measured pre-roll and step adaptation
  static constexpr int32_t kIdleWaitMs = 10;           // loop pause when nothing else sets one
  static constexpr int32_t kPreRollFrames = 0;         // below 1: the queue's size
  static constexpr int32_t kDroppedFrameLimit = 100;   // consecutive drops before the count restarts
  static constexpr int64_t kMaxPrefetchStepSize = 16;  // the step never grows past this
  static constexpr int32_t kScrubWaitMs = 20;
  static constexpr int32_t kMinAsyncWaitMs = 50;
};

template <typename T>
class PlaybackStreamTemplate : public PlaybackStream {
 public:
  using Source = PrefetchSource<T>;
  using Queue = PrefetchQueue<T>;
  using StreamQueue = StreamPrefetchQueue<T>;
  using SourceSlot = boost::function<void(Source*)>;
  using SourceSignalSlot = boost::function<void(Source*, int)>;

  PlaybackStreamTemplate()
      : mSourceReadyBinder(
            SourceSlot(boost::bind(&PlaybackStreamTemplate::HandleSourceReady, this, boost::placeholders::_1))),
        mSourceSignalBinder(SourceSignalSlot(boost::bind(&PlaybackStreamTemplate::HandleSourceSignal, this,
                                                         boost::placeholders::_1, boost::placeholders::_2))) {}

  ~PlaybackStreamTemplate() override {
    CutOffSourceSignals();
    mPrefetchQueues.clear();
  }

  // Transport.
  void Start() override {
    mResetPending.store(0);
    {
      std::lock_guard<std::mutex> lock(mPrefetchLock);
      mDroppedFrames = 0;
      mDroppedFrameLog.clear();
    }
    mStreamReadySent.store(0);
    PlaybackStream::Start();
  }
  void StartScrubbing() override {
    PlaybackStream::StartScrubbing();
    for (auto& queue : mPrefetchQueues) {
      queue->mStreamQueue->SetScrubbing(true);
      queue->mStreamQueue->GetSource()->SetScrubbing(true);
    }
  }
  void Pause() override {
    std::lock_guard<std::mutex> lock(mProcessMutex);
    PlaybackStream::Pause();
  }
  void StopScrubbing() override {
    PlaybackStream::StopScrubbing();
    for (auto& queue : mPrefetchQueues) {
      queue->mStreamQueue->SetScrubbing(false);
      queue->mStreamQueue->GetSource()->SetScrubbing(false);
    }
    if (IsPlaying() && !mPrefetchCorrection) RequestRestart();
  }
  void SetLooping(bool looping) override {
    PlaybackStream::SetLooping(looping);
    for (auto& queue : mPrefetchQueues) queue->mStreamQueue->GetSource()->SetLooping(looping);
  }
  void SetStartTime(int64_t t) override {
    PlaybackStream::SetStartTime(t);
    for (auto& queue : mPrefetchQueues) {
      Source* source = queue->mStreamQueue->GetSource();
      source->SetStartTime(t);
      source->SetStartFrame(t / Divisor(source));
    }
  }
  void SetEndTime(int64_t t) override {
    for (auto& queue : mPrefetchQueues) {
      Source* source = queue->mStreamQueue->GetSource();
      source->SetEndTime(t);
      source->SetEndFrame(t / Divisor(source));
    }
    PlaybackStream::SetEndTime(t);
  }
  void SetLoopBackTime(int64_t t) override {
    PlaybackStream::SetLoopBackTime(t);
    for (auto& queue : mPrefetchQueues) {
      Source* source = queue->mStreamQueue->GetSource();
      source->SetLoopBackTime(t);
      source->SetLoopBackFrame(t / Divisor(source));
    }
  }
  void SetSpeed(float s) override;
  void PreRoll() override { PlaybackStream::PreRoll(); }
  void SetPosition(int64_t p) override {
    PlaybackStream::SetPosition(p);
    if (IsPlaying() && !IsScrubbing() && !mPrefetchCorrection) RequestRestart();
  }
  // The stream thread's loop: ProcessBegin, passes until the state leaves
  // active, ProcessEnd.
  void Process() override {
    ProcessBegin();
    for (;;) {
      const int32_t wait = ProcessPass();
      if (wait < 0) break;
      WaitForNextPass(wait);
    }
    ProcessEnd();
  }
  void PreRollMediaSynchronous() override;
  void ResetPrefetch(int32_t waitMs, int32_t index) override;
  void SetPlayListData(const PlayListData& data) override {
    PlaybackStream::SetPlayListData(data);
    for (auto& queue : mPrefetchQueues)
      queue->mStreamQueue->GetSource()->SetPlayListRegions(data.mRegions, data.mFirstIndex, data.mStartIndex,
                                                           data.mLoopIndex);
  }
  void ClearPlayListRegions() override {
    if (!IsPlaying()) {
      ClearPlayListRegionsInternal();
      return;
    }
    WriteToCommandQueue(boost::bind(&PlaybackStreamTemplate::ClearPlayListRegionsInternal, this));
  }
  void SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) override {
    PlaybackStream::SetCurrentPlayListRegion(region);
    boost::shared_ptr<PlayListRegion> current = GetCurrentPlayListRegion();
    for (auto& queue : mPrefetchQueues) queue->mStreamQueue->SetRegion(current);
  }

  // The template's own operations. Only Init with sources is a hook: a
  // subclass may override it to build queues of its own kind over the
  // sources (it calls the three-argument Init first). The others are the
  // engine's and are not meant to be replaced.
  int64_t GetCurrentPrefetchFrame(Queue* queue) { return GetPosition() / Divisor(queue->mStreamQueue->GetSource()); }
  void SetQueueFilled(Queue* queue) {
    if (!queue) return;
    queue->mStreamQueue->mResetRequested.store(0);
    int32_t expected = 1;
    mResetPending.compare_exchange_strong(expected, 0);
  }
  // The consumer's access to frame `frame` of queue `index`; false means no
  // frame this time. Never waits.
  bool GetFrameBuffer(int32_t index, int64_t frame, T* out);
  // Every frame handed out is usable as it stands.
  bool FrameReady(T) { return true; }
  // Only while the stream thread is not running: it replaces the frame-time ring.
  void SetPrefetchCorrection(bool correction) {
    mPrefetchCorrection = correction;
    if (!correction) {
      const int64_t sampleSize = GetSampleSize();
      mFrameTimes = FrameTimes(sampleSize > 0 ? GetTimeScale() / sampleSize : 1);
    }
  }
  void RecyclePrefetchBuffers(boost::shared_ptr<StreamQueue> queue) {
    T frame = nullptr;
    while (queue->TakeRecycledFrame(frame)) queue->GetSource()->RecycleBuffer(frame);
  }
  void Init(int64_t timeScale, int64_t sampleSize, int64_t duration) {
    mTimeScale.store(timeScale);
    mSampleSize.store(sampleSize);
    mDuration.store(duration);
    SetPrefetchCorrection(mPrefetchCorrection);
  }
  // The hook: the default puts one plain queue over each source, in order.
  virtual void Init(int64_t timeScale, int64_t sampleSize, const PrefetchSourceVector<T>& sources, int64_t duration) {
    Init(timeScale, sampleSize, duration);
    for (Source* source : sources)
      if (source) AddPrefetchQueue(boost::shared_ptr<StreamQueue>(new StreamQueue(source)));
  }
  void ClearPlayListRegionsInternal() {
    PlaybackStream::ClearPlayListRegions();
    for (auto& queue : mPrefetchQueues) queue->mStreamQueue->GetSource()->ClearPlayListRegions();
  }
  // A step of 0 is ignored. Every change of a step while a queue runs comes
  // through here and stays within [1, kMaxPrefetchStepSize]: a measured step
  // (a slow pre-roll, a slow synchronous frame) would otherwise skip most of
  // the media, past the bound the restart and monitoring paths keep. A start
  // of a queue (PreRollMediaSynchronous, ProcessBegin, a restart that is not
  // a reset) sets the entry's step to 1 itself and hands it to the queue's
  // Start, which gives it to the source.
  void SetPrefetchStepSize(Queue* queue, int64_t step) {
    if (step == 0) return;
    step = std::min(std::max<int64_t>(1, step), PlaybackStreamDefaults::kMaxPrefetchStepSize);
    queue->mStepSize = step;
    queue->mStreamQueue->SetStepSize(step);
  }

  void DoPreRollLoop(Queue* queue, int64_t batch);
  void DoPreRollLoopSynchronous(Queue* queue, int64_t count);
  // Posts the stream-ready signal to the framework's main thread; the
  // posted call keeps the stream alive until it has run.
  void SendStreamReadySignal() {
    // A stream already being destroyed (its count is 0: a source signal was
    // being delivered when the last reference went) reports nothing.
    Ptr self = TryGetCountedSelf();
    if (!self) return;
    MainThread::CallFunction([self] { self->GetStreamReadySignal()(self); });
  }

  // The loop in pieces, so a test can run single passes on its own thread.
  void ProcessBegin();
  // One pass; answers the milliseconds to wait before the next, or -1 when
  // the playable state has left active.
  int32_t ProcessPass();
  void ProcessEnd();

  int32_t GetNumPrefetchQueues() const { return int32_t(mPrefetchQueues.size()); }
  Queue* GetPrefetchQueue(int32_t index) const {
    return index >= 0 && index < GetNumPrefetchQueues() ? mPrefetchQueues[size_t(index)].get() : nullptr;
  }
  bool GetPrefetchCorrection() const { return mPrefetchCorrection; }
  void SetIdleWaitMs(int32_t ms) { mIdleWaitMs = std::max<int32_t>(0, ms); }
  int32_t GetIdleWaitMs() const { return mIdleWaitMs; }
  void SetPreRollFrames(int32_t frames) { mPreRollFrames = frames; }
  int32_t GetPreRollFrames() const { return mPreRollFrames; }
  void SetDroppedFrameLimit(int32_t limit) { mDroppedFrameLimit = limit; }
  int32_t GetDroppedFrameLimit() const { return mDroppedFrameLimit; }
  int32_t GetDroppedFrames() {
    std::lock_guard<std::mutex> lock(mPrefetchLock);
    return mDroppedFrames;
  }
  std::vector<DroppedFrameInfo> GetDroppedFrameLog() {
    std::lock_guard<std::mutex> lock(mPrefetchLock);
    return mDroppedFrameLog;
  }
  int64_t GetPreRollDuration() const { return mPreRollDuration; }
  int64_t GetLastFrameDelivered() const { return mLastFrameDelivered.load(); }
  bool IsResetPending() const { return mResetPending.load() != 0; }
  const FrameTimes& GetFrameTimes() const { return mFrameTimes; }
  // A source's frame divisor: its samples per frame, else the stream's sample size.
  int64_t Divisor(const Source* source) const {
    const int64_t spf = source->GetSamplesPerFrame();
    if (spf > 0) return spf;
    const int64_t sampleSize = GetSampleSize();
    return sampleSize > 0 ? sampleSize : 1;
  }

 protected:
  void AddPrefetchQueue(const boost::shared_ptr<StreamQueue>& streamQueue) {
    Source* source = streamQueue->GetSource();
    mPrefetchQueues.emplace_back(new Queue(streamQueue));
    mSourceReadyBinder.AddConnection(source, source->GetSourceReadySignal());
    mSourceSignalBinder.AddConnection(source, source->GetSourceSignal());
  }
  // Every queue restarts at the current position with step 1.
  void RequestRestart() {
    for (auto& queue : mPrefetchQueues) {
      mResetPending.store(1);
      queue->mStreamQueue->mResetRequested.store(1);
    }
  }
  // Before any destructor runs: waits for a source signal being delivered
  // to this stream and lets no later one through.
  void WillBeDestroyed() override {
    CutOffSourceSignals();
    PlaybackStream::WillBeDestroyed();
  }
  // A stop also ends a pre-roll's wait for its source, and a request of a
  // source that waits for its renderers: the stop joins the stream thread
  // next.
  void WakeStreamThread() override {
    PlaybackStream::WakeStreamThread();
    mPreRollWaitGate.Open();
    for (auto& queue : mPrefetchQueues) queue->mStreamQueue->GetSource()->InterruptPendingRequests();
  }
  void CutOffSourceSignals() {
    for (auto& queue : mPrefetchQueues) queue->mStreamQueue->GetSource()->DisableSignals();
    mSourceReadyBinder.DisconnectAll();
    mSourceSignalBinder.DisconnectAll();
  }
  // The framework's handler of a source's ready signal, on the framework's
  // main thread: the source's queue becomes ready and filled, and the stream
  // reports ready (once per start) when every asynchronous source has.
  void HandleSourceReady(Source* source);
  // The framework's handler of the (source, int) signal; no source emits it.
  void HandleSourceSignal(Source*, int) {}
  static double Seconds(int64_t nanoseconds) { return double(nanoseconds) / 1e9; }
  // Milliseconds to wait as an int: at least 0, at most INT32_MAX (a wait
  // that overflowed would turn negative, which means forever to a gate and
  // the end of the loop to Process).
  static int32_t ClampWaitMs(double ms) {
    if (!(ms > 0.0)) return 0;
    return ms >= double(INT32_MAX) ? INT32_MAX : int32_t(ms);
  }
  static int64_t Now() { return int64_t(tovcore::clock::NowNanoseconds()); }
  double Fps() const {
    const int64_t sampleSize = GetSampleSize();
    return sampleSize > 0 ? double(GetTimeScale()) / double(sampleSize) : 0.0;
  }
  // Restarts one queue of the loop; answers nothing, the pass goes on.
  void RestartQueue(Queue* queue, bool resetRequested, float speed, bool looping);
  void MonitorQueue(Queue* queue, int64_t& count, int32_t& wait);
  // The steps of a pass over one queue: restart it when a reset was asked
  // (true when it restarted), then, after the monitoring, produce up to
  // `count` frames. While a reset refills a corrected queue and playback is
  // still within the lead-in of its start frame (WithinLeadIn), a frame that
  // could not be produced does not end the production.
  bool RestartQueueIfAsked(Queue* queue, float speed, bool looping);
  bool WithinLeadIn(Queue* queue, int64_t current, float speed) const;
  void ProduceFrames(Queue* queue, int64_t count, float speed);

  std::vector<std::unique_ptr<Queue>> mPrefetchQueues;
  bool mPrefetchCorrection = PlaybackStreamDefaults::kPrefetchCorrection;
  int32_t mIdleWaitMs = PlaybackStreamDefaults::kIdleWaitMs;
  int32_t mPreRollFrames = PlaybackStreamDefaults::kPreRollFrames;
  int64_t mPreRollDuration = 0;
  int64_t mPreRollStartTime = 0;
  int64_t mLastProcessTime = 0;
  std::atomic<int64_t> mLastFrameDelivered{-1};
  std::atomic<int32_t> mResetPending{0};
  SignalBinder<Source*, typename Source::SourceReadySignal, SourceSlot> mSourceReadyBinder;
  SignalBinder<Source*, typename Source::SourceSignal, SourceSignalSlot> mSourceSignalBinder;
  int32_t mDroppedFrames = 0;
  int32_t mDroppedFrameLimit = PlaybackStreamDefaults::kDroppedFrameLimit;
  std::vector<DroppedFrameInfo> mDroppedFrameLog;
  std::mutex mProcessMutex;
  tovcore::threads::Gate mPreRollWaitGate{true};
  FrameTimes mFrameTimes;
  // State of one Process() run.
  bool mStartPendingAtBegin = false;
  std::atomic<int32_t> mStreamReadySent{0};
};

template <typename T>
void PlaybackStreamTemplate<T>::SetSpeed(float s) {
  const float old = GetSpeed();
  PlaybackStream::SetSpeed(s);
  for (auto& queue : mPrefetchQueues)
    queue->mStreamQueue->SetSpeed(s, GetPosition() / Divisor(queue->mStreamQueue->GetSource()));
  const bool reversed = double(old) * double(s) < 0.0;
  const bool slow = std::fabs(double(s)) <= 1.01;
  if ((reversed || slow) && !IsScrubbing() && !mPrefetchCorrection) RequestRestart();
}

template <typename T>
void PlaybackStreamTemplate<T>::PreRollMediaSynchronous() {
  for (auto& queue : mPrefetchQueues) {
    StreamQueue* sq = queue->mStreamQueue.get();
    sq->mResetRequested.store(0);
    queue->mStepSize = 1;
    sq->Start(GetCurrentPrefetchFrame(queue.get()), 1, IsScrubbing() ? false : IsLooping(), false);
    for (int32_t i = 0; i < sq->GetQueueSize(); ++i) sq->ProcessFrame();
  }
  PlaybackStream::PreRollMedia();
}

template <typename T>
void PlaybackStreamTemplate<T>::ResetPrefetch(int32_t waitMs, int32_t index) {
  if (mPrefetchQueues.empty()) return;
  std::lock_guard<std::mutex> lock(mPrefetchLock);
  if (index == -1) {
    for (auto& queue : mPrefetchQueues) queue->mResetPrefetch.store(1);
  } else if (index >= 0 && index < GetNumPrefetchQueues()) {
    mPrefetchQueues[size_t(index)]->mResetPrefetch.store(1);
  }
  mPrefetchResetGate.Close();
  // A negative time-out is taken as no wait: an unbounded wait would hang
  // the caller for good when no queue was flagged.
  if (waitMs > 0) mPrefetchResetGate.PassThrough(waitMs);
}

template <typename T>
void PlaybackStreamTemplate<T>::HandleSourceReady(Source* source) {
  bool matched = false;
  bool all = true;
  for (auto& queue : mPrefetchQueues) {
    StreamQueue* sq = queue->mStreamQueue.get();
    // A signal from an earlier run (the source has been restarted since)
    // makes nothing ready.
    if (sq->GetSource() == source && source->mSourceReadySent.load() == 1) {
      sq->mReady.store(1);
      SetQueueFilled(queue.get());
      matched = true;
    }
    if (sq->GetSource()->IsAsynchronous() && sq->mReady.load() != 1) all = false;
  }
  if (matched && all && mStreamReadySent.exchange(1) == 0) SendStreamReadySignal();
}

template <typename T>
bool PlaybackStreamTemplate<T>::GetFrameBuffer(int32_t index, int64_t frame, T* out) {
  std::unique_lock<std::mutex> lock(mPrefetchLock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const float speed = GetSpeed();
  if (index < 0 || index >= GetNumPrefetchQueues() || !out) return false;
  Queue* queue = mPrefetchQueues[size_t(index)].get();
  StreamQueue* sq = queue->mStreamQueue.get();
  Source* source = sq->GetSource();
  const bool clean = sq->mResetRequested.load() == 0 && mResetPending.load() == 0;
  if (source->IsAsynchronous() && source->mSourceReadySent.load() != 1) return false;
  T found = nullptr;
  bool drop = false;
  if (sq->GetFrameBuffer(frame, &found)) {
    if (found && found->mDataReady.load() == 1) {
      mDroppedFrames = 0;
      mLastFrameDelivered.store(frame);
      *out = found;
      return true;
    }
    if (!clean) {
      *out = found;
      return true;
    }
    drop = true;
  } else {
    const int64_t furthest = source->mFurthestReadyFrame.load();
    if ((speed > 0.0f && frame < furthest) || (speed < 0.0f && frame > furthest)) return false;
    if (!clean) return false;
    drop = true;
  }
  if (drop) {
    sq->mResetRequested.store(1);
    ++mDroppedFrames;
    DroppedFrameInfo info;
    info.mFrameNumber = frame;
    info.mFramesPerSecond = float(GetTimeScale()) / float(GetSampleSize()) / float(queue->mStepSize);
    info.mLatency = found ? Seconds(Now() - found->mRequestTime.load()) : 0.0;
    mDroppedFrameLog.push_back(info);
    if (mDroppedFrames >= mDroppedFrameLimit) mDroppedFrames = 0;
  }
  return false;
}

template <typename T>
void PlaybackStreamTemplate<T>::DoPreRollLoop(Queue* queue, int64_t batch) {
  StreamQueue* sq = queue->mStreamQueue.get();
  Source* source = sq->GetSource();
  mPreRollWaitGate.Open();
  batch = std::max<int64_t>(1, batch);
  // Frames are counted from the frame the queue started at, so the lead-in
  // a pre-padded start puts before the position counts toward the target;
  // counted from the position they never could reach it, and every restart
  // would sit out the whole pre-roll time.
  const int64_t current = source->GetStartFrame();
  for (;;) {
    const double elapsed = Seconds(Now() - source->mStartTimeStamp);
    const int64_t inQueue = sq->GetNumberOfFramesInQueue(current);
    source->mPreRollFrameCount.store(std::min<int64_t>(inQueue + batch, source->mNumFrames));
    source->mPreRollGate.store(&mPreRollWaitGate);
    if (inQueue == source->mReadyFrameThreshold || inQueue >= source->mNumFrames ||
        inQueue >= source->GetPlayRangeInFrames() || elapsed > source->mPrefetchSeconds ||
        GetPlayableState() != kActive)
      break;
    mPreRollWaitGate.Close();
    if (inQueue % batch == 0) {
      if (inQueue != 0) {
        const int64_t sampleSize = std::max<int64_t>(1, GetSampleSize());
        SetPrefetchStepSize(queue,
                            int64_t(double(GetTimeScale()) * elapsed / double(sampleSize) / double(inQueue) + 0.5));
      }
      const int32_t completed = source->mReadyFrameCount.load();
      source->mFrameTimeNs = completed > 0 ? (Now() - source->mBatchStartTime) / completed : 0;
      source->mReadyFrameCount.store(0);
      source->mBatchStartTime = Now();
      for (int64_t i = 0; i < batch; ++i) sq->ProcessFrame();
    }
    // A stop after the check above has opened the gate already, or is seen here.
    if (GetPlayableState() != kActive) break;
    mPreRollWaitGate.PassThrough(ClampWaitMs(std::trunc(source->mPrefetchSeconds * 1000.0 - elapsed * 1000.0)));
  }
  source->mPreRollGate.store(nullptr);
  source->SendSourceReadySignal();
  mPreRollWaitGate.Open();
}

template <typename T>
void PlaybackStreamTemplate<T>::DoPreRollLoopSynchronous(Queue* queue, int64_t count) {
  StreamQueue* sq = queue->mStreamQueue.get();
  Source* source = sq->GetSource();
  mFrameTimes.Clear();
  count = std::max<int64_t>(1, count);
  const double fps = Fps();
  double total = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t before = Now();
    sq->ProcessFrame();
    const double x = Seconds(Now() - before);
    mFrameTimes.Add(x);
    const double mean = mFrameTimes.GetMean();
    int64_t step = 1;
    if (mean > 0.0 && fps > 0.0) {
      const double achieved = 1.0 / mean;  // frames per second the source renders
      const double ratio = fps / achieved;
      step = int64_t(achieved / fps > 0.9 ? std::floor(ratio) : std::ceil(ratio));
    }
    SetPrefetchStepSize(queue, std::max<int64_t>(1, step));
    total += x;
    if (total > source->mPrefetchSeconds || GetPlayableState() != kActive) break;
  }
  mPreRollDuration = int64_t(double(GetTimeScale()) * total);
}

template <typename T>
void PlaybackStreamTemplate<T>::ProcessBegin() {
  mStartPendingAtBegin = IsStartPending();
  mLastFrameDelivered.store(-1);
  mThreadGate.Close();
  if (mStartPendingAtBegin) {
    Source* lastSource = nullptr;
    for (auto& entry : mPrefetchQueues) {
      Queue* queue = entry.get();
      StreamQueue* sq = queue->mStreamQueue.get();
      Source* source = sq->GetSource();
      lastSource = source;
      queue->SetPrePadMedia(GetPrePadMedia());
      sq->mResetRequested.store(0);
      SetPrefetchStepSize(queue, 1);
      const int64_t start = GetCurrentPrefetchFrame(queue);
      source->SetActualStartTime(GetActualStartTime());
      sq->Start(start, queue->mStepSize, IsScrubbing() ? false : IsLooping(), true);
      source->mPlaybackFrame.store(start);
      const int64_t n = mPreRollFrames < 1 ? sq->GetQueueSize() : mPreRollFrames;
      mPreRollStartTime = Now();
      if (!mPrefetchCorrection && source->IsAsynchronous()) {
        DoPreRollLoop(queue, int64_t(0.5 * Fps()));
      } else if (!mPrefetchCorrection) {
        DoPreRollLoopSynchronous(queue, n);
      } else {
        for (int64_t i = 0; i < n && GetPlayableState() != kInactive; ++i) sq->ProcessFrame();
        mPreRollDuration = int64_t(double(GetTimeScale()) * Seconds(Now() - mPreRollStartTime));
      }
      if (GetPlayableState() == kInactive) break;
    }
    mLastProcessTime = Now();
    if (!lastSource || !lastSource->IsAsynchronous()) SendStreamReadySignal();
  }
  mThreadRunning.store(1);
}

template <typename T>
void PlaybackStreamTemplate<T>::RestartQueue(Queue* queue, bool resetRequested, float speed, bool looping) {
  StreamQueue* sq = queue->mStreamQueue.get();
  Source* source = sq->GetSource();
  mPrefetchResetGate.Close();
  int64_t start = GetCurrentPrefetchFrame(queue);
  if (resetRequested && !mPrefetchCorrection) {
    if (mResetPending.load() == 1) {
      // A repositioning: begin again at full detail.
      SetPrefetchStepSize(queue, 1);
    } else if (queue->mStepSize != 0) {
      // Too far behind: skip one more source frame per prefetched frame.
      if (queue->mStepSize < PlaybackStreamDefaults::kMaxPrefetchStepSize)
        SetPrefetchStepSize(queue, queue->mStepSize + 1);
      TOV_TRACE("tovplayer", 6, "prefetch step size = " << queue->mStepSize << ", too far behind, resetting the queue");
    }
    // Begin ahead by what the last pre-roll took.
    const int64_t sampleSize = std::max<int64_t>(1, GetSampleSize());
    start = std::max<int64_t>(0, start + int64_t(float(mPreRollDuration / sampleSize) * speed));
    const int64_t end = source->GetEndFrame();
    if (start > end) start = looping ? source->GetLoopBackFrame() + start - end : end;
  } else {
    queue->mStepSize = 1;
  }
  int64_t end, loopBack;
  bool loop;
  if (!IsScrubbing() && IsLooping()) {
    end = GetEndTime();
    loopBack = GetLoopBackTime();
    loop = true;
  } else {
    end = GetDuration();
    loopBack = 0;
    loop = false;
  }
  const int64_t divisor = Divisor(source);
  source->SetEndTime(end);
  source->SetEndFrame(end / divisor);
  source->SetLoopBackTime(loopBack);
  source->SetLoopBackFrame(loopBack / divisor);
  sq->Stop();
  sq->Start(start, queue->mStepSize, loop, mStartPendingAtBegin);
  queue->mResetPrefetch.store(0);
  mPreRollStartTime = Now();
  if (!mPrefetchCorrection) {
    if (source->IsAsynchronous())
      DoPreRollLoop(queue, int64_t(0.5 * Fps()));
    else
      DoPreRollLoopSynchronous(queue, sq->GetQueueSize());
  }
}

template <typename T>
void PlaybackStreamTemplate<T>::MonitorQueue(Queue* queue, int64_t& count, int32_t& wait) {
  StreamQueue* sq = queue->mStreamQueue.get();
  Source* source = sq->GetSource();
  const bool async = source->IsAsynchronous();
  const double rate = async ? Fps() : double(sq->GetQueueSize());
  const int64_t current = GetCurrentPrefetchFrame(queue);
  const int64_t inQueue = sq->GetNumberOfFramesInQueue(current);
  const int64_t outstanding = sq->GetNumberOfRequestsOutstanding(current);
  int64_t step = std::max<int64_t>(1, queue->mStepSize);
  const int64_t low = std::min<int64_t>(2, int64_t(rate / double(step + 1)));
  const int64_t high = std::min<int64_t>(4, int64_t(rate / double(step)));
  if (async && sq->mResetRequested.load() == 0 && mLastFrameDelivered.load() != -1) {
    if (inQueue <= low) {
      // Behind: grow the step (never past the bound).
      if (queue->mStepSize < PlaybackStreamDefaults::kMaxPrefetchStepSize)
        SetPrefetchStepSize(queue, queue->mStepSize + 1);
    } else if (queue->mStepSize >= 2 && inQueue >= high) {
      SetPrefetchStepSize(queue, queue->mStepSize - 1);
    }
  }
  step = std::max<int64_t>(1, queue->mStepSize);
  const double perStep = rate / double(step);
  const int64_t target = std::max<int64_t>(4, int64_t(perStep));
  count = 0;
  if (outstanding + inQueue <= int64_t(double(target) * source->mPrefetchSeconds)) {
    if (async) {
      const int64_t gap = high - (outstanding + inQueue);
      const int64_t c = (gap > 0 && gap <= (high - low) / 2) ? gap : 2;
      count = std::max<int64_t>(step - 1, c);
    } else {
      const double mean = mFrameTimes.GetMean();
      const int64_t r = mean > 0.0 ? int64_t(std::min(1.0 / mean + 0.5, 1e9)) : sq->GetQueueSize();
      const int64_t m = std::min<int64_t>(r, sq->GetQueueSize());
      count = m <= inQueue ? 2 : m - inQueue;
    }
  }
  if (async)
    wait = std::max(PlaybackStreamDefaults::kMinAsyncWaitMs, perStep > 0.0 ? ClampWaitMs(1000.0 / perStep) : 0);
  else
    wait = Fps() > 0.0 ? ClampWaitMs(1000.0 / Fps()) : wait;
}

template <typename T>
bool PlaybackStreamTemplate<T>::RestartQueueIfAsked(Queue* queue, float speed, bool looping) {
  StreamQueue* sq = queue->mStreamQueue.get();
  const bool resetRequested = sq->mResetRequested.load() == 1;
  const bool notReady = sq->GetSource()->IsAsynchronous() && sq->mReady.load() != 1;
  if (!(resetRequested && !notReady) && !(IsPrefetchResetting() && queue->mResetPrefetch.load() == 1)) return false;
  RestartQueue(queue, resetRequested, speed, looping);
  return true;
}

template <typename T>
bool PlaybackStreamTemplate<T>::WithinLeadIn(Queue* queue, int64_t current, float speed) const {
  if (!IsPrefetchResetting() || !mPrefetchCorrection) return false;
  const int64_t leadIn = queue->mStreamQueue->GetLeadIn();
  const int64_t startFrame = queue->mStreamQueue->GetSource()->GetStartFrame();
  if (speed > 0.0f) return current - startFrame <= leadIn;
  if (speed < 0.0f) return startFrame - current <= leadIn;
  return false;
}

template <typename T>
void PlaybackStreamTemplate<T>::ProduceFrames(Queue* queue, int64_t count, float speed) {
  StreamQueue* sq = queue->mStreamQueue.get();
  Source* source = sq->GetSource();
  const bool async = source->IsAsynchronous();
  const int64_t current = GetCurrentPrefetchFrame(queue);
  source->mPlaybackFrame.store(current);
  const bool withinLeadIn = WithinLeadIn(queue, current, speed);
  for (int64_t i = 0; i < count; ++i) {
    if (GetPlayableState() == kInactive) break;
    const int64_t before = Now();
    const int64_t produced = sq->ProcessFrame();
    if (!async && !mPrefetchCorrection && produced >= 0) {
      const double seconds = Seconds(Now() - before);
      mFrameTimes.Add(seconds);
      SetPrefetchStepSize(queue, int64_t(std::ceil(Fps() * seconds)));
    }
    if (produced < 0 && !withinLeadIn) break;
  }
  if (IsPrefetchResetting() && !async) SetQueueFilled(queue);
}

template <typename T>
int32_t PlaybackStreamTemplate<T>::ProcessPass() {
  if (GetPlayableState() != kActive) return -1;
  if (!IsStartPending()) DispatchCommandQueue();
  int32_t wait = mIdleWaitMs;
  if (!(IsPaused() || IsStartPending() || (IsScrubbing() && !StartPrefetchForScrubbing()))) {
    std::lock_guard<std::mutex> lock(mProcessMutex);
    const float speed = GetSpeed();
    const bool looping = IsLooping();
    bool restarted = mPrefetchQueues.empty();
    for (auto& entry : mPrefetchQueues) {
      Queue* queue = entry.get();
      if (RestartQueueIfAsked(queue, speed, looping)) restarted = true;
      int64_t count = queue->mStreamQueue->GetQueueSize();
      if (queue->mStreamQueue->GetSource()->mFurthestReadyFrame.load() != -1 && !IsStartPending() &&
          !mPrefetchCorrection)
        MonitorQueue(queue, count, wait);
      RecyclePrefetchBuffers(queue->mStreamQueue);
      ProduceFrames(queue, count, speed);
    }
    if (restarted) mPrefetchResetGate.Open();
  }
  mLastProcessTime = Now();
  return IsScrubbing() ? PlaybackStreamDefaults::kScrubWaitMs : wait;
}

template <typename T>
void PlaybackStreamTemplate<T>::ProcessEnd() {
  DispatchCommandQueue();
  for (auto& queue : mPrefetchQueues) queue->mStreamQueue->Stop();
  if (mStartPendingAtBegin && GetNotifyOnStop()) {
    if (Ptr self = TryGetCountedSelf()) MainThread::CallFunction([self] { self->GetStreamStoppedSignal()(self); });
  }
  mThreadRunning.store(0);
  mThreadGate.Open();
}

}  // namespace tovplayer
