// Pieces of the clip media cache tests: a sequence with its cache, entries
// placed on its tracks as the document readers place them, the host's
// answer to a status-27 request, and a test renderer that records the ready
// notifications it hears.
#pragma once
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "ClipTestSupport.h"
#include "base/KroffTypes.h"
#include "media/QXClipMediaCache.h"
#include "model/ClipEntry.h"
#include "model/QXCallbackManager.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "support/TestImages.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/PixelFormat.h"

namespace cachetest {

using Vistarix::ClipEntry;
using Vistarix::MediaEntry;
using Vistarix::PrepareMediaAsyncInfo;
using Vistarix::QXClip;
using Vistarix::QXClipMediaCache;
using Vistarix::QXSequence;
using Vistarix::QXStillFrame;
using Type = QXClipMediaCache::QXMediaCacheNotificationType;

// A renderer of one render session: it registers under a clip entry's GUID
// and records what it hears. When it goes it unregisters, as the clip
// renderers do; `onDestroy` runs in its destructor too.
class Renderer : public boost::enable_shared_from_this<Renderer> {
 public:
  Renderer(boost::shared_ptr<QXClipMediaCache> cache, tovcore::utility::Guid guid,
           QXClipMediaCache::RenderSessionKey session)
      : mCache(std::move(cache)), mGuid(guid), mSession(session) {}
  ~Renderer() {
    mCache->UnregisterReadyNotification(mGuid, mSession);
    if (onDestroy) onDestroy();
  }

  // Registers a function that holds the renderer strongly (as the clip
  // renderers bind themselves), or weakly.
  void Register(const boost::shared_ptr<ClipEntry>& entry, bool strong = true) {
    QXClipMediaCache::NotificationFunction f;
    if (strong) {
      const boost::shared_ptr<Renderer> self = shared_from_this();
      f = [self](boost::shared_ptr<QXClip> clip, Type type) { self->On(clip, type); };
    } else {
      const boost::weak_ptr<Renderer> weak = shared_from_this();
      f = [weak](boost::shared_ptr<QXClip> clip, Type type) {
        if (const auto self = weak.lock()) self->On(clip, type);
      };
    }
    mCache->RegisterReadyNotification(f, entry, mGuid, mSession);
  }

  void On(const boost::shared_ptr<QXClip>& clip, Type type) {
    if (onNote) onNote(clip, type);
    std::lock_guard<std::mutex> lock(mMutex);
    mNotes.emplace_back(int(type), clip);
    mStillOnArrival.push_back(clip && clip->GetStillFrame());
    mChanged.notify_all();
  }
  // Bounded far beyond the engine's own deadlines: only a hung test ends here.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mNotes.size() >= count; });
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<int> out;
    for (const auto& n : mNotes) out.push_back(n.first);
    return out;
  }
  boost::shared_ptr<QXClip> LastClip() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNotes.empty() ? boost::shared_ptr<QXClip>() : mNotes.back().second;
  }
  // Whether each clip announced had its still frame when it was announced.
  std::vector<bool> StillOnArrival() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStillOnArrival;
  }

  std::function<void(const boost::shared_ptr<QXClip>&, Type)> onNote;
  std::function<void()> onDestroy;

 private:
  boost::shared_ptr<QXClipMediaCache> mCache;
  tovcore::utility::Guid mGuid;
  QXClipMediaCache::RenderSessionKey mSession;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::pair<int, boost::shared_ptr<QXClip>>> mNotes;
  std::vector<bool> mStillOnArrival;
};

inline std::unique_ptr<QXTrackClipInfo> Span(double start, double end) {
  std::unique_ptr<QXTrackClipInfo> info(new QXTrackClipInfo());
  info->startTime = _QXTime64{int64_t(start * 1000), 1000};
  info->inTime = _QXTime64{0, 1000};
  info->outTime = _QXTime64{int64_t((end - start) * 1000), 1000};
  return info;
}

