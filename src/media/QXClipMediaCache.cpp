#include "media/QXClipMediaCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "base/MyTimer.h"
#include "base/QXNotify.h"
#include "base/SessionHooks.h"
#include "base/SessionServices.h"
#include "media/QXClip.h"
#include "model/ClipEntry.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "tovcore/DebugDatabase.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {
using tovcore::utility::Guid;
using LoadTable = std::map<uint64_t, boost::shared_ptr<QXClipMediaCache::CallbackInfo>>;

using tovmediatypes::kTicksPerSecond;
// The purge window is this much wider than the load window on each side, so
// that an entry at the window's edge is not opened and released on
// alternate passes.
constexpr double kPurgeMarginSeconds = 2.0;

// ceil(ticks) as a 64-bit tick count, saturating at the ends of the range.
int64_t CeilTicks(double ticks) {
  const double c = std::ceil(ticks);
  if (std::isnan(c)) return 0;
  if (c <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (c >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return int64_t(c);
}

// Whether [s, e) meets the window [ws, we) on a time line of length d that
// wraps round: the part of the window before 0 is taken from the end, the
// part past d from the start. In 128 bits, so that no sum overflows.
bool InWindow(int64_t s, int64_t e, int64_t ws, int64_t we, int64_t d) {
  using Wide = __int128;
  if (std::max<Wide>(s, ws) < std::min<Wide>(e, we)) return true;
  if (ws < 0 && std::max<Wide>(Wide(d) + ws, s) < std::min<Wide>(e, d)) return true;
  if (Wide(we) - d > 0 && std::max<Wide>(s, 0) < std::min<Wide>(e, Wide(we) - d)) return true;
  return false;
}

double Seconds(int64_t ticks) { return double(ticks) / double(kTicksPerSecond); }

const std::string& LayerNameOf(const ClipEntry& entry) { return entry.mInitialProperties.mName; }
}  // namespace

// The loads in progress of every cache, by load number, and the next number.
// Like the mutex that guards them, never destroyed, so that loads finishing
// at exit find them.
static LoadTable& sGlobalLoadStatusMap = *new LoadTable;
static uint64_t sLoadNumber = 0;

boost::mutex& QXClipMediaCache::msSharedMapMutex = *new boost::mutex;

namespace {
// Registrations are told apart by a process-wide serial number.
uint64_t sRegistrationNumber = 0;  // under msSharedMapMutex
std::atomic<uint64_t> sRenderSessionKeys{0};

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

QXClipMediaCache::RenderSessionKey QXClipMediaCache::NewRenderSessionKey() { return ++sRenderSessionKeys; }

QXClipMediaCache::QXClipMediaCache()
    : mPerfTimersEnabled(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers", false)) {}

boost::shared_ptr<QXClipMediaCache> QXClipMediaCache::Of(const QXSequence& sequence) {
  return boost::dynamic_pointer_cast<QXClipMediaCache>(sequence.GetQXClipMediaCache());
}

QXClipMediaCache::~QXClipMediaCache() {
  // Functions still registered may hold the last reference to a renderer
  // whose destructor unregisters: they go after the lock.
  std::map<NotifierKey, Registration> notifiers;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    notifiers.swap(mNotifiers);
  }
}

// ---- the registry of media entries ----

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

boost::shared_ptr<MediaEntry> QXClipMediaCache::FindMediaEntry(const ClipEntry& clipEntry) const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  const auto it = mEntries.find(clipEntry.mMediaGuid);
  if (it == mEntries.end() || !it->second || it->second->mClipEntry.get() != &clipEntry)
    return boost::shared_ptr<MediaEntry>();
  return it->second;
}

// ---- ready notifications ----

std::vector<QXClipMediaCache::Target> QXClipMediaCache::TargetsLocked(const Guid& guid) const {
  std::vector<Target> targets;
  for (auto it = mNotifiers.lower_bound(NotifierKey{guid, 0}); it != mNotifiers.end() && it->first.guid == guid; ++it)
    if (it->second.function) targets.emplace_back(it->first, it->second.id);
  return targets;
}

void QXClipMediaCache::QueueLocked(Delivery delivery) { mDeliveries.push_back(std::move(delivery)); }

void QXClipMediaCache::QueueNotifyLocked(const std::vector<Target>& targets, QXMediaCacheNotificationType type,
                                         const boost::shared_ptr<QXClip>& clip) {
  if (targets.empty()) return;
  Delivery d;
  d.kind = Delivery::kNotify;
  d.targets = targets;
  d.type = type;
  d.clip = clip;
  QueueLocked(std::move(d));
}

void QXClipMediaCache::RegisterReadyNotification(const NotificationFunction& notification,
                                                 const boost::shared_ptr<ClipEntry>& clipEntry, const Guid& key,
                                                 RenderSessionKey session) {
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::RegisterReadyNotification Guid: " << key.ToUTF8String());
  const boost::shared_ptr<QXClipMediaCache> self = shared_from_this();
  const boost::shared_ptr<MediaEntry> media = clipEntry ? FindMediaEntry(*clipEntry) : boost::shared_ptr<MediaEntry>();
  NotificationFunction replaced;
  bool completeNow = false;
  uint64_t loadNumber = 0;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    Registration& slot = mNotifiers[NotifierKey{key, session}];
    replaced.swap(slot.function);
    slot.function = notification;
    slot.id = ++sRegistrationNumber;
    if (clipEntry && notification) {
      loadNumber = clipEntry->mMediaLoadNumber;
      const auto it = sGlobalLoadStatusMap.find(loadNumber);
      if (it != sGlobalLoadStatusMap.end()) {
        // The load still waits for some renderer: complete it now.
        const CallbackInfo& record = *it->second;
        completeNow = !record.mLook && record.mMediaEntry->mLoaded && record.mClip == record.mMediaEntry->mClip;
      } else if (media && media->mLoaded && media->mClip) {
        // Loaded, and the load finished with the renderers registered then:
        // this one (another session's, or a renderer made later) hears of
        // it on its own.
        QueueNotifyLocked({Target(NotifierKey{key, session}, slot.id)}, kQXMediaCacheClipLoaded, media->mClip);
      } else if (media && media->mFailed) {
        // Its media could not be had: this renderer waits for nothing.
        QueueNotifyLocked({Target(NotifierKey{key, session}, slot.id)}, kQXMediaCacheClipFailed,
                          boost::shared_ptr<QXClip>());
      }
    }
  }
  replaced.clear();  // outside the lock: it may hold the last reference to a renderer
  if (completeNow) {
    _QXResult result = MakeResult(kQXSuccess, kQXSenderClipOrSequence);
    result.refCon = reinterpret_cast<void*>(uintptr_t(loadNumber));
    OpenClipStatusCallback(&result, kQXSuccess);
  }
  DeliverPending();
}

