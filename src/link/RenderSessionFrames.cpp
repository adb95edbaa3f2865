// The render session's frame operations: where an encoder's frame comes
// from (offscreen, a linked clip, or the host) and how each origin finishes
// the request at the video render handler that holds it.
#include <cstring>
#include <memory>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "media/KroffVideoFrame.h"
#include "media/QXClip.h"
#include "model/QXCallbackManager.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {
namespace {

// The one pixel format a clip with output options is asked for: the float
// format when the encoder asked for it among others, else 8-bit BGRA.
corvane::VideoRenderOptions OutputOptionsRequest(const corvane::VideoRenderOptions& requested) {
  corvane::VideoRenderOptions options = requested;
  tovmediatypes::PixelFormat chosen = tovmediatypes::kPixelFormat_BGRA_4444_8u;
  for (const tovmediatypes::PixelFormat& f : requested.GetPixelFormats())
    if (f.name == tovmediatypes::kPixelFormat_BGRX_4444_32f.name) chosen = tovmediatypes::kPixelFormat_BGRX_4444_32f;
  options.SetPixelFormats({chosen});
  return options;
}

// The channel depth the colour lookup takes for a frame's pixels: four
// bytes or four floats a pixel, told by the channel type of its property
// word; false for any other, which the lookup leaves unchanged.
bool LookDepth(const QXPixelProperties& p, QXChannelBitDepth& depth) {
  namespace props = tovmediatypes::props;
  if (p.bits1to3 == props::kType8u) {
    depth = kQXChannelBitDepth8u;
    return true;
  }
  if (p.bits1to3 == props::kType32f) {
    depth = kQXChannelBitDepth32f;
    return true;
  }
  return false;
}

}  // namespace

void RenderSession::StartVideoFrameRender(const Guid& request, const boost::rational<long long>& time,
                                          const corvane::VideoRenderOptions& options) {
  if (!IsOpen()) {
    VideoRenderer::FinishPendingRender(request, nullptr, kQXCancelled);
    return;
  }
  if (mOffscreenRenderer) {
    mOffscreenRenderer->StartVideoFrameRender(request, time, options, mGuid, Guid());
    return;
  }
  if (mClip) {
    const bool outputOptions = bool(mClip->GetOutputOptions());
    const Guid render = outputOptions ? Guid::CreateUnique() : request;
    const Guid session = mGuid;
    mClip->RenderVideo(render, time, outputOptions ? OutputOptionsRequest(options) : options,
                       [session, render, request, time](const Guid& rendered,
                                                        processcoordination::BinaryReferencePtr data, int32_t status) {
                         RenderVideoWithOutputOptions(session, render, request, time, rendered, data, status);
                       });
    return;
  }
  QXVideoRenderRequestInfo info{};
  info.session = ConvertGUID(mGuid);
  info.request = ConvertGUID(request);
  info.time = ConvertTime(time);
  ConvertVideoRenderOptions(options, info.options);
  NotifyFrameRequest(info);
}

void RenderSession::RenderVideoWithOutputOptions(const Guid& session, const Guid& render, const Guid& request,
                                                 const boost::rational<long long>& time, const Guid& rendered,
                                                 processcoordination::BinaryReferencePtr data, int status) {
  const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
  if (!executor) {
    // No executor to finish on (the engine session has ended): the request
    // still gets its answer.
    VideoRenderer::FinishPendingRender(request, nullptr, QXStatusEnum(status == -6 ? 2 : 1));
    return;
  }
  executor->Post([=] { RenderVideoWithOutputOptionsAsync(session, render, request, time, rendered, data, status); });
}

