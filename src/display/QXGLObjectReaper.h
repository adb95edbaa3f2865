// GL names may only be deleted on the render thread with the context that
// made them current. A texture container released anywhere hands its names
// to the reaper of its device's context: deleted at once when that context is
// current on the releasing thread, otherwise kept until the render thread
// drains them. Names of a context that is gone are dropped.
//
// Owned by its device and shared with the texture containers of its context.
// Any thread hands names over; the render thread drains and abandons. mMutex
// guards the pending names and the context pointer.
#pragma once
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "display/QXGL.h"
#include "os/GLContext.h"

namespace Vistarix {

class QXGLObjectReaper {
 public:
  explicit QXGLObjectReaper(os::GLContext* context) : mContext(context) {}
  void DeleteTextures(const std::vector<GLuint>& names);
  // Deletes what was handed over elsewhere; call with the context current.
  void Drain();
  // The context is about to go: forget its pending names.
  void Abandon();
  size_t PendingCount() const;

 private:
  mutable std::mutex mMutex;
  os::GLContext* mContext;
  std::vector<GLuint> mPendingTextures;
};
using QXGLObjectReaperPtr = boost::shared_ptr<QXGLObjectReaper>;

}  // namespace Vistarix
