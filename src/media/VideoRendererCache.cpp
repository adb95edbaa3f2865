/*
 * Hands out a video renderer for a set of render options, first from a small list kept in order of
 * use, otherwise by asking the source and blocking until its callback delivers one. The list has
 * one mutex and each request has another of its own, so lookups go on while a request is pending.
 * Searching and adding take the list's lock separately, so two callers that miss together each
 * make a request.
 */
#include "media/VideoRendererCache.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tovcore/Clock.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {

// Where MakeRenderer and the link's answer meet.
struct RendererAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  // Kept apart from renderer because an answer may carry an empty one. The mutex guards both.
  bool done = false;
  corvane::VideoRendererPtr renderer;
};

}  // namespace

bool IsMediaLinkThread() {
  for (int i = 0; i < corvane::kLinkThreadCount; ++i)
    if (corvane::LinkThreadAt(i)->IsCurrentThread()) return true;
  return false;
}

corvane::VideoRendererPtr VideoRendererCache::GetRenderer(const corvane::SourcePtr& source,
                                                          const corvane::VideoRenderOptions& options) {
  if (corvane::VideoRendererPtr renderer = FindRenderer(options)) return renderer;
  return MakeRenderer(source, options);
}

corvane::VideoRendererPtr VideoRendererCache::FindRenderer(const corvane::VideoRenderOptions& options) {
  boost::mutex::scoped_lock lock(mMutex);
  for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
    if ((*it)->mOptions != options) continue;
    // Relinks the node without copying it, so on either path the match now stands at the front.
    if (it != mEntries.begin()) mEntries.splice(mEntries.begin(), mEntries, it);
    return mEntries.front()->mRenderer;
  }
  return corvane::VideoRendererPtr();
}

corvane::VideoRendererPtr VideoRendererCache::MakeRenderer(const corvane::SourcePtr& source,
                                                           const corvane::VideoRenderOptions& options) {
  if (!source || !source->HasVideo()) return corvane::VideoRendererPtr();
  if (IsMediaLinkThread()) {
    // The answer may have to come on this very thread: waiting would never end.
    TOV_TRACE("QXClip", 1, "VideoRendererCache::MakeRenderer: refused on a media-link thread");
    return corvane::VideoRendererPtr();
  }
  const boost::shared_ptr<RendererAnswer> answer(new RendererAnswer);
  try {
    // The status is not looked at: an empty renderer is what counts as a refusal.
    source->GetVideoRenderer(
        [answer](corvane::ConnectionStatus, const corvane::VideoRendererPtr& renderer) {
          std::lock_guard<std::mutex> lock(answer->mutex);
          answer->renderer = renderer;
          answer->done = true;
          answer->answered.notify_all();
        },
        options);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 1, "VideoRendererCache::MakeRenderer: " << e.what());
    return corvane::VideoRendererPtr();
  }
  corvane::VideoRendererPtr renderer;
  {
    std::unique_lock<std::mutex> lock(answer->mutex);
    // One fixed point on a steady clock, so spurious wake-ups do not lengthen the wait. It is
    // taken after the request returns, so time spent in that call is not counted.
    const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(kRendererTimeoutMs);
    // The predicate is tested before sleeping, so an answer that came during the request is not
    // missed.
    if (!answer->answered.wait_until(lock, deadline, [&] { return answer->done; })) {
      TOV_TRACE("QXClip", 1, "VideoRendererCache::MakeRenderer: no answer from the media link in time");
      return corvane::VideoRendererPtr();
    }
    renderer = answer->renderer;
  }
  // An empty answer is not kept, so the next call asks again.
  if (!renderer) return renderer;
  const boost::shared_ptr<VideoRendererCacheEntry> entry(new VideoRendererCacheEntry{options, renderer});
  // With four entries kept, the last one moves here and three remain before the new one goes in.
  std::list<boost::shared_ptr<VideoRendererCacheEntry>> evicted;
  {
    boost::mutex::scoped_lock lock(mMutex);
    while (mEntries.size() >= kCapacity) evicted.splice(evicted.begin(), mEntries, std::prev(mEntries.end()));
    mEntries.push_front(entry);
  }
  // Evicted renderers go here, after the lock.
  return renderer;
}

std::vector<corvane::VideoRenderOptions> VideoRendererCache::GetKeptOptions() const {
  std::vector<corvane::VideoRenderOptions> out;
  boost::mutex::scoped_lock lock(mMutex);
  for (const auto& e : mEntries) out.push_back(e->mOptions);
  return out;
}

size_t VideoRendererCache::Size() const {
  boost::mutex::scoped_lock lock(mMutex);
  return mEntries.size();
}

}  // namespace Vistarix
