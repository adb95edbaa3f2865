// The base of every prefetch source: the object a playback stream asks for
// frames one after the other, in the play direction, at a speed and a step,
// inside a play range that may loop and may be cut into play-list regions.
// Built for T = AudioFrame* and T = VideoFrame*.
//
// Owned by its stream queue. Threads: the player's thread sets the range,
// speed and flags (atomic) while the stream thread asks for frames and ticks
// the position under mFrameLock, which also guards the step and the
// play-list regions; an asynchronous source completes frames on threads of
// its own (FrameCompleted: atomic counters and the pre-roll gate);
// mCancelLock (recursive) guards the cancelled frames; the ready signal is
// emitted on the framework's main thread under its anchor's lock, which
// DisableSignals takes to end it.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/weak_ptr.hpp>

#include "tovcore/Clock.h"
#include "tovcore/Guid.h"
#include "tovcore/Threads.h"
#include "tovplayer/Frames.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/PlayList.h"

namespace tovplayer {

template <typename T>
class PrefetchSource {
 public:
  static_assert(std::is_pointer<T>::value, "a prefetch source carries frame pointers");
  using FrameType = typename std::remove_pointer<T>::type;
  using SourceReadySignal = boost::signals2::signal<void(PrefetchSource*)>;
  using SourceSignal = boost::signals2::signal<void(PrefetchSource*, int)>;

  static constexpr double kDefaultPrefetchSeconds = 1.5;

  PrefetchSource() : mSignalAnchor(boost::make_shared<SignalAnchor>()) { mSignalAnchor->mSource = this; }
  PrefetchSource(const PrefetchSource&) = delete;
  PrefetchSource& operator=(const PrefetchSource&) = delete;
  virtual ~PrefetchSource() { DisableSignals(); }

  virtual void SetStartTime(int64_t t) { mStartTime = t; }
  virtual void SetActualStartTime(int64_t t) { mActualStartTime = t; }
  virtual void SetStartFrame(int64_t f) { mStartFrame = f; }
  virtual int64_t GetStartFrame() const { return mStartFrame; }
  virtual void SetEndTime(int64_t t) { mEndTime = t; }
  virtual void SetEndFrame(int64_t f) { mEndFrame = f; }
  virtual int64_t GetEndFrame() const { return mEndFrame; }
  virtual void SetLoopBackTime(int64_t t) { mLoopBackTime = t; }
  virtual void SetLoopBackFrame(int64_t f) { mLoopBackFrame = f; }
  virtual int64_t GetLoopBackFrame() const { return mLoopBackFrame; }

  // A new speed; an equal one changes nothing.
  virtual void SetSpeed(float s) {
    const float current = mSpeed.load();
    if (s != current) {
      mPreviousSpeed.store(current);
      mSpeed.store(s);
    }
  }
  // A new speed; when the direction reversed, the next frame becomes `frame`
  // ticked twice in the new direction.
  virtual void SetSpeed(float s, int64_t frame) {
    SetSpeed(s);
    if (double(mSpeed.load()) * double(mPreviousSpeed.load()) < 0.0) {
      std::lock_guard<std::mutex> lock(mFrameLock);
      int64_t next = frame;
      TickFrameNumber(next, 2);
      mNextFrame = next;
    }
  }
  float GetSpeed() const { return mSpeed.load(); }
  float GetPreviousSpeed() const { return mPreviousSpeed.load(); }

  // Moves f by step in the play direction, wrapping inside a looping range
  // and following the play-list regions.
  virtual void TickFrameNumber(int64_t& f, int64_t step);
  virtual int64_t GetSpeedChangeFudgeFactor() const { return 2; }

