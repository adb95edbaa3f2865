/*
 * Prefetches a clip's rendered frames for playback and fetches single ones on demand. Process
 * keeps a window of frames from the clock on: it frees the slots outside it, assigns slots to
 * missing frames and sends the requests after releasing the lock. Ring::Fill wraps each answer as
 * LinkFrameData and hands it to the slot with the matching id, where GetDisplayFrame picks it up.
 * RenderFrame goes past the slots: its answer is wrapped the same way but goes straight to the
 * caller's callback.
 */
#include "tovplayer/ClipVideoStream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/integer/common_factor_rt.hpp>
#include <boost/make_shared.hpp>

#include "tovcore/Guid.h"
#include "tovcore/Trace.h"

namespace tovplayer {

namespace {
constexpr int64_t kReadyFrames = 3;  // from the clock on, before the stream is ready
constexpr int kPassMs = 10;
}  // namespace

// On success the mapping belongs to the new object, whose destructor undoes it; a block with a bad
// header is unmapped here before returning empty.
boost::shared_ptr<LinkFrameData> LinkFrameData::Wrap(const processcoordination::BinaryReferencePtr& block) {
  using tovmediatypes::VideoFrameHeader;
  // The size is checked before mapping because the header fields read below must themselves lie
  // inside the block.
  if (!block || block->Size() < VideoFrameHeader::kSize) return boost::shared_ptr<LinkFrameData>();
  void* address = block->MapIntoCurrentProcess();
  if (!address) return boost::shared_ptr<LinkFrameData>();
  const auto* header = static_cast<const VideoFrameHeader*>(address);
  // The peer that rendered the block wrote its header: nothing it says may
  // point past the block.
  if (header->headerSize != VideoFrameHeader::kSize || header->PixelOffset() > block->Size() ||
      header->totalSize > block->Size()) {
    TOV_TRACE("tovplayer", 2, "a rendered frame block of " << block->Size() << " bytes with a bad header is dropped");
    block->UnmapFromCurrentProcess(address);
    return boost::shared_ptr<LinkFrameData>();
  }
  return boost::shared_ptr<LinkFrameData>(new LinkFrameData(block, address));
}

// Runs when the last holder lets go, so a frame still on display keeps its pixels mapped after the
// ring has reused its slot.
LinkFrameData::~LinkFrameData() { mBlock->UnmapFromCurrentProcess(mAddress); }

const uint8_t* LinkFrameData::GetVideoFrameBaseAddress() const {
  return static_cast<const uint8_t*>(mAddress) + mHeader->PixelOffset();
}

// A slot is free, assigned with an outstanding request, or ready. Ready with empty data means the
// frame failed: it is not asked for again while it stays in the window.
struct ClipVideoStream::Ring : ClipRing {
  struct Slot {
    int64_t mFrame = -1;  // -1: free
    tovcore::utility::Guid mRequest;
    bool mReady = false;
    boost::shared_ptr<VideoFrameData> mData;  // empty when the frame could not be rendered
  };
  std::vector<Slot> mSlots;
  tovcore::utility::Guid mOnDemand;  // the latest frame asked for on demand

