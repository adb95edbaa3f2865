// The frame store between one prefetch source, driven by the stream thread,
// and the consumer that takes frames out for output. Every prefetched frame
// is kept twice, in a forward ring and in its mirror, the reverse ring, so
// the direction of play can change without prefetching again; a lead-in of
// already played frames stays before it is released back to the source; a
// play list's regions are followed.
//
// Owned by its stream (shared pointer); it owns its source.
// Threads: the producer (the stream thread) owns the heads and the slots at
// the heads; the consumer owns the tails and only ever tries mMutex. Every
// word both sides touch is atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "render/PrefetchSource.h"
#include "tovplayer/PlayList.h"
#include "tovplayer/SingleReaderSingleWriterQueue.h"

namespace tovplayer {

template <typename T>
class StreamPrefetchQueue {
 public:
  static constexpr int64_t kDefaultLeadIn = 3;

  // One ring slot: a frame number (-1 when empty) and the frame (null when none).
  struct Slot {
    std::atomic<int64_t> mFrame{-1};
    std::atomic<T> mBuffer{nullptr};
  };

  // Takes ownership of the source; N is the source's mNumFrames.
  explicit StreamPrefetchQueue(PrefetchSource<T>* source);
  StreamPrefetchQueue(const StreamPrefetchQueue&) = delete;
  StreamPrefetchQueue& operator=(const StreamPrefetchQueue&) = delete;

  virtual void SetSpeed(float speed, int64_t frame);
  virtual void Start(int64_t startFrame, int64_t stepSize, bool looping, bool playing);
  virtual void SetStepSize(int64_t step) { mSource->SetStepSize(step); }
  virtual void Stop();
  virtual void Clear();
  virtual ~StreamPrefetchQueue();

  void Allocate();
  // The producer step: the frame number produced, or a negative value.
  int64_t ProcessFrame();
  // The consumer's access to `frame`; *out gets the frame when found.
  bool GetFrameBuffer(int64_t frame, T* out);
  // The inner access; with `release` the tails move past the frame.
  bool GetFrameBuffer(int64_t frame, T* out, bool release);
  // The furthest ready frame of `ring` in the old direction of play.
  int64_t FindLastForwardFrame(const Slot* ring) { return FindLastFrame(ring, true); }
  int64_t FindLastReverseFrame(const Slot* ring) { return FindLastFrame(ring, false); }
  // Ready frames, and outstanding requests, ahead of `current` in the play direction.
  int64_t GetNumberOfFramesInQueue(int64_t current) const;
  int64_t GetNumberOfRequestsOutstanding(int64_t current) const;
  void RecycleAllBuffers(bool resetRing);

  PrefetchSource<T>* GetSource() const { return mSource; }
  int32_t GetQueueSize() const { return mQueueSize; }
  bool IsRunning() const { return mRunning.load() != 0; }
  bool IsPlaying() const { return mPlaying.load(); }
  float GetSpeed() const { return mSpeed.load(); }
  void SetLeadIn(int64_t leadIn) { mLeadIn.store(leadIn); }
  int64_t GetLeadIn() const { return mLeadIn.load(); }
  void SetPrePad(bool prePad) { mPrePad = prePad; }
  bool GetPrePad() const { return mPrePad.load(); }
  void SetScrubbing(bool scrubbing) { mScrubbing = scrubbing; }
  bool IsScrubbing() const { return mScrubbing.load(); }
  int64_t GetReleaseFrame() const { return mReleaseFrame.load(); }
  int64_t GetLastReadFrame() const { return mLastReadFrame.load(); }
  // The current play-list region, shared with the stream.
  void SetRegion(const boost::shared_ptr<PlayListRegion>& region);
  boost::shared_ptr<PlayListRegion> GetRegion() const { return boost::atomic_load(&mRegion); }
  int32_t GetForwardHead() const { return mForwardHead.load(); }
  int32_t GetForwardTail() const { return mForwardTail.load(); }
  int32_t GetReverseHead() const { return mReverseHead.load(); }
  int32_t GetReverseTail() const { return mReverseTail.load(); }
  const Slot* GetForwardRing() const { return mForwardRing.get(); }
  const Slot* GetReverseRing() const { return mReverseRing.get(); }
  // The stream thread's side of the frames released by the consumer.
  bool TakeRecycledFrame(T& frame) { return mRecycleRing.Read(frame); }

