// A clip renderer stands between one clip entry of a track and the media
// link: once the clip media cache reports the entry's clip loaded, it
// obtains the media-link renderers that render the clip's audio or video,
// or takes the clip's still frame, and tells fill tasks when it is ready.
// ClipAudioRenderer and ClipVideoRenderer are the two kinds.
//
// Owned by its clip mixer (shared pointer); the media cache's notification
// and the media link's answers hold it while they run. Threads: the
// session's creating thread builds it; loads and unloads arrive on the
// media cache's threads, renderer answers on the media link's threads;
// fill tasks read it and wait for it on the requesting threads. mMutex
// guards the ready state and everything the concrete renderers hold, so a
// reader always copies a whole pointer; it is never held while calling out.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"
#include "media/QXClipMediaCache.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class ClipEntry;
class QXClip;
class QXSequence;
class QXStillFrame;
class SequenceRenderSession;
class TrackRenderSession;

class ClipRenderer {
 public:
  explicit ClipRenderer(unsigned long requestSize) : mRequestSize(requestSize) {}
  virtual ~ClipRenderer() = default;
  ClipRenderer(const ClipRenderer&) = delete;
  ClipRenderer& operator=(const ClipRenderer&) = delete;

  // The request's answer is no longer wanted (the media link may still send it).
  virtual void CancelRender(const tovcore::utility::Guid& requestGuid) = 0;
  virtual bool IsAudioRender() = 0;
  virtual bool HasStillFrameRef() = 0;
  virtual corvane::AudioRendererPtr GetAudioRender() = 0;
  // The preview renderer when `preview`, else the full one.
  virtual corvane::VideoRendererPtr GetVideoRender(bool preview) = 0;
  // The GUID a frame of this renderer is named by.
  virtual tovcore::utility::Guid GetGuid() = 0;
  virtual boost::shared_ptr<QXStillFrame> GetStillFrameRef() { return boost::shared_ptr<QXStillFrame>(); }

  // Blocks until the renderer is ready, `milliseconds` (on the core
  // clock's time scale) have passed, or `*stop` is set and the waiter is
  // woken by WakeWaiters; true when ready.
  bool WaitForRendererReady(int milliseconds, const std::atomic<bool>* stop = nullptr);
  // Wakes every waiter to look at its stop flag again: a fill task that was
  // cancelled (its playback stopped, its session let go) stops waiting.
  void WakeWaiters();
  // Marks the renderer ready and wakes every waiter.
  void NotifyRendererReady();
  bool IsRenderReady() const;

 protected:
  // Marks the renderer not ready: its media was unloaded and is loading again.
  void ClearRendererReady();

  // Registers the loaded handler with the sequence's media cache under the
  // renderer's key and the session's; the destructor takes it back.
  void Register(const boost::shared_ptr<SequenceRenderSession>& session, const boost::shared_ptr<ClipEntry>& entry,
                const QXClipMediaCache::NotificationFunction& loaded);
  void Unregister();

  unsigned long mRequestSize;
  mutable std::mutex mMutex;
  std::condition_variable mReadyCondition;
  bool mReady = false;
  // ---- set when made, then read only ----
  tovcore::utility::Guid mGuid;  // the key of the ready notification
  boost::shared_ptr<QXClipMediaCache> mMediaCache;
  uint64_t mSessionKey = 0;
  bool mRegistered = false;
  // ---- under mMutex ----
  // Counts the loads: an answer of the media link for an earlier load (the
  // media was unloaded since) is dropped.
  uint64_t mLoadNumber = 0;
};

using QXMediaCacheNotificationType = QXClipMediaCache::QXMediaCacheNotificationType;

// Renders the audio of a clip entry (kind bit 0).
class ClipAudioRenderer : public ClipRenderer, public boost::enable_shared_from_this<ClipAudioRenderer> {
 public:
  // requestSize: floats of one media-link block (channels x 32768).
  explicit ClipAudioRenderer(unsigned long requestSize) : ClipRenderer(requestSize) {}
  ~ClipAudioRenderer() override;

