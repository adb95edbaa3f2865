/*
 * Keeps the clip entries of one track in a map ordered by tick, with a second map from tick to the
 * key of the entry's media in the sequence's cache. Each way of adding a clip first locks the weak
 * pointer to the sequence and gives up with a trace when it is gone. An entry with media is
 * registered in the cache, then stored on the track, then announced to the sequence; one without
 * media skips the first step. The track's mutex guards both maps and is not held during calls to
 * the cache or the sequence.
 */
#include "model/QXTrack.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
using tovcore::utility::Guid;

bool IsNullGUID(const _QXGUID& g) {
  static const _QXGUID kNull = {};
  return std::memcmp(&g, &kNull, sizeof g) == 0;
}
}  // namespace

bool PrepareMediaAsyncInfo::HasMedia() const { return !IsNullGUID(mMediaGuid); }

// The owner is held weakly, so a track does not keep its sequence alive.
QXTrack::QXTrack(const boost::weak_ptr<QXSequence>& owner, std::string name) : mOwner(owner), mName(std::move(name)) {}

boost::shared_ptr<QXTrack> QXTrack::Create(const boost::weak_ptr<QXSequence>& owner, std::string name) {
  return boost::shared_ptr<QXTrack>(new QXTrack(owner, std::move(name)));
}

// Puts the entry at its tick and cleans up after the one it displaces. A null mediaKey means the
// entry has no media registration. The entry itself must not be null, since ScaleKeyframes and
// DumpTrack call through the stored pointers unchecked.
void QXTrack::Store(int64_t key, const boost::shared_ptr<ClipEntry>& entry, const Guid& mediaKey,
                    const boost::shared_ptr<QXSequence>& owner) {
  // Declared outside the locked block, so the track's reference to the old entry is let go only
  // after the mutex is free.
  boost::shared_ptr<ClipEntry> replaced;
  Guid replacedKey;
  {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    boost::shared_ptr<ClipEntry>& slot = mEntries[key];
    replaced.swap(slot);
    slot = entry;
    // The old key is taken out even when the new entry brings none. If tick 100 held an entry with
    // key A and a clip without media is stored there, 100 leaves mMediaKeys and A is dropped from
    // the cache below.
    const auto it = mMediaKeys.find(key);
    if (it != mMediaKeys.end()) {
      replacedKey = it->second;
      mMediaKeys.erase(it);
    }
    if (!mediaKey.IsNull()) mMediaKeys[key] = mediaKey;
  }
  if (!replaced) return;
  TOV_TRACE("QXSequence", 2,
            "QXTrack::AddClip: track <" << mName << "> replaces the entry at tick " << key << " ("
                                        << replaced->mGuid.ToUTF8String() << ")");
  // The replaced entry plays no more: its media must not be opened either.
  // A registration under the same key made since (for this or another
  // entry) is left alone.
  if (!replacedKey.IsNull()) {
    const boost::shared_ptr<QXSequenceMediaCache> cache = owner->GetQXClipMediaCache();
    if (cache && cache->RemoveEntryFor(replacedKey, replaced.get()))
      TOV_TRACE("QXSequence", 2,
                "QXTrack::AddClip: dropped the media entry " << replacedKey.ToUTF8String() << " of the replaced entry");
  }
}

// Registers the media entry, then stores its clip entry, so media->mClipEntry must be set before
// the call. When storing throws, the exception passes through to the caller, which then does not
// announce the clip.
void QXTrack::RegisterAndStore(const boost::shared_ptr<QXSequence>& owner, const Guid& key,
                               const boost::shared_ptr<MediaEntry>& media, int64_t tick) {
  const boost::shared_ptr<QXSequenceMediaCache> cache = owner->GetQXClipMediaCache();
  if (!cache) {
    // Only a program without the media folder makes such a sequence: the
    // entry is kept, and its media is never opened.
    TOV_TRACE("QXSequence", 1, "QXTrack::AddClip: track <" << mName << "> has no media cache; media not registered");
    // The null key records that nothing was registered, so a later replacement at this tick does
    // not look for a registration.
    Store(tick, media->mClipEntry, Guid(), owner);
    return;
  }
  cache->AddEntry(key, media);
  try {
    Store(tick, media->mClipEntry, key, owner);
  } catch (...) {
    // Takes back the registration made above, but only if the key still serves this entry; one
    // made meanwhile by another thread stays.
    cache->RemoveEntryFor(key, media->mClipEntry.get());
    throw;
  }
}

// Adds a clip the caller already has, so no media entry is made. Returns the new entry, or an
// empty pointer when the sequence is gone.
boost::shared_ptr<ClipEntry> QXTrack::AddClipFromQXClip(const boost::shared_ptr<QXBaseSequence>& clip,
                                                        const QXTrackClipInfo* info, const QXLayerProperties& props,
                                                        uint32_t kind, bool hud) {
  const boost::shared_ptr<QXSequence> owner = mOwner.lock();
  if (!owner) {
    TOV_TRACE("QXSequence", 1, "QXTrack::AddClipFromQXClip: the sequence of track <" << mName << "> is gone");
    return boost::shared_ptr<ClipEntry>();
  }
  const boost::shared_ptr<ClipEntry> entry = ClipEntry::Create(clip, info, props, kind);
  // Set before the entry is stored, because from then on other threads can reach it through
  // GetClipEntries.
  entry->mHeadsUpDisplay = hud;
  Store(entry->mSequenceInTime, entry, Guid(), owner);
  owner->AddClip(entry);
  return entry;
}

