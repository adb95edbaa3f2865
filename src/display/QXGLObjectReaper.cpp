/*
 * Deletes released texture names at once or queues them, deciding by the context pointer under one
 * mutex, and frees the queue when drained.
 */
#include "display/QXGLObjectReaper.h"

namespace Vistarix {

void QXGLObjectReaper::DeleteTextures(const std::vector<GLuint>& names) {
  std::vector<GLuint> live;
  // Zero is no texture name, so it is dropped before the lock is taken.
  for (GLuint n : names)
    if (n) live.push_back(n);
  if (live.empty()) return;
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mContext) return;
  if (mContext->IsCurrent()) {
    glDeleteTextures(GLsizei(live.size()), live.data());
    return;
  }
  mPendingTextures.insert(mPendingTextures.end(), live.begin(), live.end());
}

void QXGLObjectReaper::Drain() {
  std::lock_guard<std::mutex> lock(mMutex);
  // When the context is not current the names stay queued for a later call.
  if (!mContext || !mContext->IsCurrent() || mPendingTextures.empty()) return;
  glDeleteTextures(GLsizei(mPendingTextures.size()), mPendingTextures.data());
  mPendingTextures.clear();
}

void QXGLObjectReaper::Abandon() {
  std::lock_guard<std::mutex> lock(mMutex);
  // With the pointer null, later hand-overs and drains return early instead of touching a context
  // that is gone.
  mContext = nullptr;
  mPendingTextures.clear();
}

size_t QXGLObjectReaper::PendingCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPendingTextures.size();
}

}  // namespace Vistarix
