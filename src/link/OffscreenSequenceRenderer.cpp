#include "link/OffscreenSequenceRenderer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/make_shared.hpp>
#include <vistarix/VistaroRenderSessionTypes.h>

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "display/QXSurface.h"
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "media/KroffVideoFrame.h"
#include "model/QXCallbackManager.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "os/GLContext.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {
namespace {

// The largest side of an output frame; 4 bytes a pixel keep a frame's size
// within 32 bits.
constexpr int32_t kMaxSide = 16384;

// The surfaces a renderer draws on: VISTARIX_EXPORT_SURFACES when it is a
// number from 1 to the most, else the default.
size_t SurfacesWanted() {
  const char* text = std::getenv("VISTARIX_EXPORT_SURFACES");
  if (!text || !*text) return OffscreenSequenceRenderer::kDefaultSurfaces;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end || n < 1 || n > long(OffscreenSequenceRenderer::kMaxSurfaces))
    return OffscreenSequenceRenderer::kDefaultSurfaces;
  return size_t(n);
}

// A copy of a layer tree: names, properties, still frames and looks; the
// copy draws the same picture for the same updates.
void CopyLayer(const QXLayer& from, QXLayer& to) {
  to.mName = from.mName;
  to.mProperties = from.mProperties;
  to.mStillFrameRef = from.mStillFrameRef;
  boost::atomic_store(&to.mLookInterpolator, boost::atomic_load(&from.mLookInterpolator));
  to.mChildren.clear();
  for (const QXLayerPtr& child : from.mChildren) {
    if (!child) continue;
    auto copy = boost::make_shared<QXLayer>(child->mName, 0.0f, 0.0f);
    CopyLayer(*child, *copy);
    to.mChildren.push_back(copy);
  }
}

boost::shared_ptr<QXRootLayer> CopyTree(const QXRootLayer& from) {
  auto root = boost::make_shared<QXRootLayer>(from.mName, 0.0f, 0.0f);
  CopyLayer(from, *root);
  root->mFrameNumber = from.mFrameNumber;
  root->mFitToSurface = from.mFitToSurface;
  return root;
}

// A look given to a layer of the document while it exports reaches the
// layer's copy before the copy's next frame (the trees have one shape).
void TakeLooks(const QXLayer& from, QXLayer& to) {
  boost::atomic_store(&to.mLookInterpolator, boost::atomic_load(&from.mLookInterpolator));
  size_t at = 0;
  for (const QXLayerPtr& child : from.mChildren) {
    if (!child) continue;
    if (at >= to.mChildren.size()) return;
    TakeLooks(*child, *to.mChildren[at++]);
  }
}

}  // namespace

// A frame whose updates are complete, from its queueing to its answer.
struct OffscreenSequenceRenderer::Frame {
  Guid request;
  Guid callback;  // null for a link request
  QXLayerTransactionPtr transaction;
  std::unique_ptr<VideoFrame> block;
  QXVideoFrameInfo info{};
  void* pixels = nullptr;
  uint32_t size = 0;
};

OffscreenSequenceRenderer::OffscreenSequenceRenderer(boost::shared_ptr<QXSequence> sequence,
                                                     boost::shared_ptr<VideoSequenceRenderSession> session)
    : mSequence(std::move(sequence)), mRenderSession(std::move(session)) {
  if (!mSequence || !mRenderSession)
    throw VistarixException(u"OffscreenSequenceRenderer: no sequence or no video render session", true, false);
  const int32_t width = mSequence->GetWidth();
  const int32_t height = mSequence->GetHeight();
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    const std::string why = "frame size " + std::to_string(width) + " x " + std::to_string(height) + " out of range";
    TOV_TRACE("Vistarix", 1, "OffscreenSequenceRenderer: " << why);
    throw VistarixException(tovcore::UTF8to16("OffscreenSequenceRenderer: " + why), true, false);
  }

  DrawFrameParams params{};
  params.reserved0 = 40;
  params.useOpenGL = 1;
  params.noDisplay = 0;
  params.renderFlag = 1;
  mBounds = tovcore::geom::RectT<int>(0, 0, width, height);
  const boost::shared_ptr<QXRootLayer> root = mSequence->GetRootSceneGraph();
  if (!root) throw VistarixException(u"OffscreenSequenceRenderer: the sequence has no layer tree", true, false);
  // The GL driver's own threads take the name of the thread that starts the
  // driver: started here, they are never taken for the drawing threads.
  os::GLContext::OpenDisplay();
  const size_t count = SurfacesWanted();
  for (size_t i = 0; i < count; ++i) {
    Surface s;
    s.surface = boost::make_shared<QXSurface>(kQXDeviceOpenGL, &params, "Kroff drawing " + std::to_string(i + 1));
    s.surface->SetSurfaceBounds(mBounds);
    s.surface->SetupSurface(&params, [](SurfaceChangedEnum, double, const std::string&) {});
    s.root = CopyTree(*root);
    s.interpolator = QXInterpolator::Create(mSequence->GetOutputOptions(), boost::shared_ptr<_QXOutputOptions>());
    mSurfaces.push_back(std::move(s));
  }

  const int64_t ticks = mRenderSession->GetVideoFrameRate().GetTicks();
  mFrameDuration =
      ticks > 0 ? boost::rational<long long>(ticks, tovmediatypes::kTicksPerSecond) : boost::rational<long long>(1, 30);
  mSampleRate = mRenderSession->GetAudioSampleRatePerSecond();
  mSceneWidth = mSequence->GetSceneGraphWidth();
  mSceneHeight = mSequence->GetSceneGraphHeight();
  mMaker = tovcore::threads::CreateAsyncThreadedExecutor("Kroff frame maker", 1, 0);

  QXSourceInfo source;
  std::memset(&source, 0, sizeof source);
  mSequence->GetSourceInfo(source);
  mFrameDescription.pixelProperties = source.pixelProperties;
  mFrameDescription.pixelProperties.bits7to9 = 3;
  mFrameDescription.bounds = QXRect{0, 0, width, height};
  mFrameDescription.fieldType = source.fieldType;
  mFrameDescription.pixelAspectNumerator = mFrameDescription.pixelAspectDenominator = 1;
  mFrameDescription.rowBytes = width * 4;
  mFrameDescription.sameRowOrder = 0;
}