  Slot* Find(int64_t frame) {
    for (Slot& s : mSlots)
      if (s.mFrame == frame) return &s;
    return nullptr;
  }
  void Fill(const tovcore::utility::Guid& request, const processcoordination::BinaryReferencePtr& block,
            int32_t status) {
    // Wrapped before the lock is taken, so mapping a block does not hold up the display. It stays
    // empty on a failure, and the slot still becomes ready, so one bad frame cannot block the
    // start.
    boost::shared_ptr<VideoFrameData> data;
    if (status == 0) {
      try {
        data = LinkFrameData::Wrap(block);
      } catch (const std::exception& e) {
        TOV_TRACE("tovplayer", 3, "a rendered frame could not be read: " << e.what());
      }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (Slot& s : mSlots) {
      // The answer to a dropped request finds no slot with its id; its data is then released on
      // return.
      if (s.mFrame < 0 || s.mReady || s.mRequest != request) continue;
      s.mData = data;
      s.mReady = true;
      s.mRequest = tovcore::utility::Guid();
      mWake = true;
      mChanged.notify_all();
      return;
    }
  }
};

ClipVideoStream::ClipVideoStream(const corvane::VideoRendererPtr& preview, const corvane::VideoRendererPtr& normal,
                                 const tovmediatypes::FrameRate& frameDuration,
                                 const boost::rational<long long>& duration)
    : ClipVideoStream(preview, normal, frameDuration, duration, boost::make_shared<Ring>()) {}

ClipVideoStream::ClipVideoStream(const corvane::VideoRendererPtr& preview, const corvane::VideoRendererPtr& normal,
                                 const tovmediatypes::FrameRate& frameDuration,
                                 const boost::rational<long long>& duration, const boost::shared_ptr<Ring>& ring)
    : ClipStream(ring), mPreview(preview), mNormal(normal), mRing(ring) {
  // An unset or non-positive frame duration falls back to a thirtieth of a second, which also
  // keeps the divisions by the sample size away from zero.
  const int64_t ticks = frameDuration.IsUnset() || frameDuration.GetTicks() <= 0 ? tovmediatypes::kTicksPerSecond / 30
                                                                                 : frameDuration.GetTicks();
  // Dividing by the common factor gives the smallest whole numbers with the same ratio. Were there
  // 30000 ticks in a second and 1001 in a frame, the factor would be 1, the time scale 30000 and
  // the sample size 1001.
  const int64_t g = boost::integer::gcd(tovmediatypes::kTicksPerSecond, ticks);
  mTimeScale.store(tovmediatypes::kTicksPerSecond / g);
  mSampleSize.store(ticks / g);
  const boost::rational<long long> units = std::max(duration, boost::rational<long long>(0)) * GetTimeScale();
  mDuration.store(boost::rational_cast<long long>(units));  // truncated
  const double fps = double(GetTimeScale()) / double(GetSampleSize());
  // 30 frames per second give 45 slots and 60 give 90, which is also the cap; very low rates still
  // get 4.
  const int64_t wanted = int64_t(std::ceil(kPrefetchSeconds * fps));
  mRing->mSlots.resize(size_t(std::min(kMaxSlots, std::max<int64_t>(4, wanted))));
}

ClipVideoStream::~ClipVideoStream() {
  std::vector<tovcore::utility::Guid> outstanding;
  {
    // Only the ids are collected under the lock. The cancels follow without it, so an answer
    // arriving meanwhile can still enter Fill.
    std::lock_guard<std::mutex> lock(mRing->mMutex);
    for (const Ring::Slot& s : mRing->mSlots)
      if (s.mFrame >= 0 && !s.mReady) outstanding.push_back(s.mRequest);
  }
  if (!mNormal) return;
  for (const tovcore::utility::Guid& g : outstanding) {
    try {
      mNormal->CancelVideoRender(g);
    } catch (...) {
    }
  }
}

int64_t ClipVideoStream::GetSlotCount() const { return int64_t(mRing->mSlots.size()); }

// Stays an exact fraction: with time scale 30000 and sample size 1001, frame 100 is at
// 100100/30000, or 1001/300 s.
boost::rational<long long> ClipVideoStream::FrameTime(int64_t frame) const {
  return boost::rational<long long>(frame * GetSampleSize(), GetTimeScale());
}

void ClipVideoStream::Process() {
  mThreadRunning.store(1);
  bool reported = !IsStartPending();
  // Counts whole frames only: 10 s at 30000 and 1001 are 300000 units, or 299 frames, and the rest
  // is not asked for.
  const int64_t frames = GetDuration() / GetSampleSize();
  std::vector<ClipRequest> requests;
  std::vector<tovcore::utility::Guid> cancels;
  while (GetPlayableState() == kActive) {
    const int64_t first = std::max<int64_t>(0, GetPosition()) / GetSampleSize();
    // Only a frame still waiting for its answer turns this false, so a position past the last
    // frame counts as ready.
    bool headReady = true;
    requests.clear();
    cancels.clear();
    if (mNormal) {
      std::lock_guard<std::mutex> lock(mRing->mMutex);
      const int64_t n = int64_t(mRing->mSlots.size());
      for (Ring::Slot& s : mRing->mSlots) {
        if (s.mFrame < 0 || (s.mFrame >= first && s.mFrame < first + n)) continue;
        if (!s.mReady) cancels.push_back(s.mRequest);
        // Lets go of the ring's hold on the frame data too, and clears the id so that a late
        // answer is ignored.
        s = Ring::Slot();
      }
      for (int64_t f = first; f < first + n && f < frames; ++f) {
        Ring::Slot* slot = mRing->Find(f);
        if (!slot) {
          slot = mRing->Find(-1);
          // Not expected after the clean-up above, since the window holds no more frames than
          // there are slots.
          if (!slot) break;
          slot->mFrame = f;
          slot->mRequest = tovcore::utility::Guid::CreateUnique();
          requests.push_back(ClipRequest{slot->mRequest, f});
        }
        if (f < first + kReadyFrames && !slot->mReady) headReady = false;
      }
      // Reset before sending, so that an answer coming in during the sends is not lost and cuts
      // the wait below short.
      mRing->mWake = false;
    }
    SendClipRequests(
        mRing, cancels, requests, [this](const tovcore::utility::Guid& g) { mNormal->CancelVideoRender(g); },
        [&](const corvane::RenderDone& done, const ClipRequest& r) {
          mNormal->RenderVideo(done, r.mGuid, FrameTime(r.mIndex));
        },
        "a frame");
    if (!reported && headReady) {
      reported = true;
      PostStreamReadySignal();
    }
    WaitForAnswers(kPassMs);
  }
  mThreadRunning.store(0);
}

// Returns false both for a frame not there yet and for one that failed, and then leaves *out
// untouched.
bool ClipVideoStream::GetDisplayFrame(int64_t frame, boost::shared_ptr<VideoFrameData>* out) {
  std::lock_guard<std::mutex> lock(mRing->mMutex);  // held by everyone only to hand slots over
  const Ring::Slot* slot = mRing->Find(frame);
  if (!slot || !slot->mReady || !slot->mData) return false;
  *out = slot->mData;
  return true;
}

// The time argument is not used; the frame comes from the stream's position. True means only that
// the request was sent: a failed or unreadable answer does not reach the callback.
bool ClipVideoStream::RenderFrame(const boost::rational<int64_t>&, const RenderFrameCallback& callback) {
  const corvane::VideoRendererPtr renderer = mPreview ? mPreview : mNormal;
  if (!renderer || !callback) return false;
  const boost::rational<long long> time = FrameTime(std::max<int64_t>(0, GetPosition()) / GetSampleSize());
  const tovcore::utility::Guid request = tovcore::utility::Guid::CreateUnique();
  tovcore::utility::Guid previous;
  {
    // Swapping the id under the lock gives concurrent calls different previous requests to cancel;
    // the renderer itself is called after the lock is released.
    std::lock_guard<std::mutex> lock(mRing->mMutex);
    previous = mRing->mOnDemand;
    mRing->mOnDemand = request;
  }
  try {
    if (!previous.IsNull()) renderer->CancelVideoRender(previous);  // only the latest position is wanted
    // The answer captures the callback and the time but not the stream, so it may arrive after the
    // stream is gone.
    renderer->RenderVideo(
        [callback, time](const tovcore::utility::Guid&, processcoordination::BinaryReferencePtr block, int32_t status) {
          if (status != 0) return;
          if (boost::shared_ptr<LinkFrameData> data = LinkFrameData::Wrap(block))
            callback(data, boost::rational<int64_t>(time.numerator(), time.denominator()));
        },
        request, time);
  } catch (const std::exception& e) {
    TOV_TRACE("tovplayer", 3, "asking for a frame on demand: " << e.what());
    return false;
  }
  return true;
}

}  // namespace tovplayer
