// The common base of the two kinds of playable media the host holds handles
// to: slideshow sequences and media clips. It carries the handle's binding
// header, the source description, readiness flags, the two registrations
// with the callback registry through which the object reports to the host,
// the shared sequence executor "Tamu Sequence Thread" and the bound player,
// and declares the operations through which the dispatcher, the player and
// the renderers work on either kind.
//
// Owned by shared pointers: the registry behind the host's handle, a player
// that binds it, the clip entries that play it and posted work. Threads: host
// threads command it through the dispatcher; its own work runs on "Tamu
// Sequence Thread"; loads and link answers arrive on link threads.
// mPlayerMutex guards the bound player and is held only to copy it; the
// output options have their own lock (QXOutputOptionsHolder); the shared
// executor is made once, under a process-wide creation lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <vistarix/VistaroRequestTypes.h>
#include <vistarix/VistaroTypes.h>

#include "base/HandleHeader.h"
#include "model/QXBoundPlayer.h"
#include "model/QXOutputOptions.h"
#include "tovcore/Geom.h"
#include "tovcore/Guid.h"
#include "tovcore/Threads.h"
#include "tovmediatypes/MediaTypes.h"

struct DrawFrameParams;

// The player framework's player; its reference counting comes with its own
// header, which code that creates or releases players includes.
namespace tovplayer {
class Player;
}  // namespace tovplayer

namespace Vistarix {

enum QXSequenceType : int32_t {
  kQXClipKind = 0,
  kQXSequenceKind = 1,
};

class QXBaseSequence {
 public:
  // The shared sequence executor's name.
  static const char* const kExecutorName;

  QXBaseSequence(QXSequenceType kind, QXNotifyProc notify, void* refCon);
  // Unregisters both registrations, unbinds the player and, unless it runs
  // on the sequence executor, waits until the executor has run every task
  // queued before. Whoever drops the last reference must therefore hold no
  // lock that executor tasks take: owners move the pointer out under their
  // lock and let it go after unlocking.
  virtual ~QXBaseSequence();
  QXBaseSequence(const QXBaseSequence&) = delete;
  QXBaseSequence& operator=(const QXBaseSequence&) = delete;

