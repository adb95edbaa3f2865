// The display surface: where layer trees become pictures. A surface binds
// one display device either to the host's view (a player) or to an offscreen
// target (the export, which sets a readback buffer and gets each frame's
// pixels back before RenderLayerTree returns), and draws layer transactions
// on "QXSurfaceRenderThread", the one render thread that all surfaces of the
// process share and on which every OpenGL call of the engine runs. It also
// reports view changes, timer ticks and user-interface events to its owner
// through one callback, and builds the device description (status 11).
//
// An offscreen surface may instead draw on a render thread of its own (the
// export draws several frames at once, each surface on its own thread and
// GL context); that thread is joined when the surface goes.
//
// Owned by a player or by the export's offscreen renderer. Threads: the
// owner's threads set up, post frames, flush and shut down; the host's
// thread reports view changes; the render thread draws. sRenderThreadMutex
// is held only while the render thread is made and while a task is posted,
// never across a wait, so one surface waiting for its readback never holds
// up another surface's frames. mMutex guards the device, the readback
// fields and the callback. What the render thread keeps from frame to frame
// lives in a RenderState that queued tasks share with the surface, so a
// surface may go while its frames are still queued. A waiting operation
// called on the render thread itself (from a host callback that runs there)
// posts its step and returns without waiting, since it would wait for itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "display/QXDevice.h"
#include "model/QXLayerTransaction.h"
#include "tovcore/Geom.h"
#include "tovcore/Threads.h"

#define VX_SURFACE_EXPORT __attribute__((visibility("default")))

namespace Vistarix {

class ViewChangeTracker;

enum SurfaceChangedEnum : int32_t {
  kQXSurfaceViewChanged = 0,     // the view's bounds or frame changed
  kQXSurfaceAnimationTimer = 1,  // the double carries the timer's time
  kQXSurfaceUIEvent = 2,         // the string carries the event as JSON text
};
using SurfaceChangedProc = boost::function<void(SurfaceChangedEnum, double, const std::string&)>;

class QXSurface {
 public:
  // The device kind is not consulted: only the OpenGL device exists. The
  // device is made here and set up by SetupSurface. With a thread name the
  // surface draws on a render thread of its own of that name instead of the
  // shared one.
  QXSurface(QXDeviceType type, const DrawFrameParams* params, const std::string& renderThreadName = std::string());
  // Detaches the view tracker and shuts the device down on the render
  // thread, after every frame queued before; a render thread of its own is
  // joined before this returns.
  ~QXSurface();
  QXSurface(const QXSurface&) = delete;
  QXSurface& operator=(const QXSurface&) = delete;

  // Re-creates the device (and the view tracker) when the parameters differ
  // from the device's, stores the callback and posts the device's set-up.
  void SetupSurface(const DrawFrameParams* params, const SurfaceChangedProc& callback);
  // Queues the transaction for drawing. A frame that a newer frame of this
  // surface overtook before the render thread took it up is dropped. With a
  // readback buffer set, the frame is never dropped and the call returns
  // once its pixels are in the buffer; it answers whether they are (a buffer
  // too small for the frame receives nothing). Without one it answers
  // whether the frame was queued. Nothing happens before the first set-up.
  bool RenderLayerTree(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator, bool playing);
  // Queues the transaction for drawing into `buffer` (as a readback buffer
  // receives it) and returns at once; the render thread calls `done` with
  // whether the pixels are in the buffer once it has drawn. Never dropped.
  // False, and `done` never called, before the first set-up or for a
  // transaction without a root.
  bool RenderLayerTreeInto(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator,
                           void* buffer, size_t size, size_t rowBytes, const boost::function<void(bool)>& done);
  // The buffer every following frame is read back into, B, G, R, A bytes,
  // bottom row first; null, 0, 0 switches readback off.
  void SetRenderReadbackBuffer(void* buffer, size_t size, size_t rowBytes);
  // The size an offscreen device draws at (a view gives an on-screen one its size).
  void SetSurfaceBounds(const tovcore::geom::RectT<int>& bounds);
  // Empties the device's texture cache; waits. Nothing when no render thread exists yet.
  void FlushTextureCache();
  // Releases the device's GL resources; waits.
  void ShutdownDevice();
  bool SlowCPURendering() const;
  // The heads-up display switch of this surface and its device.
  void SetHeadsUpDisplayEnabled(bool on);