void RenderSession::RenderVideoWithOutputOptionsAsync(const Guid& sessionGuid, const Guid& render, const Guid& request,
                                                      const boost::rational<long long>&, const Guid&,
                                                      processcoordination::BinaryReferencePtr data, int status) {
  const Ptr session = Get(sessionGuid);
  if (!session) return;  // deleted: its requests were cancelled then
  if (status != 0) {
    VideoRenderer::FinishPendingRender(request, nullptr, status == -6 ? kQXCancelled : kQXFailure);
    return;
  }
  // The clip's frame is mapped privately in this process (its media link
  // has taken it): the encoder gets one copy, made under the request GUID,
  // with the clip's output options applied when it has them.
  const bool outputOptions = render != request;
  std::unique_ptr<VideoFrame> source(data ? VideoFrame::Make(data) : nullptr);
  QXVideoFrameInfo sourceInfo{};
  const void* sourcePixels = source ? source->Map(sourceInfo) : nullptr;
  std::unique_ptr<VideoFrame> copy(sourcePixels ? VideoFrame::Make(sourceInfo, &request) : nullptr);
  QXVideoFrameInfo copyInfo{};
  void* copyPixels = copy ? copy->MapWritable(copyInfo) : nullptr;
  const int64_t bytes = int64_t(copyInfo.bounds.bottom - copyInfo.bounds.top) * copyInfo.rowBytes;
  const auto fits = [bytes](const VideoFrame& f, const QXVideoFrameInfo& info) {
    return bytes >= 0 && int64_t(info.bounds.bottom - info.bounds.top) * info.rowBytes >= bytes && f.GetMappedHeader();
  };
  if (!copyPixels || bytes <= 0 || !fits(*source, sourceInfo) || bytes > int64_t(UINT32_MAX)) {
    // Nothing was copied: publishing the uninitialised copy would hand the
    // encoder garbage as a success.
    TOV_TRACE("Vistarix", 2, "RenderSession::RenderVideoWithOutputOptionsAsync: the clip's frame could not be copied");
    copy.reset();  // it holds the request's name, which the failure takes
    VideoRenderer::FinishPendingRender(request, nullptr, kQXFailure);
    return;
  }
  std::memcpy(copyPixels, sourcePixels, size_t(bytes));
  const QXPixelProperties& p = sourceInfo.pixelProperties;
  QXChannelBitDepth depth = 0;
  if (outputOptions && p.bit0 == 0 && p.bit12 == 0 && session->mClip && LookDepth(p, depth))
    session->mClip->ApplyVideoOutputOptions(static_cast<QXPixelU8*>(copyPixels), unsigned(bytes), depth);
  VideoRenderer::FinishPendingRender(request, copy.get(), kQXSuccess);
}

void RenderSession::NotifyFrameRequest(const QXVideoRenderRequestInfo& info) {
  if (IsOpen() && mFrameRequest) mFrameRequest(info, mRefCon);
}

void RenderSession::CancelVideoFrameRender(const Guid& request) {
  if (IsOpen() && mFrameCancel) mFrameCancel(ConvertGUID(mGuid), ConvertGUID(request), mRefCon);
}

void RenderSession::PublishRenderedFrame(QXPublishFrameParams params, QXStatusEnum status,
                                         boost::shared_ptr<VideoFrame> frame) {
  // The host says it rendered the frame but handed none over: the encoder
  // would find nothing under the request, so it is a failure.
  if (status == kQXSuccess && !frame) status = kQXFailure;
  if (!VideoRenderer::FinishPendingRender(ConvertGUID(params.request), frame.get(), status))
    TOV_TRACE("Vistarix", 5,
              "RenderSession::PublishRenderedFrame: no request pending for "
                  << ConvertGUID(params.request).ToUTF8String() << " (status " << int(status) << ")");
  frame.reset();  // the engine owns a frame handed over with this row
}

void RenderSession::StartSingleVideoFrameRenderForTest(boost::rational<long long> time, QXNotifyProc notify,
                                                       void* refCon) {
  if (!IsOpen() || !mOffscreenRenderer) {
    TOV_TRACE("Vistarix", 5, "RenderSession::StartSingleVideoFrameRenderForTest: no offscreen renderer");
    return;
  }
  const _QXGUID callback = QXCallbackManager::Instance().RegisterProc(notify, refCon, false, nullptr);
  // A fresh request GUID per test frame: overlapping test frames must not
  // share one packet.
  mOffscreenRenderer->StartVideoFrameRender(Guid::CreateUnique(), time, corvane::VideoRenderOptions(), mGuid,
                                            ConvertGUID(callback));
}

}  // namespace Vistarix
