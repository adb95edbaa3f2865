// The dispatcher's rows of the video frames the host makes, maps and frees.
// The frames the host holds are found through their registry
// (VideoFrame::FindHostFrame), which the frame resolver installed here
// consults before a handle is read through: a freed, unknown or doubly freed
// frame handle is refused, and a frame is pinned for the length of the call
// that acts on it.
//
// Any host thread; the registry has its own lock.
#include "api/VistaroDispatchRows.h"
#include "media/KroffVideoFrame.h"

namespace Vistarix {

namespace {

bool FindVideoFrame(void* handle, DispatchObject& out) {
  const boost::shared_ptr<VideoFrame> frame = VideoFrame::FindHostFrame(handle);
  if (!frame) return false;
  out.owner = frame.get();
  out.pin = frame;
  return true;
}

[[maybe_unused]] const bool sResolverInstalled = [] {
  InstallVideoFrameResolver();
  return true;
}();

}  // namespace

void InstallVideoFrameResolver() { SetDispatchResolver(DispatchHandle::kVideoFrame, &FindVideoFrame); }

namespace rows {

uintptr_t MakeVideoFrame(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  const auto* info = static_cast<const QXVideoFrameInfo*>(p1);
  if (!info) return 0;
  return reinterpret_cast<uintptr_t>(VideoFrame::HandToHost(VideoFrame::Make(*info)));
}

uintptr_t MapVideoFrame(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  auto* info = static_cast<QXVideoFrameInfo*>(p1);
  if (!info) return 0;
  VideoFrame* frame = static_cast<VideoFrame*>(target.owner);
  return reinterpret_cast<uintptr_t>(frame->HasWritableData() ? frame->MapWritable(*info) : frame->Map(*info));
}

uintptr_t FreeVideoFrame(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  // The frame goes when the dispatcher's pin does, at the end of the call.
  VideoFrame::ReleaseHostFrame(target.handle);
  return 0;
}

}  // namespace rows
}  // namespace Vistarix
