#include "display/QXSurface.h"

#include <algorithm>
#include <future>

#include <boost/any.hpp>

#include "base/SessionServices.h"
#include "display/QXOpenGLDevice.h"
#include "display/QXViewChangeTracker.h"
#include "model/QXFrameHeader.h"
#include "model/QXStillFrame.h"
#include "tovcore/Clock.h"
#include "tovcore/DebugDatabase.h"
#include "tovcore/JSONText.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

namespace Vistarix {

using tovcore::geom::RectT;

// What the render thread keeps from frame to frame, shared by the surface
// and its queued tasks.
struct QXSurface::RenderState {
  // ---- any thread, atomic ----
  // Render requests posted and not yet taken up.
  std::atomic<uint32_t> mOutstandingRenderRequests{0};
  // Requests taken up, dropped ones included; reset by every set-up.
  std::atomic<int32_t> mFramesRendered{0};
  // ---- set at construction, then only read ----
  bool mDisplayPerformanceTimers = true;
  // ---- render thread only ----
  _QXRate64 mFrameRate{0, 1};
  int32_t mFramesDropped = 0;
  int32_t mYDownSampleFactor = 1;
  // Still frames of invisible layers uploaded ahead in the picture being drawn.
  int mStillsPreparedThisPicture = 0;
  RectT<int> mDeviceRect;
  PerformanceTimerResults mTimerResults;
};

namespace {

// ---- the render thread, shared by every surface ----
std::mutex& RenderThreadMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Made by the first posting operation and never torn down.
tovcore::threads::AsyncThreadedExecutorPtr sRenderThreadQueue;
bool sRenderThreadQueueStarted = false;

// With RenderThreadMutex held.
void StartRenderThread() {
  if (sRenderThreadQueueStarted) return;
  sRenderThreadQueue = tovcore::threads::CreateAsyncThreadedExecutor("QXSurfaceRenderThread", 1, 3);
  sRenderThreadQueueStarted = true;
}

// The executor a surface draws on: its own, or else the shared one.
using ExecutorPtr = tovcore::threads::AsyncThreadedExecutorPtr;

bool OnRenderThread(const ExecutorPtr& own) {
  if (own) return own->IsCurrentThread();
  std::lock_guard<std::mutex> lock(RenderThreadMutex());
  return sRenderThreadQueueStarted && sRenderThreadQueue->IsCurrentThread();
}

// Posts a task to the surface's own render thread, or to the shared one;
// false (and nothing posted) when `start` is false and no shared render
// thread exists yet.
bool Post(const ExecutorPtr& own, const boost::function<void()>& task, bool start = true) {
  if (own) {
    own->Post(task, 0);
    return true;
  }
  std::lock_guard<std::mutex> lock(RenderThreadMutex());
  if (!start && !sRenderThreadQueueStarted) return false;
  StartRenderThread();
  sRenderThreadQueue->Post(task, 0);
  return true;
}

// Posts a task and waits until it has run, which on the one FIFO thread means
// every task posted before it has run too. The mutex is held for the post
// only. On the render thread itself the task is posted and not waited for.
// False when it was not waited for (or not posted at all).
bool PostAndWait(const ExecutorPtr& own, const boost::function<void()>& task, bool start = true) {
  if (OnRenderThread(own)) {
    TOV_TRACE("QXSurface", 5, "QXSurface: a waiting operation on the render thread is queued without waiting");
    Post(own, task, start);
    return false;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Signals even when the task throws (the executor traces and survives it).
  struct Signal {
    std::shared_ptr<std::promise<void>> p;
    ~Signal() { p->set_value(); }
  };
  if (!Post(
          own,
          [task, done] {
            Signal signal{done};
            task();
          },
          start))
    return false;
  finished.wait();
  return true;
}

double Seconds(uint64_t fromNs) { return double(tovcore::clock::NowNanoseconds() - fromNs) * 1e-9; }

}  // namespace

// ---- construction, set-up, teardown ----

QXSurface::QXSurface(QXDeviceType, const DrawFrameParams* params, const std::string& renderThreadName)
    : mState(std::make_shared<RenderState>()) {
  if (!renderThreadName.empty())
    mOwnRenderThread = tovcore::threads::CreateAsyncThreadedExecutor(renderThreadName, 1, 3);
  if (params) SubclassVideoWindow(params);
  mDisplayPerformanceTimers = tovcore::debug::GetBool("TAMU_EnableDisplayPerformanceTimers", true);
  mState->mDisplayPerformanceTimers = mDisplayPerformanceTimers;
  mDevice = QXDevice::Create(kQXDeviceOpenGL, false, params, mDisplayPerformanceTimers);
}

QXSurface::~QXSurface() {
  UnSubclassVideoWindow();
  ShutdownDevice();
  // A render thread of its own is joined here, after every task queued on
  // it: nothing of this surface draws once it has gone.
  mOwnRenderThread.reset();
}

QXDevicePtr QXSurface::GetDevice() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDevice;
}

int32_t QXSurface::FramesRendered() const { return mState->mFramesRendered; }

bool QXSurface::HasViewTracker() const { return bool(mViewTracker); }

void QXSurface::SetupSurface(const DrawFrameParams* params, const SurfaceChangedProc& callback) {
  const DrawFrameParams p = params ? *params : DrawFrameParams{};
  QXDevicePtr device = GetDevice();
  if (!(device->GetDrawFrameParams() == p) || p.useOpenGL != 1) {
    UnSubclassVideoWindow();
    SubclassVideoWindow(&p);
    ShutdownDevice();
    device = QXDevice::Create(kQXDeviceOpenGL, mHeadsUpDisplayEnabled, &p, mDisplayPerformanceTimers);
    std::lock_guard<std::mutex> lock(mMutex);
    mDevice = device;
  }
  mState->mFramesRendered = 0;
  TOV_TRACE("QXSurface", 6, "QXSurface::SetupSurfaceAsyncCall: ");
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mSurfaceChangedProc = callback;
  }
  device->DoSynchronousSetup(p);
  Post(mOwnRenderThread, [device, p] { device->DoAsynchronousSetupCall(p); });
  mIsSetup = true;
}