  virtual void SetLooping(bool looping) { mLooping = looping; }
  virtual bool IsLooping() const { return mLooping; }
  virtual void SetPlaying(bool playing) {
    {
      std::lock_guard<std::mutex> lock(mFrameLock);
      if (!mPlayListRegions.empty()) mCurrentRegion = size_t(std::max<int32_t>(0, mPlayListStartIndex));
    }
    mPlaying = playing;
  }
  virtual bool IsScrubbing() const { return mScrubbing; }
  virtual void SetScrubbing(bool scrubbing) { mScrubbing = scrubbing; }
  virtual bool IsPlaying() const { return mPlaying; }
  virtual void SetLastFrameRead(int64_t f) { mLastFrameRead = f; }
  virtual int64_t GetSamplesPerFrame() const { return mSamplesPerFrame; }
  virtual int64_t GetStepSize() const { return mStepSize; }
  // Changes the step; the frame already requested moves by the difference.
  virtual void SetStepSize(int64_t n) {
    std::lock_guard<std::mutex> lock(mFrameLock);
    mNextFrame += n - mStepSize;
    mStepSize = n;
    mStepSizeChangedFrame = mNextFrame;
  }
  virtual int64_t GetStepSizeChangedFrame() const { return mStepSizeChangedFrame; }
  virtual void SetDuration(int64_t samples) { mDuration = samples; }
  virtual int64_t GetDuration() const { return mDuration; }
  virtual int64_t GetDurationInFrames() const {
    if (mSamplesPerFrame <= 0) return 0;
    return int64_t(double(mDuration) / double(mSamplesPerFrame) + 1.0);
  }
  virtual int64_t GetPlayRangeInFrames() const {
    const int64_t d = IsLooping() ? GetEndFrame() - GetLoopBackFrame() : GetEndFrame() - GetStartFrame();
    return d < 0 ? -d : d;
  }

  // Begins a run at `frame` with `step`.
  virtual void Start(int64_t frame, int64_t step);
  // Ends the run.
  virtual void Stop() {
    mRunning = false;
    mSourceReadySent.store(0);
  }
  virtual void CancelRender(const tovcore::utility::Guid&) {}
  // The stream is stopping (any thread, before the stream thread is
  // joined): a request the stream thread is blocked in ends now, and none
  // of this run waits any more. Start begins a run that may wait again.
  virtual void InterruptPendingRequests() {}
  // Cancels every outstanding request of the `mNumFrames` frames at `frames`;
  // with `clear` every frame is also reset and the cancel gate opened. The
  // array is walked as FrameType elements, so it must be an array of exactly
  // that type (the framework frames carry every field a source needs).
  virtual void CancelFrames(bool clear, T frames);
  virtual int64_t GetNumSamplesAheadOfPlayback() const { return int64_t(mNumFrames) * GetSamplesPerFrame(); }
  virtual void ReAllocate(int, int) {}
  // Takes back a frame the stream no longer holds.
  virtual void RecycleBuffer(T frame) = 0;
  // Puts the next frame into *out and answers its number; below 0 when the
  // source cannot deliver one.
  virtual int64_t GetNextFrame(T* out) = 0;

  // Marks the source ready and posts the source-ready signal to the
  // framework's main thread; it is emitted there, after this returns, unless
  // the source is gone by then.
  void SendSourceReadySignal();
  // The current frame becomes the next one, and the next one moves by the step.
  void UpdateFramePosition() {
    std::lock_guard<std::mutex> lock(mFrameLock);
    mCurrentFrame = mNextFrame;
    TickFrameNumber(mNextFrame, mStepSize);
  }
  // For derived sources, on their completion threads: one more frame of the
  // run is complete; opens the pre-roll gate once the pre-roll's target is met.
  void FrameCompleted() {
    mReadyFrameCount.fetch_add(1);
    const int64_t total = mFramesCompletedInRun.fetch_add(1) + 1;
    if (tovcore::threads::Gate* gate = mPreRollGate.load())
      if (total >= mPreRollFrameCount.load()) gate->Open();
  }
  // After this no posted source-ready signal is emitted any more; waits for
  // one that is being emitted. Owners call it before tearing their
  // receivers down.
  void DisableSignals() {
    if (!mSignalAnchor) return;
    std::lock_guard<std::recursive_mutex> lock(mSignalAnchor->mMutex);
    mSignalAnchor->mSource = nullptr;
  }