void QXClipMediaCache::UnregisterReadyNotification(const Guid& key, RenderSessionKey session) {
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::UnregisterReadyNotification: inGuid: <" << key.ToUTF8String() << ">");
  NotificationFunction removed;
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    const auto it = mNotifiers.find(NotifierKey{key, session});
    if (it == mNotifiers.end()) return;
    removed.swap(it->second.function);
    mNotifiers.erase(it);
  }
}

void QXClipMediaCache::UnregisterAllReadyNotifications() {
  TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::UnregisterAllReadyNotifications");
  for (;;) {
    NotifierKey first;
    {
      boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
      if (mNotifiers.empty()) return;
      first = mNotifiers.begin()->first;
    }
    UnregisterReadyNotification(first.guid, first.session);
  }
}

size_t QXClipMediaCache::GetReadyNotificationCount() const {
  boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
  return mNotifiers.size();
}

// ---- windows ----

void QXClipMediaCache::SetCacheWindowSize(double before, double after) {
  if (!std::isfinite(before) || !std::isfinite(after)) {
    TOV_TRACE("QXMediaCache", 2, "QXClipMediaCache::SetCacheWindowSize: ignored " << before << ", " << after);
    return;
  }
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

int64_t QXClipMediaCache::GetDurationTicks() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mDurationTicks;
}

double QXClipMediaCache::GetLastWindowTime() const {
  boost::lock_guard<boost::mutex> lock(mCacheMutex);
  return mLastWindowTime;
}

int32_t QXClipMediaCache::GetPendingLoads() const {
  boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
  return mPendingLoads;
}