void QXSurface::ShutdownDeviceInThread(QXDevice* device) {
  if (!device->PrepareThreadForWork()) return;
  device->ShutdownDevice();
  device->CleanupThreadAfterWork(false);
}

void QXSurface::FlushTextureCacheInThread(QXDevice* device) {
  if (!device->PrepareThreadForWork()) return;
  device->FlushTextureCache();
  device->CleanupThreadAfterWork(false);
}

void QXSurface::ShutdownDevice() {
  // The task keeps the device: it may run after this surface has gone when
  // the shutdown was asked for on the render thread itself.
  const QXDevicePtr device = GetDevice();
  PostAndWait(mOwnRenderThread, [device] { ShutdownDeviceInThread(device.get()); });
}

void QXSurface::FlushTextureCache() {
  const QXDevicePtr device = GetDevice();
  PostAndWait(
      mOwnRenderThread, [device] { FlushTextureCacheInThread(device.get()); }, false);
}

void QXSurface::SetRenderReadbackBuffer(void* buffer, size_t size, size_t rowBytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mReadback.buffer = buffer;
  mReadback.size = buffer ? size : 0;
  mReadback.rowBytes = buffer ? rowBytes : 0;
}

void QXSurface::SetSurfaceBounds(const RectT<int>& bounds) { GetDevice()->SetBounds(bounds); }

bool QXSurface::SlowCPURendering() const {
  const uint32_t code = GetDevice()->GetRendererCode();
  return code != 0 && code != 3;
}

void QXSurface::SetHeadsUpDisplayEnabled(bool on) {
  mHeadsUpDisplayEnabled = on;
  GetDevice()->SetHeadsUpDisplayEnabled(on);
}

// ---- drawing ----

