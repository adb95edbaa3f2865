// The player the host makes with kQXNewPlayer: it shows one clip or sequence
// at a time in the host's view and plays its audio. It owns a synchronizer,
// which owns the framework player built by the bound media, and a display
// surface, which composites the frames the presentation hands it. It turns
// host commands into synchronizer calls, guards binding and readiness, keeps
// the drawing parameters, output options, poster and last frame, keeps the
// frame profile, and reports through the play callback (given at
// construction) and the bind callback (given with each bind).
//
// Owned by shared pointers: the registry of players while the host holds it,
// and, for the length of a call, whoever calls it (a display callback, a
// signal handler, a posted readiness check). The bound media is held weakly
// and holds the player weakly.
//
// Threads: host threads command it; the sequence executor runs NotifyIfReady
// and BindNotify; the framework's display thread presents frames; the
// framework's main thread delivers signals; link threads send PlayNotify.
// Locks, in this order: mDrawMutex (plain; held by bind, play, readiness,
// the UI-event look-up and output options; only tried by presentation), then
// the synchronizer's locks; mBoundMutex, mLastFrameMutex, mCallbackMutex and
// mProfileMutex are plain leaves held only to copy or assign;
// mSurfaceUseMutex guards the surface gate and is held only to enter, leave
// or shut it. No host callback runs under any of them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <vistarix/VistaroOutputOptions.h>
#include <vistarix/VistaroPlayerTypes.h>
#include <vistarix/VistaroTypes.h>

#include "base/HandleHeader.h"
#include "display/QXSurface.h"
#include "model/QXBoundPlayer.h"
#include "model/QXInterpolator.h"
#include "model/QXLayerTransaction.h"
#include "player/QXSynchronizer.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class QXBaseSequence;

enum ProfileTestPoint : int32_t {
  kProfileNewFrame = 0,
  kProfileRender = 1,
  kProfileNotify = 2,
  kProfileDone = 3,
};

class QXPlayer : public QXBoundPlayer, public boost::enable_shared_from_this<QXPlayer> {
 public:
  static const char* const kProfileLabels[4];
  // The records the profile history keeps at most (10 minutes at 30 frames
  // a second); older records are dropped first.
  static constexpr size_t kMaxProfileHistory = 18000;

  // `params` may be null (a surface whose device kind follows the process's
  // OpenGL flag, set up at the first bind with parameters).
  QXPlayer(const DrawFrameParams* params, QXNotifyProc notify, void* refCon);
  ~QXPlayer() override;
  QXPlayer(const QXPlayer&) = delete;
  QXPlayer& operator=(const QXPlayer&) = delete;

  // Once a shared pointer owns the player: gives the synchronizer its weak
  // pointer (boost::bad_weak_ptr otherwise).
  void Init();
  // Lets go of the host before the host frees its view, on the caller's
  // thread: stops and releases the framework player, unbinds the media,
  // waits out any thread queuing a picture, stops watching the host's view
  // and shuts the surface's device down after the pictures queued before.
  // A display callback may still hold the player afterwards; it then draws
  // nothing, builds no framework player and tells the host nothing. Later
  // calls do nothing; kQXFreePlayer and the destructor call it.
  void Close();
  bool IsClosed() const { return mClosed.load(); }

  // The player framework, started once per session; a framework that was
  // terminated is started again. False when it cannot start.
  static bool InitializeTOVPlayer();
  static void Terminate();
  // Test hook: the framework's start-up is replaced (null: the framework's own).
  using FrameworkInitializer = bool (*)();
  static void SetFrameworkInitializerForTesting(FrameworkInitializer init);

  BindingHeader* GetBindingHeader() { return mBindingHeader.Get(); }

  // ---- host commands ----
  bool BindClipToPlayer(QXBaseSequence* media, DrawFrameParams* params, QXNotifyProc notify, void* refCon) override;
  bool Play(bool loop);
  void Pause();
  void BeginScrub();
  void EndScrub();
  void SetNextFramePos(const _QXTime64* time);
  void GetCurrentFramePos(_QXPlayerPosition* position);
  bool GetPlayerPlaying();
  bool GetPlayerIsStopped();
  bool GetPlayerIsPaused();
  bool ReadyToPlay();
  _QXRate64 GetPlayRate() const { return mSynchronizer->GetPlayRate(); }
  void SetPlayerInOutPoint(const SetInOutPointParams* params);
  void SetVolume(int percent);
  void EnableHeadsUpDisplay(bool on);
  void EnableViewUpdates(bool on);
  void UpdateMatteColors(const DrawFrameParams* params);
  void GetPerformanceData(QXPerformanceData* data);
  void SetPlayerOutputOptions(const _QXOutputOptions* options);
  void SetPosterImage(const _QXGetFrameNotifyData* record);
  void SetPosterImage(const _QXGetFrameNotifyData* record, const QXInterpolatorPtr& interpolator);

