#include "render/ClipRenderer.h"

#include <chrono>

#include "base/SessionServices.h"
#include "media/QXClip.h"
#include "model/ClipEntry.h"
#include "model/QXBoundPlayer.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Clock.h"
#include "tovcore/Trace.h"

namespace Vistarix {

bool ClipRenderer::WaitForRendererReady(int milliseconds, const std::atomic<bool>* stop) {
  const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(milliseconds);
  std::unique_lock<std::mutex> lock(mMutex);
  mReadyCondition.wait_until(lock, deadline, [this, stop] { return mReady || (stop && stop->load()); });
  return mReady;
}

void ClipRenderer::WakeWaiters() {
  // Taking the mutex orders this after a waiter that read its stop flag
  // unset and before it sleeps: the wake cannot fall between the two.
  { std::lock_guard<std::mutex> lock(mMutex); }
  mReadyCondition.notify_all();
}

void ClipRenderer::NotifyRendererReady() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mReady = true;
  }
  // Every waiter: several fill tasks may wait for one renderer.
  mReadyCondition.notify_all();
}

bool ClipRenderer::IsRenderReady() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReady;
}

void ClipRenderer::ClearRendererReady() {
  std::lock_guard<std::mutex> lock(mMutex);
  mReady = false;
}

}  // namespace Vistarix

// ---- the two kinds ----

namespace Vistarix {

namespace {
using tovcore::utility::Guid;
// The media link renders audio at quality 3 at most for a sequence.
constexpr uint32_t kMaxAudioQuality = tovmediatypes::kRenderQuality_High;

boost::shared_ptr<QXClip> ClipOf(const ClipEntry& entry) { return boost::dynamic_pointer_cast<QXClip>(entry.mClip); }
}  // namespace

void ClipRenderer::Register(const boost::shared_ptr<SequenceRenderSession>& session,
                            const boost::shared_ptr<ClipEntry>& entry,
                            const QXClipMediaCache::NotificationFunction& loaded) {
  const boost::shared_ptr<QXSequence> sequence = session ? session->GetSequence() : boost::shared_ptr<QXSequence>();
  mMediaCache = sequence ? QXClipMediaCache::Of(*sequence) : boost::shared_ptr<QXClipMediaCache>();
  mSessionKey = session ? session->GetMediaCacheKey() : 0;
  if (!mMediaCache) return;
  mRegistered = true;
  mMediaCache->RegisterReadyNotification(loaded, entry, mGuid, mSessionKey);
}

void ClipRenderer::Unregister() {
  if (mRegistered && mMediaCache) mMediaCache->UnregisterReadyNotification(mGuid, mSessionKey);
  mRegistered = false;
}

// ---- ClipAudioRenderer ----

ClipAudioRenderer::~ClipAudioRenderer() { Unregister(); }

void ClipAudioRenderer::CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                       boost::shared_ptr<SequenceRenderSession> session,
                                       boost::shared_ptr<TrackRenderSession>,
                                       const corvane::AudioRenderOptions& options) {
  TOV_TRACE("KroffSequenceRenderSession", 6,
            "ClipAudioRenderer::CreateRenderer Guid, ManagedContent: " << entry->mGuid.ToUTF8String() << ", "
                                                                       << entry->mManagedContent);
  mGuid = entry->mGuid;
  if (!entry->mManagedContent) return ClipLoaded(ClipOf(*entry), QXClipMediaCache::kQXMediaCacheClipLoaded, options);
  // Held weakly: the cache's registry must not keep the renderer alive
  // after its session has gone (the destructor takes the registration back).
  const boost::weak_ptr<ClipAudioRenderer> weak = shared_from_this();
  Register(session, entry, [weak, options](boost::shared_ptr<QXClip> clip, QXMediaCacheNotificationType type) {
    if (const boost::shared_ptr<ClipAudioRenderer> self = weak.lock()) self->ClipLoaded(clip, type, options);
  });
}