void QXClipMediaCache::SetCacheWindow(double start, int64_t durationTicks,
                                      const boost::weak_ptr<QXSequence>& sequence) {
  const boost::shared_ptr<QXClipMediaCache> self = shared_from_this();
  {
    boost::lock_guard<boost::mutex> lock(mCacheMutex);
    mDurationTicks = durationTicks;
  }
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    mInitialLoadArmed = true;
    mInitialLoadSequence = sequence;
  }
  SetCacheWindow(start);
  {
    // Nothing left to wait for: the first window is complete now.
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    if (mInitialLoadArmed && mPendingLoads == 0) LoadEndedLocked(false);
  }
  DeliverPending();
}

int QXClipMediaCache::SetCacheWindow(double seconds) {
  if (!std::isfinite(seconds)) {
    TOV_TRACE("QXMediaCache", 2, "QXClipMediaCache::SetCacheWindow: ignored the time " << seconds);
    return 0;
  }
  const boost::shared_ptr<QXClipMediaCache> self = shared_from_this();
  std::vector<PendingOpen> opens;
  // Let go after the locks: a clip's destructor waits for the sequence
  // executor, whose tasks take the shared lock.
  std::vector<boost::shared_ptr<QXClip>> released;
  std::vector<boost::shared_ptr<CallbackInfo>> abandoned;
  int started = 0;
  {
    boost::lock_guard<boost::mutex> lock(mCacheMutex);
    if (seconds == mLastWindowTime) return 0;
    MyTimer timer;
    if (mPerfTimersEnabled) timer.Start();
    mLastWindowTime = seconds;
    const double tps = double(kTicksPerSecond);
    const double t = seconds * tps;
    const int64_t ws = CeilTicks(t - mWindowBefore * tps);
    const int64_t we = CeilTicks(mWindowAfter * tps + t);
    const int64_t ws2 = CeilTicks(t - (mWindowBefore + kPurgeMarginSeconds) * tps);
    const int64_t we2 = CeilTicks((mWindowAfter + kPurgeMarginSeconds) * tps + t);
    const int64_t d = mDurationTicks;
    TOV_TRACE("QXMediaCache", 6,
              "QXClipMediaCache::SetCacheWindow windowSpan start, end: " << Seconds(ws) << ", " << Seconds(we));
    for (const auto& item : mEntries) {
      const boost::shared_ptr<MediaEntry>& entry = item.second;
      if (!entry || !entry->mClipEntry) continue;
      const ClipEntry& clipEntry = *entry->mClipEntry;
      const int64_t s = clipEntry.mSequenceInTime, e = clipEntry.mSequenceOutTime;
      TOV_TRACE("QXMediaCache", 7,
                "QXClipMediaCache::SetCacheWindow (startTime,endTime,startWindow,endWindow)  "
                    << Seconds(s) << ", " << Seconds(e) << ", " << Seconds(ws) << ", " << Seconds(we));
      if (InWindow(s, e, ws, we, d)) {
        boost::lock_guard<boost::mutex> shared(msSharedMapMutex);
        started += StartLoadsLocked(entry, opens);
      } else if (!InWindow(s, e, ws2, we2, d)) {
        boost::lock_guard<boost::mutex> shared(msSharedMapMutex);
        entry->mFailed = false;  // when it comes back into the window it is tried again
        PurgeLocked(entry, released, abandoned);
      }
    }
    if (mPerfTimersEnabled) {
      timer.Stop();
      TOV_TRACE("QXMediaCache", 6,
                "QXClipMediaCache::SetCacheWindow  perfTimer: " << timer.GetElapsedTime() * 1000.0f << "ms");
    }
  }
  // The opens go out with no lock held: an open that fails at once (no
  // media server, no file server) completes on this thread, and its
  // notifications may call back into the cache.
  for (const PendingOpen& open : opens) IssueOpen(open);
  // A purged load clip that still waits for the host's media waits no more.
  for (const boost::shared_ptr<QXClip>& clip : released) QXClip::EndWaitForProvidedMedia(clip.get(), true);
  // An open that failed at once has let its entry go of the clip: the last
  // reference is the pass's, and goes on the executor with the purged ones,
  // or a document's reading would wait for every task queued there by any
  // sequence.
  for (PendingOpen& open : opens) released.push_back(std::move(open.clip));
  opens.clear();
  if (!released.empty() || !abandoned.empty()) {
    // The purged load clips go on the sequence executor: a clip's destructor
    // waits for that executor's queue (still decodes among it), and a pass
    // must not wait for media.
    using Gone = std::pair<decltype(released), decltype(abandoned)>;
    const auto gone = boost::make_shared<Gone>(std::move(released), std::move(abandoned));
    // Emptied by the task itself, whichever copy of it goes last.
    QXBaseSequence::CallOnExecutorAsync([gone] { Gone().swap(*gone); });
  }
  DeliverPending();
  return started;
}

