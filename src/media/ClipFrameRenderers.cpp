/*
 * Remembers the renderer last used for single frames, with its options, and maps render requests
 * to their renderers. Take tries the remembered renderer before the cache; AddRender and
 * TakeRender bracket a render.
 */
#include "media/ClipFrameRenderers.h"

#include "media/VideoRendererCache.h"

namespace Vistarix {

// Defined here because creating the cache needs its full type, which the header only declares.
ClipFrameRenderers::ClipFrameRenderers() : mCache(new VideoRendererCache) {}

ClipFrameRenderers::~ClipFrameRenderers() = default;

corvane::VideoRendererPtr ClipFrameRenderers::For(const corvane::VideoRenderOptions& options) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRenderer && mOptions == options ? mRenderer : corvane::VideoRendererPtr();
}

void ClipFrameRenderers::Set(const corvane::VideoRendererPtr& renderer, const corvane::VideoRenderOptions& options) {
  corvane::VideoRendererPtr old = renderer;
  std::lock_guard<std::mutex> lock(mMutex);
  old.swap(mRenderer);
  mOptions = options;
  // The renderer replaced goes after the lock.
}

corvane::VideoRendererPtr ClipFrameRenderers::Take(const corvane::SourcePtr& source,
                                                   const corvane::VideoRenderOptions& options) {
  if (corvane::VideoRendererPtr renderer = For(options)) return renderer;
  // Asked without mMutex, since For has released it and Set takes it again. Two threads can both
  // get here, and the later Set decides which renderer is remembered.
  corvane::VideoRendererPtr renderer = mCache->GetRenderer(source, options);
  if (renderer) Set(renderer, options);
  return renderer;
}

void ClipFrameRenderers::AddRender(const tovcore::utility::Guid& request, const corvane::VideoRendererPtr& renderer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRenders[request] = renderer;
}

// The returned renderer is dropped here, after TakeRender has released the lock.
void ClipFrameRenderers::ForgetRender(const tovcore::utility::Guid& request) { TakeRender(request); }

corvane::VideoRendererPtr ClipFrameRenderers::TakeRender(const tovcore::utility::Guid& request) {
  corvane::VideoRendererPtr renderer;
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = mRenders.find(request);
  if (it == mRenders.end()) return renderer;
  renderer.swap(it->second);
  mRenders.erase(it);
  return renderer;
}

}  // namespace Vistarix
