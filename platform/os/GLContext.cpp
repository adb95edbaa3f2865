/*
 * Creates OpenGL contexts on one shared EGL display and gives each an optional drawable made from
 * a host view. The display is opened once, under a lock, and its outcome, good or bad, serves
 * later calls. A context starts without a surface; SetView makes one, Update remakes a pbuffer
 * whose pixel size changed, and FlushBuffer swaps a window or reads the pbuffer back for the host.
 * Replacing a surface leaves a current context current but without a drawable, so the methods that
 * replace it call MakeCurrent afterwards.
 */
#include "os/GLContext.h"

// Both macros must come before the GL and EGL headers, which declare extension and later functions
// such as glBindFramebuffer only when they are set.
#define GL_GLEXT_PROTOTYPES 1
#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace os {
namespace {

struct DisplayState {
  std::mutex mutex;
  // Set before the first attempt, so a failure is final for the process: later calls get the
  // stored error instead of trying again.
  bool tried = false;
  // Stays EGL_NO_DISPLAY until a configuration has been found too, so a display seen here implies
  // a usable config.
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  std::string error;
};

DisplayState& State() {
  // Never destroyed and never terminated: contexts may outlive static
  // destructors, and the driver's own exit handling releases the display.
  static DisplayState* s = new DisplayState;
  return *s;
}

// Kept per thread, so a failure on one thread does not overwrite the reason another is about to
// read.
thread_local std::string tLastError;

std::string EGLErrorText(const char* what) {
  char buf[96];
  // eglGetError also resets the error, so this has to run straight after the failed call and only
  // once for it.
  std::snprintf(buf, sizeof buf, "%s failed (EGL error 0x%04X)", what, unsigned(eglGetError()));
  return buf;
}

// Opens the surfaceless display and picks the configuration once per process.
bool EnsureDisplay(EGLDisplay* display, EGLConfig* config) {
  DisplayState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.tried) {
    s.tried = true;
    // This is an extension entry point, so it is looked up at run time.
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
      s.error = "eglGetPlatformDisplayEXT is not available";
    } else {
      EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      EGLint major = 0, minor = 0;
      // The order matters: eglChooseConfig needs an initialised display, and each step runs only
      // when the one before it succeeded.
      if (d == EGL_NO_DISPLAY) {
        s.error = EGLErrorText("eglGetPlatformDisplayEXT(surfaceless)");
      } else if (!eglInitialize(d, &major, &minor)) {
        s.error = EGLErrorText("eglInitialize");
      } else if (!eglBindAPI(EGL_OPENGL_API)) {
        s.error = EGLErrorText("eglBindAPI(EGL_OPENGL_API)");
      } else {
        // The sizes are minimums, so the chosen configuration may have more bits. The pbuffer bit
        // is needed because MakeSurface falls back to pbuffers.
        const EGLint attributes[] = {EGL_SURFACE_TYPE,
                                     EGL_PBUFFER_BIT,
                                     EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_ALPHA_SIZE,
                                     8,
                                     EGL_DEPTH_SIZE,
                                     24,
                                     EGL_STENCIL_SIZE,
                                     8,
                                     EGL_NONE};
        EGLConfig c = nullptr;
        EGLint count = 0;
        // eglChooseConfig can succeed and still match nothing, hence the test of count.
        if (!eglChooseConfig(d, attributes, &c, 1, &count) || count < 1) {
          s.error = "no EGL configuration with RGBA8, depth 24 and stencil 8";
        } else {
          s.display = d;
          s.config = c;
        }
      }
    }
  }
  *display = s.display;
  *config = s.config;
  // Copied on each failing call, so a thread that arrives after the first failure also learns the
  // reason.
  if (s.display == EGL_NO_DISPLAY) tLastError = s.error;
  return s.display != EGL_NO_DISPLAY;
}

// A GLContext exists only after EnsureDisplay has succeeded, so its member functions can count on
// a display; the static ClearCurrent may run earlier and has to check.
EGLDisplay Display() { return State().display; }

}  // namespace

std::string LastGLContextError() { return tLastError; }

namespace {
// The host's values may be anything: NaN becomes 0 and values beyond the
// 32-bit range are held at its ends (a plain conversion would be undefined).
int32_t ToPixels(double v) {
  // Only NaN is unequal to itself.
  if (!(v == v)) return 0;
  v = std::trunc(v);
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}
}  // namespace

