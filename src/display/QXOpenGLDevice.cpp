#include "display/QXOpenGLDevice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/SessionServices.h"
#include "model/QXFrameHeader.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace Vistarix {

std::atomic<bool> QXDevice::glsupported{true};

namespace {

// One parked context: a shut-down device leaves its context here until the
// device is destroyed, so a new device for the same view can take it over.
std::mutex& ParkedMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
os::GLContextPtr& ParkedContext() {
  static os::GLContextPtr* c = new os::GLContextPtr;
  return *c;
}

std::atomic<bool> sGLInitInited{false};

// A status-3 message to the host, traced as well.
void ShowHostMessage(const std::u16string& text) {
  TOV_TRACE("GPUDevice", 6, "DisplayMessage: " << tovcore::UTF16to8(text));
  DisplayMessage(text);
}

// Makes a new context: RGBA8, depth 24, stencil 8, presentation paced by the
// display refresh where the drawable has one.
os::GLContextPtr EnableOpenGL() {
  os::GLContextPtr context = os::GLContext::Create();
  if (context) context->SetSwapInterval(1);
  return context;
}

}  // namespace

QXDevicePtr QXDevice::Create(QXDeviceType, bool headsUpDisplay, const DrawFrameParams* params, bool performanceTimers) {
  tovmediatypes::RegisterDisplayPixelFormats();
  return QXDevicePtr(new QXOpenGLDevice(headsUpDisplay, params, performanceTimers));
}

void QXDevice::FlushTextureCache() { mTextureCache.Flush(); }

void QXDevice::DoSynchronousSetup(const DrawFrameParams& params) {
  std::lock_guard<std::mutex> lock(mViewMutex);
  if (params.view != mNSView) {
    const os::BackingRect r = os::ComputeBackingRect(mNSView);
    mBounds = tovcore::geom::RectT<int>(r.x, r.y, r.width, r.height);
  }
}

void QXDevice::SetBounds(const tovcore::geom::RectT<int>& bounds) {
  std::lock_guard<std::mutex> lock(mViewMutex);
  mBounds = bounds;
}

tovcore::geom::RectT<int> QXDevice::Bounds() const {
  std::lock_guard<std::mutex> lock(mViewMutex);
  return mBounds;
}

void QXDevice::SetView(VistaroHostView* view) {
  std::lock_guard<std::mutex> lock(mViewMutex);
  mNSView = view;
}

QXOpenGLDevice::QXOpenGLDevice(bool headsUpDisplay, const DrawFrameParams* params, bool performanceTimers) {
  mHeadsUpDisplayEnabled = headsUpDisplay;
  if (params) mDrawFrameParams = *params;
  mRendererCode = 0;
  mPerformanceTimers = performanceTimers;
}

QXOpenGLDevice::~QXOpenGLDevice() {
  ClearCachedOpenGLContext();
  // Without a shutdown the context goes with its objects; names handed back
  // from elsewhere are dropped with it.
  if (mReaper) mReaper->Abandon();
  mVideoTextures.clear();
  mTextureCache.Flush();
  mPBOStore.reset();
}

void QXOpenGLDevice::ClearCachedOpenGLContext() {
  os::GLContextPtr parked;
  {
    std::lock_guard<std::mutex> lock(ParkedMutex());
    parked.swap(ParkedContext());
  }
}

void QXOpenGLDevice::Fail(const std::string& why) {
  mSetupError = why;
  mUnusable = true;
  glsupported = false;
  TOV_TRACE("QXSurface", 6,
            "QXOpenGLDevice::DoAsynchronousSetup (DoOffscreenSetup failure) setting glsupported to false: " << why);
  ShowHostMessage(tovcore::UTF8to16("The display device cannot draw: " + why + "\n"));
}

void QXOpenGLDevice::ReleaseGLObjects() {
  if (!mContext || !mContext->IsCurrent()) return;
  mTextureCache.Flush();
  mVideoTextures.clear();
  if (mReaper) mReaper->Drain();
  if (mGLInitialised) {
    mGLInitialised = false;
    DeleteLayerTarget();
    TearDownPBOs();
    TearDownShaders(mShaders);
    TearDownShaders(mShadersWithoutLook);
    TearDownFont();
    if (mDefaultLookupTexture) glDeleteTextures(1, &mDefaultLookupTexture);
    mDefaultLookupTexture = 0;
  }
}