void QXTrack::AddClipForAnimation(const QXTrackClipInfo* info, const QXLayerProperties& props, bool hud) {
  AddClipFromQXClip(boost::shared_ptr<QXBaseSequence>(), info, props, kQXClipEntryAnimationOnly, hud);
}

// Unlike a clip added from a file, the entry is registered under the look's own media GUID. Two
// clips with the same look GUID therefore share one key, and the cache holds the later
// registration.
void QXTrack::AddClipForAnimation2(const QXTrackClipInfo* info, const PrepareMediaAsyncInfo& look,
                                   const QXLayerProperties& props, bool hud) {
  const boost::shared_ptr<QXSequence> owner = mOwner.lock();
  if (!owner) {
    TOV_TRACE("QXSequence", 1, "QXTrack::AddClipForAnimation2: the sequence of track <" << mName << "> is gone");
    return;
  }
  const boost::shared_ptr<ClipEntry> entry =
      ClipEntry::Create(boost::shared_ptr<QXBaseSequence>(), info, props, kQXClipEntryAnimationOnly);
  entry->mHeadsUpDisplay = hud;
  entry->mManagedContent = true;
  const boost::shared_ptr<MediaEntry> media(new MediaEntry);
  media->mLookInfo = look;
  media->mClipEntry = entry;
  const Guid key = ConvertGUID(look.mMediaGuid);
  // Registered first: an entry on the track always has its media entry.
  RegisterAndStore(owner, key, media, entry->mSequenceInTime);
  owner->AddClip(entry);
}

// Common path of the file-based adds. A null look leaves the media entry's look info as it was
// constructed.
void QXTrack::AddWithMediaEntry(const tovcore::filesupport::File& file, const QXTrackClipInfo* info,
                                const PrepareMediaAsyncInfo& mediaInfo, const PrepareMediaAsyncInfo* look,
                                const QXLayerProperties& props, uint32_t kind, bool hud) {
  const boost::shared_ptr<QXSequence> owner = mOwner.lock();
  if (!owner) {
    TOV_TRACE("QXSequence", 1, "QXTrack::AddClipFromFilePath: the sequence of track <" << mName << "> is gone");
    return;
  }
  // One fresh GUID serves as both the clip entry's source and the cache key, so adding the same
  // file twice gives two independent registrations.
  const Guid g = Guid::CreateUnique();
  const boost::shared_ptr<MediaEntry> media(new MediaEntry);
  media->mFile = file;
  media->mMediaInfo = mediaInfo;
  if (look) media->mLookInfo = *look;
  const boost::shared_ptr<ClipEntry> entry = ClipEntry::Create(g, info, props, kind);
  entry->mManagedContent = true;
  entry->mHeadsUpDisplay = hud;
  media->mClipEntry = entry;
  // Registered first: an entry on the track always has its media entry.
  RegisterAndStore(owner, g, media, entry->mStartTime);
  owner->AddClip(entry);
}

void QXTrack::AddClipFromFilePath(const tovcore::filesupport::File& file, const QXTrackClipInfo* info,
                                  const PrepareMediaAsyncInfo& media, const QXLayerProperties& props, uint32_t kind,
                                  bool hud) {
  AddWithMediaEntry(file, info, media, nullptr, props, kind, hud);
}

void QXTrack::AddClipFromFilePath2(const tovcore::filesupport::File& file, const QXTrackClipInfo* info,
                                   const PrepareMediaAsyncInfo& media, const PrepareMediaAsyncInfo& look,
                                   const QXLayerProperties& props, uint32_t kind, bool hud) {
  AddWithMediaEntry(file, info, media, &look, props, kind, hud);
}

// For callers with no layer properties or media info of their own: uses the default properties for
// 0.0 by 0.0 and a default-constructed media info.
void QXTrack::AddClipFromFilePath(const tovcore::filesupport::File& file, const QXTrackClipInfo* info, uint32_t kind,
                                  bool hud) {
  QXLayerProperties props;
  QXLayerPropertyUpdate::GetDefaultProperties(props, 0.0f, 0.0f);
  AddWithMediaEntry(file, info, PrepareMediaAsyncInfo(), nullptr, props, kind, hud);
}

// Takes the lock exclusively, although the map keeps its shape, because the entries themselves are
// changed.
void QXTrack::ScaleKeyframes(QXPropertyIndex index, float factor) {
  std::unique_lock<std::shared_mutex> lock(mMutex);
  for (auto& item : mEntries) item.second->ScaleKeyframes(index, factor);
}

void QXTrack::DumpTrack() const {
  TOV_TRACE("DumpTracks", 6, "--- track <" << mName << "> ---");
  std::shared_lock<std::shared_mutex> lock(mMutex);
  for (const auto& item : mEntries) item.second->DumpKeyframe();
}

void QXTrack::InsertScalarKeyFrame(_QXTime64, float, QXKeyframeType, const _QXGUID&) {}

// The map is copied but the entries are shared: later additions do not appear in the copy, while
// changes to an entry do. An entry in the copy stays alive even after the track replaces it.
QXTrack::EntryMap QXTrack::GetClipEntries() const {
  std::shared_lock<std::shared_mutex> lock(mMutex);
  return mEntries;
}

// Counts occupied ticks, not calls: two clips added at the same tick count as one.
size_t QXTrack::GetClipEntryCount() const {
  std::shared_lock<std::shared_mutex> lock(mMutex);
  return mEntries.size();
}

}  // namespace Vistarix
