#include "link/OffscreenSequenceRenderer.h"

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
#include "render/SequenceRenderSession.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {
namespace {

// The largest side of an output frame; 4 bytes a pixel keep a frame's size
// within 32 bits.
constexpr int32_t kMaxSide = 16384;

}  // namespace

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
  mSurface = boost::make_shared<QXSurface>(kQXDeviceOpenGL, &params);
  mSurface->SetSurfaceBounds(mBounds);
  mSurface->SetupSurface(&params, [](SurfaceChangedEnum, double, const std::string&) {});

  const int64_t ticks = mRenderSession->GetVideoFrameRate().GetTicks();
  mFrameDuration =
      ticks > 0 ? boost::rational<long long>(ticks, tovmediatypes::kTicksPerSecond) : boost::rational<long long>(1, 30);
  mSampleRate = mRenderSession->GetAudioSampleRatePerSecond();
  mInterpolator = QXInterpolator::Create(mSequence->GetOutputOptions(), boost::shared_ptr<_QXOutputOptions>());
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

OffscreenSequenceRenderer::~OffscreenSequenceRenderer() {
  // The maker's thread goes first: nothing adds a block while they go.
  mMaker.reset();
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
      if (mReady.size() >= kReadyFrames) {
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
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReady.empty()) {
      frame = std::move(mReady.front());
      mReady.erase(mReady.begin());
    }
    if (!mMaking && mMaker) post = mMaking = true;
  }
  if (post) {
    const boost::weak_ptr<OffscreenSequenceRenderer> weak = shared_from_this();
    mMaker->Post([weak] {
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
  const bool linkRequest = request.mCallbackGuid.IsNull();
  // The readback writes each row of the block whole, rows being exactly
  // the frame's width apart: nothing of an earlier frame in a block handed
  // back shows through.
  // A clip the media link failed would be missing from the picture: the
  // frame fails instead of passing for the sequence's.
  std::unique_ptr<VideoFrame> frame = request.mMediaFailed ? nullptr : TakeFrame();
  QXVideoFrameInfo info{};
  void* pixels = frame ? frame->MapWritable(info) : nullptr;
  const uint32_t size = uint32_t(info.bounds.bottom - info.bounds.top) * uint32_t(info.rowBytes);
  bool rendered = false;
  if (pixels) {
    mSurface->SetRenderReadbackBuffer(pixels, size, size_t(info.rowBytes));
    rendered = mSurface->RenderLayerTree(transaction, mInterpolator, false);
    mSurface->SetRenderReadbackBuffer(nullptr, 0, 0);
  }
  if (!rendered) {
    TOV_TRACE("Vistarix", 1,
              "OffscreenSequenceRenderer: frame " << request.mGuid.ToUTF8String()
                                                  << (request.mMediaFailed ? ": the media link failed a clip"
                                                      : pixels             ? " was not rendered"
                                                                           : " could not be allocated"));
    if (linkRequest) {
      frame.reset();
      VideoRenderer::FinishPendingRender(request.mGuid, nullptr, kQXFailure);
    } else {
      // The host's callback is registered without a time-out: it hears the
      // failure rather than waiting for ever.
      _QXResult failed{};
      failed.status = kQXFailure;
      failed.senderKind = kQXSenderVideoFrame;
      QXCallbackManager::Instance().NotifyAndUnregisterProc(ConvertGUID(request.mCallbackGuid), failed, kQXFailure);
    }
    return;
  }
  if (linkRequest) {
    VideoRenderer::FinishPendingRender(request.mGuid, frame.get(), kQXSuccess);
    return;
  }
  QXFrameDataForTest data{};
  data.rowBytes = uint32_t(info.rowBytes);
  data.width = uint32_t(info.bounds.right - info.bounds.left);
  data.height = uint32_t(info.bounds.bottom - info.bounds.top);
  data.pixelAspectNumerator = data.pixelAspectDenominator = 1;
  data.sameRowOrder = mFrameDescription.sameRowOrder;
  data.dataSize = size;
  data.pixels = pixels;
  _QXResult result{};
  result.status = 0;
  result.senderKind = kQXSenderVideoFrame;
  result.data = &data;
  result.dataSize = sizeof data;
  QXCallbackManager::Instance().NotifyAndUnregisterProc(ConvertGUID(request.mCallbackGuid), result, kQXSuccess);
  frame->Unmap();
}

size_t OffscreenSequenceRenderer::FramesInProgress() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPackets.size();
}

size_t OffscreenSequenceRenderer::ReadyFrames() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReady.size();
}

}  // namespace Vistarix