bool QXSurface::RenderLayerTree(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator,
                                bool playing) {
  if (!mIsSetup) return false;
  if (!transaction || !transaction->mRootLayer) {
    TOV_TRACE("QXSurface", 3, "QXSurface::RenderLayerTree: a transaction without a root layer is not drawn");
    return false;
  }
  QXDevicePtr device;
  Readback readback;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    device = mDevice;
    readback = mReadback;
  }
  const std::shared_ptr<RenderState> state = mState;
  ++state->mOutstandingRenderRequests;
  if (!readback.buffer) {
    Post(mOwnRenderThread, [state, device, transaction, interpolator, playing] {
      RenderLayerTreeInThread(state, device, transaction, interpolator, playing, Readback(), nullptr);
    });
    return true;
  }
  // The flag lives until the wait returns; a task that was queued without
  // waiting (on the render thread itself) has a flag of its own.
  auto landed = std::make_shared<bool>(false);
  const bool waited =
      PostAndWait(mOwnRenderThread, [state, device, transaction, interpolator, playing, readback, landed] {
        RenderLayerTreeInThread(state, device, transaction, interpolator, playing, readback, landed.get());
      });
  return waited && *landed;
}

bool QXSurface::RenderLayerTreeInto(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator,
                                    void* buffer, size_t size, size_t rowBytes,
                                    const boost::function<void(bool)>& done) {
  if (!mIsSetup || !buffer) return false;
  if (!transaction || !transaction->mRootLayer) {
    TOV_TRACE("QXSurface", 3, "QXSurface::RenderLayerTreeInto: a transaction without a root layer is not drawn");
    return false;
  }
  const QXDevicePtr device = GetDevice();
  const std::shared_ptr<RenderState> state = mState;
  const Readback readback{buffer, size, rowBytes};
  ++state->mOutstandingRenderRequests;
  Post(mOwnRenderThread, [state, device, transaction, interpolator, readback, done] {
    bool landed = false;
    RenderLayerTreeInThread(state, device, transaction, interpolator, false, readback, &landed);
    if (done) done(landed);
  });
  return true;
}

void QXSurface::RenderLayerTreeInThread(const std::shared_ptr<RenderState>& state, const QXDevicePtr& device,
                                        const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator,
                                        bool playing, const Readback& readback, bool* landed) {
  RenderState& s = *state;
  s.mFrameRate = transaction->mFrameRate;
  s.mFramesDropped = transaction->mFramesDropped;
  s.mYDownSampleFactor = transaction->mYDownSampleFactor;
  ++s.mFramesRendered;
  const uint32_t outstanding = --s.mOutstandingRenderRequests;
  // A newer request of this surface is queued behind this one: it is drawn
  // instead. A readback is never dropped: its caller waits for its pixels.
  if (outstanding != 0 && !readback.buffer) {
    TOV_TRACE("QXSurface", 5, " RenderLayerTreeInThread: Drop frame OutstandRenderRequestsCount: " << outstanding);
    return;
  }
  if (!device->PrepareThreadForWork()) return;
  const RectT<int> bounds = device->GetSurfaceBounds();
  const bool read = RenderRootLayerAction(s, *device, *transaction, bounds, interpolator, readback);
  if (landed) *landed = read;
  device->CleanupThreadAfterWork(playing);
}

bool QXSurface::RenderRootLayerAction(RenderState& s, QXDevice& device, const QXLayerTransaction& transaction,
                                      const RectT<int>& bounds, const QXInterpolatorPtr& interpolator,
                                      const Readback& readback) {
  const uint64_t start = s.mDisplayPerformanceTimers ? tovcore::clock::NowNanoseconds() : 0;
  const QXRootLayerPtr& root = transaction.mRootLayer;
  root->mFrameNumber = transaction.mFrameNumber;
  s.mStillsPreparedThisPicture = 0;
  bool read = false;
  if (device.Lock()) {
    const QXLayerProperties& p = root->mProperties;
    device.SetupMappingToDevice(bounds, QXDrawLayer::FromRoot(*root), s.mDeviceRect);
    device.PreRenderCommand(p.BackgroundColor()[0], p.BackgroundColor()[1], p.BackgroundColor()[2],
                            readback.buffer != nullptr);
    device.ClearHeadsUpDrawn();
    TOV_TRACE("QXSurface", 6,
              "**DisplayRootLayerTreeAction:DrawFrameBuffer:[frame], (w, h) ["
                  << transaction.mFrameNumber << "], (" << p.Property(kQXWidth) << ", " << p.Property(kQXHeight)
                  << ")");
    s.mTimerResults.mLayerRenderTime = 0;
    RenderLayer(s, device, transaction, root, p.Property(kQXWidth), p.Property(kQXHeight), p.Property(kQXOpacity),
                interpolator);
    read = device.PostRenderCommand(readback.buffer, readback.size, readback.rowBytes);
    device.Unlock();
  }
  if (s.mDisplayPerformanceTimers) s.mTimerResults.mDeviceRenderTime = float(Seconds(start));
  return read;
}

