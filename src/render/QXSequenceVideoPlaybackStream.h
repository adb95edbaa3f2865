// The video half of a sequence player. QXSequenceVideoPrefetchSource keeps
// a ring of 1.5 seconds of frames filled by all-tracks span requests to the
// sequence's video render session; each track's result becomes an update in
// the frame's player packet. QXSequenceVideoPlaybackStream is the player's
// video stream over that one source; it also renders single frames on
// demand, outside the ring.
//
// The source's units: one template sample is 1/denominator seconds of the
// frame duration's ratio, so a frame is `numerator` samples; span requests
// are in audio samples of the session.
//
// Ownership: the player owns the stream, the stream's queue its source, the
// source its frames; everything holds the render session weakly.
// Threads: the stream thread hands out frames and starts and stops the
// source; completions arrive on the session's threads. The source's
// completion lock (its anchor's recursive mutex) covers completions, the
// rewriting of a frame on reuse and the template's cancel; the session is
// never called under it, so a completion (which the session may deliver
// under its own bookkeeping) and a cancel never wait for each other; the
// destructor takes it to cut the source off. The single-frame requests'
// packets are guarded by their state's mutex, which no callback is called
// under.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "render/PrefetchSource.h"
#include "render/QXSequencePlayerPacket.h"
#include "render/RenderSpanRequest.h"
#include "render/VideoPlaybackStream.h"
#include "tovplayer/Frames.h"

namespace Vistarix {

class ClipRenderOptions;
class QXRootLayer;
class QXSequence;
class VideoSequenceRenderSession;

class QXSequenceVideoPrefetchSource : public tovplayer::PrefetchSource<tovplayer::VideoFrame*> {
 public:
  // The ring never holds more than this many frames, whatever the rate.
  static constexpr int32_t kMaxRingFrames = 512;

  // The one video source, over the sequence's player video session (none
  // is made here).
  static tovplayer::PrefetchSourceVector<tovplayer::VideoFrame*> GetPrefetchSourceVector(
      const boost::shared_ptr<QXSequence>& sequence);
  static QXSequenceVideoPrefetchSource* Create(const boost::shared_ptr<VideoSequenceRenderSession>& session, int track,
                                               const boost::shared_ptr<ClipRenderOptions>& options);
  ~QXSequenceVideoPrefetchSource() override;

  // Frames of 1.5 seconds at the rate `denominator / numerator`, at least 1.
  static int32_t RingSize(const boost::rational<int64_t>& frameDuration, double seconds);
  // The first audio sample of frame f and the first after it.
  static int64_t SpanStart(const boost::rational<int64_t>& frameDuration, int64_t sampleRate, int64_t f);

  void Start(int64_t frame, int64_t step) override;
  void Stop() override;
  void CancelFrames(bool clear, tovplayer::VideoFrame* frames) override;
  void RecycleBuffer(tovplayer::VideoFrame*) override {}
  int64_t GetNextFrame(tovplayer::VideoFrame** out) override;

  // A completion of a prefetch request; the caller holds the completion lock.
  void OnVideoFrameRendered(const RenderSpanRequest& request, QXRenderStatus status,
                            const boost::shared_ptr<QXRootLayer>& root, tovplayer::VideoFrame* frame);

  const boost::rational<int64_t>& GetFrameDuration() const { return mFrameDuration; }
  int64_t GetAudioSampleRate() const { return mSampleRate; }
  tovplayer::VideoFrame* GetFrame(int32_t slot) const {
    return slot >= 0 && slot < mNumFrames ? &mFrames[size_t(slot)] : nullptr;
  }
  int32_t GetFramesFound() const { return mFramesFound.load(); }

 private:
  struct Anchor {
    std::recursive_mutex mMutex;
    QXSequenceVideoPrefetchSource* mSource = nullptr;
  };

  QXSequenceVideoPrefetchSource();
  void Initialize(const boost::shared_ptr<VideoSequenceRenderSession>& session);
  // The ring's request GUIDs, taken under the completion lock.
  std::vector<tovcore::utility::Guid> RingGuids();

  // ---- set once by Initialize ----
  boost::weak_ptr<VideoSequenceRenderSession> mRenderSession;
  std::unique_ptr<tovplayer::VideoFrame[]> mFrames;
  int64_t mTimeScale = 0;
  int64_t mSampleRate = 0;
  boost::rational<int64_t> mFrameDuration{0, 1};
  // ---- stream thread only ----
  uint64_t mFrameIndex = 0;
  // ---- any thread ----
  std::atomic<int32_t> mFramesFound{0};
  const boost::shared_ptr<Anchor> mAnchor;
};

// The completion callback of a prefetch request: OnVideoFrameRendered on
// the source in the request's context. Called with that source's
// completion lock held.
void GetNextVideoFrameDone(RenderSpanRequest& request, QXRenderStatus status,
                           const boost::shared_ptr<QXRootLayer>& root, tovplayer::VideoFrame* frame);

// Adds the track result of a completed request to the packet's transaction.
void AddTrackUpdate(QXSequencePlayerPacket& packet, const RenderSpanRequest& request, const char* who);

class QXSequenceVideoPlaybackStream : public tovplayer::VideoPlaybackStream {
 public:
  using Ptr = boost::intrusive_ptr<QXSequenceVideoPlaybackStream>;

  explicit QXSequenceVideoPlaybackStream(const boost::shared_ptr<QXSequence>& sequence);
  ~QXSequenceVideoPlaybackStream() override;

  // Renders the frame at the stream's position (whatever `time` says) and
  // hands its packet to `callback` with the frame's time in seconds. An
  // earlier single frame still outstanding is cancelled; the prefetch goes
  // on. False, and no callback, without a render session.
  bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) override;
  // Single-frame requests still outstanding.
  size_t GetPendingFrameCount() const;

 private:
  struct Pending;
  static void OnSingleVideoFrameRenderedSync(const boost::shared_ptr<Pending>& pending,
                                             const RenderFrameCallback& callback, int64_t rate,
                                             RenderSpanRequest& request, QXRenderStatus status);

  boost::weak_ptr<VideoSequenceRenderSession> mRenderSession;
  const boost::shared_ptr<Pending> mPending;
};

}  // namespace Vistarix