int QXClipMediaCache::StartLoadsLocked(const boost::shared_ptr<MediaEntry>& entry, std::vector<PendingOpen>& opens) {
  ClipEntry& clipEntry = *entry->mClipEntry;
  const boost::shared_ptr<QXClipMediaCache> self = shared_from_this();
  const auto newLoad = [&](bool look, const boost::shared_ptr<QXClip>& clip, uint64_t n) {
    const boost::shared_ptr<CallbackInfo> record(new CallbackInfo);
    record->mMediaEntry = entry;
    record->mCallback = boost::bind(look ? &QXClipMediaCache::InvokeLookNotifiers : &QXClipMediaCache::InvokeNotifiers,
                                    self, boost::placeholders::_1, boost::placeholders::_2);
    record->mLoadNumber = n;
    record->mClip = clip;
    record->mCache = self;
    record->mLook = look;
    sGlobalLoadStatusMap[n] = record;
    opens.push_back(PendingOpen{entry, clip, look});
  };
  int started = 0;
  if (!entry->mClip && !entry->mFailed && (entry->mMediaInfo.HasMedia() || !entry->mFile.IsEmpty()) &&
      clipEntry.mManagedContent) {
    const uint64_t n = sLoadNumber++;
    clipEntry.mMediaLoadNumber = n;
    ++mPendingLoads;
    TOV_TRACE("QXMediaCache", 6,
              "QXClipMediaCache::SetCacheWindow (ID)  OpenClip: (" << n << ") " << entry->mFile.GetFullPathUTF8()
                                                                   << " , <" << clipEntry.mMediaGuid.ToUTF8String()
                                                                   << "> , <" << clipEntry.mGuid.ToUTF8String() << ">");
    const boost::shared_ptr<QXClip> clip(new QXClip(&OpenClipStatusCallback, reinterpret_cast<void*>(uintptr_t(n))));
    entry->mClip = clip;
    entry->mLoaded = false;
    newLoad(false, clip, n);
    ++started;
  }
  if (!entry->mLookClip && entry->mLookInfo.HasMedia()) {
    const uint64_t n = sLoadNumber++;
    clipEntry.mLookLoadNumber = n;
    ++mPendingLoads;
    TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::SetCacheWindow (ID) LoadGUID Look: (" << n << ") ");
    const boost::shared_ptr<QXClip> clip(new QXClip(&OpenClipStatusCallback, reinterpret_cast<void*>(uintptr_t(n))));
    entry->mLookClip = clip;
    if (LayerNameOf(clipEntry) == "root") entry->mGlobalLook = true;
    newLoad(true, clip, n);
    ++started;
  }
  return started;
}

