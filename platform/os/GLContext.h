// OpenGL contexts on Mesa through EGL, in place of the platform's view-bound
// OpenGL context class.
//
// Every context lives on one process-wide EGL display of the surfaceless
// platform (EGL_PLATFORM_SURFACELESS_MESA), so it needs no window system and
// runs headless on the software rasteriser. A context is a legacy 2.1
// compatibility context with an RGBA8 / depth 24 / stencil 8 configuration.
// Without a view it is made current with no surface (drawing goes into
// framebuffer objects); with a view it draws into a pbuffer of the view's
// backing size, whose picture each FlushBuffer hands to the view's
// presentProc.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <vistarix/VistaroHostView.h>

namespace os {

class GLContext {
 public:
  // A new context, or an empty pointer (the reason in LastGLContextError()).
  static boost::shared_ptr<GLContext> Create();
  // Opens the process's display and starts the driver now, on the calling
  // thread, when neither is done yet (Create does both otherwise). The
  // driver starts threads of its own with its first context, and they take
  // the name of the thread that makes it. False when there is no display
  // (the reason in LastGLContextError()).
  static bool OpenDisplay();
  ~GLContext();
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;

  // Makes this context current on the calling thread, with the view's
  // drawable when it has one. False when EGL refuses.
  bool MakeCurrent();
  // Leaves the calling thread with no current context.
  static void ClearCurrent();
  bool IsCurrent() const;
  // True when some context of ours is current on the calling thread.
  static bool AnyCurrent();

  // Attaches the drawable of `view` (not owned; null detaches). A view with
  // a native window gets a window surface when the display offers one,
  // otherwise a pbuffer of the view's backing size.
  void SetView(VistaroHostView* view);
  VistaroHostView* View() const { return mView; }
  // Drops the drawable; the view stays remembered.
  void ClearDrawable();
  // Re-reads the view's backing size and re-makes the pbuffer when it changed.
  void Update();
  // Presents the frame: swaps a window surface; for a pbuffer reads the
  // picture back and hands it to the view's presentProc (when set).
  void FlushBuffer();
  // Asks the drawable to wait for that many display refreshes per swap
  // (pbuffers do not pace).
  void SetSwapInterval(int interval);

  // The drawable's size in pixels (0 x 0 without one).
  int32_t DrawableWidth() const { return mSurfaceWidth; }
  int32_t DrawableHeight() const { return mSurfaceHeight; }
  bool HasWindowSurface() const { return mWindowSurface; }

 private:
  GLContext() = default;
  void DestroySurface();
  bool MakeSurface();

  void* mContext = nullptr;  // EGLContext
  void* mSurface = nullptr;  // EGLSurface
  bool mWindowSurface = false;
  int32_t mSurfaceWidth = 0;
  int32_t mSurfaceHeight = 0;
  VistaroHostView* mView = nullptr;
  int mSwapInterval = 1;
  std::vector<uint8_t> mPicture;
};
using GLContextPtr = boost::shared_ptr<GLContext>;

// Why the last Create failed ("" when it did not).
std::string LastGLContextError();

// The backing rectangle of a view in pixels: the bounds scaled by the backing
// scale (1 when unset), truncated to integers. A flipped view has the same
// backing size as an unflipped one (only the sense of y differs), so the size
// is never negative. All zero for a null view.
struct BackingRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
BackingRect ComputeBackingRect(const VistaroHostView* view);

}  // namespace os