  // ---- from the engine ----
  void NotifyIfReady(bool force) override;
  void BindNotify(QXStatusEnum status) override;
  void PlayNotify(QXStatusEnum status, _QXTime64 time) override;
  void ApplyNewVideoClipOptions() override;
  bool SlowCPURendering() override;
  // Asks the framework player for the frame at its position again; while it
  // plays, its next frame comes anyway.
  void MediaPictureArrived() override;
  bool AudioOnly() const;
  void SurfaceChangedNotification(SurfaceChangedEnum kind, double time, const std::string& text);
  void NotifyDisplayDescription(const char* text, int length);
  void PlayNotifyWithString(QXStatusEnum status, char* text, unsigned long length, _QXTime64 time);
  void CallNotifyProc(QXNotifyProc proc, void* data, unsigned long size, _QXTime64 time, void* refCon,
                      QXStatusEnum status);
  void GetColorOptions(bool& first, bool& second) const { first = second = false; }
  int64_t GetDuration() const { return 0; }
  const boost::shared_ptr<QXSynchronizer>& GetSynchronizer() const { return mSynchronizer; }
  const boost::shared_ptr<QXSurface>& GetSurface() const { return mSurface; }
  bool ViewUpdatesEnabled() const { return mViewUpdatesEnabled.load(); }
  // The bound media, empty when none is bound (or it has gone).
  boost::shared_ptr<QXBaseSequence> GetBoundMedia() const;

  // ---- frame presentation (display thread) ----
  void DrawNextFrameFromSource(const boost::shared_ptr<tovplayer::VideoFrameDisplayInfo>& info,
                               const QXInterpolatorPtr& interpolator, const tovcore::utility::Guid& bindGuid,
                               int64_t frameNumber);
  QXLayerTransactionPtr PrepareTransaction(const tovplayer::VideoFrameDisplayInfo& info, int64_t frameNumber,
                                           bool* wrapped);
  // Sizes the root of a transaction the player wrapped around a picture by
  // the picture's pixel aspect ratio; a sequence's transaction is left as
  // it is, whatever its layers are called.
  static void UpdateRootLayerProperties(const QXLayerTransactionPtr& transaction, bool wrapped);
  static void GetPixelAspectRatioCorrectionDimensions(const tovmediatypes::VideoFrameHeader& header, int32_t& width,
                                                      int32_t& height);
  void SetLastFrame(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator);
  void ResetLastFrame();
  bool RedrawSameVideoFrame();
  bool DisplayPosterFrame(bool unused = false);
  void UpdateLastFrame();
  void UpdateLastFrameWithInterpolator(const QXInterpolatorPtr& interpolator);
  static QXLayerTransactionPtr CreateStillFrame(const _QXGetFrameNotifyData& record);
  QXInterpolatorPtr GetVideoFrameInterpolator() const;

  // ---- diagnostics ----
  void ResetProfileData();
  void SetCurrentProfileFrameNumber(long long frame);
  void LogProfileTime(ProfileTestPoint point);
  void PushCurrentProfileStruct();
  size_t GetProfileCount() const;
  QXProfileFrameStruct GetProfileData(size_t n) const;

 private:
  void SetupSurface(const DrawFrameParams* params);
  bool HasDisplay() const;
  void Redraw();
  void RenderOnSurface(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator, bool playing);
  QXInterpolatorPtr MakeVideoFrameInterpolator() const;
  void SendBindNotify(QXStatusEnum status);
  // The synchronizer holds a framework player built for the current bind.
  bool ReadyForCurrentBind() const;
  // The surface gate: a thread that queues a picture enters it; Close shuts
  // it and waits for those inside (but its own thread) to leave.
  bool EnterSurfaceUse();
  void LeaveSurfaceUse();
  struct SurfaceUseExit {
    QXPlayer* player;
    ~SurfaceUseExit() { player->LeaveSurfaceUse(); }
  };

  // ---- set at construction ----
  QXNotifyProc mPlayNotifyProc;
  void* mPlayRefCon;
  HandleHeader mBindingHeader{this};
  boost::shared_ptr<QXSynchronizer> mSynchronizer;
  boost::shared_ptr<QXSurface> mSurface;
  std::atomic<bool> mViewUpdatesEnabled{true};
  bool mConstructedWithParams = false;
  // ---- under mCallbackMutex ----
  mutable std::mutex mCallbackMutex;
  QXNotifyProc mBindNotifyProc = nullptr;
  void* mBindRefCon = nullptr;
  // ---- written under mDrawMutex, copied under mBoundMutex ----
  mutable std::mutex mBoundMutex;
  boost::weak_ptr<QXBaseSequence> mBoundSequence;
  DrawFrameParams mDrawFrameParams{};
  boost::shared_ptr<_QXOutputOptions> mOutputOptions;
  QXInterpolatorPtr mVideoFrameInterpolator;
  tovcore::utility::Guid mBindGuid;
  // The bind whose readiness built the synchronizer's framework player; a
  // later report for the same bind leaves it, and what the host did to it,
  // alone.
  tovcore::utility::Guid mReadyGuid;
  // ---- under mLastFrameMutex ----
  mutable std::mutex mLastFrameMutex;
  QXLayerTransactionPtr mPosterTransaction;
  QXInterpolatorPtr mPosterInterpolator;
  QXLayerTransactionPtr mLastTransaction;
  QXInterpolatorPtr mLastInterpolator;
  // ---- under mProfileMutex ----
  mutable std::mutex mProfileMutex;
  QXProfileFrameStruct mCurrentProfile{};
  std::deque<QXProfileFrameStruct> mProfileHistory;
  // ---- the draw mutex ----
  std::mutex mDrawMutex;
  // ---- the surface gate, under mSurfaceUseMutex ----
  std::atomic<bool> mClosed{false};  // written under mSurfaceUseMutex
  std::mutex mSurfaceUseMutex;
  std::condition_variable mSurfaceUseDone;
  int mSurfaceUsers = 0;
};

}  // namespace Vistarix