void QXOpenGLDevice::ReleaseContext() {
  if (!mContext) return;
  if (mReaper) mReaper->Abandon();
  mReaper.reset();
  if (mContext->IsCurrent()) os::GLContext::ClearCurrent();
  mContext.reset();
}

void QXOpenGLDevice::RecomputeBounds(bool updateContext) {
  const os::BackingRect r = os::ComputeBackingRect(mNSView);
  const tovcore::geom::RectT<int> bounds(r.x, r.y, r.width, r.height);
  if (bounds != Bounds()) {
    SetBounds(bounds);
    if (updateContext && mContext) mContext->Update();
  }
}

void QXOpenGLDevice::DoAsynchronousSetup(DrawFrameParams params) {
  // A set-up that runs again first releases what this device made, in its own
  // context, and then that context.
  if (mContext && mContext->MakeCurrent()) {
    ReleaseGLObjects();
    if (IsOffscreenDevice()) DeleteOffscreenFramebuffer();
  }
  ReleaseContext();
  mGLInitialised = false;
  mUnusable = false;
  mSetupError.clear();
  SetView(nullptr);

  if (IsOffscreenDevice()) {
    mContext = EnableOpenGL();
    if (!mContext) return Fail("no OpenGL context: " + os::LastGLContextError());
    if (!mContext->MakeCurrent()) return Fail("the OpenGL context cannot be made current");
    mReaper.reset(new QXGLObjectReaper(mContext.get()));
    if (!MakeOffscreenFramebuffer()) return;
  } else {
    SetView(params.view);
    const bool canDraw = mNSView && mNSView->canDraw;
    if (mNSView && !canDraw) TOV_TRACE("QXSurface", 6, "QXOpenGLDevice::DoAsynchronousSetup mNSView can't draw!");
    {
      std::lock_guard<std::mutex> lock(ParkedMutex());
      os::GLContextPtr& parked = ParkedContext();
      if (parked && parked->View() == mNSView) mContext.swap(parked);
      parked.reset();
    }
    if (!mContext) mContext = EnableOpenGL();
    if (!mContext) return Fail("no OpenGL context: " + os::LastGLContextError());
    if (!mContext->MakeCurrent()) return Fail("the OpenGL context cannot be made current");
    mReaper.reset(new QXGLObjectReaper(mContext.get()));
    RecomputeBounds(true);
    if (!canDraw) return;
    mContext->SetView(mNSView);
    mContext->MakeCurrent();
    mFramebuffer = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  if (glsupported) glsupported = glInitStatic();
  if (!MakeLayerTarget()) TOV_TRACE("QXSurface", 6, "QXOpenGLDevice: the layer target could not be made");
  SetupPBOs();
  if (SetUpShaders(mShaders)) SetUpShaders(mShadersWithoutLook, false);
  SetUpFont();
  MakeDefaultLookupTexture();
  if (!IsOffscreenDevice()) WarmUpStillDrawing();
  mGLInitialised = true;
}

bool QXOpenGLDevice::MakeOffscreenFramebuffer() {
  while (glGetError() != GL_NO_ERROR) {
  }
  const tovcore::geom::RectT<int> bounds = Bounds();
  const int w = bounds.width, h = bounds.height;
  // RGBA8, the renderer's own layout, read back as BGRA without a
  // conversion. Its alpha stays 1: the picture starts opaque, and over keeps
  // an opaque destination opaque. The stencil holds the clips; no depth is
  // ever tested, but a combined buffer is what every driver offers.
  glGenRenderbuffers(1, &mOffscreenColorBuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, mOffscreenColorBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  glGenRenderbuffers(1, &mOffscreenDepthStencilBuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, mOffscreenDepthStencilBuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glGenFramebuffers(1, &mOffscreenFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, mOffscreenFramebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, mOffscreenColorBuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, mOffscreenDepthStencilBuffer);
  const GLenum error = glGetError();
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (error != GL_NO_ERROR || status != GL_FRAMEBUFFER_COMPLETE) {
    char text[96];
    std::snprintf(text, sizeof text, "offscreen framebuffer %dx%d incomplete (GL error 0x%04X, status 0x%04X)", w, h,
                  unsigned(error), unsigned(status));
    DeleteOffscreenFramebuffer();
    Fail(text);
    return false;
  }
  mFramebuffer = mOffscreenFramebuffer;
  return true;
}

void QXOpenGLDevice::DeleteOffscreenFramebuffer() {
  if (mOffscreenFramebuffer) {
    glBindFramebuffer(GL_FRAMEBUFFER, mOffscreenFramebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &mOffscreenFramebuffer);
  }
  if (mOffscreenColorBuffer) glDeleteRenderbuffers(1, &mOffscreenColorBuffer);
  if (mOffscreenDepthStencilBuffer) glDeleteRenderbuffers(1, &mOffscreenDepthStencilBuffer);
  mOffscreenFramebuffer = mOffscreenColorBuffer = mOffscreenDepthStencilBuffer = 0;
  mFramebuffer = 0;
}

bool QXOpenGLDevice::MakeLayerTarget() {
  while (glGetError() != GL_NO_ERROR) {
  }
  const tovcore::geom::RectT<int> bounds = Bounds();
  const int w = bounds.width, h = bounds.height;
  glGenTextures(1, &mLayerTargetTexture);
  glBindTexture(GL_TEXTURE_2D, mLayerTargetTexture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &mLayerTargetFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, mLayerTargetFramebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mLayerTargetTexture, 0);
  if (w != 0 && h != 0) {
    const GLenum error = glGetError();
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    if (error != GL_NO_ERROR || status != GL_FRAMEBUFFER_COMPLETE) return false;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  mLayerTargetSize[0] = w;
  mLayerTargetSize[1] = h;
  return true;
}

void QXOpenGLDevice::DeleteLayerTarget() {
  if (mLayerTargetFramebuffer) {
    glBindFramebuffer(GL_FRAMEBUFFER, mLayerTargetFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    glDeleteFramebuffers(1, &mLayerTargetFramebuffer);
  }
  if (mLayerTargetTexture) glDeleteTextures(1, &mLayerTargetTexture);
  mLayerTargetFramebuffer = mLayerTargetTexture = 0;
}

void QXOpenGLDevice::SetupPBOs() { mPBOStore.reset(new PBOStore(5)); }
void QXOpenGLDevice::TearDownPBOs() { mPBOStore.reset(); }

void QXOpenGLDevice::MakeDefaultLookupTexture() {
  if (mDefaultLookupTexture) return;
  glGenTextures(1, &mDefaultLookupTexture);
  glBindTexture(GL_TEXTURE_3D, mDefaultLookupTexture);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 16, 16, 16, 0, GL_BGRA, GL_UNSIGNED_BYTE, kSV_Identity);
  glBindTexture(GL_TEXTURE_3D, 0);
}

GLuint QXOpenGLDevice::CreateShader(const char* source) {
  GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {0};
    glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    TOV_TRACE("QXSurface", 3, "fragment program does not compile: " << log);
    glDeleteShader(shader);
    shader = 0;
  }
  GLuint program = glCreateProgram();
  if (shader) glAttachShader(program, shader);
  glLinkProgram(program);
  // The program keeps its attached shader; it goes with the program.
  if (shader) glDeleteShader(shader);
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE || !shader) {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

bool QXOpenGLDevice::SetUpShaders(VideoShaderStruct& shaders, bool withLook) {
  bool all = true;
  for (int i = 0; i < kShaderCount; ++i) {
    if (shaders[i].GetProgram() == 0) shaders[i].SetProgram(CreateShader(GetShaderSource(i, withLook)));
    all = all && shaders[i].GetProgram() != 0;
  }
  if (!all) glsupported = false;
  return all;
}

void QXOpenGLDevice::TearDownShaders(VideoShaderStruct& shaders) {
  for (int i = 0; i < kShaderCount; ++i) {
    if (shaders[i].GetProgram()) {
      OGLProgramState::mFragmentShaderNeedsValidation.erase(shaders[i].GetProgram());
      glDeleteProgram(shaders[i].GetProgram());
      shaders[i].SetProgram(0);
    }
  }
}

bool QXOpenGLDevice::glInitStatic() {
  if (sGLInitInited) return true;
  try {
    tovcore::oUTF16StringStream stream;
    const bool sufficient = DoOGLDisplayDescription(stream);
    ShowHostMessage(stream.str());
    if (sufficient) {
      sGLInitInited = true;
      return true;
    }
    ShowHostMessage(u"Video card not sufficent to support OGL.\n");
    return false;
  } catch (const std::exception& e) {
    // A check that could not be made does not vouch for the hardware.
    TOV_TRACE("QXSurface", 3, "the graphics hardware check failed: " << e.what());
  } catch (...) {
    TOV_TRACE("QXSurface", 3, "the graphics hardware check failed");
  }
  sGLInitInited = false;
  return false;
}

void QXOpenGLDevice::ResetHardwareCheckForTesting() { sGLInitInited = false; }

void QXOpenGLDevice::ShutdownDevice() {
  if (mContext) mContext->MakeCurrent();
  FlushTextureCache();
  mVideoTextures.clear();
  ReleaseGLObjects();
  if (IsOffscreenDevice()) DeleteOffscreenFramebuffer();
  if (!mContext) return;
  mContext->FlushBuffer();
  if (mReaper) mReaper->Abandon();
  mReaper.reset();
  os::GLContext::ClearCurrent();
  // A view's context waits for a new device of the same view; an offscreen
  // one has nothing to wait for and goes here, on its own render thread,
  // rather than outliving its device in the parking place (and pushing out
  // a view's context parked there).
  if (!IsOffscreenDevice()) {
    std::lock_guard<std::mutex> lock(ParkedMutex());
    ParkedContext() = mContext;
  }
  mContext.reset();
}

bool QXOpenGLDevice::Lock() {
  // A device whose set-up failed, or has not run, draws nothing: it says so.
  if (IsOffscreenDevice()) return mGLInitialised && !mUnusable;
  if (!mNSView || !mGLInitialised) return false;
  return mNSView->canDraw && mNSView->isVisible;
}

void QXOpenGLDevice::Unlock() {}

tovcore::geom::RectT<int> QXOpenGLDevice::GetSurfaceBounds() {
  if (!IsOffscreenDevice()) {
    RecomputeBounds(false);
    const tovcore::geom::RectT<int> b = Bounds();
    TOV_TRACE("QXOpenGLDevice:GetSurfaceBounds", 6,
              "QXOpenGLDevice::GetSurfaceBounds: (l,t,r,b) " << b.x << ", " << b.y << ", " << b.x + b.width << ", "
                                                             << b.y + b.height);
    return b;
  }
  return Bounds();
}

bool QXOpenGLDevice::PrepareThreadForWork() {
  if (!mContext) return false;
  GetSurfaceBounds();
  mContext->Update();
  if (!mContext->MakeCurrent()) return false;
  if (mReaper) mReaper->Drain();
  return true;
}

void QXOpenGLDevice::CleanupThreadAfterWork(bool) {
  if (mGLInitialised && mContext) mContext->FlushBuffer();
}

void QXOpenGLDevice::PreRenderCommand(float r, float g, float b, bool) {
  // A new picture: video textures not used for a while are let go.
  ++mPictureCount;
  mVideoTextures.erase(
      std::remove_if(mVideoTextures.begin(), mVideoTextures.end(),
                     [this](const VideoTextureSlot& s) { return s.lastPicture + kIdlePictures < mPictureCount; }),
      mVideoTextures.end());
  if (IsOffscreenDevice()) ReleaseIdleStills();
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glClearColor(r, g, b, 1);
  // Offscreen, only the colour is cleared: depth is never tested, and each
  // clip level clears its own stencil bit before it draws it (SetClipping),
  // so a whole-frame stencil clear changes no pixel.
  glClear(IsOffscreenDevice() ? GL_COLOR_BUFFER_BIT
                              : GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glHint(GL_GENERATE_MIPMAP_HINT, GL_FASTEST);
  EnableClipping();
}

bool QXOpenGLDevice::PostRenderCommand(void* buffer, size_t size, size_t rowBytes) {
  const tovcore::geom::RectT<int> bounds = Bounds();
  const size_t w = size_t(std::max(bounds.width, 0)), h = size_t(std::max(bounds.height, 0));
  bool read = false;
  // Rows must hold a whole row of pixels, or the read would run past the buffer.
  // (Compared by division: h x rowBytes may not fit in size_t.)
  if (buffer && w && h && rowBytes % 4 == 0 && rowBytes >= 4 * w && rowBytes <= size / h &&
      rowBytes / 4 <= size_t(std::numeric_limits<GLint>::max())) {
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(rowBytes / 4));
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_BGRA, GL_UNSIGNED_BYTE, buffer);
    glPopClientAttrib();
    read = true;
  }
  glDisable(GL_BLEND);
  return read;
}

QXTextureContainerPtr QXOpenGLDevice::UpdateVideoTexture(const tovcore::utility::Guid& guid,
                                                         const tovmediatypes::VideoFrameHeader* header,
                                                         int yDownSampleFactor, const QXInterpolatorPtr& interpolator,
                                                         float unused, const char* pixels, bool cached) {
  // Still frames are cached by their GUID on every device, the offscreen one
  // included: the same GUID names the same picture, so a hit draws the
  // textures already made and uploads nothing. A frame without a GUID has no
  // identity to be cached by.
  if (!cached || guid.IsNull())
    return CreateVideoTexture(guid, header, yDownSampleFactor, interpolator, unused, pixels, false);
  if (mTextureCache.Contains(guid)) {
    auto hit =
        boost::static_pointer_cast<QXOGLTextureContainer>(mTextureCache.CachedCreate(guid, {}, &SizeCalculation));
    // A container that was never drawn still points into the pixels of the
    // caller that made it, which may be gone by now: it uploads from this
    // caller's pixels instead.
    // One that holds its own (looked-up) pixels uploads those.
    if (!hit->ContentNeedsUpdate() || !hit->mOwnPixels.empty() ||
        RepointPlanes(*hit, header, yDownSampleFactor, pixels)) {
      if (IsOffscreenDevice()) mStillLastPicture[guid] = mPictureCount;
      return hit;
    }
  }
  // A frame that cannot be uploaded is not cached.
  QXTextureContainerPtr made = CreateVideoTexture(guid, header, yDownSampleFactor, interpolator, unused, pixels, true);
  if (made) {
    mTextureCache.Insert(guid, made, &SizeCalculation);
    if (IsOffscreenDevice()) mStillLastPicture[guid] = mPictureCount;
  }
  return made;
}

void QXOpenGLDevice::ReleaseIdleStills() {
  for (auto it = mStillLastPicture.begin(); it != mStillLastPicture.end();) {
    // Entries the cache let go of itself (its budget, a flush) are forgotten too.
    if (it->second + kIdleStillPictures < mPictureCount || !mTextureCache.Contains(it->first)) {
      mTextureCache.Remove(it->first, &SizeCalculation);
      it = mStillLastPicture.erase(it);
    } else {
      ++it;
    }
  }
}

QXOpenGLDevice::VideoTextureSlot& QXOpenGLDevice::TakeVideoTextureSlot(const tovcore::utility::Guid& guid,
                                                                       const std::vector<VideoTextureInfo>& entries) {
  VideoTextureSlot* pick = nullptr;
  auto older = [&pick](VideoTextureSlot& s) { return !pick || s.lastPicture < pick->lastPicture; };
  // The slot that holds this very frame; else a free one whose textures fit;
  // else any free one; else a new one while the pool has room; else the
  // least recently used (layers of one picture then share it).
  if (!guid.IsNull())
    for (VideoTextureSlot& s : mVideoTextures)
      if (s.guid == guid) return s;
  for (VideoTextureSlot& s : mVideoTextures)
    if (s.lastPicture != mPictureCount && s.container->mTextures == entries && older(s)) pick = &s;
  if (pick) return *pick;
  for (VideoTextureSlot& s : mVideoTextures)
    if (s.lastPicture != mPictureCount && older(s)) pick = &s;
  if (pick) return *pick;
  if (mVideoTextures.size() < kVideoTexturePoolSize) {
    mVideoTextures.emplace_back();
    return mVideoTextures.back();
  }
  for (VideoTextureSlot& s : mVideoTextures)
    if (older(s)) pick = &s;
  return *pick;
}

namespace {
// The pixel bytes a header says follow it.
size_t AvailablePixelBytes(const tovmediatypes::VideoFrameHeader& header) {
  const uint64_t offset = FramePixelOffset(header);
  return FrameHasPixels(&header) && header.totalSize > offset ? size_t(header.totalSize - offset) : 0;
}
}  // namespace

bool QXOpenGLDevice::LayOutFrame(const tovcore::utility::Guid& guid, const tovmediatypes::VideoFrameHeader& header,
                                 int yDownSampleFactor, QXVideoPlaneLayout& layout) {
  const size_t available = AvailablePixelBytes(header);
  std::string why;
  if (ComputeVideoPlanes(header, yDownSampleFactor, available, layout, &why)) return true;
  TOV_TRACE("QXSurface", 3,
            "CreateVideoTexture: frame " << guid.ToUTF8String() << " not uploaded: " << why << " ("
                                         << header.boundsRight - header.boundsLeft << "x"
                                         << header.boundsBottom - header.boundsTop << ", row bytes " << header.rowBytes
                                         << ", " << available << " bytes)");
  return false;
}

bool QXOpenGLDevice::RepointPlanes(QXOGLTextureContainer& container, const tovmediatypes::VideoFrameHeader* header,
                                   int yDownSampleFactor, const char* pixels) {
  QXVideoPlaneLayout layout;
  if (!header || !pixels ||
      !ComputeVideoPlanes(*header, yDownSampleFactor, AvailablePixelBytes(*header), layout, nullptr))
    return false;
  if (layout.planes.size() != container.mTextures.size()) return false;
  for (size_t i = 0; i < layout.planes.size(); ++i) {
    const QXVideoPlane& p = layout.planes[i];
    const VideoTextureInfo& t = container.mTextures[i];
    if (p.width != t.width || p.height != t.height || p.rowBytes != t.rowBytes) return false;
  }
  container.mPlanes.clear();
  for (const QXVideoPlane& p : layout.planes)
    container.mPlanes.push_back(reinterpret_cast<const uint8_t*>(pixels) + p.offset);
  return true;
}

QXTextureContainerPtr QXOpenGLDevice::CreateVideoTexture(const tovcore::utility::Guid& guid,
                                                         const tovmediatypes::VideoFrameHeader* header,
                                                         int yDownSampleFactor, const QXInterpolatorPtr& interpolator,
                                                         float, const char* pixels, bool cached) {
  if (!header || !pixels || !mContext || !mContext->IsCurrent()) return {};
  QXVideoPlaneLayout layout;
  if (!LayOutFrame(guid, *header, yDownSampleFactor, layout)) return {};
  const QXVideoFormatInfo& f = layout.format;
  // An identity look changes no colour: its frames are drawn by the programs
  // that leave the lookup out. On an offscreen device a still BGRA frame
  // under a look is looked up once, on a copy of its pixels as its textures
  // are made, and drawn by the program without the lookup too: the look is a
  // colour lookup alone, so each texel takes the colour the program would
  // give it, and a still drawn frame after frame no longer looks up every
  // pixel of every frame. (Filtering then blends looked-up texels instead of
  // looking up blended ones: a level or two apart at sharp edges.) A cache
  // hit keeps the look the container was made with, as it does otherwise.
  const bool look = interpolator && !interpolator->IsIdentity();
  const bool applyOnce = look && cached && mApplyStillLooksOnce && IsOffscreenDevice() && f.program == kShaderBGRA &&
                         layout.planes.size() == 1 && f.bytesPerTexel == 4 &&
                         mShadersWithoutLook[f.program].GetProgram() != 0;
  const VideoShaderStruct& programs =
      (look && !applyOnce) || !mShadersWithoutLook[f.program].GetProgram() ? mShaders : mShadersWithoutLook;
  OGLProgramState state = programs[f.program];
  state.SetShaderTextureParams(float(layout.frameWidth), float(layout.frameHeight), float(layout.frameWidth),
                               float(layout.frameHeight), f.bt709, f.fullRange, f.altFieldChroma, f.planar);
  std::vector<VideoTextureInfo> entries;
  for (const QXVideoPlane& p : layout.planes) {
    VideoTextureInfo t;
    t.internalFormat = f.internalFormat;
    t.pixelFormat = f.pixelFormat;
    t.pixelType = GL_UNSIGNED_BYTE;
    t.width = p.width;
    t.height = p.height;
    t.frameWidth = layout.frameWidth;
    t.frameHeight = layout.frameHeight;
    t.bytesPerTexel = f.bytesPerTexel;
    t.rowBytes = p.rowBytes;
    entries.push_back(t);
  }
  QXOGLTextureContainerPtr container;
  if (cached) {
    container.reset(
        new QXOGLTextureContainer(guid, state, mPerformanceTimers, mPBOStore, mReaper, mDefaultLookupTexture));
  } else {
    VideoTextureSlot& slot = TakeVideoTextureSlot(guid, entries);
    if (!slot.container)
      slot.container.reset(
          new QXOGLTextureContainer(guid, state, mPerformanceTimers, mPBOStore, mReaper, mDefaultLookupTexture));
    container = slot.container;
    container->mProgramState = state;
    const bool sameFrame = !guid.IsNull() && slot.guid == guid && !container->ContentNeedsUpdate() &&
                           container->mTextures == entries && container->mPixelFormat == header->formatName &&
                           (!interpolator || container->mLookupTexture);
    slot.guid = guid;
    slot.lastPicture = mPictureCount;
    if (sameFrame) {
      // The frame these textures hold already (a paused video): the picture
      // is the same, so nothing is uploaded; only a new look is loaded.
      container->SetInterpolator(interpolator);
      return container;
    }
  }
  container->mContentNeedsUpdate = true;
  container->mPlanes.clear();
  container->mUnblendedWhenOpaque = IsOffscreenDevice();
  container->mAlphaFromTexture =
      f.program == kShaderCopy || f.program == kShaderBGRA || f.program == kShaderARGB || f.program == kShaderVUYA;
  container->mCheckOpaqueAlpha = cached && f.program == kShaderBGRA;
  if (applyOnce) {
    const QXVideoPlane& p = layout.planes[0];
    const auto* from = reinterpret_cast<const uint8_t*>(pixels) + p.offset;
    const size_t bytes = size_t(p.rowBytes) * size_t(p.height) & ~size_t(3);
    container->mOwnPixels.assign(from, from + bytes);
    interpolator->Interpolate3D(container->mOwnPixels.data(), unsigned(bytes), kQXChannelBitDepth8u);
    container->SetInterpolator(QXInterpolatorPtr());
    container->mPlanes.push_back(container->mOwnPixels.data());
  } else {
    container->SetInterpolator(interpolator);
    for (const QXVideoPlane& p : layout.planes)
      container->mPlanes.push_back(reinterpret_cast<const uint8_t*>(pixels) + p.offset);
  }
  const bool reuse = !cached && container->mTextures == entries && container->mPixelFormat == header->formatName &&
                     !(container->mInterpolator && container->mInterpolator->IsDirty());
  if (!reuse) {
    container->DeleteTextures();
    container->AddTextures(entries);
    container->mTextures = entries;
    container->mPixelFormat = header->formatName;
  }
  return container;
}

}  // namespace Vistarix