  // Starts obtaining the audio renderer: at once for an entry the media
  // cache does not manage, else when the cache reports its clip loaded.
  void CreateRenderer(boost::shared_ptr<ClipEntry> entry, boost::shared_ptr<SequenceRenderSession> session,
                      boost::shared_ptr<TrackRenderSession> track, const corvane::AudioRenderOptions& options);
  // Loaded (1): asks the clip's source for an audio renderer at quality 3
  // at most; a clip without a source or without audio leaves the renderer
  // ready with nothing to render. Unloaded (2): drops the renderer; not
  // ready until the next load. Failed (3): drops the renderer and is ready
  // with nothing to render.
  void ClipLoaded(boost::shared_ptr<QXClip> clip, QXMediaCacheNotificationType type,
                  corvane::AudioRenderOptions options);
  // The media link's answer; an offline source is shown to the host and
  // leaves the renderer ready with nothing to render.
  void AudioRenderReady(corvane::ConnectionStatus status, corvane::AudioRendererPtr renderer);

  void CancelRender(const tovcore::utility::Guid& requestGuid) override;
  bool IsAudioRender() override { return true; }
  bool HasStillFrameRef() override { return false; }
  corvane::AudioRendererPtr GetAudioRender() override;
  corvane::VideoRendererPtr GetVideoRender(bool) override { return corvane::VideoRendererPtr(); }
  tovcore::utility::Guid GetGuid() override { return tovcore::utility::Guid(); }

 private:
  void Answer(uint64_t load, corvane::ConnectionStatus status, corvane::AudioRendererPtr renderer);

  corvane::AudioRendererPtr mAudioRenderer;  // under mMutex
};

// Renders the video of a clip entry (kind bits 1 and 2): a still frame, or
// a full and a preview media-link renderer. Ready once the still frame or
// the full renderer is there (or known not to come): a fill task that
// waits, the export's, always finds the renderer it renders with.
class ClipVideoRenderer : public ClipRenderer, public boost::enable_shared_from_this<ClipVideoRenderer> {
 public:
  explicit ClipVideoRenderer(unsigned long requestSize) : ClipRenderer(requestSize) {}
  ~ClipVideoRenderer() override;

  // The options are not used: the renderer builds its own from the clip.
  void CreateRenderer(boost::shared_ptr<ClipEntry> entry, boost::shared_ptr<SequenceRenderSession> session,
                      boost::shared_ptr<TrackRenderSession> track, const corvane::VideoRenderOptions& options);
  // Loaded (1): takes the clip's still frame, or asks its source for a full
  // and a preview renderer at the clip's full size; a clip with neither
  // leaves the renderer ready with nothing to render. Unloaded (2): drops
  // everything; not ready until the next load. Failed (3): drops everything
  // and is ready with nothing to render.
  void ClipLoaded(boost::shared_ptr<QXClip> clip, QXMediaCacheNotificationType type, bool forceRGB);
  void VideoRenderReady(corvane::ConnectionStatus status, corvane::VideoRendererPtr renderer);
  void VideoPreviewRenderReady(corvane::ConnectionStatus status, corvane::VideoRendererPtr renderer);

  // Cancels at both renderers: playback renders with the preview one.
  void CancelRender(const tovcore::utility::Guid& requestGuid) override;
  bool IsAudioRender() override { return false; }
  bool HasStillFrameRef() override;
  corvane::AudioRendererPtr GetAudioRender() override { return corvane::AudioRendererPtr(); }
  corvane::VideoRendererPtr GetVideoRender(bool preview) override;
  // The still frame's GUID, else a new one on every call.
  tovcore::utility::Guid GetGuid() override;
  boost::shared_ptr<QXStillFrame> GetStillFrameRef() override;

 private:
  void Answer(uint64_t load, bool preview, corvane::ConnectionStatus status, corvane::VideoRendererPtr renderer);
  // Tells the player the sequence is bound to, if any, that a picture arrived.
  void TellBoundPlayer();

  // Set by CreateRenderer, then only read.
  boost::weak_ptr<QXSequence> mSequence;
  // ---- under mMutex ----
  corvane::VideoRendererPtr mVideoRenderer;
  corvane::VideoRendererPtr mPreviewRenderer;
  boost::shared_ptr<QXStillFrame> mStillFrame;
};

}  // namespace Vistarix
