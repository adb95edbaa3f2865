// A clip renderer stands between one clip entry of a track and the media
// link: it holds the media-link renderers that render the clip's audio or
// video, or the clip's still frame, and tells fill tasks when it is ready.
//
// Owned by its clip mixer (shared pointer); the media cache's notification
// and the media link's answers hold it while they run. Threads: the
// session's creating thread builds it; loads and unloads arrive on the
// media cache's threads, renderer answers on the media link's threads;
// fill tasks read it and wait for it on the requesting threads. mMutex
// guards the ready state and everything the concrete renderers hold, so a
// reader always copies a whole pointer; it is never held while calling out.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "corvane/MediaSource.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class QXStillFrame;

class ClipRenderer {
 public:
  explicit ClipRenderer(unsigned long requestSize) : mRequestSize(requestSize) {}
  virtual ~ClipRenderer() = default;
  ClipRenderer(const ClipRenderer&) = delete;
  ClipRenderer& operator=(const ClipRenderer&) = delete;

  // The request's answer is no longer wanted (the media link may still send it).
  virtual void CancelRender(const tovcore::utility::Guid& requestGuid) = 0;
  virtual bool IsAudioRender() = 0;
  virtual bool HasStillFrameRef() = 0;
  virtual corvane::AudioRendererPtr GetAudioRender() = 0;
  // The preview renderer when `preview`, else the full one.
  virtual corvane::VideoRendererPtr GetVideoRender(bool preview) = 0;
  // The GUID a frame of this renderer is named by.
  virtual tovcore::utility::Guid GetGuid() = 0;
  virtual boost::shared_ptr<QXStillFrame> GetStillFrameRef() { return boost::shared_ptr<QXStillFrame>(); }

  // Blocks until the renderer is ready or `milliseconds` (on the core
  // clock's time scale) have passed; true when ready.
  bool WaitForRendererReady(int milliseconds);
  // Marks the renderer ready and wakes every waiter.
  void NotifyRendererReady();
  bool IsRenderReady() const;

 protected:
  // Marks the renderer not ready: its media was unloaded and is loading again.
  void ClearRendererReady();

  unsigned long mRequestSize;
  mutable std::mutex mMutex;
  std::condition_variable mReadyCondition;
  bool mReady = false;
};

}  // namespace Vistarix