void ClipAudioRenderer::ClipLoaded(boost::shared_ptr<QXClip> clip, QXMediaCacheNotificationType type,
                                   corvane::AudioRenderOptions options) {
  if (type == QXClipMediaCache::kQXMediaCacheClipUnloaded || type == QXClipMediaCache::kQXMediaCacheClipFailed) {
    corvane::AudioRendererPtr dropped;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      dropped.swap(mAudioRenderer);
      ++mLoadNumber;
      mReady = false;
    }
    // Media that could not be opened are not waited for: the parts complete
    // without samples.
    if (type == QXClipMediaCache::kQXMediaCacheClipFailed) NotifyRendererReady();
    return;
  }
  if (type != QXClipMediaCache::kQXMediaCacheClipLoaded) return;
  const corvane::SourcePtr source = clip ? clip->GetSource() : corvane::SourcePtr();
  const size_t channels = options.GetAudioChannelLayout().size();
  uint64_t load;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    load = ++mLoadNumber;
    mAudioRenderer.reset();
    mReady = false;
  }
  if (!source || !source->HasAudio() || channels == 0) {
    // Nothing will come: fill tasks find the renderer ready and empty
    // instead of waiting for it.
    NotifyRendererReady();
    return;
  }
  if (options.GetRenderQuality() > kMaxAudioQuality) options.SetRenderQuality(kMaxAudioQuality);
  TOV_TRACE("KroffSequenceRenderSession", 6, "ClipAudioRenderer::ClipLoaded Guid, status: " << mGuid.ToUTF8String());
  const boost::shared_ptr<ClipAudioRenderer> self = shared_from_this();
  try {
    // The link counts a block in frames of all channels.
    source->GetAudioRenderer([self, load](corvane::ConnectionStatus status,
                                          corvane::AudioRendererPtr renderer) { self->Answer(load, status, renderer); },
                             options, corvane::RationalTime(0), uint32_t(mRequestSize / channels));
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("KroffSequenceRenderSession", 2, "ClipAudioRenderer::ClipLoaded: " << e.what());
    Answer(load, corvane::kConnectionStatus_Offline, corvane::AudioRendererPtr());
  }
}

void ClipAudioRenderer::AudioRenderReady(corvane::ConnectionStatus status, corvane::AudioRendererPtr renderer) {
  uint64_t load;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    load = mLoadNumber;
  }
  Answer(load, status, renderer);
}

void ClipAudioRenderer::Answer(uint64_t load, corvane::ConnectionStatus status, corvane::AudioRendererPtr renderer) {
  TOV_TRACE("KroffSequenceRenderSession", 6,
            "ClipAudioRenderer::AudioRenderReady Guid, status: " << mGuid.ToUTF8String() << ", " << int(status));
  if (status == corvane::kConnectionStatus_Offline) DisplayMessage("ClipMixer::AudioRenderReady - Source OFFLINE!");
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (load != mLoadNumber) return;  // an answer for a load that was unloaded since
    if (status != corvane::kConnectionStatus_Offline) mAudioRenderer = renderer;
  }
  // An offline source is not waited for: its parts complete without data.
  NotifyRendererReady();
}

void ClipAudioRenderer::CancelRender(const Guid& requestGuid) {
  if (const corvane::AudioRendererPtr renderer = GetAudioRender()) renderer->CancelAudioRender(requestGuid);
}

corvane::AudioRendererPtr ClipAudioRenderer::GetAudioRender() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAudioRenderer;
}

// ---- ClipVideoRenderer ----

ClipVideoRenderer::~ClipVideoRenderer() { Unregister(); }

void ClipVideoRenderer::CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                       boost::shared_ptr<SequenceRenderSession> session,
                                       boost::shared_ptr<TrackRenderSession>, const corvane::VideoRenderOptions&) {
  TOV_TRACE("KroffSequenceRenderSession", 7,
            "ClipVideoRenderer::CreateRenderer Guid, ManagedContent: " << entry->mMediaGuid.ToUTF8String() << ", "
                                                                       << entry->mManagedContent);
  mGuid = entry->mMediaGuid;
  const boost::shared_ptr<QXSequence> sequence = session ? session->GetSequence() : boost::shared_ptr<QXSequence>();
  mSequence = sequence;
  const bool forceRGB = sequence && sequence->GetBoundPlayer() && sequence->IsRGBRenderingForced();
  // An animated layer has no media: there is nothing to wait for.
  if (entry->mKind & kQXClipEntryAnimationOnly) return NotifyRendererReady();
  // A clip the host added to a track itself is not the cache's: it is
  // loaded already.
  if (!entry->mManagedContent) return ClipLoaded(ClipOf(*entry), QXClipMediaCache::kQXMediaCacheClipLoaded, forceRGB);
  const boost::weak_ptr<ClipVideoRenderer> weak = shared_from_this();
  Register(session, entry, [weak, forceRGB](boost::shared_ptr<QXClip> clip, QXMediaCacheNotificationType type) {
    if (const boost::shared_ptr<ClipVideoRenderer> self = weak.lock()) self->ClipLoaded(clip, type, forceRGB);
  });
}

