// The OpenGL display device: legacy GL with GLSL fragment programs,
// framebuffer objects and 3D textures, on an EGL context of our own.
#pragma once
#include <map>
#include <string>

#include <boost/function.hpp>

#include "display/QXDevice.h"
#include "display/QXGLObjectReaper.h"
#include "display/QXOpenGLShaders.h"
#include "display/TexturedFont.h"
#include "os/GLContext.h"

namespace Vistarix {

class QXOpenGLDevice : public QXDevice {
 public:
  QXOpenGLDevice(bool headsUpDisplay, const DrawFrameParams* params, bool performanceTimers);
  ~QXOpenGLDevice() override;

  void ShutdownDevice() override;
  void DoAsynchronousSetup(DrawFrameParams params) override;
  bool IsAsync() override { return true; }
  bool IsOpenGLDevice() override { return true; }
  bool Lock() override;
  void Unlock() override;
  tovcore::geom::RectT<int> GetSurfaceBounds() override;
  bool PrepareThreadForWork() override;
  void CleanupThreadAfterWork(bool) override;
  void PreRenderCommand(float r, float g, float b, bool flag) override;
  bool PostRenderCommand(void* buffer, size_t size, size_t rowBytes) override;
  void PreLayerRender() override;
  void PostLayerRender() override;
  void PreComposeLayerAssetOnBackground() override;
  void PostComposeLayerAssetOnBackground() override;
  void SetupMappingToDevice(const tovcore::geom::RectT<int>& deviceRect, const QXDrawLayer& root,
                            tovcore::geom::RectT<int>& viewport) override;
  void SetLayerCoordinateMapping(const QXDrawLayer& layer, float parentWidth, float parentHeight) override;
  QXTextureContainerPtr CreateVideoTexture(const tovcore::utility::Guid& guid,
                                           const tovmediatypes::VideoFrameHeader* header, int yDownSampleFactor,
                                           const QXInterpolatorPtr& interpolator, float unused, const char* pixels,
                                           bool cached) override;
  QXTextureContainerPtr UpdateVideoTexture(const tovcore::utility::Guid& guid,
                                           const tovmediatypes::VideoFrameHeader* header, int yDownSampleFactor,
                                           const QXInterpolatorPtr& interpolator, float unused, const char* pixels,
                                           bool cached) override;
  void RenderHeadsUpDisplay(const QXLayer& layer, const tovmediatypes::VideoFrameHeader* header, int64_t frameNumber,
                            _QXRate64 frameRate, int32_t framesDropped, int64_t framesRendered, bool forceShow,
                            const PerformanceTimerResults* timers) override;
  void ResetClipping() override;
  void SetClipping(const QXDrawLayer& layer) override;
  void EnableClipping() override;
  void FillBackground(const QXDrawLayer& layer, float opacity) override;
  bool IsOffscreenDevice() override { return mDrawFrameParams.view == nullptr; }

  // Programs (slots left at 0 are made); false, and glsupported cleared, when one is missing.
  static bool SetUpShaders(VideoShaderStruct& shaders, bool withLook = true);
  static void TearDownShaders(VideoShaderStruct& shaders);
  static GLuint CreateShader(const char* source);
  // The one-time hardware check, with the context current.
  static bool glInitStatic();
  static void ClearCachedOpenGLContext();
  static void SniffOpenGLDeviceAndGetDescription(tovcore::oUTF16StringStream& stream);
  // Writes the graphics configuration; answers whether the hardware suffices.
  static bool DoOGLDisplayDescription(tovcore::oUTF16StringStream& stream);
  static bool IsHardwareSufficient(GLint max3DTextureSize, GLint maxTextureSize) {
    return max3DTextureSize > 15 && maxTextureSize > 1079;
  }

  // Tests replace the integer queries of the configuration (null restores
  // glGetIntegerv) and reset the once-per-process check.
  using IntegerQuery = void (*)(GLenum name, GLint* values);
  static void SetIntegerQueryForTesting(IntegerQuery query);
  static void ResetHardwareCheckForTesting();

  // Makes the heads-up font when there is none (its load's answer is not looked at).
  void SetUpFont();
  const boost::shared_ptr<TexturedFont>& Font() const { return mFont; }