  // Flags the stream engine and the framework share with this queue.
  std::atomic<int32_t> mResetRequested{0};  // 1 asks the stream loop to restart this queue
  std::atomic<int32_t> mReady{0};           // 1 once the source has reported ready in this run

 protected:
  static bool IsReady(T frame) { return frame && frame->mDataReady.load() == 1; }
  bool Reversed() const { return mSpeed.load() <= 0.0f; }
  int32_t WrapUp(int32_t i) const { return i + 1 >= mQueueSize ? 0 : i + 1; }
  int32_t WrapDown(int32_t i) const { return i < 1 ? mQueueSize - 1 : i - 1; }
  // Moves a head or tail one slot on in the playing direction: the index of
  // that direction's ring goes up, its mirror in the other ring down.
  void StepPair(std::atomic<int32_t>& forward, std::atomic<int32_t>& reverse) {
    const bool reversed = Reversed();
    std::atomic<int32_t>& up = reversed ? reverse : forward;
    std::atomic<int32_t>& down = reversed ? forward : reverse;
    up.store(WrapUp(up.load()));
    down.store(WrapDown(down.load()));
  }
  Slot* ActiveRing() { return Reversed() ? mReverseRing.get() : mForwardRing.get(); }
  const Slot* ActiveRing() const { return Reversed() ? mReverseRing.get() : mForwardRing.get(); }
  std::atomic<int32_t>& ActiveHead() { return Reversed() ? mReverseHead : mForwardHead; }
  std::atomic<int32_t>& ActiveTail() { return Reversed() ? mReverseTail : mForwardTail; }
  // The slot of `ring` numbered `frame` that holds a ready frame; -1 when none.
  int32_t FindReadySlot(const Slot* ring, int64_t frame) const;
  void EmptySlotAndMirror(Slot* ring, int32_t index);
  int64_t FindLastFrame(const Slot* ring, bool forward);
  bool IsAheadOf(int64_t number, int64_t current) const;
  int64_t Divisor() const {
    const int64_t spf = mSource->GetSamplesPerFrame();
    return spf > 0 ? spf : 1;
  }

