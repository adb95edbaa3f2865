#include "media/QXClipMediaCache.h"

#include <utility>

#include "base/SessionHooks.h"
#include "model/ClipEntry.h"
#include "model/QXSequence.h"
#include "tovcore/DebugDatabase.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
using tovcore::utility::Guid;
using LoadTable = std::map<uint64_t, boost::shared_ptr<QXClipMediaCache::CallbackInfo>>;
}  // namespace

// The loads in progress of every cache, by load number. Like the mutex that
// guards it, never destroyed, so that loads finishing at exit find it.
static LoadTable& sGlobalLoadStatusMap = *new LoadTable;

boost::mutex& QXClipMediaCache::msSharedMapMutex = *new boost::mutex;

namespace {
// The last release of the engine session empties the load table, after the
// clips waiting for host media have gone. Installed when the library loads.
[[maybe_unused]] const bool sShutdownInstalled = [] {
  AddShutdownHook(kShutdownClipMediaCache, "clip media cache", &QXClipMediaCache::Shutdown);
  return true;
}();

// Every new sequence gets a clip media cache of this kind. Installed when
// the library loads.
[[maybe_unused]] const bool sFactoryInstalled = [] {
  QXSequenceMediaCache::SetFactory([]() -> boost::shared_ptr<QXSequenceMediaCache> {
    return boost::shared_ptr<QXClipMediaCache>(new QXClipMediaCache);
  });
  return true;
}();
}  // namespace

QXClipMediaCache::QXClipMediaCache()
    : mPerfTimersEnabled(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers", false)) {}

boost::shared_ptr<QXClipMediaCache> QXClipMediaCache::Of(const QXSequence& sequence) {
  return boost::dynamic_pointer_cast<QXClipMediaCache>(sequence.GetQXClipMediaCache());
}

QXClipMediaCache::~QXClipMediaCache() {
  // Functions still registered may hold the last reference to a renderer
  // whose destructor unregisters: they go after the lock.
  std::map<Guid, NotificationFunction> notifiers;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    notifiers.swap(mNotifiers);
  }
}

void QXClipMediaCache::AddEntry(const Guid& key, const boost::shared_ptr<MediaEntry>& entry) {
  boost::shared_ptr<MediaEntry> replaced;
  {
    boost::lock_guard<boost::mutex> lock(mCacheMutex);
    boost::shared_ptr<MediaEntry>& slot = mEntries[key];
    replaced.swap(slot);
    slot = entry;
  }
  if (replaced && replaced != entry)
    TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::AddEntry replaces the entry of " << key.ToUTF8String());
}

void QXClipMediaCache::RemoveEntry(const Guid& key) {
  boost::shared_ptr<MediaEntry> removed;
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  const auto it = mEntries.find(key);
  if (it == mEntries.end()) return;
  removed.swap(it->second);
  mEntries.erase(it);
}

bool QXClipMediaCache::RemoveEntryFor(const Guid& key, const ClipEntry* clipEntry) {
  boost::shared_ptr<MediaEntry> removed;
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  const auto it = mEntries.find(key);
  if (it == mEntries.end() || !it->second || it->second->mClipEntry.get() != clipEntry) return false;
  removed.swap(it->second);
  mEntries.erase(it);
  return true;
}

boost::shared_ptr<MediaEntry> QXClipMediaCache::GetEntry(const Guid& key) const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  const auto it = mEntries.find(key);
  return it == mEntries.end() ? boost::shared_ptr<MediaEntry>() : it->second;
}

std::map<Guid, boost::shared_ptr<MediaEntry>> QXClipMediaCache::GetEntries() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mEntries;
}

void QXClipMediaCache::RegisterReadyNotification(const NotificationFunction& notification,
                                                 const boost::shared_ptr<ClipEntry>& /*clipEntry*/, const Guid& key) {
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::RegisterReadyNotification Guid: " << key.ToUTF8String());
  NotificationFunction replaced;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    NotificationFunction& slot = mNotifiers[key];
    replaced.swap(slot);
    slot = notification;
  }
}

void QXClipMediaCache::UnregisterReadyNotification(const Guid& key) {
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::UnregisterReadyNotification: inGuid: <" << key.ToUTF8String() << ">");
  NotificationFunction removed;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    const auto it = mNotifiers.find(key);
    if (it == mNotifiers.end()) return;
    removed.swap(it->second);
    mNotifiers.erase(it);
  }
}

void QXClipMediaCache::UnregisterAllReadyNotifications() {
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::UnregisterAllReadyNotifications");
  for (;;) {
    Guid first;
    {
      boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
      if (mNotifiers.empty()) return;
      first = mNotifiers.begin()->first;
    }
    UnregisterReadyNotification(first);
  }
}

size_t QXClipMediaCache::GetReadyNotificationCount() const {
  boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
  return mNotifiers.size();
}

void QXClipMediaCache::SetCacheWindowSize(double before, double after) {
  // Under the cache's lock: window passes read both under it.
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  mWindowBefore = before;
  mWindowAfter = after;
}

double QXClipMediaCache::GetWindowBefore() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mWindowBefore;
}

double QXClipMediaCache::GetWindowAfter() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mWindowAfter;
}

void QXClipMediaCache::SetSequence(const boost::weak_ptr<QXSequence>& sequence) {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  mSequence = sequence;
}

boost::weak_ptr<QXSequence> QXClipMediaCache::GetSequence() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mSequence;
}

void QXClipMediaCache::SetCacheWindow(double start, int64_t durationTicks,
                                      const boost::weak_ptr<QXSequence>& sequence) {
  {
    boost::lock_guard<boost::mutex> lock(mCacheMutex);
    mDurationTicks = durationTicks;
    mInitialLoadSequence = sequence;
  }
  if (SetCacheWindow(start) != 0) return;
  boost::shared_ptr<QXSequence> tell;
  {
    boost::lock_guard<boost::mutex> lock(mCacheMutex);
    tell = mInitialLoadSequence.lock();
    mInitialLoadSequence.reset();
  }
  // Told without the cache's lock: the sequence may call back into the cache.
  if (tell) tell->InitialCacheLoadComplete(kQXSuccess);
}

int QXClipMediaCache::SetCacheWindow(double seconds) {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  if (seconds == mLastWindowTime) return 0;
  mLastWindowTime = seconds;
  TOV_TRACE("QXMediaCache", 6,
            "QXClipMediaCache::SetCacheWindow at " << seconds << " s, " << mEntries.size() << " entries");
  return 0;
}

int64_t QXClipMediaCache::GetDurationTicks() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mDurationTicks;
}

double QXClipMediaCache::GetLastWindowTime() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mLastWindowTime;
}

void QXClipMediaCache::InstallProvidedLook(const std::string& layerName, const boost::shared_ptr<QXStillFrame>& still) {
  const boost::shared_ptr<QXSequence> sequence = GetSequence().lock();
  if (!sequence) return;
  if (layerName == "root")
    sequence->SetupGlobalLookTable(kQXSuccess, still, true);
  else
    sequence->SetVideoLookTable(still, layerName, true);
}

void QXClipMediaCache::Shutdown() {
  LoadTable removed;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    removed.swap(sGlobalLoadStatusMap);
  }
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::Shutdown: " << removed.size() << " loads released");
}

size_t QXClipMediaCache::GetGlobalLoadCount() {
  boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
  return sGlobalLoadStatusMap.size();
}

}  // namespace Vistarix
