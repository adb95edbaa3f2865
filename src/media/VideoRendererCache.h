// The video renderers a clip keeps for its single-frame requests: up to four,
// by render options, most recently used first. Asking the media link for a
// renderer is a request to another application and a wait for its answer, so
// successive frames with the same options reuse one.
//
// Owned by its clip (shared pointer). Any thread: mMutex guards the list and
// is never held while the link is asked or waited for. A waiting caller and
// the link's answer meet in a state both hold, so an answer that comes after
// the wait has given up touches nothing that has gone.
#pragma once
#include <cstddef>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "corvane/MediaLink.h"
#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"

namespace Vistarix {

struct VideoRendererCacheEntry {
  corvane::VideoRenderOptions mOptions;
  corvane::VideoRendererPtr mRenderer;
};

class VideoRendererCache {
 public:
  static constexpr size_t kCapacity = 4;
  // How long MakeRenderer waits for the link's answer, in milliseconds
  // before the core clock's time scale.
  static constexpr int kRendererTimeoutMs = 20000;

  // FindRenderer, else MakeRenderer.
  corvane::VideoRendererPtr GetRenderer(const corvane::SourcePtr& source, const corvane::VideoRenderOptions& options);
  // The renderer kept for exactly these options (VideoRenderOptions ==),
  // moved to the front; empty when none is.
  corvane::VideoRendererPtr FindRenderer(const corvane::VideoRenderOptions& options);
  // Asks the source for a renderer and waits for the answer, at most
  // kRendererTimeoutMs on the core clock. The answer goes to the front of
  // the list, the least recently used entry out when four are kept. Empty
  // without a source or video, when the link answers none, raises LinkError,
  // does not answer in time, or when called on a link thread (whose
  // answer the wait would block).
  corvane::VideoRendererPtr MakeRenderer(const corvane::SourcePtr& source, const corvane::VideoRenderOptions& options);

  // The options kept, most recently used first.
  std::vector<corvane::VideoRenderOptions> GetKeptOptions() const;
  size_t Size() const;

 private:
  mutable boost::mutex mMutex;
  std::list<boost::shared_ptr<VideoRendererCacheEntry>> mEntries;
};

// True on one of the media link's answer threads.
bool IsMediaLinkThread();

}  // namespace Vistarix