inline PrepareMediaAsyncInfo HostMedia(const _QXGUID& callback) {
  return PrepareMediaAsyncInfo(Vistarix::ConvertGUID(tovcore::utility::Guid::CreateUnique()), callback);
}

// A sequence read as a document would be: its cache knows it.
struct Show {
  Show() {
    sequence = QXSequence::Create(boost::rational<long long>(0), nullptr, nullptr);
    cache = QXClipMediaCache::Of(*sequence);
    cache->SetSequence(sequence);
  }
  // An entry on a track of its own, on the layer named `layer`, spanning
  // [start, end) seconds: a file, media the host prepares, a look, or both.
  boost::shared_ptr<ClipEntry> Add(double start, double end, const std::string& file,
                                   const PrepareMediaAsyncInfo& media = PrepareMediaAsyncInfo(),
                                   const PrepareMediaAsyncInfo& look = PrepareMediaAsyncInfo(),
                                   const std::string& layer = "layer") {
    const auto track = sequence->CreateNewTrack(layer);
    Vistarix::QXLayerProperties props;
    Vistarix::QXLayerPropertyUpdate::GetDefaultProperties(props, 0.0f, 0.0f);
    props.mName = layer;
    const auto info = Span(start, end);
    track->AddClipFromFilePath2(tovcore::filesupport::File(tovcore::UTF8to16(file)), info.get(), media, look, props, 2,
                                false);
    return track->GetClipEntries().begin()->second;
  }
  boost::shared_ptr<MediaEntry> Media(const boost::shared_ptr<ClipEntry>& entry) const {
    return cache->GetEntry(entry->mMediaGuid);
  }
  boost::shared_ptr<Renderer> NewRenderer(const boost::shared_ptr<ClipEntry>& entry, bool audio,
                                          QXClipMediaCache::RenderSessionKey session) {
    return boost::make_shared<Renderer>(cache, audio ? entry->mGuid : entry->mMediaGuid, session);
  }

  boost::shared_ptr<QXSequence> sequence;
  boost::shared_ptr<QXClipMediaCache> cache;
};

// A folder of its own for the test's files.
struct Folder {
  Folder() : path(std::filesystem::temp_directory_path() / ("vx-cache-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string Png(const std::string& name, int width = 4, int height = 2) const {
    const std::string p = path + "/" + name;
    testimages::WriteFile(p,
                          testimages::EncodePNG8(width, height, 3, testimages::Bytes(size_t(width * height * 3), 90)));
    return p;
  }
  std::string path;
};

// The host's side of status 27: it records the requests it is sent.
struct Host {
  Host() {
    rec.mOnNote = [this](_QXResult* r) {
      std::lock_guard<std::mutex> lock(mutex);
      handles.push_back(r->binding);
    };
    registration = Vistarix::QXCallbackManager::Instance().RegisterProc(&Recorder::Proc, &rec, false, nullptr);
  }
  ~Host() { Vistarix::QXCallbackManager::Instance().UnregisterProc(registration); }
  // The handles (binding headers) the requests came from, in order.
  std::vector<const void*> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return handles;
  }
  Recorder rec;
  _QXGUID registration{};
  std::mutex mutex;
  std::vector<const void*> handles;
};

// Answers a waiting clip with a BGRA frame, as kQXProvidePreparedMedia does.
inline void Provide(const void* handle, const QXVideoFrameInfo& info, const void* pixels) {
  const boost::shared_ptr<QXClip> clip = QXClip::FindWaitingClip(handle);
  if (!clip) return;
  clip->CopyAsyncProvidedFrame(&info, pixels);
  QXClip::EndWaitForProvidedMedia(clip.get());
}

inline QXVideoFrameInfo FrameInfo(int width, int height, int rowBytes, bool sameRowOrder) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = Vistarix::ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, width, height};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  info.rowBytes = rowBytes;
  info.sameRowOrder = sameRowOrder ? 1 : 0;
  return info;
}

}  // namespace cachetest