  int64_t GetCurrentFrame() const {
    std::lock_guard<std::mutex> lock(mFrameLock);
    return mCurrentFrame;
  }
  int64_t GetNextFrameNumber() const {
    std::lock_guard<std::mutex> lock(mFrameLock);
    return mNextFrame;
  }
  void SetNextFrameNumber(int64_t f) {
    std::lock_guard<std::mutex> lock(mFrameLock);
    mNextFrame = f;
  }
  bool IsRunning() const { return mRunning; }
  bool IsCancellable() const { return mCancellable; }
  // An asynchronous source completes its frames later, on other threads.
  bool IsAsynchronous() const { return mCancellable; }
  bool HasPlayListRegions() const {
    std::lock_guard<std::mutex> lock(mFrameLock);
    return !mPlayListRegions.empty();
  }
  // Play-list data as the stream hands it over (under the frame lock, which
  // also covers ticking).
  void SetPlayListRegions(const std::vector<PlayListRegion>& regions, int32_t firstIndex, int32_t startIndex,
                          int32_t loopIndex) {
    std::lock_guard<std::mutex> lock(mFrameLock);
    mPlayListRegions = regions;
    mPlayListFirstIndex = firstIndex;
    mPlayListStartIndex = startIndex;
    mPlayListLoopIndex = loopIndex;
    mCurrentRegion = (startIndex >= 0 && size_t(startIndex) < regions.size()) ? size_t(startIndex) : regions.size();
  }
  void ClearPlayListRegions() { SetPlayListRegions({}, 0, 0, 0); }
  // A copy of the region being played; false when there is none.
  bool GetCurrentRegion(PlayListRegion* out) const {
    std::lock_guard<std::mutex> lock(mFrameLock);
    if (mCurrentRegion >= mPlayListRegions.size()) return false;
    if (out) *out = mPlayListRegions[mCurrentRegion];
    return true;
  }
  // A sample position in this source's frames.
  int64_t SampleToFrame(int64_t sample) const { return mSamplesPerFrame > 0 ? sample / mSamplesPerFrame : sample; }

  SourceReadySignal& GetSourceReadySignal() { return mSourceReadySignal; }
  SourceSignal& GetSourceSignal() { return mSourceSignal; }

  // Fields, in the order the sources and the stream engine know them.
  bool mCancellable = false;
  // Set from the player's thread while the stream thread reads them.
  std::atomic<int64_t> mStartTime{0}, mActualStartTime{0}, mEndTime{0}, mLoopBackTime{0};
  std::atomic<int64_t> mStartFrame{0}, mEndFrame{0}, mLoopBackFrame{0};
  std::atomic<bool> mRunning{false}, mPlaying{false}, mScrubbing{false}, mLooping{false};
  std::atomic<float> mPreviousSpeed{1.0f};
  std::atomic<float> mSpeed{1.0f};
  int64_t mCurrentFrame = 0;
  int64_t mNextFrame = 0;
  int64_t mLastFrameRead = -1;
  std::atomic<int64_t> mStepSize{1};  // read by the consumer side of the queue
  int64_t mStepSizeChangedFrame = -1;
  int64_t mSamplesPerFrame = 0;
  std::atomic<int64_t> mPlaybackFrame{0};
  int64_t mDuration = 0;
  mutable std::mutex mFrameLock;
  int32_t mNumFrames = 0;
  int32_t mReadyFrameThreshold = 0;
  std::vector<PlayListRegion> mPlayListRegions;
  int32_t mPlayListFirstIndex = 0, mPlayListStartIndex = 0, mPlayListLoopIndex = 0;
  size_t mCurrentRegion = 0;  // an index into mPlayListRegions; its size means none
  SourceReadySignal mSourceReadySignal;
  SourceSignal mSourceSignal;
  std::atomic<int32_t> mSourceReadySent{0};
  std::atomic<int64_t> mFurthestReadyFrame{-1};
  double mPrefetchSeconds = kDefaultPrefetchSeconds;
  int64_t mStartTimeStamp = 0;  // tovcore clock nanoseconds of the last Start
  // Batch timing the stream's asynchronous pre-roll keeps, cleared by Start.
  int64_t mBatchStartTime = 0;
  std::atomic<int32_t> mReadyFrameCount{0};  // completions since the last batch
  int64_t mFrameTimeNs = 0;                  // measured time of one frame
  std::atomic<int64_t> mFramesCompletedInRun{0};
  std::atomic<tovcore::threads::Gate*> mPreRollGate{nullptr};
  std::atomic<int64_t> mPreRollFrameCount{0};
  tovcore::threads::Gate mCancelGate{true};
  std::recursive_mutex mCancelLock;
  std::set<T> mCancelledFrames;

