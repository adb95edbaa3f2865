// The clip media cache of one sequence: the media entries its tracks
// register, the ready notifications of the sequence's clip renderers, and
// the process-wide table of loads in progress. Window passes open the media
// (and the host's look images) of the entries around the play position
// through hidden load clips, and release the media of the entries that have
// left a window 2 seconds wider on each side. Renderers hear of a loaded
// clip (type 1) and of an unloaded one (type 2); the sequence hears once per
// first window when its media are all loaded (0) or one failed (1).
//
// Owned by its sequence (shared pointer; a load in progress keeps it alive
// through the process-wide load table).
//
// Threads: window passes run on the threads that ask for spans and on the
// document reader's; load completions on the thread the load clip reports
// on ("Tamu Sequence Thread", the session executor's time-out, or the
// caller of a window pass whose open fails at once); registrations where
// renderers are made and destroyed.
//
// A media load that fails is known not to come: the entry's renderers hear
// type 3 (so no frame waits for it), the host is shown which file could not
// be opened, and the entry is not opened again until it has left the window.
//
// Locks: mCacheMutex guards the entries, one whole window pass, the window
// fields and the owning sequence; msSharedMapMutex (process-wide) guards
// every cache's notifications, the load table, the load number, the load
// state of the media entries (their clips, mLoaded, the clip entries' load
// numbers and clips), the pending-load count, the first-window arming and
// the queue of deliveries. mCacheMutex is taken before msSharedMapMutex,
// never after. No lock is held while a notification function, the
// sequence's layer property hand-over, a look installation or the
// first-window report runs: those are queued under msSharedMapMutex in the
// order the state changed and run, one at a time per cache and in that
// order, by whichever thread finds the queue idle. So a notification may
// call back into the cache (unregister, remove an entry, register again),
// and a function that leaves the cache is destroyed with no lock held.
#pragma once
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "model/QXSequenceMediaCache.h"
#include "model/QXTrack.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class ClipEntry;
class QXClip;
class QXSequence;
class QXStillFrame;

class QXClipMediaCache : public QXSequenceMediaCache, public boost::enable_shared_from_this<QXClipMediaCache> {
 public:
  enum QXMediaCacheNotificationType : int32_t {
    kQXMediaCacheClipLoaded = 1,
    kQXMediaCacheClipUnloaded = 2,
    // The media could not be opened or decoded: nothing will come, and the
    // renderers are ready with nothing to render (the clip is empty).
    kQXMediaCacheClipFailed = 3,
  };
  using NotificationFunction = boost::function<void(boost::shared_ptr<QXClip>, QXMediaCacheNotificationType)>;

  // The render session a registration belongs to: the player's sessions and
  // an export's sessions of one sequence register the same clip entry each
  // under their own key, and never replace each other's functions. Each
  // session takes one key from NewRenderSessionKey when it is made.
  using RenderSessionKey = uint64_t;
  static RenderSessionKey NewRenderSessionKey();

  // One load in progress, kept in the process-wide table until the load has
  // finished with all its notifications; it keeps its cache alive.
  struct CallbackInfo {
    boost::shared_ptr<MediaEntry> mMediaEntry;
    // InvokeNotifiers or InvokeLookNotifiers of the cache; true when the
    // load is finished and the record can go. Runs under msSharedMapMutex.
    boost::function<bool(boost::shared_ptr<MediaEntry>, QXStatusEnum)> mCallback;
    uint64_t mLoadNumber = 0;
    boost::shared_ptr<QXClip> mClip;             // the load clip
    boost::shared_ptr<QXClipMediaCache> mCache;  // whose queued deliveries follow the completion
    bool mLook = false;                          // a look load (else a media load)
  };

  // See the lock notes above.
  static boost::mutex& msSharedMapMutex;

  QXClipMediaCache();
  QXClipMediaCache(const QXClipMediaCache&) = delete;
  QXClipMediaCache& operator=(const QXClipMediaCache&) = delete;
  ~QXClipMediaCache() override;

