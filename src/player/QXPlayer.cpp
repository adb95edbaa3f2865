#include "player/QXPlayer.h"

#include "base/KroffTypes.h"
#include "base/QXNotify.h"
#include "base/SessionServices.h"
#include "base/VistaroErrorManager.h"
#include "display/QXDevice.h"
#include "model/QXBaseSequence.h"
#include "model/QXSequence.h"
#include "tovcore/Trace.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/Player.h"

namespace Vistarix {

namespace {

// Serialises the framework's start-up and termination across the process.
std::mutex sPlayerGlobalMutex;
// Whether the framework runs; cleared by Terminate, so that a session
// started after the last one ended starts the framework again.
bool sTOVPlayerInitialized = false;
QXPlayer::FrameworkInitializer sFrameworkInitializer = nullptr;

bool StartFramework() {
  tovplayer::Initialize(false, false);
  return true;
}

_QXResult PlayerRecord(QXStatusEnum status, BindingHeader* sender) {
  _QXResult record = MakeResult(status, kQXSenderPlayer);
  record.binding = sender;
  return record;
}

}  // namespace

QXPlayer::QXPlayer(const DrawFrameParams* params, QXNotifyProc notify, void* refCon)
    : mPlayNotifyProc(notify), mPlayRefCon(refCon) {
  mSynchronizer = boost::make_shared<QXSynchronizer>();
  if (params && params->noDisplay) {
    mDrawFrameParams = *params;
  } else {
    const bool openGL = params ? params->useOpenGL != 0 : QXDevice::glsupported.load();
    mSurface = boost::make_shared<QXSurface>(openGL ? kQXDeviceOpenGL : kQXDeviceOther, params);
    if (params) mDrawFrameParams = *params;
  }
  mConstructedWithParams = params != nullptr;
  ResetProfileData();
}

QXPlayer::~QXPlayer() {
  // Normally done by kQXFreePlayer; the last reference may then go on a
  // display or signal thread, after the host has freed its view.
  Close();
  // The synchronizer goes with its members.
}

namespace {
// The player whose surface gate this thread is inside, if any.
thread_local const QXPlayer* tSurfaceUser = nullptr;
}  // namespace

bool QXPlayer::EnterSurfaceUse() {
  std::lock_guard<std::mutex> lock(mSurfaceUseMutex);
  if (mClosed.load()) return false;
  ++mSurfaceUsers;
  tSurfaceUser = this;
  return true;
}

void QXPlayer::LeaveSurfaceUse() {
  std::lock_guard<std::mutex> lock(mSurfaceUseMutex);
  --mSurfaceUsers;
  tSurfaceUser = nullptr;
  mSurfaceUseDone.notify_all();
}

void QXPlayer::Close() {
  {
    std::lock_guard<std::mutex> lock(mSurfaceUseMutex);
    if (mClosed.load()) return;
    mClosed.store(true);
  }
  TOV_TRACE("QXPlayer", 5, "Close()");
  // Declared before the lock: media that these hold last goes after it is
  // released, since its destruction unbinds its player.
  std::vector<boost::shared_ptr<void>> released;
  boost::shared_ptr<QXBaseSequence> media;
  {
    std::lock_guard<std::mutex> draw(mDrawMutex);
    media = GetBoundMedia();
    // The media holds us weakly; an empty pointer unbinds it.
    if (media) media->BindPlayer(boost::shared_ptr<QXBoundPlayer>());
    {
      std::lock_guard<std::mutex> lock(mBoundMutex);
      mBoundSequence.reset();
    }
    // The framework player stops handing out frames; one already handed out
    // may still be on its way through the display thread.
    mSynchronizer->Reset(&released);
    ResetLastFrame();
  }
  {
    std::unique_lock<std::mutex> lock(mSurfaceUseMutex);
    const int own = tSurfaceUser == this ? 1 : 0;
    mSurfaceUseDone.wait(lock, [&] { return mSurfaceUsers <= own; });
  }
  {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mBindNotifyProc = nullptr;
    mBindRefCon = nullptr;
  }
  if (mSurface) {
    mSurface->UnSubclassVideoWindow();
    mSurface->ShutdownDevice();
  }
}

void QXPlayer::Init() {
  mSynchronizer->SetQXPlayer(shared_from_this());
  // The surface is set up once the player is shared, so that its callback
  // holds the player weakly.
  if (mSurface && mConstructedWithParams) {
    SetupSurface(&mDrawFrameParams);
    DisplayPosterFrame(false);
  }
}

void QXPlayer::SetupSurface(const DrawFrameParams* params) {
  if (!mSurface) return;
  const boost::weak_ptr<QXPlayer> weak = shared_from_this();
  mSurface->SetupSurface(params, [weak](SurfaceChangedEnum kind, double time, const std::string& text) {
    if (const boost::shared_ptr<QXPlayer> self = weak.lock()) self->SurfaceChangedNotification(kind, time, text);
  });
}

// ---- the framework ----

bool QXPlayer::InitializeTOVPlayer() {
  std::lock_guard<std::mutex> lock(sPlayerGlobalMutex);
  InitLocalizer();
  if (!sTOVPlayerInitialized) {
    const bool ok = sFrameworkInitializer ? sFrameworkInitializer() : StartFramework();
    if (!ok) return false;
    sTOVPlayerInitialized = true;
  }
  return true;
}

void QXPlayer::Terminate() {
  std::lock_guard<std::mutex> lock(sPlayerGlobalMutex);
  if (!sTOVPlayerInitialized) return;
  tovplayer::Terminate();
  sTOVPlayerInitialized = false;
}

void QXPlayer::SetFrameworkInitializerForTesting(FrameworkInitializer init) {
  std::lock_guard<std::mutex> lock(sPlayerGlobalMutex);
  sFrameworkInitializer = init;
  sTOVPlayerInitialized = false;
}

// ---- binding and readiness ----

boost::shared_ptr<QXBaseSequence> QXPlayer::GetBoundMedia() const {
  std::lock_guard<std::mutex> lock(mBoundMutex);
  return mBoundSequence.lock();
}

bool QXPlayer::HasDisplay() const {
  std::lock_guard<std::mutex> lock(mBoundMutex);
  return mSurface && !mDrawFrameParams.noDisplay;
}

bool QXPlayer::AudioOnly() const {
  boost::shared_ptr<QXBaseSequence> media;
  {
    std::lock_guard<std::mutex> lock(mBoundMutex);
    if (mDrawFrameParams.noDisplay) return true;
    media = mBoundSequence.lock();
  }
  if (!media) return false;
  return media->ReadSourceInfo().hasVideo == 0;
}

bool QXPlayer::BindClipToPlayer(QXBaseSequence* media, DrawFrameParams* params, QXNotifyProc notify, void* refCon) {
  TOV_TRACE("QXPlayer", 5, "BindClipToPlayer(): inClipPtr " << static_cast<void*>(media));
  if (IsClosed()) return false;
  if (media && !media->IsValidSequence()) {
    TOV_TRACE("QXPlayer", 5, "BindClipToPlayer: invalid sequence");
    return false;
  }
  // Declared before the lock: media that these hold last goes after it is
  // released, since its destruction unbinds its player.
  std::vector<boost::shared_ptr<void>> released;
  boost::shared_ptr<QXBaseSequence> previous;
  bool failed = false, answer = false;
  {
    std::lock_guard<std::mutex> draw(mDrawMutex);
    {
      std::lock_guard<std::mutex> lock(mBoundMutex);
      mBindGuid = tovcore::utility::Guid::CreateUnique();
    }
    Pause();
    try {
      const boost::shared_ptr<QXBaseSequence> shared = SharedMedia(media);
      previous = GetBoundMedia();
      if (previous) previous->BindPlayer(boost::shared_ptr<QXBoundPlayer>());
      if (!media) {
        if (HasDisplay()) {
          ResetLastFrame();
          if (!DisplayPosterFrame(false)) RedrawSameVideoFrame();
        }
        mSynchronizer->Reset(&released);
      } else {
        media->BindPlayer(shared_from_this());
      }
      {
        std::lock_guard<std::mutex> lock(mBoundMutex);
        if (params) mDrawFrameParams = *params;
        mBoundSequence = shared;
      }
      {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mBindNotifyProc = notify;
        mBindRefCon = refCon;
      }
      if (!media) {
        if (HasDisplay()) mSurface->ShutdownDevice();
        answer = true;
      } else {
        ResetLastFrame();
        if (params) UpdateMatteColors(params);
        QXRect rect{0, 0, 0, 0};
        const bool display = HasDisplay();
        DrawFrameParams current;
        {
          std::lock_guard<std::mutex> lock(mBoundMutex);
          current = mDrawFrameParams;
        }
        if (display) {
          SetupSurface(&current);
          DisplayPosterFrame(false);
          ApplyNewVideoClipOptions();
          if (const QXDevicePtr device = mSurface->GetDevice()) {
            const tovcore::geom::RectT<int> bounds = device->GetSurfaceBounds();
            rect.right = bounds.x + bounds.width;
            rect.bottom = bounds.y + bounds.height;
          }
        }
        media->SetupPlayerRenderers(display ? &current : nullptr, rect,
                                    ConvertTime(mSynchronizer->GetCurrentQXTime64()));
        answer = true;
      }
    } catch (const std::exception& e) {
      TOV_TRACE("QXPlayer", 5, "BindClipToPlayer exception thrown: " << e.what());
      failed = true;
    } catch (...) {
      TOV_TRACE("QXPlayer", 5, "BindClipToPlayer exception thrown:");
      failed = true;
    }
  }
  // The host hears of the failure once the draw mutex is free: its callback
  // may call the player back.
  if (failed) SendBindNotify(kQXFailure);
  return answer;
}

bool QXPlayer::ReadyForCurrentBind() const {
  {
    std::lock_guard<std::mutex> lock(mBoundMutex);
    if (mReadyGuid != mBindGuid) return false;
  }
  return mSynchronizer->HasFrameworkPlayer();
}

void QXPlayer::NotifyIfReady(bool force) {
  TOV_TRACE("QXSequence", 6, "QXPlayer::NotifyIfReady()");
  std::vector<boost::shared_ptr<void>> released;
  bool initialised = false, failed = false;
  {
    std::lock_guard<std::mutex> draw(mDrawMutex);
    const boost::shared_ptr<QXBaseSequence> media = GetBoundMedia();
    // A closed player builds no framework player: nothing would stop it.
    if (IsClosed() || !media || !(force || media->RendersReady())) return;
    // Media reports readiness once per session it sets up, but every report
    // of one bind would build the same framework player again from the
    // same sessions: the first one serves the bind, and a rebuild would
    // drop the host's play, position, range and volume since.
    if (ReadyForCurrentBind()) {
      TOV_TRACE("QXPlayer", 6, "QXPlayer::NotifyIfReady: already initialized for this bind.");
      return;
    }
    tovcore::utility::Guid guid;
    {
      std::lock_guard<std::mutex> lock(mBoundMutex);
      guid = mBindGuid;
    }
    try {
      mSynchronizer->Reset(&released);
      mSynchronizer->Initialize(media.get(), this, guid);
      TOV_TRACE("QXPlayer", 6, "QXPlayer::NotifyIfReady: synchronizer initialized.");
      // Media that builds no framework player cannot play: that is a
      // failure of the bind, not its success.
      initialised = mSynchronizer->HasFrameworkPlayer();
      failed = !initialised;
      if (initialised) {
        std::lock_guard<std::mutex> lock(mBoundMutex);
        mReadyGuid = guid;
      }
    } catch (const std::exception& e) {
      TOV_TRACE("QXPlayer", 5, "QXPlayer::NotifyIfReady: " << e.what());
      failed = true;
    }
  }
  if (initialised) SendBindNotify(kQXSuccess);
  if (failed) SendBindNotify(kQXFailure);
}

void QXPlayer::BindNotify(QXStatusEnum status) { SendBindNotify(status); }

void QXPlayer::SendBindNotify(QXStatusEnum status) {
  if (IsClosed()) return;
  QXNotifyProc proc;
  void* refCon;
  {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    proc = mBindNotifyProc;
    refCon = mBindRefCon;
  }
  _QXResult record = PlayerRecord(status, mBindingHeader.Get());
  record.refCon = refCon;
  CallHostSwallowing(proc, record);
}

void QXPlayer::PlayNotify(QXStatusEnum status, _QXTime64 time) {
  if (IsClosed()) return;  // the host may have freed its reference already
  _QXResult record = PlayerRecord(status, mBindingHeader.Get());
  record.refCon = mPlayRefCon;
  record.time = time;
  CallHostSwallowing(mPlayNotifyProc, record);
}

void QXPlayer::PlayNotifyWithString(QXStatusEnum status, char* text, unsigned long length, _QXTime64 time) {
  CallNotifyProc(mPlayNotifyProc, text, length, time, mPlayRefCon, status);
}

void QXPlayer::CallNotifyProc(QXNotifyProc proc, void* data, unsigned long size, _QXTime64 time, void* refCon,
                              QXStatusEnum status) {
  if (IsClosed()) return;
  _QXResult record = PlayerRecord(status, mBindingHeader.Get());
  record.data = data;
  record.dataSize = size;
  record.time = time;
  record.refCon = refCon;
  CallHostSwallowing(proc, record);
}

void QXPlayer::NotifyDisplayDescription(const char* text, int length) {
  TOV_TRACE("QXPlayer", 6, "kQXDisplayDescription: 0/1");
  CallNotifyProc(mPlayNotifyProc, const_cast<char*>(text), length > 0 ? (unsigned long)length : 0, _QXTime64{0, 1},
                 mPlayRefCon, kQXDisplayDescription);
}

// ---- transport ----

bool QXPlayer::Play(bool loop) {
  std::lock_guard<std::mutex> draw(mDrawMutex);
  TOV_TRACE("QXPlayer", 5, "Play()");
  const boost::shared_ptr<QXBaseSequence> media = GetBoundMedia();
  if (!media) return false;
  if (ReadyForCurrentBind()) return mSynchronizer->Start(false, loop);
  // Ready renderers whose readiness has not reached the synchronizer yet:
  // what it holds is an earlier bind's framework player, which must not
  // start.
  if (media->RendersReady()) return false;
  mSynchronizer->SetLoop(loop);
  return media->GetKind() == kQXSequenceKind;
}

void QXPlayer::Pause() {
  TOV_TRACE("QXPlayer", 5, "Pause()");
  mSynchronizer->Pause();
}

void QXPlayer::BeginScrub() {
  TOV_TRACE("QXPlayer", 5, "BeginScrub()");
  mSynchronizer->StartScrubbing();
}

void QXPlayer::EndScrub() {
  TOV_TRACE("QXPlayer", 5, "EndScrub()");
  mSynchronizer->EndScrub();
}

void QXPlayer::SetNextFramePos(const _QXTime64* time) {
  if (!time) return;
  const RatioTime t = ConvertTime(*time);
  TOV_TRACE("QXPlayer", 6, "SetNextFramePos: (" << t.numerator() << " / " << t.denominator() << ")");
  mSynchronizer->SetPosition(t);
}

void QXPlayer::GetCurrentFramePos(_QXPlayerPosition* position) {
  if (!position) return;
  const RatioTime t = ConvertTime(mSynchronizer->GetCurrentQXTime64());
  position->value = t.numerator();
  position->timeScale = t.denominator();
  position->frameNumber = int32_t(mSynchronizer->GetLastFrameNumber());
}

bool QXPlayer::GetPlayerPlaying() { return mSynchronizer->GetPlaying(); }
bool QXPlayer::GetPlayerIsStopped() { return mSynchronizer->GetIsStopped(); }
bool QXPlayer::GetPlayerIsPaused() { return mSynchronizer->GetIsPaused(); }

bool QXPlayer::ReadyToPlay() {
  std::lock_guard<std::mutex> lock(mBoundMutex);
  return !mBoundSequence.expired();
}

void QXPlayer::SetPlayerInOutPoint(const SetInOutPointParams* p) {
  TOV_TRACE("QXPlayer", 6, "SetPlayerInOutPoint()");
  if (!p) return;
  mSynchronizer->SetInOutPoint(&p->inPoint, &p->outPoint);
  const _QXTime64 now = mSynchronizer->GetCurrentQXTime64();
  const double t = double(now.numerator) / double(now.denominator);
  // The points as the synchronizer keeps them: inside the media.
  const QXSynchronizer::Rational inPoint = mSynchronizer->GetInPoint(), outPoint = mSynchronizer->GetOutPoint();
  const double in = double(inPoint.numerator()) / double(inPoint.denominator());
  const double out = double(outPoint.numerator()) / double(outPoint.denominator());
  const double rate = mSynchronizer->GetAudioSampleRate();
  bool found = false;
  double target = 0;
  if (t < in) {
    found = true;
    target = in;
  } else if (t > out) {
    found = true;
    target = out;
  }
  TOV_TRACE("QXPlayer", 6, "QXPlayer::SetPlayerInOutPoint: " << found << ", " << bool(p->moveIntoRange));
  if (!found || !p->moveIntoRange || rate <= 0) return;
  const double samples = target * rate;
  const _QXTime64 to{samples > 0.0 && samples < 9.2e18 ? int64_t(samples) : 0, int64_t(rate)};
  TOV_TRACE("QXPlayer", 6, "QXPlayer::SetPlayerInOutPoint:SetNextFramePos " << to.numerator << ", " << to.denominator);
  SetNextFramePos(&to);
}

void QXPlayer::SetVolume(int percent) { mSynchronizer->SetVolume(percent); }

void QXPlayer::EnableHeadsUpDisplay(bool on) {
  if (mSurface) mSurface->SetHeadsUpDisplayEnabled(on);
}

void QXPlayer::EnableViewUpdates(bool on) {
  mViewUpdatesEnabled.store(on);
  if (!on) return;
  Redraw();
  mSynchronizer->EnableDisplayUpdates(true);
}

void QXPlayer::UpdateMatteColors(const DrawFrameParams*) { TOV_TRACE("QXPlayer", 6, "UpdateMatteColors()"); }

bool QXPlayer::SlowCPURendering() { return mSurface && mSurface->SlowCPURendering(); }

void QXPlayer::MediaPictureArrived() {
  if (const QXSynchronizer::FrameworkPlayerPtr framework = mSynchronizer->GetFrameworkPlayer())
    if (!mSynchronizer->IsAudioOnly()) framework->SetAlwaysDoFrameUpdates(true);
}

void QXPlayer::SurfaceChangedNotification(SurfaceChangedEnum kind, double, const std::string& text) {
  if (kind == kQXSurfaceViewChanged) return Redraw();
  if (kind != kQXSurfaceUIEvent) return;
  boost::shared_ptr<QXSequence> sequence;
  {
    std::lock_guard<std::mutex> draw(mDrawMutex);
    const boost::shared_ptr<QXBaseSequence> media = GetBoundMedia();
    if (media && media->GetKind() == kQXSequenceKind) sequence = boost::static_pointer_cast<QXSequence>(media);
  }
  if (sequence) sequence->ExecuteTamuCommand(text.c_str());
}

}  // namespace Vistarix