void QXClipMediaCache::PurgeLocked(const boost::shared_ptr<MediaEntry>& entry,
                                   std::vector<boost::shared_ptr<QXClip>>& released,
                                   std::vector<boost::shared_ptr<CallbackInfo>>& abandoned) {
  ClipEntry& clipEntry = *entry->mClipEntry;
  if (!entry->mClip || !clipEntry.mManagedContent) return;
  TOV_TRACE("QXMediaCache", 6,
            "QXClipMediaCache::SetCacheWindow (ID)  Purge Cache Entry: ("
                << clipEntry.mMediaLoadNumber << ") " << entry->mFile.GetFullPathUTF8() << " , <"
                << clipEntry.mMediaGuid.ToUTF8String() << "> , <" << clipEntry.mGuid.ToUTF8String() << ">");
  // Video first, then audio.
  QueueNotifyLocked(TargetsLocked(clipEntry.mMediaGuid), kQXMediaCacheClipUnloaded, entry->mClip);
  QueueNotifyLocked(TargetsLocked(clipEntry.mGuid), kQXMediaCacheClipUnloaded, entry->mClip);
  // A load of this clip still in the table (opening, or waiting for a
  // renderer) ends here; its late completion finds nothing.
  const auto it = sGlobalLoadStatusMap.find(clipEntry.mMediaLoadNumber);
  if (it != sGlobalLoadStatusMap.end() && !it->second->mLook && it->second->mClip == entry->mClip) {
    abandoned.push_back(it->second);
    sGlobalLoadStatusMap.erase(it);
    LoadEndedLocked(false);
  }
  boost::atomic_store(&clipEntry.mClip, boost::shared_ptr<QXBaseSequence>());
  released.push_back(entry->mClip);
  entry->mClip.reset();
  // A later registration must not take the next load for done before it is.
  entry->mLoaded = false;
}

void QXClipMediaCache::IssueOpen(const PendingOpen& open) {
  {
    // A pass on another thread may have purged the entry meanwhile.
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    const boost::shared_ptr<QXClip>& current = open.look ? open.entry->mLookClip : open.entry->mClip;
    if (current != open.clip) return;
  }
  const MediaEntry& entry = *open.entry;
  if (open.look) {
    open.clip->RequestAsyncProvidedFrame(entry.mLookInfo);
  } else if (!entry.mMediaInfo.HasMedia()) {
    TOV_TRACE("QXMediaCache", 6,
              "QXClipMediaCache::SetCacheWindow OpenFile: " << entry.mFile.GetFullPathUTF8()
                                                            << ", clip: " << static_cast<const void*>(open.clip.get()));
    open.clip->OpenFile(entry.mFile);
  } else {
    TOV_TRACE("QXMediaCache", 6,
              "QXClipMediaCache::SetCacheWindow RequestAsyncProvidedFrame: "
                  << ConvertGUID(entry.mMediaInfo.mMediaGuid).ToUTF8String()
                  << ", clip: " << static_cast<const void*>(open.clip.get()));
    open.clip->RequestAsyncProvidedFrame(entry.mMediaInfo);
  }
}

// ---- load completions ----

void QXClipMediaCache::LoadEndedLocked(bool failed) {
  if (mPendingLoads > 0) --mPendingLoads;
  if (!mInitialLoadArmed || (!failed && mPendingLoads > 0)) return;
  Delivery d;
  d.kind = Delivery::kInitialLoad;
  d.status = failed ? kQXFailure : kQXSuccess;
  d.sequence = mInitialLoadSequence;
  QueueLocked(std::move(d));
  mInitialLoadArmed = false;
  mInitialLoadSequence.reset();
}

void QXClipMediaCache::OpenClipStatusCallback(_QXResult* result, QXStatusEnum status) {
  if (!result) return;
  const uint64_t n = uint64_t(reinterpret_cast<uintptr_t>(result->refCon));
  boost::shared_ptr<CallbackInfo> record;  // let go after the lock, with its load clip
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    const auto it = sGlobalLoadStatusMap.find(n);
    if (it == sGlobalLoadStatusMap.end()) return;
    record = it->second;
    MediaEntry& entry = *record->mMediaEntry;
    const bool current = record->mClip == (record->mLook ? entry.mLookClip : entry.mClip);
    bool done = true;
    if (current)
      done = record->mCallback(record->mMediaEntry, status);
    else
      record->mCache->LoadEndedLocked(false);  // the entry has moved on: the load only ends
    if (!done) {
      TOV_TRACE("QXMediaCache", 6,
                "QXClipMediaCache::OpenClipStatusCallback (ID)  sGlobalLoadStatusMap.size(): ("
                    << n << ") " << entry.mFile.GetFullPathUTF8() << ", " << sGlobalLoadStatusMap.size());
    } else {
      TOV_TRACE("QXMediaCache", 6,
                "QXClipMediaCache::OpenClipStatusCallback deleting sGlobalLoadStatusMap entry with binding header "
                    << static_cast<const void*>(record->mClip->GetBindingHeader()));
      sGlobalLoadStatusMap.erase(it);
    }
  }
  // A load clip that failed (timed out) no longer waits for the host.
  if (status != kQXSuccess) QXClip::EndWaitForProvidedMedia(record->mClip.get(), true);
  const boost::shared_ptr<QXClipMediaCache> cache = record->mCache;
  record.reset();
  cache->DeliverPending();
}