void QXSurface::RenderLayer(RenderState& s, QXDevice& device, const QXLayerTransaction& transaction,
                            const QXLayerPtr& layer, float parentWidth, float parentHeight, float parentOpacity,
                            const QXInterpolatorPtr& interpolator) {
  const QXLayerPropertyUpdatePtr update = transaction.FindUpdate(layer->mName);
  if (update) update->CopyLayerPropertiesToLayer(layer);
  const float layerOpacity = layer->mProperties.Property(kQXOpacity);
  if (layerOpacity == 0) {
    // Not drawn, with its whole subtree; its still frames are about to be
    // shown, as a fade brings them in.
    if (!device.IsOffscreenDevice()) PrepareStillFrames(s, device, transaction, layer, interpolator);
    return;
  }
  const float opacity = layerOpacity * parentOpacity;
  if (opacity == 0) return;
  const QXDrawLayer d = QXDrawLayer::FromLayer(*layer);
  TOV_TRACE("QXSurface", 6,
            " " << d.name << "-DisplayLayer:DrawFrameBuffer:(cx,cy,w,h),opacityStack,kQXOpacity "
                << ", (" << d.centerX << "," << d.centerY << "," << d.width << "," << d.height << "), " << opacity
                << ", " << layerOpacity);
  device.PreLayerRender();
  device.SetLayerCoordinateMapping(d, parentWidth, parentHeight);
  if (d.maskToBounds) device.SetClipping(d);
  device.PreComposeLayerAssetOnBackground();
  bool background = false;
  if (d.backgroundColor[3] != 0) {
    device.FillBackground(d, opacity);
    background = true;
  }

  // The picture: the update's frame, or else the layer's own still frame.
  const tovmediatypes::VideoFrameHeader* header = nullptr;
  const uint8_t* pixels = nullptr;
  tovcore::utility::Guid key;
  bool still = false, headsUp = false;
  if (update) {
    header = update->GetHeader();
    pixels = update->GetBaseAddress();
    key = update->GetProperties().mFrameGuid;
    still = update->IsStillFrame();
    headsUp = update->GetProperties().mHeadsUpDisplay;
  } else if (layer->mStillFrameRef) {
    header = layer->mStillFrameRef->GetHeader();
    pixels = FrameBaseAddress(header);
    key = layer->mStillFrameRef->GetGuid();
    still = true;
  }
  TOV_TRACE("QXSurface", 6, " ---Render: <" << d.name << ">");
  const uint64_t layerStart = s.mDisplayPerformanceTimers ? tovcore::clock::NowNanoseconds() : 0;
  if (header && pixels && header->totalSize >= 129) {
    // A local look may be replaced by a command or a look load while the
    // layer is shown: read its pointer atomically, as it is written.
    const QXInterpolatorPtr local = boost::atomic_load(&layer->mLookInterpolator);
    const QXInterpolatorPtr& look = local ? local : interpolator;
    // Drawn straight after it is made: a container made from a frame points
    // into the frame's pixels until its first upload.
    const QXTextureContainerPtr container = device.UpdateVideoTexture(key, header, s.mYDownSampleFactor, look, opacity,
                                                                      reinterpret_cast<const char*>(pixels), still);
    TOV_TRACE("QXSurface", 6,
              " " << d.name << "  DrawFrameBuffer: (w,h) (" << header->boundsRight - header->boundsLeft << ","
                  << header->boundsBottom - header->boundsTop << ")");
    if (container) {
      // Frames of the media link (shared memory, or the player's own frames
      // of a clip) store their top row first.
      container->SetRowsTopFirst(update && (update->IsPCMemory() || update->IsPlayerFrame()));
      container->RenderFrameBuffer(container, d, header, key, still, opacity, device.ViewportPixelWidth(),
                                   device.ViewportPixelHeight());
      if (s.mDisplayPerformanceTimers) s.mTimerResults.mTextureUpdateTime = container->GetTextureUpdateTime();
    }
    device.PostComposeLayerAssetOnBackground();
  } else if (background) {
    device.PostComposeLayerAssetOnBackground();
  }
  if (s.mDisplayPerformanceTimers) s.mTimerResults.mLayerRenderTime += float(Seconds(layerStart));

  for (const QXLayerPtr& child : layer->mChildren) {
    if (!child || child->mProperties.mHidden) continue;  // with its whole subtree
    RenderLayer(s, device, transaction, child, d.width, d.height, opacity, interpolator);
  }
  if (d.maskToBounds) device.ResetClipping();
  device.RenderHeadsUpDisplay(*layer, header, transaction.mRootLayer->mFrameNumber, s.mFrameRate, s.mFramesDropped,
                              s.mFramesRendered, headsUp, s.mDisplayPerformanceTimers ? &s.mTimerResults : nullptr);
  device.PostLayerRender();
}