  // Builds the device description on the render thread, waits, and hands it
  // to `notify` with status 11 on the calling thread. The first flag goes to
  // the platform description; the second is not used.
  static void SniffDevices(QXNotifyProc notify, void* refCon, bool first, bool second);

  // Report to the owner's callback (nothing before the first set-up). These
  // two and FitToSize are offered to the host: the engine's library exports them.
  VX_SURFACE_EXPORT void AnimationTimerSignaled(double time);
  VX_SURFACE_EXPORT void SendUIEvent(const std::map<std::string, std::string>& event);
  void CallSurfaceChangedProc();
  // The text SendUIEvent hands over: "{ ", the entries as JSON strings
  // "key":"value" in ascending key order joined by ",\n", then "}".
  static std::string UIEventText(const std::map<std::string, std::string>& event);

  // Fits (or fills) a source size into a destination size.
  VX_SURFACE_EXPORT static void FitToSize(double srcWidth, double srcHeight, double dstWidth, double dstHeight,
                                          bool fill, double& width, double& height);

  void SubclassVideoWindow(const DrawFrameParams* params);
  void UnSubclassVideoWindow();

  QXDevicePtr GetDevice() const;
  bool IsSetup() const { return mIsSetup; }
  int32_t FramesRendered() const;
  bool HasViewTracker() const;
  // The render thread's executor, made on first use (tests hold it up with a task).
  static void PostToRenderThreadForTesting(const boost::function<void()>& task);
  // Tasks queued or running on the render thread (0 before it exists).
  static size_t RenderThreadPendingCountForTesting();

 private:
  struct RenderState;
  struct Readback {
    void* buffer = nullptr;
    size_t size = 0;
    size_t rowBytes = 0;
  };

  static void RenderLayerTreeInThread(const std::shared_ptr<RenderState>& state, const QXDevicePtr& device,
                                      const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator,
                                      bool playing, const Readback& readback, bool* landed);
  static bool RenderRootLayerAction(RenderState& state, QXDevice& device, const QXLayerTransaction& transaction,
                                    const tovcore::geom::RectT<int>& bounds, const QXInterpolatorPtr& interpolator,
                                    const Readback& readback);
  static void RenderLayer(RenderState& state, QXDevice& device, const QXLayerTransaction& transaction,
                          const QXLayerPtr& layer, float parentWidth, float parentHeight, float parentOpacity,
                          const QXInterpolatorPtr& interpolator);
  // Uploads the still frames of an invisible layer's subtree that are not
  // yet cached, so that the frame that first shows one does not upload it.
  // Only for a view (the export draws every frame it is asked for, without
  // a frame's time to keep).
  static void PrepareStillFrames(RenderState& state, QXDevice& device, const QXLayerTransaction& transaction,
                                 const QXLayerPtr& layer, const QXInterpolatorPtr& interpolator);
  static void ShutdownDeviceInThread(QXDevice* device);
  static void FlushTextureCacheInThread(QXDevice* device);
  static std::u16string SniffDevicesAsync(bool first);

  // ---- any thread ----
  std::shared_ptr<RenderState> mState;
  std::atomic<bool> mIsSetup{false};
  std::atomic<bool> mHeadsUpDisplayEnabled{false};
  bool mDisplayPerformanceTimers = true;  // read once at construction
  // ---- any thread, under mMutex ----
  mutable std::mutex mMutex;
  QXDevicePtr mDevice;
  SurfaceChangedProc mSurfaceChangedProc;
  Readback mReadback;
  // ---- the owner's thread ----
  std::shared_ptr<ViewChangeTracker> mViewTracker;
  // ---- set at construction; reset (joined) by the destructor ----
  boost::shared_ptr<tovcore::threads::AsyncThreadedExecutor> mOwnRenderThread;
};
using QXSurfacePtr = boost::shared_ptr<QXSurface>;

}  // namespace Vistarix