  // The cache of a sequence, or empty when it has none.
  static boost::shared_ptr<QXClipMediaCache> Of(const QXSequence& sequence);

  // ---- the registry of media entries (QXSequenceMediaCache) ----
  void AddEntry(const tovcore::utility::Guid& key, const boost::shared_ptr<MediaEntry>& entry) override;
  // Removes the key's entry (nothing when absent). Its load state stays with
  // the entry object; clip renderers never call it (an export's renderer
  // must not make the player's media unloadable).
  void RemoveEntry(const tovcore::utility::Guid& key) override;
  bool RemoveEntryFor(const tovcore::utility::Guid& key, const ClipEntry* clipEntry) override;
  boost::shared_ptr<MediaEntry> GetEntry(const tovcore::utility::Guid& key) const override;
  std::map<tovcore::utility::Guid, boost::shared_ptr<MediaEntry>> GetEntries() const override;

  // ---- ready notifications ----
  // Stores the function under (key, session), replacing only that session's
  // earlier one. The video renderer registers under the clip entry's media
  // GUID (mMediaGuid), the audio renderer under its own GUID (mGuid). When
  // the entry's media has loaded already: if the load still waits for some
  // of its renderers, it is completed now (every registered function hears
  // type 1 again); if it had finished, this function alone hears type 1.
  void RegisterReadyNotification(const NotificationFunction& notification,
                                 const boost::shared_ptr<ClipEntry>& clipEntry, const tovcore::utility::Guid& key,
                                 RenderSessionKey session);
  // Removes the function of (key, session), nothing when absent.
  void UnregisterReadyNotification(const tovcore::utility::Guid& key, RenderSessionKey session);
  // Removes every function, one at a time in key order (the sequence's
  // destructor).
  void UnregisterAllReadyNotifications() override;
  size_t GetReadyNotificationCount() const;

  // ---- windows ----
  // Sets the parts of the window before and after the play position
  // (seconds). A value that is not a finite number is ignored (traced).
  void SetCacheWindowSize(double before, double after);
  double GetWindowBefore() const;
  double GetWindowAfter() const;

  // The sequence that owns the cache, to which layer properties and looks
  // are handed. The slideshow reader sets it when it starts reading.
  void SetSequence(const boost::weak_ptr<QXSequence>& sequence);
  boost::weak_ptr<QXSequence> GetSequence() const;

  // The first window of a document: keeps the sequence's length in ticks,
  // arms the first-window report for `sequence` and passes over the window
  // at `start` seconds. When no load is pending after the pass, the report
  // (InitialCacheLoadComplete(0)) is given at once; otherwise it is given
  // once, with 0 when the pending loads have all finished or with 1 at the
  // first failure.
  void SetCacheWindow(double start, int64_t durationTicks, const boost::weak_ptr<QXSequence>& sequence);
  // One window pass around the play position (seconds): the entries inside
  // [t - before, t + after) (wrapping round at the sequence's length) get
  // their media and look loads started, the managed entries outside the
  // window widened by 2 s on each side are purged. Returns the number of
  // loads started; the same time as the last pass, or a time that is not a
  // finite number, does nothing and returns 0.
  int SetCacheWindow(double seconds);
  int64_t GetDurationTicks() const;
  double GetLastWindowTime() const;

  // Hands a look image that the host provided (three packed bytes a pixel)
  // to the owning sequence: the global look for the layer "root", that
  // layer's own look for any other. Nothing when the sequence has gone.
  void InstallProvidedLook(const std::string& layerName, const boost::shared_ptr<QXStillFrame>& still);

  // ---- load completions ----
  // Notify procedure of every load clip; reads the result's reference
  // constant (the load number) and the status only.
  static void OpenClipStatusCallback(_QXResult* result, QXStatusEnum status);
  // Completions of media and look loads, under msSharedMapMutex: true when
  // the load is finished.
  bool InvokeNotifiers(boost::shared_ptr<MediaEntry> entry, QXStatusEnum status);
  bool InvokeLookNotifiers(boost::shared_ptr<MediaEntry> entry, QXStatusEnum status);
  // Loads started and not yet finished.
  int32_t GetPendingLoads() const;

