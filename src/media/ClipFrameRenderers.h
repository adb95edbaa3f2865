// The renderers one clip uses for its single frames (the host's C video
// frames, the frame copies and the export's frames): the renderer used last
// with the options it was asked with, the clip's renderer cache behind it,
// and the C renders under way, each with the renderer that has it, so that a
// cancel reaches that renderer.
//
// Owned by its clip, one for each clip. Used on the host's thread, the
// export's render thread, link threads and the sequence executor. mMutex
// guards the renderer used last, its options and the renders under way; it
// is a leaf: never held while the cache is asked (the cache has its own
// lock), while the link is called or while a renderer goes.
#pragma once
#include <map>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class VideoRendererCache;

class ClipFrameRenderers {
 public:
  ClipFrameRenderers();
  ~ClipFrameRenderers();
  ClipFrameRenderers(const ClipFrameRenderers&) = delete;
  ClipFrameRenderers& operator=(const ClipFrameRenderers&) = delete;

  // The renderer used last when its options are `options`, else empty.
  corvane::VideoRendererPtr For(const corvane::VideoRenderOptions& options) const;
  // Replaces the renderer used last and its options together.
  void Set(const corvane::VideoRendererPtr& renderer, const corvane::VideoRenderOptions& options);
  // The renderer for the options: the one used last, or the cache's for
  // `source` (which then becomes the one used last); empty when neither has one.
  corvane::VideoRendererPtr Take(const corvane::SourcePtr& source, const corvane::VideoRenderOptions& options);

  // A C render under way at `renderer`.
  void AddRender(const tovcore::utility::Guid& request, const corvane::VideoRendererPtr& renderer);
  // Forgets a render (answered); nothing when it is not under way.
  void ForgetRender(const tovcore::utility::Guid& request);
  // Forgets a render and answers the renderer that has it, or empty.
  corvane::VideoRendererPtr TakeRender(const tovcore::utility::Guid& request);

  const boost::shared_ptr<VideoRendererCache>& Cache() const { return mCache; }

 private:
  // ---- under mMutex ----
  mutable std::mutex mMutex;
  corvane::VideoRendererPtr mRenderer;
  corvane::VideoRenderOptions mOptions;
  std::map<tovcore::utility::Guid, corvane::VideoRendererPtr> mRenders;
  // ---- set once ----
  const boost::shared_ptr<VideoRendererCache> mCache;
};

}  // namespace Vistarix