void QXSurface::PrepareStillFrames(RenderState& s, QXDevice& device, const QXLayerTransaction& transaction,
                                   const QXLayerPtr& layer, const QXInterpolatorPtr& interpolator) {
  // One new still a picture at most: the upload of a large photo takes a
  // good part of a frame's time, and a tree of many stills that are not yet
  // shown must not hold up the picture that is.
  constexpr int kStillsPerPicture = 1;
  if (s.mStillsPreparedThisPicture >= kStillsPerPicture) return;
  const QXLayerPropertyUpdatePtr update = transaction.FindUpdate(layer->mName);
  const bool hidden = update ? update->GetProperties().mHidden : layer->mProperties.mHidden;
  if (hidden) return;  // with its whole subtree, as drawing skips it
  const tovmediatypes::VideoFrameHeader* header = nullptr;
  const uint8_t* pixels = nullptr;
  tovcore::utility::Guid key;
  if (update) {
    if (update->IsStillFrame()) {
      header = update->GetHeader();
      pixels = update->GetBaseAddress();
      key = update->GetProperties().mFrameGuid;
    }
  } else if (layer->mStillFrameRef) {
    header = layer->mStillFrameRef->GetHeader();
    pixels = FrameBaseAddress(header);
    key = layer->mStillFrameRef->GetGuid();
  }
  QXLRUCache<tovcore::utility::Guid, QXTextureContainerPtr>& cache = device.TextureCache();
  if (header && pixels && header->totalSize >= 129 && !key.IsNull() && !cache.Contains(key)) {
    // Only into room the cache has: making room would let go of textures
    // of the picture on show, uploaded again the next frame.
    const uint64_t bytes = uint64_t(std::max(header->boundsRight - header->boundsLeft, 0)) *
                           uint64_t(std::max(header->boundsBottom - header->boundsTop, 0)) * 4u;
    if (cache.Size() + bytes <= cache.MaxSize()) {
      // The look the layer is drawn with, which the cached textures keep.
      const QXInterpolatorPtr local = boost::atomic_load(&layer->mLookInterpolator);
      const QXTextureContainerPtr container =
          device.UpdateVideoTexture(key, header, s.mYDownSampleFactor, local ? local : interpolator, 0,
                                    reinterpret_cast<const char*>(pixels), true);
      if (auto* textures = dynamic_cast<QXOGLTextureContainer*>(container.get())) {
        if (textures->ContentNeedsUpdate()) {
          textures->LoadTextureData(key, true);
          ++s.mStillsPreparedThisPicture;
        }
      }
    }
  }
  for (const QXLayerPtr& child : layer->mChildren) {
    if (s.mStillsPreparedThisPicture >= kStillsPerPicture) return;
    if (child) PrepareStillFrames(s, device, transaction, child, interpolator);
  }
}