void ClipVideoRenderer::ClipLoaded(boost::shared_ptr<QXClip> clip, QXMediaCacheNotificationType type, bool forceRGB) {
  if (type != QXClipMediaCache::kQXMediaCacheClipLoaded && type != QXClipMediaCache::kQXMediaCacheClipUnloaded &&
      type != QXClipMediaCache::kQXMediaCacheClipFailed)
    return;
  corvane::VideoRendererPtr oldNormal, oldPreview;
  boost::shared_ptr<QXStillFrame> oldStill;
  uint64_t load;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    load = ++mLoadNumber;
    oldNormal.swap(mVideoRenderer);
    oldPreview.swap(mPreviewRenderer);
    oldStill.swap(mStillFrame);
    mReady = false;
  }
  if (type == QXClipMediaCache::kQXMediaCacheClipUnloaded) return;
  // Media that could not be opened are not waited for: the layer has no
  // frame to show.
  if (type == QXClipMediaCache::kQXMediaCacheClipFailed) return NotifyRendererReady();

  if (const boost::shared_ptr<QXStillFrame> still = clip ? clip->GetStillFrame() : boost::shared_ptr<QXStillFrame>()) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStillFrame = still;
    }
    NotifyRendererReady();
    TellBoundPlayer();
    return;
  }
  const corvane::SourcePtr source = clip ? clip->GetSource() : corvane::SourcePtr();
  if (!source || !source->HasVideo()) {
    NotifyRendererReady();  // nothing will come; parts complete without a frame
    return;
  }
  corvane::VideoRenderOptions normal, preview;
  const QXRect rect{0, 0, clip->GetWidth(), clip->GetHeight()};
  clip->CreatePlayerVideoRenderOptions(rect, tovmediatypes::kRenderQuality_Low, forceRGB, nullptr, normal, preview);
  const boost::shared_ptr<ClipVideoRenderer> self = shared_from_this();
  try {
    source->GetVideoRenderer([self, load](corvane::ConnectionStatus status,
                                          corvane::VideoRendererPtr r) { self->Answer(load, false, status, r); },
                             normal);
    source->GetVideoRenderer([self, load](corvane::ConnectionStatus status,
                                          corvane::VideoRendererPtr r) { self->Answer(load, true, status, r); },
                             preview);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("KroffSequenceRenderSession", 2, "ClipVideoRenderer::ClipLoaded: " << e.what());
    Answer(load, false, corvane::kConnectionStatus_Offline, corvane::VideoRendererPtr());
  }
}

void ClipVideoRenderer::VideoRenderReady(corvane::ConnectionStatus status, corvane::VideoRendererPtr renderer) {
  uint64_t load;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    load = mLoadNumber;
  }
  Answer(load, false, status, renderer);
}

void ClipVideoRenderer::VideoPreviewRenderReady(corvane::ConnectionStatus status, corvane::VideoRendererPtr renderer) {
  uint64_t load;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    load = mLoadNumber;
  }
  Answer(load, true, status, renderer);
}

void ClipVideoRenderer::Answer(uint64_t load, bool preview, corvane::ConnectionStatus status,
                               corvane::VideoRendererPtr renderer) {
  if (status == corvane::kConnectionStatus_Offline) DisplayMessage("ClipMixer::VideoRenderReady - Source OFFLINE!");
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (load != mLoadNumber) return;  // an answer for a load that was unloaded since
    if (status != corvane::kConnectionStatus_Offline) (preview ? mPreviewRenderer : mVideoRenderer) = renderer;
  }
  // Ready when the full renderer's answer is in (an offline one too: an
  // export is not kept waiting for it); the preview renderer is used
  // without waiting.
  if (!preview) NotifyRendererReady();
  // A stopped player that rendered its frame before this renderer was there
  // drew the layer without a picture: it renders that frame again.
  if (renderer && status != corvane::kConnectionStatus_Offline) TellBoundPlayer();
}

void ClipVideoRenderer::TellBoundPlayer() {
  if (const boost::shared_ptr<QXSequence> sequence = mSequence.lock())
    if (const boost::shared_ptr<QXBoundPlayer> player = sequence->GetBoundPlayer()) player->MediaPictureArrived();
}

void ClipVideoRenderer::CancelRender(const Guid& requestGuid) {
  corvane::VideoRendererPtr normal, preview;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    normal = mVideoRenderer;
    preview = mPreviewRenderer;
  }
  if (normal) normal->CancelVideoRender(requestGuid);
  if (preview && preview != normal) preview->CancelVideoRender(requestGuid);
}

bool ClipVideoRenderer::HasStillFrameRef() { return bool(GetStillFrameRef()); }

corvane::VideoRendererPtr ClipVideoRenderer::GetVideoRender(bool preview) {
  std::lock_guard<std::mutex> lock(mMutex);
  return preview ? mPreviewRenderer : mVideoRenderer;
}

Guid ClipVideoRenderer::GetGuid() {
  const boost::shared_ptr<QXStillFrame> still = GetStillFrameRef();
  return still ? still->GetGuid() : Guid::CreateUnique();
}

boost::shared_ptr<QXStillFrame> ClipVideoRenderer::GetStillFrameRef() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStillFrame;
}

}  // namespace Vistarix
