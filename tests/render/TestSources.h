// Small prefetch sources for the stream template tests: a pool of frames
// handed out one at a time and completed at once or when the test says so.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "render/PrefetchSource.h"
#include "tovcore/Clock.h"
#include "tovcore/Guid.h"
#include "tovplayer/Frames.h"

namespace testsupport {

// Frames come from a pool of exactly mNumFrames; handing out a frame that
// the queue still holds would show as a pool miss.
template <typename T>
class PoolSource : public tovplayer::PrefetchSource<T> {
 public:
  using Frame = typename std::remove_pointer<T>::type;
  using Base = tovplayer::PrefetchSource<T>;

  PoolSource(int32_t numFrames, bool asynchronous, int64_t samplesPerFrame = 1)
      : mPool(new Frame[size_t(numFrames)]), mInUse(size_t(numFrames), false) {
    this->mNumFrames = numFrames;
    this->mReadyFrameThreshold = numFrames;
    this->mSamplesPerFrame = samplesPerFrame;
    this->mDuration = int64_t(1) << 40;
    this->mCancellable = asynchronous;
    this->mEndFrame = int64_t(1) << 30;
  }

  int64_t GetNextFrame(T* out) override {
    ++mRequests;
    if (mOnRequest) mOnRequest();
    if (mFail) return -1;
    const int64_t f = this->GetNextFrameNumber();
    if (mLastFrame >= 0 && f > mLastFrame) return -1;
    int32_t slot = -1;
    for (int32_t i = 0; i < this->mNumFrames; ++i)
      if (!mInUse[size_t(i)]) {
        slot = i;
        break;
      }
    if (slot < 0) {
      ++mPoolMisses;
      return -1;
    }
    this->UpdateFramePosition();
    mInUse[size_t(slot)] = true;
    Frame* frame = &mPool[size_t(slot)];
    frame->Reset();
    frame->mFrameNumber.store(f);
    if (mMakeGuids) frame->mRequestGuid = tovcore::utility::Guid::CreateUnique();
    frame->mRequestTime.store(int64_t(tovcore::clock::NowNanoseconds()));
    if (mRecordProduced) mProduced.push_back(f);
    if (mCompleteAtOnce)
      Complete(frame);
    else
      mPending.push_back(frame);
    *out = frame;
    return f;
  }

  // A frame that comes back while it is not handed out (twice, or one that
  // was never the pool's) counts as a bad recycle.
  void RecycleBuffer(T frame) override {
    const ptrdiff_t i = frame - mPool.get();
    if (i < 0 || size_t(i) >= mInUse.size() || !mInUse[size_t(i)]) {
      ++mBadRecycles;
      return;
    }
    frame->mDataReady.store(0);
    mInUse[size_t(i)] = false;
  }

  // The queue hands back every frame it holds when it starts (its Clear), so
  // the pool only cancels and resets them here.
  void Start(int64_t frame, int64_t step) override {
    this->CancelFrames(true, mPool.get());
    mPending.clear();
    Base::Start(frame, step);
  }

  void Complete(Frame* frame) {
    if (frame->mCancelled.load() == 1) return;
    frame->mDataReady.store(1);
    const int64_t f = frame->mFrameNumber.load();
    if (mKeepFurthest && f > this->mFurthestReadyFrame.load()) this->mFurthestReadyFrame.store(f);
    this->FrameCompleted();
  }
  // Completes the oldest n outstanding frames.
  void CompletePending(size_t n = size_t(-1)) {
    while (n-- > 0 && !mPending.empty()) {
      Complete(mPending.front());
      mPending.pop_front();
    }
  }

  Frame* GetPool() { return mPool.get(); }
  bool IsInUse(const Frame* frame) const {
    const ptrdiff_t i = frame - mPool.get();
    return i >= 0 && size_t(i) < mInUse.size() && mInUse[size_t(i)];
  }
  int64_t GetInUseCount() const { return int64_t(std::count(mInUse.begin(), mInUse.end(), true)); }

  bool mCompleteAtOnce = true;
  bool mMakeGuids = true;            // request identifiers (the OS random source; benchmarks skip it)
  bool mRecordProduced = true;       // keep every frame number made in mProduced
  std::function<void()> mOnRequest;  // runs at every request (a test's clock moves here)
  bool mFail = false;
  bool mKeepFurthest = false;
  int64_t mLastFrame = -1;  // frames after it cannot be made (-1: no limit)
  int64_t mRequests = 0;
  int64_t mPoolMisses = 0;
  int64_t mBadRecycles = 0;
  std::vector<int64_t> mProduced;
  std::deque<Frame*> mPending;

 private:
  std::unique_ptr<Frame[]> mPool;
  std::vector<bool> mInUse;
};

using VideoPoolSource = PoolSource<tovplayer::VideoFrame*>;
using AudioPoolSource = PoolSource<tovplayer::AudioFrame*>;

}  // namespace testsupport
