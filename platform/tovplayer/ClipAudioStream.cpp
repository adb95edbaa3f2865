/*
 * Keeps a window of a clip's audio blocks ready from the clock on and copies them out to the
 * device. Each pass of Process frees the slots outside the window, assigns slots to the missing
 * blocks and, once the lock is released, sends their requests through SendClipRequests. The
 * answers reach Ring::Fill, which finds the slot by its request id, marks it ready and wakes the
 * thread. PullAudio reads only ready slots and does not wait for a block, leaving silence where
 * one is missing.
 */
#include "tovplayer/ClipAudioStream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "tovcore/Guid.h"
#include "tovcore/Trace.h"

namespace tovplayer {

namespace {
// Blocks from the clock on that must be there before the stream is ready.
constexpr int64_t kReadyBlocks = 2;
// The longest wait between passes, in milliseconds; the position is read again after it even if
// nothing woke the thread.
constexpr int kPassMs = 20;
}  // namespace

// With a renderer, a slot goes from free to assigned (request id set, not ready) to ready (id
// cleared), and back to free when its block leaves the window.
struct ClipAudioStream::Ring : ClipRing {
  struct Slot {
    int64_t mBlock = -1;  // -1: free
    tovcore::utility::Guid mRequest;
    bool mReady = false;
    std::vector<float> mSamples;  // planar: channel c from c x block size
  };
  std::vector<Slot> mSlots;
  int64_t mBlockSize = 0;
  int64_t mChannels = 0;