// ---- the device description ----

std::u16string QXSurface::SniffDevicesAsync(bool first) {
  tovcore::oUTF16StringStream text;
  QXDevice::PlatformSpecificSetupForSniffDevices();
  QXDevice::BeginGetDisplayDescription(text);
  QXOpenGLDevice::SniffOpenGLDeviceAndGetDescription(text);
  QXDevice::GetPlatformDescription(text, first, false);
  QXDevice::EndGetDisplayDescription(text);
  return text.str();
}

void QXSurface::SniffDevices(QXNotifyProc notify, void* refCon, bool first, bool) {
  // Built on the render thread, handed to the host on the calling thread:
  // a host callback that calls back into the engine never runs on the
  // thread every other wait depends on.
  auto deliver = [notify, refCon](const std::u16string& text) {
    tovcore::oUTF16StringStream stream;
    stream << text;
    SniffIODevicesNotify(notify, refCon, stream);
  };
  auto text = std::make_shared<std::u16string>();
  if (PostAndWait(ExecutorPtr(), [text, first] { *text = SniffDevicesAsync(first); })) {
    deliver(*text);
    return;
  }
  // Asked on the render thread itself: delivered there once built.
  Post(ExecutorPtr(), [deliver, first] { deliver(SniffDevicesAsync(first)); });
}

// ---- reports to the owner ----

void QXSurface::CallSurfaceChangedProc() {
  SurfaceChangedProc proc;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    proc = mSurfaceChangedProc;
  }
  if (proc) proc(kQXSurfaceViewChanged, 0.0, std::string());
}

void QXSurface::AnimationTimerSignaled(double time) {
  SurfaceChangedProc proc;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    proc = mSurfaceChangedProc;
  }
  if (proc) proc(kQXSurfaceAnimationTimer, time, std::string());
}

std::string QXSurface::UIEventText(const std::map<std::string, std::string>& event) {
  std::string text = "{ ";
  bool firstEntry = true;
  for (const auto& entry : event) {
    if (!firstEntry) text += ",\n";
    firstEntry = false;
    tovcore::serialization::AppendJSONText(boost::any(entry.first), text);
    text += ":";
    tovcore::serialization::AppendJSONText(boost::any(entry.second), text);
  }
  text += "}";
  return text;
}

void QXSurface::SendUIEvent(const std::map<std::string, std::string>& event) {
  SurfaceChangedProc proc;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    proc = mSurfaceChangedProc;
  }
  if (proc) proc(kQXSurfaceUIEvent, 0.0, UIEventText(event));
}

void QXSurface::FitToSize(double srcWidth, double srcHeight, double dstWidth, double dstHeight, bool fill,
                          double& width, double& height) {
  const double sx = dstWidth / srcWidth, sy = dstHeight / srcHeight;
  if (fill) {
    const double scale = sy > sx ? sy : sx;
    width = srcWidth * scale;
    height = srcHeight * scale;
  } else if (sx > sy) {
    width = sy * srcWidth;
    height = dstHeight;
  } else {
    width = dstWidth;
    height = sx * srcHeight;
  }
}

// ---- the view ----

void QXSurface::SubclassVideoWindow(const DrawFrameParams* params) {
  if (!params || !params->view) return;
  mViewTracker = std::make_shared<ViewChangeTracker>();
  mViewTracker->SetSurface(this, params->view);
}

void QXSurface::UnSubclassVideoWindow() {
  if (!mViewTracker) return;
  mViewTracker->SetSurface(nullptr, nullptr);
  mViewTracker.reset();
}

void QXSurface::PostToRenderThreadForTesting(const boost::function<void()>& task) { Post(ExecutorPtr(), task); }

size_t QXSurface::RenderThreadPendingCountForTesting() {
  std::lock_guard<std::mutex> lock(RenderThreadMutex());
  return sRenderThreadQueueStarted ? sRenderThreadQueue->PendingCount() : 0;
}

}  // namespace Vistarix
