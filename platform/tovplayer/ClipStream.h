// What the framework's two clip streams share: the ring's lock and wake-up,
// the stream base that wakes the stream thread on a repositioning or a stop,
// and the renderer requests one pass makes outside the ring's lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "corvane/MediaSource.h"
#include "tovcore/Guid.h"
#include "tovcore/Trace.h"
#include "tovplayer/PlaybackStream.h"

namespace tovplayer {

// The base of a clip stream's ring: its lock and the stream thread's wake-up.
struct ClipRing {
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mWake = false;  // under mMutex

  void Wake() {
    std::lock_guard<std::mutex> lock(mMutex);
    mWake = true;
    mChanged.notify_all();
  }
};

// A clip stream: a repositioning or a stop wakes its stream thread at once.
class ClipStream : public PlaybackStream {
 public:
  void SetPosition(int64_t position) override {
    PlaybackStream::SetPosition(position);
    WakeStreamThread();
  }

 protected:
  explicit ClipStream(const boost::shared_ptr<ClipRing>& ring) : mClipRing(ring) {}
  void WakeStreamThread() override {
    PlaybackStream::WakeStreamThread();
    mClipRing->Wake();
  }
  // Waits up to `ms` milliseconds for an answer, a wake-up or the end of the loop.
  void WaitForAnswers(int ms) {
    std::unique_lock<std::mutex> lock(mClipRing->mMutex);
    mClipRing->mChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return mClipRing->mWake || GetPlayableState() != kActive; });
  }

 private:
  boost::shared_ptr<ClipRing> mClipRing;
};

// One block or frame asked of a renderer: the request and its index.
struct ClipRequest {
  tovcore::utility::Guid mGuid;
  int64_t mIndex;
};

// Cancels the requests a pass dropped and sends those it made. The answers
// go to the ring's Fill (not at all once the ring is gone); a request that
// raises is answered as failed at once, so that playback goes on over it.
template <class Ring, class Cancel, class Render>
void SendClipRequests(const boost::shared_ptr<Ring>& ring, const std::vector<tovcore::utility::Guid>& cancels,
                      const std::vector<ClipRequest>& requests, const Cancel& cancel, const Render& render,
                      const char* what) {
  for (const tovcore::utility::Guid& g : cancels) {
    try {
      cancel(g);
    } catch (const std::exception& e) {
      TOV_TRACE("tovplayer", 3, "cancelling " << what << ": " << e.what());
    }
  }
  boost::weak_ptr<Ring> weak = ring;
  const corvane::RenderDone done = [weak](const tovcore::utility::Guid& g,
                                          processcoordination::BinaryReferencePtr block, int32_t status) {
    if (boost::shared_ptr<Ring> alive = weak.lock()) alive->Fill(g, block, status);
  };
  for (const ClipRequest& r : requests) {
    try {
      render(done, r);
    } catch (const std::exception& e) {
      TOV_TRACE("tovplayer", 3, "asking for " << what << ": " << e.what());
      ring->Fill(r.mGuid, processcoordination::BinaryReferencePtr(), 1);
    }
  }
}

}  // namespace tovplayer