OffscreenSequenceRenderer::~OffscreenSequenceRenderer() { Close(); }

void OffscreenSequenceRenderer::Close() {
  std::vector<Surface> surfaces;
  std::deque<std::shared_ptr<Frame>> waiting;
  tovcore::threads::AsyncThreadedExecutorPtr maker;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    surfaces.swap(mSurfaces);
    waiting.swap(mWaiting);
    maker.swap(mMaker);
  }
  // Each surface shuts its device down after the frame it draws, which is
  // answered, and joins its render thread; the maker's thread goes next,
  // so nothing adds a block once they have gone, and the blocks made ahead
  // are unlinked.
  surfaces.clear();
  maker.reset();
  std::vector<std::unique_ptr<VideoFrame>> ready;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ready.swap(mReady);
  }
  ready.clear();
  for (const auto& frame : waiting) Answer(*frame, false);
}

std::unique_ptr<VideoFrame> OffscreenSequenceRenderer::MakeFrame() {
  std::unique_ptr<VideoFrame> frame = mBlocks.Make(mFrameDescription);
  QXVideoFrameInfo info{};
  auto* pixels = frame ? static_cast<uint8_t*>(frame->MapWritable(info)) : nullptr;
  if (!pixels) return {};
  // One write a page faults the whole block in here, not while the render
  // thread reads back into it (the readback writes every pixel anyway).
  const size_t size = size_t(info.bounds.bottom - info.bounds.top) * size_t(info.rowBytes);
  for (size_t at = 0; at < size; at += 4096) pixels[at] = 0;
  return frame;
}

void OffscreenSequenceRenderer::MakeReadyFrames() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mReady.size() >= kReadyFrames || mClosed) {
        mMaking = false;
        return;
      }
    }
    std::unique_ptr<VideoFrame> frame = MakeFrame();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!frame) {
      // No room for a block now: the next frame tries again.
      mMaking = false;
      return;
    }
    mReady.push_back(std::move(frame));
  }
}

std::unique_ptr<VideoFrame> OffscreenSequenceRenderer::TakeFrame() {
  // Faulted in already: nothing to make up for.
  if (std::unique_ptr<VideoFrame> returned = mBlocks.TakeReturned(mFrameDescription)) return returned;
  std::unique_ptr<VideoFrame> frame;
  bool post = false;
  tovcore::threads::AsyncThreadedExecutorPtr maker;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReady.empty()) {
      frame = std::move(mReady.front());
      mReady.erase(mReady.begin());
    }
    if (!mMaking && mMaker) {
      post = mMaking = true;
      maker = mMaker;
    }
  }
  if (post) {
    const boost::weak_ptr<OffscreenSequenceRenderer> weak = weak_from_this();
    maker->Post([weak] {
      if (const boost::shared_ptr<OffscreenSequenceRenderer> self = weak.lock()) self->MakeReadyFrames();
    });
  }
  if (!frame) frame = MakeFrame();
  return frame;
}

