// One track of a sequence: a named, time-ordered set of clip entries, and the
// two records through which an entry's media and look image are registered
// with the sequence's clip media cache.
#pragma once
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <vistarix/VistaroModelTypes.h>
#include <vistarix/VistaroTypes.h>

#include "base/HandleHeader.h"
#include "model/ClipEntry.h"
#include "model/QXLayerProperties.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class QXBaseSequence;
class QXClip;
class QXSequence;

// Media (or a look image) that the host prepares itself. A null media GUID
// means there is none: the cache then opens the media file, or loads no look.
struct PrepareMediaAsyncInfo {
  PrepareMediaAsyncInfo() : mMediaGuid(), mCallbackGuid() {}
  PrepareMediaAsyncInfo(const _QXGUID& media, const _QXGUID& callback) : mMediaGuid(media), mCallbackGuid(callback) {}
  bool HasMedia() const;

  _QXGUID mMediaGuid;     // names the media; the request GUID of the host's answer
  _QXGUID mCallbackGuid;  // carried with it unchanged
};

// One clip entry's media as the clip media cache holds it. The track makes
// it; the cache (media folder) alone opens and fills its clips.
struct MediaEntry {
  boost::shared_ptr<ClipEntry> mClipEntry;
  tovcore::filesupport::File mFile;  // empty for host-provided media and looks
  PrepareMediaAsyncInfo mMediaInfo;
  boost::shared_ptr<QXClip> mClip;  // the load clip while loading or loaded
  bool mLoaded = false;
  // The last media load failed: not tried again until the entry has left the
  // cache's window (so a missing file is not reopened for every frame).
  bool mFailed = false;
  PrepareMediaAsyncInfo mLookInfo;
  boost::shared_ptr<QXClip> mLookClip;
  bool mGlobalLook = false;  // the look applies to the whole picture
};

// Orders the entries of a track by their tick, signed ascending.
struct cmp_TickTime {
  bool operator()(int64_t a, int64_t b) const { return a < b; }
};

// Owned by its sequence (shared pointer); the host's handle stays valid while
// the sequence holds it. Threads: host threads and the document reader add
// entries; render sessions copy them. mMutex guards the entries and their
// media keys (adds exclusive, readers shared); the clip media cache is called
// outside it.
class QXTrack {
 public:
  using EntryMap = std::map<int64_t, boost::shared_ptr<ClipEntry>, cmp_TickTime>;

  // The track refers to its sequence weakly: a track kept by someone else
  // after its sequence has gone adds nothing more.
  QXTrack(const boost::weak_ptr<QXSequence>& owner, std::string name);
  QXTrack(const QXTrack&) = delete;
  QXTrack& operator=(const QXTrack&) = delete;
  static boost::shared_ptr<QXTrack> Create(const boost::weak_ptr<QXSequence>& owner, std::string name);

  // The handle the host holds for this track.
  BindingHeader* GetBindingHeader() { return mBindingHeader.Get(); }
  const std::string& GetName() const { return mName; }
  boost::shared_ptr<QXSequence> GetOwner() const { return mOwner.lock(); }

  // The adds. Clip and animation entries are keyed by their sequence in
  // time, file-path entries by their start time; an entry under a key that
  // is taken replaces the one there, whose media entry then leaves the
  // cache. An entry with media is stored only once its media entry has been
  // registered. With the sequence gone they add nothing (traced).
  boost::shared_ptr<ClipEntry> AddClipFromQXClip(const boost::shared_ptr<QXBaseSequence>& clip,
                                                 const QXTrackClipInfo* info, const QXLayerProperties& props,
                                                 uint32_t kind, bool hud);
  void AddClipForAnimation(const QXTrackClipInfo* info, const QXLayerProperties& props, bool hud);
  void AddClipForAnimation2(const QXTrackClipInfo* info, const PrepareMediaAsyncInfo& look,
                            const QXLayerProperties& props, bool hud);
  void AddClipFromFilePath(const tovcore::filesupport::File& file, const QXTrackClipInfo* info,
                           const PrepareMediaAsyncInfo& media, const QXLayerProperties& props, uint32_t kind, bool hud);
  void AddClipFromFilePath2(const tovcore::filesupport::File& file, const QXTrackClipInfo* info,
                            const PrepareMediaAsyncInfo& media, const PrepareMediaAsyncInfo& look,
                            const QXLayerProperties& props, uint32_t kind, bool hud);
  // With no prepared media and the default properties of a 0 x 0 layer.
  void AddClipFromFilePath(const tovcore::filesupport::File& file, const QXTrackClipInfo* info, uint32_t kind,
                           bool hud);

  // Multiplies one property's keyframes of every entry, in key order.
  void ScaleKeyframes(QXPropertyIndex index, float factor);
  // Traces "--- track <name> ---" on "DumpTracks" (level 6), then each
  // entry's keyframes in key order.
  void DumpTrack() const;
  // Keyframes reach a track only through clip records: does nothing.
  void InsertScalarKeyFrame(_QXTime64 time, float value, QXKeyframeType type, const _QXGUID& id);

  // A copy of the entries, taken under the track's lock: render sessions
  // read it while the host may still add clips.
  EntryMap GetClipEntries() const;
  size_t GetClipEntryCount() const;

 private:
  // Stores `entry` under `key`. `mediaKey` is the cache key of its media
  // entry (null for none). A replaced entry's media entry is dropped from
  // the cache unless it is the one just registered.
  void Store(int64_t key, const boost::shared_ptr<ClipEntry>& entry, const tovcore::utility::Guid& mediaKey,
             const boost::shared_ptr<QXSequence>& owner);
  // Registers the media entry with the cache, then stores its clip entry;
  // a failed store takes the registration back.
  void RegisterAndStore(const boost::shared_ptr<QXSequence>& owner, const tovcore::utility::Guid& key,
                        const boost::shared_ptr<MediaEntry>& media, int64_t tick);
  void AddWithMediaEntry(const tovcore::filesupport::File& file, const QXTrackClipInfo* info,
                         const PrepareMediaAsyncInfo& media, const PrepareMediaAsyncInfo* look,
                         const QXLayerProperties& props, uint32_t kind, bool hud);

  HandleHeader mBindingHeader{this};
  mutable std::shared_mutex mMutex;  // guards mEntries and mMediaKeys
  EntryMap mEntries;
  // The cache key of the media entry registered for the entry at each tick.
  std::map<int64_t, tovcore::utility::Guid, cmp_TickTime> mMediaKeys;
  boost::weak_ptr<QXSequence> mOwner;
  std::string mName;
};

}  // namespace Vistarix