  // Call with mMutex held. Find(-1) gives a free slot, since block numbers are never negative.
  Slot* Find(int64_t block) {
    for (Slot& s : mSlots)
      if (s.mBlock == block) return &s;
    return nullptr;
  }
  // A renderer's answer, on a link thread: interleaved floats of the block
  // size x channels, turned planar before the lock is taken, so the lock is
  // held only to hand the block over. A shorter or failed answer leaves the
  // block silent.
  void Fill(const tovcore::utility::Guid& request, const processcoordination::BinaryReferencePtr& block,
            int32_t status) {
    std::vector<float> samples(size_t(mBlockSize * mChannels), 0.0f);
    const uint64_t bytes = uint64_t(mBlockSize) * uint64_t(mChannels) * sizeof(float);
    if (status == 0 && block && block->Size() >= bytes) {
      try {
        if (const void* mapped = block->MapIntoCurrentProcess()) {
          const float* in = static_cast<const float*>(mapped);
          // With blocks of 4 samples in stereo, the second sample of the right channel is input
          // float 3 and lands at 1 x 4 + 1 = 5.
          for (int64_t i = 0; i < mBlockSize; ++i)
            for (int64_t c = 0; c < mChannels; ++c) samples[size_t(c * mBlockSize + i)] = *in++;
          block->UnmapFromCurrentProcess(const_cast<void*>(mapped));
        }
      } catch (const std::exception& e) {
        TOV_TRACE("tovplayer", 3, "an audio block could not be read: " << e.what());
      }
    } else if (status == 0) {
      TOV_TRACE("tovplayer", 3, "an audio block of " << (block ? block->Size() : 0) << " bytes, not " << bytes);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (Slot& s : mSlots) {
      // A dropped request matches no slot, because its id was cleared or replaced, so a late
      // answer cannot overwrite another block.
      if (s.mBlock < 0 || s.mReady || s.mRequest != request) continue;
      // The slot's old buffer moves into samples, which was declared before the lock and is
      // therefore freed after the lock is released.
      s.mSamples.swap(samples);
      s.mReady = true;
      s.mRequest = tovcore::utility::Guid();
      mWake = true;
      mChanged.notify_all();
      return;
    }
  }
};

// Delegates so that one ring can go both to the ClipStream base, which is built first, and to
// mRing.
ClipAudioStream::ClipAudioStream(const corvane::AudioRendererPtr& renderer, int64_t rate, int64_t channels,
                                 int64_t duration)
    : ClipAudioStream(renderer, rate, channels, duration, boost::make_shared<Ring>()) {}

ClipAudioStream::ClipAudioStream(const corvane::AudioRendererPtr& renderer, int64_t rate, int64_t channels,
                                 int64_t duration, const boost::shared_ptr<Ring>& ring)
    : ClipStream(ring),
      mRenderer(renderer),
      mChannels(std::max<int64_t>(1, channels)),
      mBlockSize(renderer && renderer->GetRequestSize() > 0 ? int64_t(renderer->GetRequestSize())
                                                            : AudioDeviceRenderer::kMaxProcessingBlockSize),
      mRing(ring) {
  mTimeScale.store(rate);
  mSampleSize.store(AudioDeviceRenderer::kMaxProcessingBlockSize);
  mDuration.store(std::max<int64_t>(0, duration));
  // The extra block covers a clock standing inside the first one. At 48000 samples per second and
  // blocks of 4096, 23.4 rounds up to 24 and gives 25 slots; blocks of 1024 would want 95 and are
  // held to kMaxSlots.
  const int64_t wanted = int64_t(std::ceil(kPrefetchSeconds * double(rate) / double(mBlockSize))) + 1;
  mRing->mSlots.resize(size_t(std::min(kMaxSlots, std::max<int64_t>(3, wanted))));
  for (Ring::Slot& s : mRing->mSlots) s.mSamples.assign(size_t(mBlockSize * mChannels), 0.0f);
  mRing->mBlockSize = mBlockSize;
  mRing->mChannels = mChannels;
}

ClipAudioStream::~ClipAudioStream() {
  // Answers still to come find no ring; the requests are not wanted any more.
  if (!mRenderer) return;
  std::vector<tovcore::utility::Guid> outstanding;
  {
    std::lock_guard<std::mutex> lock(mRing->mMutex);
    for (const Ring::Slot& s : mRing->mSlots)
      if (s.mBlock >= 0 && !s.mReady) outstanding.push_back(s.mRequest);
  }
  for (const tovcore::utility::Guid& g : outstanding) {
    // An exception must not leave the destructor, and one failed cancel must not keep the others
    // from being sent.
    try {
      mRenderer->CancelAudioRender(g);
    } catch (...) {
    }
  }
}

int64_t ClipAudioStream::GetSlotCount() const { return int64_t(mRing->mSlots.size()); }

void ClipAudioStream::Process() {
  mThreadRunning.store(1);
  // Without a pending start the ready signal is not posted at all.
  bool reported = !IsStartPending();
  const int64_t duration = GetDuration();
  const int64_t rate = GetTimeScale();
  std::vector<ClipRequest> requests;
  std::vector<tovcore::utility::Guid> cancels;
  while (GetPlayableState() == kActive) {
    const int64_t first = std::max<int64_t>(0, GetPosition()) / mBlockSize;
    // Stays true when no block is left before the end, so a start at the very end is still
    // reported as ready.
    bool headReady = true;
    requests.clear();
    cancels.clear();
    {
      std::lock_guard<std::mutex> lock(mRing->mMutex);
      const int64_t n = int64_t(mRing->mSlots.size());
      // Blocks behind the clock, or too far ahead after a repositioning, make room.
      for (Ring::Slot& s : mRing->mSlots) {
        if (s.mBlock < 0 || (s.mBlock >= first && s.mBlock < first + n)) continue;
        if (!s.mReady) cancels.push_back(s.mRequest);
        s.mBlock = -1;
        s.mReady = false;
        s.mRequest = tovcore::utility::Guid();
      }
      for (int64_t b = first; b < first + n; ++b) {
        // With a duration of 10000 and blocks of 4096, blocks 0 to 2 are asked for; block 3 would
        // start at 12288.
        if (b * mBlockSize >= duration) break;  // past the end there is nothing to ask for
        Ring::Slot* slot = mRing->Find(b);
        if (!slot) {
          // There are as many slots as blocks in the window and each block is held once, so after
          // the clean-up above a missing block finds a free slot.
          slot = mRing->Find(-1);
          if (!slot) break;
          slot->mBlock = b;
          // Until its answer comes, the slot may still hold an older block's samples; the cleared
          // flag keeps PullAudio from playing them.
          slot->mReady = !mRenderer;
          if (mRenderer) {
            slot->mRequest = tovcore::utility::Guid::CreateUnique();
            requests.push_back(ClipRequest{slot->mRequest, b});
          } else {
            std::fill(slot->mSamples.begin(), slot->mSamples.end(), 0.0f);
          }
        }
        if (b < first + kReadyBlocks && !slot->mReady) headReady = false;
      }
      // Cleared before the requests go out: an answer that arrives while they are being sent sets
      // it again, and WaitForAnswers returns at once.
      mRing->mWake = false;
    }
    SendClipRequests(
        mRing, cancels, requests, [this](const tovcore::utility::Guid& g) { mRenderer->CancelAudioRender(g); },
        [&](const corvane::RenderDone& done, const ClipRequest& r) {
          // The time is an exact fraction, so no rounding adds up over a long clip: block 3 of
          // 4096 samples at 48000 is 12288/48000, or 32/125 s.
          mRenderer->RenderAudioAtTime(done, r.mGuid, boost::rational<long long>(r.mIndex * mBlockSize, rate));
        },
        "an audio block");
    if (!reported && headReady) {
      reported = true;
      PostStreamReadySignal();
    }
    WaitForAnswers(kPassMs);
  }
  mThreadRunning.store(0);
}

// Returns true only if every sample came from a ready block. Output channels beyond the stream's
// own stay silent without making the result false.
bool ClipAudioStream::PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) {
  for (int64_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + count, 0.0f);
  if (position < 0 || count <= 0) return false;
  // Every holder of the ring's lock only hands slots over under it.
  std::lock_guard<std::mutex> lock(mRing->mMutex);
  bool complete = true;
  for (int64_t done = 0; done < count;) {
    const int64_t at = position + done;
    const int64_t offset = at % mBlockSize;
    // Copies up to the next block border: 512 samples from position 4000 with blocks of 4096 are
    // 96 from block 0, then 416 from the start of block 1.
    const int64_t n = std::min(count - done, mBlockSize - offset);
    const Ring::Slot* slot = mRing->Find(at / mBlockSize);
    if (slot && slot->mReady) {
      for (int64_t c = 0; c < std::min(channels, mChannels); ++c)
        std::memcpy(out[c] + done, slot->mSamples.data() + c * mBlockSize + offset, size_t(n) * sizeof(float));
    } else {
      complete = false;
    }
    done += n;
  }
  return complete;
}

}  // namespace tovplayer