bool OffscreenSequenceRenderer::FrameSpan(const boost::rational<long long>& time, int64_t& start, int64_t& end) const {
  // The time is the peer's: it is checked before any arithmetic, and the
  // index comes from 128-bit products of its terms (a quotient of two
  // rationals of 64 bits can overflow 64 bits).
  const __int128 num = mFrameDuration.numerator(), den = mFrameDuration.denominator();
  if (time.numerator() < 0 || num <= 0 || den <= 0) return false;
  const __int128 index = __int128(time.numerator()) * den / (__int128(time.denominator()) * num);
  if (index >= std::numeric_limits<int64_t>::max()) return false;
  __int128 first = 0, last = 0;
  if (__builtin_mul_overflow(index, __int128(mSampleRate) * num, &first) ||
      __builtin_mul_overflow(index + 1, __int128(mSampleRate) * num, &last))
    return false;
  first /= den;
  last /= den;
  if (last > std::numeric_limits<int64_t>::max()) return false;
  start = int64_t(first);
  end = int64_t(last);
  return true;
}

void OffscreenSequenceRenderer::StartVideoFrameRender(const Guid& requestGuid, const boost::rational<long long>& time,
                                                      const corvane::VideoRenderOptions&, const Guid& renderSessionGuid,
                                                      const Guid& callbackGuid) {
  RenderSpanRequest request;
  request.mAllTracks = true;
  request.mSlot = 0;
  request.mContext = nullptr;
  request.mGuid = requestGuid;
  request.mSkipWait = false;
  request.mRenderSessionGuid = renderSessionGuid;
  request.mCallbackGuid = callbackGuid;
  QXLayerPropertyUpdate::GetDefaultProperties(request.mLayerProperties, mSceneWidth, mSceneHeight);
  const boost::shared_ptr<OffscreenSequenceRenderer> self = shared_from_this();
  request.mCallback = [self](RenderSpanRequest& r, QXRenderStatus s) { self->OnFrameRendered(r, s); };
  if (!FrameSpan(time, request.mStartSample, request.mEndSample)) {
    // A time no frame of the sequence can have fails as a request the
    // renderer cannot serve does.
    TOV_TRACE("Vistarix", 2, "OffscreenSequenceRenderer: no frame at the time " << time);
    if (callbackGuid.IsNull()) {
      VideoRenderer::FinishPendingRender(requestGuid, nullptr, kQXFailure);
    } else {
      _QXResult failed{};
      failed.status = kQXFailure;
      failed.senderKind = kQXSenderVideoFrame;
      QXCallbackManager::Instance().NotifyAndUnregisterProc(ConvertGUID(callbackGuid), failed, kQXFailure);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mPackets[requestGuid] = QXLayerTransaction::Create(mSequence->GetRootSceneGraph());
  }
  mRenderSession->RequestSpanData(request);
}

void OffscreenSequenceRenderer::OnFrameRendered(RenderSpanRequest& request, QXRenderStatus status) {
  QXLayerTransactionPtr transaction;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mPackets.find(request.mGuid);
    if (it == mPackets.end()) return;  // never started, or already finished
    transaction = it->second;
    // A cancelled frame is finished by whoever cancelled it; its packet
    // must not stay for the rest of the export.
    if (status != kQXRenderTrackDone) mPackets.erase(it);
  }
  if (status == kQXRenderCancelled) return;
  if (request.mHasData) {
    auto update = boost::make_shared<QXLayerPropertyUpdate>();
    if (request.mLayerProperties.mBinaryData)
      update->SetLayerVideoFrameDataFromBinaryData(request.mLayerProperties);
    else
      update->SetLayerProperties(request.mLayerProperties);
    std::lock_guard<std::mutex> lock(mMutex);
    transaction->AddUpdate(request.mLayerProperties.mName, update);
  }
  if (status != kQXRenderDone) return;
  const RenderSession::Ptr session = RenderSession::Get(request.mRenderSessionGuid);
  if (!session && request.mCallbackGuid.IsNull()) {
    // The session was deleted, which cancelled its pending requests.
    return;
  }
  FinishFrame(request, transaction);
}

void OffscreenSequenceRenderer::FinishFrame(const RenderSpanRequest& request,
                                            const QXLayerTransactionPtr& transaction) {
  auto frame = std::make_shared<Frame>();
  frame->request = request.mGuid;
  frame->callback = request.mCallbackGuid;
  frame->transaction = transaction;
  // A clip the media link failed would be missing from the picture: the
  // frame fails instead of passing for the sequence's.
  if (request.mMediaFailed) {
    TOV_TRACE("Vistarix", 1,
              "OffscreenSequenceRenderer: frame " << request.mGuid.ToUTF8String() << ": the media link failed a clip");
    Answer(*frame, false);
    return;
  }
  size_t index = 0;
  std::shared_ptr<Frame> next;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    closed = mClosed;
    if (!closed) {
      mWaiting.push_back(frame);
      for (; index < mSurfaces.size(); ++index) {
        if (mSurfaces[index].busy) continue;
        mSurfaces[index].busy = true;
        next = mWaiting.front();
        mWaiting.pop_front();
        break;
      }
    }
  }
  if (closed) {
    Answer(*frame, false);
    return;
  }
  if (next) Draw(index, next);
}