bool QXClipMediaCache::InvokeNotifiers(boost::shared_ptr<MediaEntry> entry, QXStatusEnum status) {
  ClipEntry& clipEntry = *entry->mClipEntry;
  TOV_TRACE("QXMediaCache", 6,
            "QXClipMediaCache::InvokeNotifiers: (ID), mVideoGuid, mAudioGuid, inStatus: ("
                << clipEntry.mMediaLoadNumber << ") <" << clipEntry.mMediaGuid.ToUTF8String() << "> , <"
                << clipEntry.mGuid.ToUTF8String() << ">, " << int(status));
  if (status != kQXSuccess) {
    // Only the media's clip goes; a look that loaded stays. The media are
    // known not to come: the renderers that wait for them (a frame of an
    // export waits for its renderer) are told so, video first, and the host
    // hears which medium it was. The entry is tried again once it has left
    // the window and come back.
    entry->mClip.reset();
    entry->mLoaded = false;
    entry->mFailed = true;
    QueueNotifyLocked(TargetsLocked(clipEntry.mMediaGuid), kQXMediaCacheClipFailed, boost::shared_ptr<QXClip>());
    QueueNotifyLocked(TargetsLocked(clipEntry.mGuid), kQXMediaCacheClipFailed, boost::shared_ptr<QXClip>());
    Delivery d;
    d.kind = Delivery::kReportFailure;
    d.layerName = entry->mMediaInfo.HasMedia() ? ConvertGUID(entry->mMediaInfo.mMediaGuid).ToUTF8String()
                                               : entry->mFile.GetFullPathUTF8();
    d.status = status;
    QueueLocked(std::move(d));
    LoadEndedLocked(true);
    return true;
  }
  const boost::shared_ptr<QXClip> clip = entry->mClip;
  if (!clip) {
    TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::InvokeNotifiers clipRef == NULL");
    LoadEndedLocked(false);
    return true;
  }
  entry->mLoaded = true;
  boost::atomic_store(&clipEntry.mClip, boost::shared_ptr<QXBaseSequence>(clip));
  QXSourceInfo info;
  std::memset(&info, 0, sizeof info);
  clip->GetSourceInfo(info);
  bool videoDone = !info.hasVideo, audioDone = !info.hasAudio;
  TOV_TRACE("QXMediaCache", 6,
            "QXClipMediaCache::InvokeNotifiers  sGlobalLoadStatusMap.size(), videoDone, audioDone: "
                << sGlobalLoadStatusMap.size() << ", " << videoDone << ", " << audioDone);
  const std::vector<Target> video = TargetsLocked(clipEntry.mMediaGuid);
  if (!video.empty()) {
    TOV_TRACE("QXMediaCache", 7,
              "QXClipMediaCache::InvokeNotifiers video-media: (" << clipEntry.mMediaLoadNumber << ")");
    QueueNotifyLocked(video, kQXMediaCacheClipLoaded, clip);
    videoDone = true;
    Delivery d;
    d.kind = Delivery::kPropagate;
    d.clip = clip;
    d.layerName = LayerNameOf(clipEntry);
    QueueLocked(std::move(d));
  }
  const std::vector<Target> audio = TargetsLocked(clipEntry.mGuid);
  if (!audio.empty()) {
    TOV_TRACE("QXMediaCache", 7,
              "QXClipMediaCache::InvokeNotifiers audio-media: (" << clipEntry.mMediaLoadNumber << ")");
    QueueNotifyLocked(audio, kQXMediaCacheClipLoaded, clip);
    audioDone = true;
  }
  if (!(videoDone && audioDone)) return false;
  LoadEndedLocked(false);
  return true;
}