  // Fills the fields of the source description this medium knows.
  virtual void GetSourceInfo(QXSourceInfo& info) const = 0;
  // The source description, every field the medium leaves alone zero.
  QXSourceInfo ReadSourceInfo() const {
    QXSourceInfo info;
    std::memset(&info, 0, sizeof info);
    GetSourceInfo(info);
    return info;
  }
  virtual void GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) = 0;
  virtual void GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) = 0;
  virtual void RenderVideo(const QXVideoRenderRequestInfo& request, QXNotifyProc notify, void* refCon) = 0;
  virtual void CancelVideoRender(const _QXGUID& request) = 0;
  virtual void FitClipToRect(QXRect* rect) = 0;
  virtual tovmediatypes::FrameRate GetAudioSampleRate() = 0;
  virtual tovmediatypes::FrameRate GetVideoFrameRate() = 0;
  // Fills up to `capacity` pixel-property records and answers how many (a
  // count when `properties` is null).
  virtual int GetPixelProperties(QXPixelProperties* properties, int capacity) = 0;
  virtual boost::rational<long long> GetDuration() = 0;
  virtual boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool audioOnly) = 0;
  virtual int32_t GetYDownSampleFactor() = 0;
  virtual bool IsValidSequence() = 0;
  virtual void SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) = 0;
  virtual void SetupPlayerVideoRenderOptions(DrawFrameParams* params, QXRect rect) = 0;
  virtual void SetupAudioRenderOptions(boost::rational<long long> time) = 0;
  virtual bool RendersReady() = 0;
  virtual bool GetHorizontalHalfWidth() = 0;
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  virtual void UnReference() = 0;
  // The object's own shared pointer; boost::bad_weak_ptr when no shared
  // pointer owns it (the default, for kinds that do not share themselves).
  virtual boost::shared_ptr<QXBaseSequence> GetSharedBase();

  // The handle the host holds for this object.
  BindingHeader* GetBindingHeader() { return mBindingHeader.Get(); }
  QXSequenceType GetKind() const { return mKind; }
  const _QXGUID& GetOpenGuid() const { return mOpenGuid; }
  const _QXGUID& GetNotificationGuid() const { return mNotificationGuid; }
  const tovcore::threads::AsyncThreadedExecutorPtr& GetExecutor() const { return mExecutor; }

  // Posts a task to the sequence executor; nothing when none exists yet.
  static void CallOnExecutorAsync(const boost::function<void()>& task);
  // The sequence executor, empty until the first object is constructed.
  static tovcore::threads::AsyncThreadedExecutorPtr GetSequenceExecutor();

  // The bound player is held weakly: each forwarder locks it for the call
  // and does nothing when no player is bound (or it has gone).
  void BindPlayer(const boost::shared_ptr<QXBoundPlayer>& player);
  boost::shared_ptr<QXBoundPlayer> GetBoundPlayer() const;
  void UpdateBoundPlayerOutputOptions();

  // Output options: a look applied to the object's frames. Storing them
  // tells the bound player after the options lock is released.
  void SetOutputOptions(const _QXOutputOptions* options) {
    mOutputOptionsHolder.SetOutputOptions(options, [this] { UpdateBoundPlayerOutputOptions(); });
  }
  void ApplyVideoOutputOptions(QXPixelU8* pixels, unsigned int byteCount, QXChannelBitDepth depth) {
    mOutputOptionsHolder.ApplyVideoOutputOptions(pixels, byteCount, depth);
  }
  boost::shared_ptr<_QXOutputOptions> GetOutputOptions() const { return mOutputOptionsHolder.GetOutputOptions(); }
  boost::shared_ptr<QXInterpolator> GetOutputInterpolator() { return mOutputOptionsHolder.GetInterpolator(); }
  void PlayNotify(QXStatusEnum status, _QXTime64 time);
  void NotifyIfReady(bool ready);
  // False when no player is bound.
  bool IsRGBRenderingForced();
  // Unbinds the object from its player.
  void CleanupPlayer();

  // Notify helpers: each fills a zero record with sender kind 1 and this
  // object's binding, hands it to the callback registry and does nothing
  // when the registration is gone. Callers hold a strong reference to the
  // object for the length of the call, so the binding the host receives
  // stays valid while its procedure runs.
  void CallNotifyAndUnregisterProc(void* data, unsigned long size, boost::rational<long long> time,
                                   const tovcore::utility::Guid& id, QXStatusEnum status, double fraction);
  void CallNotifyProc(void* data, unsigned long size, boost::rational<long long> time, const tovcore::utility::Guid& id,
                      QXStatusEnum status, double fraction, bool unregister);
  void OpenFileNotify(QXStatusEnum status, const char* text, int length);
  void OpenFileNotifyWithString(QXStatusEnum status, char* text, unsigned long length);
  void GetXMPNotify(const std::string& xmp, unsigned long size, tovcore::utility::Guid id, QXStatusEnum status);

  // Forgets the registration under *id without notifying it.
  void CancelOperation(tovcore::utility::Guid* id);

  // Fits a width x height picture with pixel aspect ratio par into `area`. A
  // picture without a positive size or with a zero aspect term gives the
  // area itself.
  static void FitClipToRect(const tovcore::geom::RectT<int>& area, int width, int height,
                            tovmediatypes::PixelAspectRatio par, tovcore::geom::RectT<int>& out);
  static void FitFrameToArea(const QXRect* area, int width, int height, tovmediatypes::PixelAspectRatio par,
                             tovcore::geom::RectT<int>& areaRect, tovcore::geom::RectT<int>& out);

  // The video frame duration in seconds (1/30 at 30 frames a second).
  boost::rational<long long> GetFrameRateRatioTime();
  // The duration in units of the frame duration's denominator.
  int64_t GetDurationInt64();

 protected:
  HandleHeader mBindingHeader{this};
  QXSourceInfo mSourceInfo;
  // Readiness marks, set on session, cache and link threads (atomic so
  // every reader sees whole values; a kind that sets and tests them
  // together does so under a lock of its own).
  std::atomic<bool> mVideoRenderersReady{false};
  std::atomic<bool> mAudioRenderersReady{false};
  std::atomic<bool> mInitialMediaLoaded{true};
  _QXGUID mOpenGuid;
  _QXGUID mNotificationGuid;
  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  QXSequenceType mKind;

 private:
  void Notify(const _QXGUID& key, bool unregister, QXStatusEnum status, void* data, uint64_t size, _QXTime64 time,
              double fraction);

  mutable std::mutex mPlayerMutex;
  boost::weak_ptr<QXBoundPlayer> mBoundPlayer;
  QXOutputOptionsHolder mOutputOptionsHolder;
};

}  // namespace Vistarix