 private:
  // Lets a posted signal find out whether its source still exists.
  struct SignalAnchor {
    std::recursive_mutex mMutex;
    PrefetchSource* mSource = nullptr;
  };
  boost::shared_ptr<SignalAnchor> mSignalAnchor;
};

template <typename T>
void PrefetchSource<T>::TickFrameNumber(int64_t& f, int64_t step) {
  if (mSpeed.load() > 0.0f) {
    f += step;
    // One past the end becomes the loop-back frame; applied once per tick.
    if (f > mEndFrame && mLooping) f = f + mLoopBackFrame - 1 - mEndFrame;
  } else {
    f -= step;
    if (f < mLoopBackFrame && mLooping)
      f = f + mEndFrame + 1 - mLoopBackFrame;
    else if (f < 0)
      f = 0;
  }
  if (mPlayListRegions.empty() || mCurrentRegion >= mPlayListRegions.size()) return;
  PlayListRegion& region = mPlayListRegions[mCurrentRegion];
  const int64_t rs = SampleToFrame(region.mStartSample);
  const int64_t re = SampleToFrame(region.mEndSample);
  if (f <= re) return;
  const int64_t overshoot = f - re - 1;
  if (region.mRepeatCount >= 2) {
    const int32_t index = region.mRepeatIndex + 1;
    region.mRepeatIndex = index == region.mRepeatCount ? 0 : index;
    if (region.mRepeatIndex != 0) {
      f = rs + overshoot;  // the region plays again
      return;
    }
  }
  ++mCurrentRegion;
  if (mCurrentRegion >= mPlayListRegions.size() && mLooping)
    mCurrentRegion = size_t(std::max<int32_t>(0, mPlayListLoopIndex));
  // Past the last region without looping, f stays where ticking put it.
  if (mCurrentRegion < mPlayListRegions.size())
    f = SampleToFrame(mPlayListRegions[mCurrentRegion].mStartSample) + overshoot;
}

template <typename T>
void PrefetchSource<T>::Start(int64_t frame, int64_t step) {
  mRunning = true;
  mStartFrame = frame;
  {
    std::lock_guard<std::mutex> lock(mFrameLock);
    mStepSize = step;
    mNextFrame = mCurrentFrame = mStepSizeChangedFrame = frame;
  }
  mLastFrameRead = -1;
  mFurthestReadyFrame.store(-1);
  mPlaybackFrame.store(frame);
  mBatchStartTime = 0;
  mSourceReadySent.store(0);
  mStartTimeStamp = int64_t(tovcore::clock::NowNanoseconds());
  mReadyFrameCount.store(0);
  mFrameTimeNs = 0;
  mFramesCompletedInRun.store(0);
}

template <typename T>
void PrefetchSource<T>::CancelFrames(bool clear, T frames) {
  if (!mCancellable || !frames) return;
  std::lock_guard<std::recursive_mutex> lock(mCancelLock);
  for (int32_t i = 0; i < mNumFrames; ++i) {
    FrameType& frame = frames[i];
    if (!frame.mRequestGuid.IsNull() && frame.mDataReady.load() != 1) {
      CancelRender(frame.mRequestGuid);
      frame.mCancelled.store(1);
      frame.mDataReady.store(0);
      mCancelledFrames.insert(&frame);
    }
  }
  if (clear) {
    for (int32_t i = 0; i < mNumFrames; ++i) frames[i].Reset();
    mCancelledFrames.clear();
    mCancelGate.Open();
  } else {
    mCancelGate.Close();
    if (mCancelledFrames.empty()) mCancelGate.Open();
  }
}

template <typename T>
void PrefetchSource<T>::SendSourceReadySignal() {
  mSourceReadySent.store(1);
  boost::weak_ptr<SignalAnchor> weak = mSignalAnchor;
  MainThread::CallFunction([weak] {
    boost::shared_ptr<SignalAnchor> anchor = weak.lock();
    if (!anchor) return;
    std::lock_guard<std::recursive_mutex> lock(anchor->mMutex);
    if (PrefetchSource* source = anchor->mSource) source->mSourceReadySignal(source);
  });
}

// The sources a stream is built over; the stream's queues take ownership.
template <typename T>
using PrefetchSourceVector = std::vector<PrefetchSource<T>*>;

// The audio sources' base: the channel layout and the owned frame array
// (allocated with new AudioFrame[mNumFrames], freed here).
class AudioPrefetchSource : public PrefetchSource<AudioFrame*> {
 public:
  ~AudioPrefetchSource() override { delete[] mFrames; }

  std::vector<uint32_t> mChannelLayout;
  AudioFrame* mFrames = nullptr;
};

}  // namespace tovplayer