bool QXClipMediaCache::InvokeLookNotifiers(boost::shared_ptr<MediaEntry> entry, QXStatusEnum status) {
  ClipEntry& clipEntry = *entry->mClipEntry;
  TOV_TRACE("QXMediaCache", 6,
            "QXClipMediaCache::InvokeLookNotifiers ID, inStatus: " << clipEntry.mLookLoadNumber << ", " << int(status));
  if (status != kQXSuccess) {
    // Only the look's clip goes; the media stay as they are.
    entry->mLookClip.reset();
    LoadEndedLocked(true);
    return true;
  }
  if (!entry->mLookClip) {
    TOV_TRACE("QXMediaCache", 6, "QXClipMediaCache::InvokeLookNotifiers clipRef == NULL");
    LoadEndedLocked(false);
    return true;
  }
  Delivery d;
  d.kind = Delivery::kInstallLook;
  d.layerName = LayerNameOf(clipEntry);
  d.still = entry->mLookClip->GetStillFrame();
  QueueLocked(std::move(d));
  LoadEndedLocked(false);
  return true;
}

// ---- deliveries ----

void QXClipMediaCache::DeliverPending() {
  {
    boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
    if (mDelivering || mDeliveries.empty()) return;
    mDelivering = true;
  }
  // The cache outlives the loop even when a delivery lets its owner go.
  const boost::shared_ptr<QXClipMediaCache> self = shared_from_this();
  for (;;) {
    Delivery delivery;
    std::vector<NotificationFunction> functions;
    {
      boost::lock_guard<boost::mutex> lock(msSharedMapMutex);
      if (mDeliveries.empty()) {
        mDelivering = false;
        return;
      }
      delivery = std::move(mDeliveries.front());
      mDeliveries.pop_front();
      // Only registrations still in place are called: one unregistered (or
      // replaced) since the state changed hears nothing.
      for (const Target& target : delivery.targets) {
        const auto it = mNotifiers.find(target.first);
        if (it != mNotifiers.end() && it->second.id == target.second && it->second.function)
          functions.push_back(it->second.function);
      }
    }
    Deliver(delivery, functions);
    // `functions` and `delivery` go here, with no lock held: a function may
    // hold the last reference to a renderer whose destructor unregisters.
  }
}

void QXClipMediaCache::Deliver(const Delivery& delivery, const std::vector<NotificationFunction>& functions) {
  // A delivery that throws is traced; the ones after it still run.
  const auto guarded = [](const char* what, const boost::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      TOV_TRACE("QXMediaCache", 1, "QXClipMediaCache: " << what << " threw: " << e.what());
    } catch (...) {
      TOV_TRACE("QXMediaCache", 1, "QXClipMediaCache: " << what << " threw");
    }
  };
  switch (delivery.kind) {
    case Delivery::kNotify:
      for (const NotificationFunction& function : functions)
        guarded("a ready notification", [&] { function(delivery.clip, delivery.type); });
      break;
    case Delivery::kPropagate:
      if (const boost::shared_ptr<QXSequence> sequence = GetSequence().lock())
        guarded("the layer property hand-over",
                [&] { sequence->PropagateClipPropertyToLayerProperty(delivery.layerName, delivery.clip); });
      break;
    case Delivery::kInstallLook:
      guarded("the look installation", [&] { InstallProvidedLook(delivery.layerName, delivery.still); });
      break;
    case Delivery::kReportFailure: {
      const std::string why = "cannot open " + delivery.layerName + " (status " + std::to_string(int(delivery.status)) +
                              "): its layer is left out";
      TOV_TRACE("QXMediaCache", 1, "QXClipMediaCache: " << why);
      guarded("the failure report", [&] { DisplayMessage("QXClipMediaCache: " + why); });
      break;
    }
    case Delivery::kInitialLoad:
      if (const boost::shared_ptr<QXSequence> sequence = delivery.sequence.lock())
        guarded("the first-window report", [&] { sequence->InitialCacheLoadComplete(delivery.status); });
      break;
  }
}

void QXClipMediaCache::InstallProvidedLook(const std::string& layerName, const boost::shared_ptr<QXStillFrame>& still) {
  const boost::shared_ptr<QXSequence> sequence = GetSequence().lock();
  if (!sequence) return;
  if (layerName == "root")
    sequence->SetupGlobalLookTable(kQXSuccess, still, true);
  else
    sequence->SetVideoLookTable(still, layerName, true);
}

// ---- the process-wide table ----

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