  // State for tests and for the surface.
  bool IsGLInitialised() const { return mGLInitialised; }
  const std::string& SetupError() const { return mSetupError; }
  os::GLContext* Context() const { return mContext.get(); }
  const VideoShaderStruct& Shaders() const { return mShaders; }
  const VideoShaderStruct& ShadersWithoutLook() const { return mShadersWithoutLook; }
  unsigned ClipDepth() const { return mClipDepth; }
  GLuint LayerTargetTexture() const { return mLayerTargetTexture; }
  const QXGLObjectReaperPtr& Reaper() const { return mReaper; }
  size_t VideoTextureCount() const { return mVideoTextures.size(); }
  // Pictures an offscreen device keeps the textures of a still it no longer
  // draws.
  static constexpr uint64_t kIdleStillPictures = 30;
  // Layers drawn through the layer target (composed over the frame) instead
  // of straight into the frame: the same picture, one full-screen pass more
  // a layer. Off unless asked for (tests compare the two).
  void SetComposeThroughLayerTarget(bool on) { mComposeThroughLayerTarget = on; }
  // Whether an offscreen device applies a still frame's look once, to its
  // pixels, rather than in every frame's program (on unless turned off;
  // tests compare the two).
  void SetApplyStillLooksOnce(bool on) { mApplyStillLooksOnce = on; }

 private:
  // Lays the frame out against the pixel bytes its header gives; traces a frame that does not fit.
  bool LayOutFrame(const tovcore::utility::Guid& guid, const tovmediatypes::VideoFrameHeader& header,
                   int yDownSampleFactor, QXVideoPlaneLayout& layout);
  // Points a container's planes at `pixels` when the frame has the geometry
  // the container's textures were made for.
  static bool RepointPlanes(QXOGLTextureContainer& container, const tovmediatypes::VideoFrameHeader* header,
                            int yDownSampleFactor, const char* pixels);
  bool MakeOffscreenFramebuffer();
  void DeleteOffscreenFramebuffer();
  bool MakeLayerTarget();
  void DeleteLayerTarget();
  void TearDownFont();
  void SetupPBOs();
  void TearDownPBOs();
  void MakeDefaultLookupTexture();
  // Draws a small still the ways a photo is drawn, at zero opacity, so that
  // the rasteriser's code for them is made before the first frame needs it
  // (QXOpenGLWarmUp.cpp).
  void WarmUpStillDrawing();
  // Deletes this device's own GL objects; its context must be current.
  void ReleaseGLObjects();
  void ReleaseContext();
  void Fail(const std::string& why);
  void RecomputeBounds(bool updateContext);

  VideoShaderStruct mShaders;
  // The same programs without the lookup, for frames shown with an identity look.
  VideoShaderStruct mShadersWithoutLook;
  boost::shared_ptr<TexturedFont> mFont;
  GLuint mOffscreenColorBuffer = 0;
  GLuint mOffscreenDepthStencilBuffer = 0;
  GLuint mOffscreenFramebuffer = 0;
  GLuint mLayerTargetTexture = 0;
  GLuint mLayerTargetFramebuffer = 0;
  GLuint mFramebuffer = 0;
  int mLayerTargetSize[2] = {0, 0};
  unsigned mClipDepth = 0;
  GLuint mClipBitsInUse = 0;  // the stencil bits of the clip levels in force that drew one
  bool mClipOverflowTraced = false;
  // The containers of frames that are not cached (video): a frame keeps the
  // slot that holds it (a paused video is not uploaded again), and the layers
  // of one picture take different slots, so none waits for another's
  // drawing before its upload. Slots unused for kIdlePictures go.
  struct VideoTextureSlot {
    QXOGLTextureContainerPtr container;
    tovcore::utility::Guid guid;  // of the frame the textures hold; null: none known
    uint64_t lastPicture = 0;
  };
  static constexpr size_t kVideoTexturePoolSize = 8;
  static constexpr uint64_t kIdlePictures = 60;
  VideoTextureSlot& TakeVideoTextureSlot(const tovcore::utility::Guid& guid,
                                         const std::vector<VideoTextureInfo>& entries);
  std::vector<VideoTextureSlot> mVideoTextures;
  // Offscreen: the picture in which each cached still was last asked for.
  // An export walks forwards, so a still not drawn for kIdleStillPictures
  // is most likely never drawn again; its textures go (ReleaseIdleStills)
  // rather than filling the cache's whole budget on every surface.
  std::map<tovcore::utility::Guid, uint64_t> mStillLastPicture;
  void ReleaseIdleStills();
  uint64_t mPictureCount = 1;  // pictures begun (PreRenderCommand)
  boost::shared_ptr<PBOStore> mPBOStore;
  os::GLContextPtr mContext;
  QXGLObjectReaperPtr mReaper;
  GLuint mDefaultLookupTexture = 0;
  bool mComposeThroughLayerTarget = false;
  bool mApplyStillLooksOnce = true;
  bool mGLInitialised = false;
  bool mPerformanceTimers = false;
  bool mUnusable = false;
  std::string mSetupError;
};

}  // namespace Vistarix
