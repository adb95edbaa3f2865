// The drawing back end of a display surface. A surface owns one device and
// calls it for everything that touches the graphics system; the only
// implementation is the OpenGL device. Except for Create, DoSynchronousSetup
// and the kind queries, every operation runs on the surface render thread
// with the device's context current.
//
// Owned by its surface (shared pointer; queued render tasks keep it alive).
// mViewMutex guards the bounds and the view, which the host's thread reads
// and sets while the render thread draws; the heads-up switch is atomic.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "display/QXDisplayTypes.h"
#include "display/QXLRUCache.h"
#include "display/QXOGLTextureContainer.h"
#include "model/QXInterpolator.h"
#include "tovcore/Geom.h"
#include "tovcore/Guid.h"
#include "tovcore/UTF16StringStream.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace Vistarix {

class QXDevice {
 public:
  static constexpr size_t kTextureBudget = 134217728;  // 128 MiB

  // Always an OpenGL device, whatever the type. Nothing graphical happens here.
  static boost::shared_ptr<QXDevice> Create(QXDeviceType type, bool headsUpDisplay, const DrawFrameParams* params,
                                            bool performanceTimers);

  virtual void ShutdownDevice() = 0;
  virtual void FlushTextureCache();
  virtual void DoAsynchronousSetup(DrawFrameParams params) = 0;
  virtual bool IsAsync() = 0;
  virtual bool IsOpenGLDevice() = 0;
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
  virtual tovcore::geom::RectT<int> GetSurfaceBounds() = 0;
  virtual bool PrepareThreadForWork() { return true; }
  virtual void CleanupThreadAfterWork(bool) {}
  virtual void PreRenderCommand(float r, float g, float b, bool flag) = 0;
  // Ends the frame; answers whether the frame's pixels were read into `buffer`.
  virtual bool PostRenderCommand(void* buffer, size_t size, size_t rowBytes) = 0;
  virtual void PreLayerRender() = 0;
  virtual void PostLayerRender() = 0;
  virtual void PreComposeLayerAssetOnBackground() = 0;
  virtual void PostComposeLayerAssetOnBackground() = 0;
  virtual void SetupMappingToDevice(const tovcore::geom::RectT<int>& deviceRect, const QXDrawLayer& root,
                                    tovcore::geom::RectT<int>& viewport) = 0;
  virtual void SetLayerCoordinateMapping(const QXDrawLayer& layer, float parentWidth, float parentHeight) = 0;
  virtual QXTextureContainerPtr CreateVideoTexture(const tovcore::utility::Guid& guid,
                                                   const tovmediatypes::VideoFrameHeader* header, int yDownSampleFactor,
                                                   const QXInterpolatorPtr& interpolator, float unused,
                                                   const char* pixels, bool cached) = 0;
  virtual QXTextureContainerPtr UpdateVideoTexture(const tovcore::utility::Guid& guid,
                                                   const tovmediatypes::VideoFrameHeader* header, int yDownSampleFactor,
                                                   const QXInterpolatorPtr& interpolator, float unused,
                                                   const char* pixels, bool cached) = 0;
  // Writes the diagnostic text over `layer` when the display is on and shows
  // for it; at most once a frame.
  virtual void RenderHeadsUpDisplay(const QXLayer& layer, const tovmediatypes::VideoFrameHeader* header,
                                    int64_t frameNumber, _QXRate64 frameRate, int32_t framesDropped,
                                    int64_t framesRendered, bool forceShow, const PerformanceTimerResults* timers) = 0;
  virtual void ResetClipping() = 0;
  virtual void SetClipping(const QXDrawLayer& layer) = 0;
  virtual void EnableClipping() = 0;
  virtual void FillBackground(const QXDrawLayer& layer, float opacity) = 0;
  virtual bool IsOffscreenDevice() { return false; }

  virtual ~QXDevice() = default;

  // Runs on the thread that sets the surface up, before the asynchronous set-up.
  void DoSynchronousSetup(const DrawFrameParams& params);
  // What the surface posts to the render thread.
  void DoAsynchronousSetupCall(DrawFrameParams params) { DoAsynchronousSetup(params); }

  // The offscreen surface sets its bounds directly.
  void SetBounds(const tovcore::geom::RectT<int>& bounds);
  tovcore::geom::RectT<int> Bounds() const;
  void SetHeadsUpDisplayEnabled(bool on) { mHeadsUpDisplayEnabled = on; }
  bool HeadsUpDisplayEnabled() const { return mHeadsUpDisplayEnabled; }
  // The surface clears it at the start of every frame.
  void ClearHeadsUpDrawn() { mHeadsUpDrawn = false; }
  const DrawFrameParams& GetDrawFrameParams() const { return mDrawFrameParams; }
  uint32_t GetRendererCode() const { return mRendererCode; }
  QXLRUCache<tovcore::utility::Guid, QXTextureContainerPtr>& TextureCache() { return mTextureCache; }
  const tovcore::geom::RectT<int>& GetViewport() const { return mViewport; }
  float ViewportPixelWidth() const { return mViewportPixelSize[0]; }
  float ViewportPixelHeight() const { return mViewportPixelSize[1]; }

  // Device description pieces, in the order they are written.
  static void BeginGetDisplayDescription(tovcore::oUTF16StringStream& stream);
  static void GetPlatformDescription(tovcore::oUTF16StringStream& stream, bool, bool);
  static void EndGetDisplayDescription(tovcore::oUTF16StringStream& stream);
  static void PlatformSpecificSetupForSniffDevices() {}

  // Cleared when the graphics system is found unusable; never set back.
  static std::atomic<bool> glsupported;

 protected:
  QXDevice() : mTextureCache(kTextureBudget) {}

  // Set under mViewMutex; read under it off the render thread.
  void SetView(VistaroHostView* view);

  mutable std::mutex mViewMutex;
  tovcore::geom::RectT<int> mBounds;  // under mViewMutex
  std::atomic<bool> mHeadsUpDisplayEnabled{false};
  DrawFrameParams mDrawFrameParams{};
  float mViewportPixelSize[2] = {0, 0};
  bool mHeadsUpDrawn = false;
  VistaroHostView* mNSView = nullptr;  // written under mViewMutex, on the render thread
  uint32_t mRendererCode = 0;
  tovcore::geom::RectT<int> mViewport;
  QXLRUCache<tovcore::utility::Guid, QXTextureContainerPtr> mTextureCache;
};
using QXDevicePtr = boost::shared_ptr<QXDevice>;

// Writes the audio-device elements of the device description.
void GetAudioDescription(tovcore::oUTF16StringStream& stream);
// Escapes a GL string for the description: quotes, ampersands, apostrophes and
// angle brackets as named entities, bytes below 0x20 or from 0x80 as "&#N;".
std::u16string EncodeForXml(const char* text);

}  // namespace Vistarix