  PrefetchSource<T>* mSource;
  const int32_t mQueueSize;
  std::atomic<int32_t> mForwardHead{-1}, mForwardTail{0}, mReverseHead{-1}, mReverseTail{0};
  std::unique_ptr<Slot[]> mForwardRing, mReverseRing;
  std::atomic<float> mPreviousSpeed{1.0f};
  std::atomic<float> mSpeed{1.0f};
  std::atomic<int32_t> mRunning{0};
  std::atomic<bool> mPlaying{false};
  std::atomic<int32_t> mDirectionChanged{0};
  std::atomic<int32_t> mSpeedChanged{0};
  std::atomic<int64_t> mResyncFrame{-1};
  std::atomic<int64_t> mLastReadFrame{-1};
  std::atomic<int64_t> mReleaseFrame{0};
  std::atomic<int64_t> mLeadIn{kDefaultLeadIn};
  std::atomic<bool> mScrubbing{false};  // set from the player's thread
  std::atomic<bool> mPrePad{true};
  std::mutex mMutex;
  SingleReaderSingleWriterQueue<T> mRecycleRing;
  boost::shared_ptr<PlayListRegion> mRegion;
  SingleReaderSingleWriterQueue<int64_t> mRegionFrames;
  std::atomic<int32_t> mResyncIndex{-1};
};

template <typename T>
StreamPrefetchQueue<T>::StreamPrefetchQueue(PrefetchSource<T>* source)
    : mSource(source),
      mQueueSize(source && source->mNumFrames > 0 ? source->mNumFrames : 0),
      mRecycleRing(mQueueSize),
      mRegionFrames(mQueueSize) {
  mRecycleRing.SetDescription(u"recycle ring");
  mRegionFrames.SetDescription(u"region frames");
  mReverseTail.store(mQueueSize - 1);
  Allocate();
}

template <typename T>
void StreamPrefetchQueue<T>::Allocate() {
  const size_t n = size_t(mQueueSize > 0 ? mQueueSize : 1);
  mForwardRing.reset(new Slot[n]);
  mReverseRing.reset(new Slot[n]);
}

template <typename T>
StreamPrefetchQueue<T>::~StreamPrefetchQueue() {
  mForwardHead.store(-1);
  mReverseHead.store(-1);
  mForwardTail.store(0);
  mReverseTail.store(mQueueSize - 1);
  mLastReadFrame.store(-1);
  mResyncFrame.store(-1);
  mDirectionChanged.store(0);
  mSpeedChanged.store(0);
  if (mSource) RecycleAllBuffers(true);
  delete mSource;
}

template <typename T>
void StreamPrefetchQueue<T>::SetRegion(const boost::shared_ptr<PlayListRegion>& region) {
  boost::atomic_store(&mRegion, region);
}

template <typename T>
void StreamPrefetchQueue<T>::Start(int64_t startFrame, int64_t stepSize, bool looping, bool playing) {
  mReady.store(0);
  mSource->SetLooping(looping);
  mPlaying = playing;
  mSource->SetPlaying(playing);
  const int64_t leadIn = mLeadIn.load();
  int64_t first = startFrame;
  if (mSource->HasPlayListRegions()) {
    mRegionFrames.Reset();
    mPrePad = false;
    boost::shared_ptr<PlayListRegion> region = GetRegion();
    if (region && region->mRepeatCount > 1) {
      const int64_t rs = region->mStartSample / Divisor();
      if (region->mEndSample / Divisor() - rs <= mQueueSize) first = rs;
    }
  }
  if (mPrePad) {
    first = mSpeed.load() < 0.0f ? startFrame + leadIn : startFrame - leadIn;
    mReleaseFrame.store(first);
    const int64_t end = mSource->GetEndFrame();
    const int64_t loopBack = mSource->GetLoopBackFrame();
    const bool loops = mSource->IsLooping();
    if (first < 0 && !loops) {
      mReleaseFrame.store(0);
      first = 0;
    } else if (loops && mSpeed.load() > 0.0f && first < loopBack) {
      // The lead-in before the loop's start comes from the range's end.
      first = std::max<int64_t>(0, first + 1 + end - loopBack);
      mReleaseFrame.store(startFrame < 1 ? end : startFrame - 1);
    } else if (loops && first > end) {
      first = first - 1 + loopBack - end;
      if (first > end) first = loopBack;
      mReleaseFrame.store(startFrame >= end ? loopBack : startFrame + 1);
    }
  }
  mSource->SetSpeed(mSpeed.load());
  mSource->Start(first, stepSize);
  Clear();
  if (!mPrePad) {
    mReleaseFrame.store(first);
    mLastReadFrame.store(first);
  }
  mRunning.store(1);
}

template <typename T>
void StreamPrefetchQueue<T>::Stop() {
  mReady.store(0);
  mSource->Stop();
  mRunning.store(0);
}

template <typename T>
void StreamPrefetchQueue<T>::Clear() {
  mLastReadFrame.store(-1);
  mResyncFrame.store(-1);
  mDirectionChanged.store(0);
  mSpeedChanged.store(0);
  mForwardHead.store(-1);
  mReverseHead.store(-1);
  mForwardTail.store(0);
  mReverseTail.store(mQueueSize - 1);
  // Under mMutex: the consumer keeps out while every frame goes back.
  RecycleAllBuffers(true);
}

template <typename T>
void StreamPrefetchQueue<T>::RecycleAllBuffers(bool resetRing) {
  std::lock_guard<std::mutex> lock(mMutex);
  T frame = nullptr;
  while (mRecycleRing.Read(frame)) mSource->RecycleBuffer(frame);
  for (int32_t i = 0; i < mQueueSize; ++i) {
    T forward = mForwardRing[i].mBuffer.exchange(nullptr);
    mForwardRing[i].mFrame.store(-1);
    mReverseRing[i].mBuffer.store(nullptr);
    mReverseRing[i].mFrame.store(-1);
    if (forward) mSource->RecycleBuffer(forward);
  }
  if (resetRing) mRecycleRing.Reset();
}

template <typename T>
void StreamPrefetchQueue<T>::SetSpeed(float speed, int64_t frame) {
  if (speed == mSpeed.load()) return;
  const float previous = mSpeed.load();
  mPreviousSpeed.store(previous);
  mSpeed.store(speed);
  mResyncFrame.store(frame);
  if (mRunning.load() == 1 && double(previous) * double(speed) < 0.0) {
    // The consumer re-aligns its tails, then the producer its heads.
    mDirectionChanged.store(1);
    return;
  }
  mSource->SetSpeed(speed, frame);
}

template <typename T>
int64_t StreamPrefetchQueue<T>::ProcessFrame() {
  if (mRunning.load() != 1 || mQueueSize <= 0) return -1;
  const int32_t n1 = mQueueSize - 1;
  if (mSpeedChanged.load() == 1) {
    mSource->SetSpeed(mSpeed.load(), mResyncFrame.load());
    mSpeedChanged.store(0);
    const int32_t i = mResyncIndex.load();
    if (i >= 0 && i < mQueueSize) {
      if (Reversed()) {
        mReverseHead.store(i);
        mForwardHead.store(n1 - i);
      } else {
        mForwardHead.store(i);
        mReverseHead.store(n1 - i);
      }
    }
  }
  Slot* ring = ActiveRing();
  const int64_t next = mSource->GetNextFrameNumber();
  bool present = false;
  for (int32_t i = 0; i < mQueueSize && !present; ++i)
    present = ring[i].mFrame.load() == next && IsReady(ring[i].mBuffer.load());

  bool first = false;
  int32_t h = ActiveHead().load();
  if (h == -1) {
    mForwardHead.store(0);
    mReverseHead.store(n1);
    h = ActiveHead().load();
    first = true;
  } else {
    if (h == ActiveTail().load()) return -1;  // full
    if (present) {
      // The frame is there already (a short loop replays from memory).
      mSource->UpdateFramePosition();
      return -1;
    }
  }
  if (h < 0 || h >= mQueueSize) return -1;
  Slot* mirror = Reversed() ? mForwardRing.get() : mReverseRing.get();
  if (T old = ring[h].mBuffer.load()) {
    EmptySlotAndMirror(ring, h);
    mSource->RecycleBuffer(old);
  }
  T frame = nullptr;
  const int64_t number = mSource->GetNextFrame(&frame);
  if (number < 0) {
    if (first) {
      mForwardHead.store(-1);
      mReverseHead.store(-1);
    }
    return number < -1 ? number : -1;
  }
  ring[h].mBuffer.store(frame);
  ring[h].mFrame.store(number);
  mirror[n1 - h].mBuffer.store(frame);
  mirror[n1 - h].mFrame.store(number);
  StepPair(mForwardHead, mReverseHead);
  if (first) {
    mReleaseFrame.store(number);
    mLastReadFrame.store(-1);
  } else if (mSource->HasPlayListRegions()) {
    mRegionFrames.Write(number);
  }
  return number;
}

template <typename T>
void StreamPrefetchQueue<T>::EmptySlotAndMirror(Slot* ring, int32_t index) {
  Slot* mirror = ring == mForwardRing.get() ? mReverseRing.get() : mForwardRing.get();
  const int32_t m = mQueueSize - 1 - index;
  ring[index].mBuffer.store(nullptr);
  ring[index].mFrame.store(-1);
  mirror[m].mBuffer.store(nullptr);
  mirror[m].mFrame.store(-1);
}

template <typename T>
int32_t StreamPrefetchQueue<T>::FindReadySlot(const Slot* ring, int64_t frame) const {
  for (int32_t i = 0; i < mQueueSize; ++i)
    if (ring[i].mFrame.load() == frame && IsReady(ring[i].mBuffer.load())) return i;
  return -1;
}

template <typename T>
bool StreamPrefetchQueue<T>::GetFrameBuffer(int64_t frame, T* out, bool release) {
  std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (frame >= mSource->GetDuration()) return false;
  Slot* ring = ActiveRing();
  std::atomic<int32_t>& tail = ActiveTail();
  const int32_t t = tail.load();
  // A tail left outside the ring by a failed re-alignment finds nothing.
  if (t < 0 || t >= mQueueSize) return false;
  if (!ring[t].mBuffer.load() && ring[t].mFrame.load() != -1) return false;
  int32_t use = t;
  if (ring[t].mFrame.load() != frame) {
    int32_t k = -1;
    for (int32_t i = 0; i < mQueueSize; ++i)
      if (ring[i].mFrame.load() == frame) {
        k = i;
        break;
      }
    if (k >= 0) {
      if (release) {
        tail.store(k);
        if (Reversed())
          mForwardTail.store(FindReadySlot(mForwardRing.get(), frame));
        else
          mReverseTail.store(FindReadySlot(mReverseRing.get(), frame));
        use = k;
      } else {
        if (!ring[k].mBuffer.load() || mForwardTail.load() == -1 || mReverseTail.load() == -1) return false;
        use = k;
      }
    } else if (!release) {
      return false;
    }
  }
  T buffer = ring[use].mBuffer.load();
  if (out) {
    *out = buffer;
  } else if (release) {
    const int64_t range = mSource->GetEndFrame() - mSource->GetLoopBackFrame();
    if (mQueueSize < range) {
      // The range does not fit: the frame goes back to the source by way of
      // the stream thread. A range that fits keeps its frames for replay.
      EmptySlotAndMirror(ring, use);
      if (buffer) mRecycleRing.Write(buffer);
    }
  }
  if (release) {
    StepPair(mForwardTail, mReverseTail);
    const int32_t nt = ActiveTail().load();
    mReleaseFrame.store(nt >= 0 && nt < mQueueSize ? ActiveRing()[nt].mFrame.load() : -1);
  }
  mLastReadFrame.store(frame);
  return true;
}

template <typename T>
bool StreamPrefetchQueue<T>::GetFrameBuffer(int64_t frame, T* out) {
  if (mQueueSize <= 0) return false;
  const int64_t leadIn = mLeadIn.load();
  if (frame == mLastReadFrame.load() && leadIn < 2) return false;
  const int32_t n1 = mQueueSize - 1;
  bool tellProducer = false;
  if (mDirectionChanged.load() == 1) {
    if (double(mPreviousSpeed.load()) * double(mSpeed.load()) < 0.0) {
      if (Reversed()) {
        const int64_t last = FindLastForwardFrame(mForwardRing.get());
        mReleaseFrame.store(last);
        const int32_t r = FindReadySlot(mReverseRing.get(), last);
        mReverseTail.store(r);
        mResyncIndex.store(r);
        mForwardTail.store(r < 0 ? -1 : n1 - r);
      } else {
        const int64_t last = FindLastReverseFrame(mReverseRing.get());
        mReleaseFrame.store(last);
        const int32_t f = FindReadySlot(mForwardRing.get(), last);
        mForwardTail.store(f);
        mResyncIndex.store(f);
        mReverseTail.store(f < 0 ? -1 : n1 - f);
      }
    }
    mDirectionChanged.store(0);
    if (mForwardTail.load() == -1 || mReverseTail.load() == -1) return false;
    tellProducer = true;
  }

  const bool found = GetFrameBuffer(frame, out, false);
  if (leadIn < 2 && found) GetFrameBuffer(frame, nullptr, true);

  const int64_t lastRead = mLastReadFrame.load();
  // Distances in 64 bits: frame numbers may lie further apart than 32 bits hold.
  bool advance = lastRead != -1 && std::llabs(lastRead - mReleaseFrame.load()) >= leadIn;

  bool looping = mSource->IsLooping();
  int64_t end = mSource->GetEndFrame();
  int64_t loopBack = mSource->GetLoopBackFrame();
  const bool regions = mSource->HasPlayListRegions();
  if (regions) {
    boost::shared_ptr<PlayListRegion> region = GetRegion();
    looping = region && region->mRepeatCount > 1;
    if (looping) {
      loopBack = region->mStartSample / Divisor();
      end = region->mEndSample / Divisor();
      const int64_t release = mReleaseFrame.load();
      if (end - loopBack <= mQueueSize && release >= loopBack && release <= end) {
        if (region->mRepeatIndex < region->mRepeatCount - 1) {
          advance = false;
        } else if (frame == loopBack) {
          mReleaseFrame.store(frame);
          mLastReadFrame.store(frame);
          advance = false;
        }
      }
    }
  }
  // At the loop seam the release waits until reading is a lead-in past the loop start.
  if (looping && mReleaseFrame.load() == end && mLastReadFrame.load() < loopBack - 1 + leadIn) advance = false;

  if (leadIn > 1 && advance && found) {
    const int64_t r = mReleaseFrame.load();
    const bool released = GetFrameBuffer(r, nullptr, true);
    if (!released || mReleaseFrame.load() == -1) {
      const int64_t step = mSource->GetStepSize();
      // The release follows the producer. A play list only runs forward:
      // the source leaves its regions alone while it ticks backward and
      // wraps at its own loop bounds, so backward the release wraps there
      // too; forward it wraps where the source does, at the region's
      // bounds while a repeated region plays.
      if (Reversed()) {
        int64_t next = r - step;
        if (mSource->IsLooping() && next < mSource->GetLoopBackFrame()) next = mSource->GetEndFrame();
        mReleaseFrame.store(next);
      } else {
        int64_t next = r + step;
        if (looping && next > end) next = loopBack;
        int64_t oldest = 0;
        if (regions && mRegionFrames.Read(oldest)) next = oldest;
        mReleaseFrame.store(next);
      }
    }
  }
  if (tellProducer) mSpeedChanged.store(1);
  return found;
}

template <typename T>
int64_t StreamPrefetchQueue<T>::FindLastFrame(const Slot* ring, bool forward) {
  int64_t last = mLastReadFrame.load();
  const int64_t limit = mSource->GetStepSize() * int64_t(mQueueSize);
  const bool loops = mSource->IsLooping();
  // The frame at which the range wraps in the direction searched.
  const int64_t seam = forward ? mSource->GetLoopBackFrame() : mSource->GetEndFrame();
  bool wrapped = false;
  for (int32_t i = 0; i < mQueueSize; ++i) {
    const int64_t number = ring[i].mFrame.load();
    const bool ready = IsReady(ring[i].mBuffer.load());
    if (loops && number == seam && ready) {
      last = seam;
      wrapped = true;
    }
    if (!ready) continue;
    if (wrapped && std::llabs(number - last) >= limit) continue;
    last = forward ? std::max(last, number) : std::min(last, number);
  }
  return last;
}

template <typename T>
bool StreamPrefetchQueue<T>::IsAheadOf(int64_t number, int64_t current) const {
  if (mSpeed.load() > 0.0f) return number >= current || (mSource->IsLooping() && number >= mSource->GetLoopBackFrame());
  return number <= current || (mSource->IsLooping() && number <= mSource->GetEndFrame());
}

template <typename T>
int64_t StreamPrefetchQueue<T>::GetNumberOfFramesInQueue(int64_t current) const {
  const Slot* ring = mSpeed.load() > 0.0f ? mForwardRing.get() : mReverseRing.get();
  int64_t count = 0;
  for (int32_t i = 0; i < mQueueSize; ++i) {
    const int64_t number = ring[i].mFrame.load();
    if (number != -1 && IsReady(ring[i].mBuffer.load()) && IsAheadOf(number, current)) ++count;
  }
  return count;
}

template <typename T>
int64_t StreamPrefetchQueue<T>::GetNumberOfRequestsOutstanding(int64_t current) const {
  const Slot* ring = mSpeed.load() > 0.0f ? mForwardRing.get() : mReverseRing.get();
  int64_t count = 0;
  for (int32_t i = 0; i < mQueueSize; ++i) {
    const int64_t number = ring[i].mFrame.load();
    T frame = ring[i].mBuffer.load();
    if (number != -1 && frame && frame->mDataReady.load() != 1 && frame->mCancelled.load() != 1 &&
        IsAheadOf(number, current))
      ++count;
  }
  return count;
}

}  // namespace tovplayer
