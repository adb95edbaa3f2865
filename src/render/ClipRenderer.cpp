#include "render/ClipRenderer.h"

#include <chrono>

#include "tovcore/Clock.h"

namespace Vistarix {

bool ClipRenderer::WaitForRendererReady(int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(milliseconds);
  std::unique_lock<std::mutex> lock(mMutex);
  return mReadyCondition.wait_until(lock, deadline, [this] { return mReady; });
}

void ClipRenderer::NotifyRendererReady() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mReady = true;
  }
  // Every waiter: several fill tasks may wait for one renderer.
  mReadyCondition.notify_all();
}

bool ClipRenderer::IsRenderReady() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReady;
}

void ClipRenderer::ClearRendererReady() {
  std::lock_guard<std::mutex> lock(mMutex);
  mReady = false;
}

}  // namespace Vistarix
