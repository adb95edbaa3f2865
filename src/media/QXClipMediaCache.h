// The clip media cache of one sequence: the media entries its tracks
// register, the ready notifications of the sequence's clip renderers, and
// the process-wide table of loads in progress. Window passes open the media
// of the entries around the play position and release the others.
//
// Owned by its sequence (shared pointer; a load in progress keeps it alive
// through the process-wide load table). Any thread: mCacheMutex guards the
// entries and one whole window pass; msSharedMapMutex guards every cache's
// notifications, the load table and the load number, and is taken after
// mCacheMutex, never before.
#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <string>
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
  };
  using NotificationFunction = boost::function<void(boost::shared_ptr<QXClip>, QXMediaCacheNotificationType)>;

  // One load in progress, kept in the process-wide table until the load has
  // finished with all its notifications; it keeps its cache alive.
  struct CallbackInfo {
    boost::shared_ptr<MediaEntry> mMediaEntry;
    boost::function<bool(boost::shared_ptr<MediaEntry>, QXStatusEnum)> mCallback;
    uint64_t mLoadNumber = 0;
    boost::shared_ptr<QXClip> mClip;
  };

  // Guards every cache's notifications, the load table and the load number.
  // Taken after a cache's own mutex, never before.
  static boost::mutex& msSharedMapMutex;

  QXClipMediaCache();
  QXClipMediaCache(const QXClipMediaCache&) = delete;
  QXClipMediaCache& operator=(const QXClipMediaCache&) = delete;
  ~QXClipMediaCache() override;

  // The cache of a sequence, or empty when it has none.
  static boost::shared_ptr<QXClipMediaCache> Of(const QXSequence& sequence);

  // ---- the registry of media entries (QXSequenceMediaCache) ----
  void AddEntry(const tovcore::utility::Guid& key, const boost::shared_ptr<MediaEntry>& entry) override;
  void RemoveEntry(const tovcore::utility::Guid& key) override;
  bool RemoveEntryFor(const tovcore::utility::Guid& key, const ClipEntry* clipEntry) override;
  boost::shared_ptr<MediaEntry> GetEntry(const tovcore::utility::Guid& key) const override;
  std::map<tovcore::utility::Guid, boost::shared_ptr<MediaEntry>> GetEntries() const override;

  // Stores the ready notification of a clip renderer under the key,
  // replacing an earlier one.
  void RegisterReadyNotification(const NotificationFunction& notification,
                                 const boost::shared_ptr<ClipEntry>& clipEntry, const tovcore::utility::Guid& key);
  void UnregisterReadyNotification(const tovcore::utility::Guid& key);
  // Removes every notification, one key at a time in key order.
  void UnregisterAllReadyNotifications() override;
  size_t GetReadyNotificationCount() const;

  // Sets the parts of the window before and after the play position (seconds).
  void SetCacheWindowSize(double before, double after);
  double GetWindowBefore() const;
  double GetWindowAfter() const;

  // The sequence that owns the cache, to which looks that the host provides
  // are handed. The slideshow reader sets it when it starts reading.
  void SetSequence(const boost::weak_ptr<QXSequence>& sequence);
  boost::weak_ptr<QXSequence> GetSequence() const;

  // The first window of a document: keeps the sequence's length in ticks and
  // the sequence to tell, then passes over the window at `start` seconds.
  // When the pass starts no load, the sequence's InitialCacheLoadComplete(0)
  // runs at once, on the calling thread, and the sequence is forgotten.
  void SetCacheWindow(double start, int64_t durationTicks, const boost::weak_ptr<QXSequence>& sequence);
  // One window pass around the play position (seconds); the number of loads
  // it started. Media are not opened by the cache yet: no pass starts a load.
  int SetCacheWindow(double seconds);
  int64_t GetDurationTicks() const;
  double GetLastWindowTime() const;

  // Hands a look image that the host provided (three packed bytes a pixel)
  // to the owning sequence: the global look for the layer "root", that
  // layer's own look for any other. Nothing when the sequence has gone.
  void InstallProvidedLook(const std::string& layerName, const boost::shared_ptr<QXStillFrame>& still);

  // Empties the process-wide load table; the records removed (with their
  // load clips and the caches they keep alive) go after the lock is released.
  // Runs as the media-cache step of the engine session's last release.
  static void Shutdown();
  static size_t GetGlobalLoadCount();

 private:
  // Guards mEntries, one whole window pass, the window fields and the two
  // sequence references.
  mutable boost::mutex mCacheMutex;
  std::map<tovcore::utility::Guid, boost::shared_ptr<MediaEntry>> mEntries;
  std::map<tovcore::utility::Guid, NotificationFunction> mNotifiers;  // under msSharedMapMutex
  boost::weak_ptr<QXSequence> mSequence;
  boost::weak_ptr<QXSequence> mInitialLoadSequence;
  bool mPerfTimersEnabled = false;
  int64_t mDurationTicks = std::numeric_limits<int64_t>::max();
  double mLastWindowTime = -1.0;
  double mWindowBefore = 10.0;
  double mWindowAfter = 10.0;
};

}  // namespace Vistarix