BackingRect ComputeBackingRect(const VistaroHostView* view) {
  BackingRect r;
  if (!view) return r;
  // A scale of zero, a negative one, NaN or infinity counts as 1.
  const double scale = view->backingScale > 0 && std::isfinite(view->backingScale) ? view->backingScale : 1.0;
  r.x = ToPixels(view->x * scale);
  r.y = ToPixels(view->y * scale);
  // The sign is dropped before scaling: a width of -640.5 at scale 2 gives 1281 pixels.
  r.width = ToPixels(std::fabs(view->width) * scale);
  r.height = ToPixels(std::fabs(view->height) * scale);
  return r;
}

bool GLContext::OpenDisplay() {
  tLastError.clear();
  EGLDisplay display;
  EGLConfig config;
  if (!EnsureDisplay(&display, &config)) return false;
  // The driver starts its threads with the first context: one is made and
  // let go here, once.
  static std::once_flag once;
  std::call_once(once, [] { Create(); });
  return true;
}

boost::shared_ptr<GLContext> GLContext::Create() {
  tLastError.clear();
  EGLDisplay display;
  EGLConfig config;
  if (!EnsureDisplay(&display, &config)) return {};
  // eglBindAPI is per thread: bind on every thread that makes a context.
  eglBindAPI(EGL_OPENGL_API);
  // FlushBuffer uses glPushClientAttrib, which core profiles lack, so a change of version or
  // profile must keep the legacy calls.
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               2,
                               EGL_CONTEXT_MINOR_VERSION,
                               1,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                               EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) {
    tLastError = EGLErrorText("eglCreateContext");
    return {};
  }
  // The constructor is private, so boost::make_shared cannot be used here.
  boost::shared_ptr<GLContext> result(new GLContext);
  result->mContext = context;
  return result;
}

GLContext::~GLContext() {
  EGLDisplay display = Display();
  // EGL puts off destroying a context while it is current, so it is released first. On another
  // thread where it is still current, it lives on until that thread lets go.
  if (eglGetCurrentContext() == mContext) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  DestroySurface();
  if (mContext) eglDestroyContext(display, mContext);
}

bool GLContext::MakeCurrent() {
  eglBindAPI(EGL_OPENGL_API);
  EGLSurface surface = mSurface ? EGLSurface(mSurface) : EGL_NO_SURFACE;
  // One surface serves for drawing and reading, which lets FlushBuffer read back what was drawn.
  return eglMakeCurrent(Display(), surface, surface, EGLContext(mContext)) == EGL_TRUE;
}

void GLContext::ClearCurrent() {
  EGLDisplay display = Display();
  if (display != EGL_NO_DISPLAY) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool GLContext::IsCurrent() const { return mContext && eglGetCurrentContext() == EGLContext(mContext); }

bool GLContext::AnyCurrent() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

void GLContext::DestroySurface() {
  if (!mSurface) return;
  EGLDisplay display = Display();
  const bool current = IsCurrent();
  // A surface that is still bound would not be destroyed at once. Rebinding without one frees it
  // and keeps the context current, so GL calls still reach this context.
  if (current) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGLContext(mContext));
  eglDestroySurface(display, EGLSurface(mSurface));
  mSurface = nullptr;
  mWindowSurface = false;
  mSurfaceWidth = mSurfaceHeight = 0;
}

bool GLContext::MakeSurface() {
  // The old surface goes first, because EGL allows a native window only one window surface at a
  // time. When a later step fails, the context is therefore left with no drawable.
  DestroySurface();
  if (!mView) return false;
  EGLDisplay display = Display();
  EGLConfig config = State().config;
  if (mView->nativeWindow) {
    EGLSurface s = eglCreateWindowSurface(display, config, EGLNativeWindowType(mView->nativeWindow), nullptr);
    if (s != EGL_NO_SURFACE) {
      mSurface = s;
      mWindowSurface = true;
      EGLint w = 0, h = 0;
      // A window's size comes from EGL, not from the view's bounds.
      eglQuerySurface(display, s, EGL_WIDTH, &w);
      eglQuerySurface(display, s, EGL_HEIGHT, &h);
      mSurfaceWidth = w;
      mSurfaceHeight = h;
      eglSwapInterval(display, mSwapInterval);
      return true;
    }
    // The surfaceless platform has no windows: draw offscreen instead.
  }
  const BackingRect r = ComputeBackingRect(mView);
  if (r.width <= 0 || r.height <= 0) return false;
  const EGLint attributes[] = {EGL_WIDTH, r.width, EGL_HEIGHT, r.height, EGL_NONE};
  EGLSurface s = eglCreatePbufferSurface(display, config, attributes);
  if (s == EGL_NO_SURFACE) return false;
  mSurface = s;
  mSurfaceWidth = r.width;
  mSurfaceHeight = r.height;
  return true;
}