  // Empties the process-wide load table; the records removed (with their
  // load clips and the caches they keep alive) go after the lock is released.
  // Runs as the media-cache step of the engine session's last release.
  static void Shutdown();
  static size_t GetGlobalLoadCount();

 private:
  struct NotifierKey {
    tovcore::utility::Guid guid;
    RenderSessionKey session;
    bool operator<(const NotifierKey& o) const { return guid < o.guid || (guid == o.guid && session < o.session); }
  };
  struct Registration {
    uint64_t id = 0;  // tells a later registration under the same key from this one
    NotificationFunction function;
  };
  using Target = std::pair<NotifierKey, uint64_t>;
  // Work that runs outside the locks, in the order it was queued.
  struct Delivery {
    enum Kind { kNotify, kPropagate, kInstallLook, kInitialLoad, kReportFailure } kind = kNotify;
    std::vector<Target> targets;  // kNotify: the registrations to call, if still there
    QXMediaCacheNotificationType type = kQXMediaCacheClipLoaded;
    boost::shared_ptr<QXClip> clip;         // kNotify, kPropagate
    std::string layerName;                  // kPropagate, kInstallLook; kReportFailure: the medium
    boost::shared_ptr<QXStillFrame> still;  // kInstallLook
    QXStatusEnum status = kQXSuccess;       // kInitialLoad, kReportFailure
    boost::weak_ptr<QXSequence> sequence;   // kInitialLoad
  };
  // A load clip's open, issued after the locks are released.
  struct PendingOpen {
    boost::shared_ptr<MediaEntry> entry;
    boost::shared_ptr<QXClip> clip;
    bool look = false;
  };

  // All under msSharedMapMutex.
  std::vector<Target> TargetsLocked(const tovcore::utility::Guid& guid) const;
  void QueueLocked(Delivery delivery);
  void QueueNotifyLocked(const std::vector<Target>& targets, QXMediaCacheNotificationType type,
                         const boost::shared_ptr<QXClip>& clip);
  // A load has ended: one pending load less. The armed first-window report
  // then says 1 when the load failed, or 0 when none is pending any more
  // (the load finished, or was abandoned).
  void LoadEndedLocked(bool failed);
  int StartLoadsLocked(const boost::shared_ptr<MediaEntry>& entry, std::vector<PendingOpen>& opens);
  void PurgeLocked(const boost::shared_ptr<MediaEntry>& entry, std::vector<boost::shared_ptr<QXClip>>& released,
                   std::vector<boost::shared_ptr<CallbackInfo>>& abandoned);
  static void IssueOpen(const PendingOpen& open);
  // The entry registered for the clip entry, or empty. Takes mCacheMutex.
  boost::shared_ptr<MediaEntry> FindMediaEntry(const ClipEntry& clipEntry) const;
  // Runs the queued deliveries unless another thread is running them.
  void DeliverPending();
  void Deliver(const Delivery& delivery, const std::vector<NotificationFunction>& functions);

  // Guards mEntries, one whole window pass, the window fields and mSequence.
  mutable boost::mutex mCacheMutex;
  std::map<tovcore::utility::Guid, boost::shared_ptr<MediaEntry>> mEntries;
  boost::weak_ptr<QXSequence> mSequence;
  bool mPerfTimersEnabled = false;
  int64_t mDurationTicks = std::numeric_limits<int64_t>::max();
  double mLastWindowTime = -1.0;
  double mWindowBefore = 10.0;
  double mWindowAfter = 10.0;

  // Under msSharedMapMutex.
  std::map<NotifierKey, Registration> mNotifiers;
  int32_t mPendingLoads = 0;
  bool mInitialLoadArmed = false;
  boost::weak_ptr<QXSequence> mInitialLoadSequence;
  std::deque<Delivery> mDeliveries;
  bool mDelivering = false;
};

}  // namespace Vistarix