void OffscreenSequenceRenderer::Draw(size_t index, const std::shared_ptr<Frame>& frame) {
  // The readback writes each row of the block whole, rows being exactly
  // the frame's width apart: nothing of an earlier frame in a block handed
  // back shows through.
  frame->block = TakeFrame();
  frame->pixels = frame->block ? frame->block->MapWritable(frame->info) : nullptr;
  frame->size = uint32_t(frame->info.bounds.bottom - frame->info.bounds.top) * uint32_t(frame->info.rowBytes);
  const boost::weak_ptr<OffscreenSequenceRenderer> weak = weak_from_this();
  bool queued = false;
  if (frame->pixels) {
    // Queued under the lock, which only posts: Close, once it holds the
    // lock, owns the only reference to each surface, so every surface goes
    // (and joins its thread) in Close and never on its own thread.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClosed && index < mSurfaces.size()) {
      Surface& s = mSurfaces[index];
      // Only this surface's render thread draws its copy, and it is not
      // drawing now: the copy takes the document's looks and is the frame's.
      if (const boost::shared_ptr<QXRootLayer> root = mSequence->GetRootSceneGraph()) TakeLooks(*root, *s.root);
      frame->transaction->mRootLayer = s.root;
      queued = s.surface->RenderLayerTreeInto(frame->transaction, s.interpolator, frame->pixels, frame->size,
                                              size_t(frame->info.rowBytes), [weak, index, frame](bool rendered) {
                                                // A renderer that has gone was closed first.
                                                if (const auto self = weak.lock()) self->Drawn(index, frame, rendered);
                                              });
    }
  }
  if (queued) return;
  Answer(*frame, false);
  DrawNext(index);
}

void OffscreenSequenceRenderer::Drawn(size_t index, const std::shared_ptr<Frame>& frame, bool rendered) {
  Answer(*frame, rendered);
  DrawNext(index);
}

void OffscreenSequenceRenderer::DrawNext(size_t index) {
  std::shared_ptr<Frame> next;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (index >= mSurfaces.size()) return;  // closed
    if (mWaiting.empty()) {
      mSurfaces[index].busy = false;
      return;
    }
    next = mWaiting.front();
    mWaiting.pop_front();
  }
  Draw(index, next);
}

void OffscreenSequenceRenderer::Answer(Frame& frame, bool rendered) {
  const bool linkRequest = frame.callback.IsNull();
  if (!rendered) {
    TOV_TRACE("Vistarix", 1,
              "OffscreenSequenceRenderer: frame " << frame.request.ToUTF8String()
                                                  << (frame.pixels ? " was not rendered" : " could not be drawn"));
    frame.block.reset();
    if (linkRequest) {
      VideoRenderer::FinishPendingRender(frame.request, nullptr, kQXFailure);
    } else {
      // The host's callback is registered without a time-out: it hears the
      // failure rather than waiting for ever.
      _QXResult failed{};
      failed.status = kQXFailure;
      failed.senderKind = kQXSenderVideoFrame;
      QXCallbackManager::Instance().NotifyAndUnregisterProc(ConvertGUID(frame.callback), failed, kQXFailure);
    }
    return;
  }
  if (linkRequest) {
    VideoRenderer::FinishPendingRender(frame.request, frame.block.get(), kQXSuccess);
    frame.block.reset();
    return;
  }
  const QXVideoFrameInfo& info = frame.info;
  QXFrameDataForTest data{};
  data.rowBytes = uint32_t(info.rowBytes);
  data.width = uint32_t(info.bounds.right - info.bounds.left);
  data.height = uint32_t(info.bounds.bottom - info.bounds.top);
  data.pixelAspectNumerator = data.pixelAspectDenominator = 1;
  data.sameRowOrder = mFrameDescription.sameRowOrder;
  data.dataSize = frame.size;
  data.pixels = frame.pixels;
  _QXResult result{};
  result.status = 0;
  result.senderKind = kQXSenderVideoFrame;
  result.data = &data;
  result.dataSize = sizeof data;
  QXCallbackManager::Instance().NotifyAndUnregisterProc(ConvertGUID(frame.callback), result, kQXSuccess);
  frame.block->Unmap();
  frame.block.reset();
}

size_t OffscreenSequenceRenderer::FramesInProgress() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPackets.size();
}

size_t OffscreenSequenceRenderer::ReadyFrames() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReady.size();
}

size_t OffscreenSequenceRenderer::SurfaceCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSurfaces.size();
}

}  // namespace Vistarix