void GLContext::SetView(VistaroHostView* view) {
  const bool current = IsCurrent();
  mView = view;
  // The result is not needed: with a null view or a failed surface, MakeCurrent below binds the
  // context without a drawable.
  MakeSurface();
  if (current) MakeCurrent();
}

void GLContext::ClearDrawable() {
  const bool current = IsCurrent();
  DestroySurface();
  if (current) MakeCurrent();
}

void GLContext::Update() {
  // Without a surface there is nothing to resize, so Update does not undo ClearDrawable; SetView
  // makes a drawable again.
  if (!mView || !mSurface || mWindowSurface) return;
  const BackingRect r = ComputeBackingRect(mView);
  // Compares whole pixels, so a view that only moved keeps its pbuffer and the picture in it. A
  // 640 x 360 view going from scale 1 to 2 needs a new one of 1280 x 720.
  if (r.width == mSurfaceWidth && r.height == mSurfaceHeight) return;
  const bool current = IsCurrent();
  MakeSurface();
  if (current) MakeCurrent();
}

void GLContext::FlushBuffer() {
  if (!mSurface) {
    // Commands drawn into framebuffer objects are still sent to the driver.
    if (IsCurrent()) glFlush();
    return;
  }
  if (mWindowSurface) {
    eglSwapBuffers(Display(), EGLSurface(mSurface));
    return;
  }
  // glReadPixels reads from whichever context is current, so another context's picture could be
  // handed over without this test.
  if (!IsCurrent()) return;
  if (!mView || !mView->presentProc || mSurfaceWidth <= 0 || mSurfaceHeight <= 0) {
    glFlush();
    return;
  }
  // Read the pbuffer's picture (GL's bottom row first) and hand it over top row first.
  const int32_t rowBytes = mSurfaceWidth * 4;
  // Four bytes per BGRA pixel: 1280 x 720 gives rows of 5120 bytes and 3686400 in all. The buffer
  // is a member, so its memory is reused between frames.
  mPicture.resize(size_t(rowBytes) * size_t(mSurfaceHeight));
  GLint oldFramebuffer = 0;
  // Remembered because the caller may have a framebuffer object bound, while the pbuffer is
  // framebuffer 0.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &oldFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Saves the caller's pixel store settings. Row length 0 packs rows to the picture's width, and
  // alignment 4 adds no padding, as each row is a multiple of four bytes.
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glReadPixels(0, 0, mSurfaceWidth, mSurfaceHeight, GL_BGRA, GL_UNSIGNED_BYTE, mPicture.data());
  glPopClientAttrib();
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(oldFramebuffer));
  std::vector<uint8_t> row(rowBytes);
  // Swaps rows from the outside in: with 5 rows, 0 and 4, then 1 and 3, while row 2 stays.
  for (int32_t top = 0, bottom = mSurfaceHeight - 1; top < bottom; ++top, --bottom) {
    uint8_t* a = mPicture.data() + size_t(top) * rowBytes;
    uint8_t* b = mPicture.data() + size_t(bottom) * rowBytes;
    std::memcpy(row.data(), a, rowBytes);
    std::memcpy(a, b, rowBytes);
    std::memcpy(b, row.data(), rowBytes);
  }
  // The pixels belong to mPicture and are overwritten by a later flush, so a host that keeps them
  // must copy them during the call.
  mView->presentProc(mView->presentRefCon, mView, mPicture.data(), mSurfaceWidth, mSurfaceHeight, rowBytes);
}

void GLContext::SetSwapInterval(int interval) {
  mSwapInterval = interval;
  // eglSwapInterval acts on the calling thread's current context, so it is called only when that
  // is this one.
  if (mWindowSurface && IsCurrent()) eglSwapInterval(Display(), interval);
}

}  // namespace os
