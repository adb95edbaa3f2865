// The clip's single frames: a frame as a C video frame for the host, a frame
// copy with the output look applied, a frame for the export's render
// sessions, the source's metadata text and the pixel properties of its
// native formats. Frames of a media-link source come from the renderer used
// last or one of the renderer cache's (ClipFrameRenderers); a still answers
// from its still frame.
#include <limits>

#include "base/KroffTypes.h"
#include "base/QXNotify.h"
#include "base/SessionServices.h"
#include "media/ClipFrameCopy.h"
#include "media/KroffVideoFrame.h"
#include "media/QXClip.h"
#include "media/VideoRendererCache.h"
#include "model/QXCallbackManager.h"
#include "model/QXStillFrame.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {

using tovcore::utility::Guid;
using Rational = boost::rational<long long>;

// The host's time, or false for one without a scale.
bool ToRational(const _QXTime64& time, Rational& out) {
  // On false, out is left untouched, so callers that start it at 0 report a failed request with
  // time 0.
  if (time.denominator == 0) return false;
  try {
    out = ConvertTime(time);
  } catch (const boost::bad_rational&) {
    return false;
  }
  return true;
}

}  // namespace

// ---- a frame as a C video frame ----

void QXClip::RenderVideo(const QXVideoRenderRequestInfo& request, QXNotifyProc notify, void* refCon) {
  const Guid guid = ConvertGUID(request.request);
  Rational time(0);
  const bool timed = ToRational(request.time, time);
  corvane::VideoRenderOptions options;
  ConvertVideoRenderOptions(request.options, options);
  // A time that could not be converted skips the lookup, so both a bad time and a missing renderer
  // arrive below as a null pointer and share one failure answer.
  const corvane::VideoRendererPtr renderer = timed ? mFrames.Take(GetSource(), options) : corvane::VideoRendererPtr();
  if (!renderer) {
    // Nothing is registered yet, so the host's function is called directly and the record must
    // carry refCon, time and request id itself.
    _QXResult record = MakeResult(kQXFailure, kQXSenderVideoFrame);
    record.refCon = refCon;
    record.time = request.time;
    record.guid = request.request;
    return CallHost(notify, record);
  }
  // Both the host's function and the render record are in place before the renderer starts,
  // because the answer looks them up by this id and may arrive before RenderVideo returns.
  QXCallbackManager::Instance().RegisterProc(notify, refCon, false, &request.request);
  mFrames.AddRender(guid, renderer);
  // Held by the callback, this keeps the clip alive until the renderer lets go of it.
  const boost::shared_ptr<QXClip> self = shared_from_this();
  try {
    renderer->RenderVideo(
        [self, guid, time](const Guid& answered, processcoordination::BinaryReferencePtr data, int32_t error) {
          self->RenderVideoNotify(guid, time, answered, data, error);
        },
        guid, time);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 1, "QXClip::RenderVideo: " << e.what());
    // The failure takes the same path as a real answer, so the render record is dropped and the
    // host's registration is used up in one place.
    RenderVideoNotify(guid, time, guid, processcoordination::BinaryReferencePtr(), 1);
  }
}

// The id and time are the ones captured at the request; the id the renderer answers with is
// ignored.
void QXClip::RenderVideoNotify(const Guid& request, const Rational& time, const Guid& /*answered*/,
                               processcoordination::BinaryReferencePtr data, int32_t error) {
  mFrames.ForgetRender(request);
  // From here on the data pointer alone decides the status: error 5 with a block ends as
  // kQXFailure, and so does error 0 without one.
  if (error != 0) data.reset();
  const boost::shared_ptr<QXClip> self = shared_from_this();
  CallOnExecutorAsync([self, data, request, time] {
    self->CallRenderVideoNotifyProc(data, request, time, data ? kQXSuccess : kQXFailure);
  });
}

void QXClip::CallRenderVideoNotifyProc(processcoordination::BinaryReferencePtr data, const Guid& request,
                                       const Rational& time, QXStatusEnum status) {
  // The frame is made only now, just before the host takes it, and freed
  // again when no one is registered for it any more (a cancelled request).
  void* handle = data ? VideoFrame::HandToHost(VideoFrame::Make(data)) : nullptr;
  _QXResult record = MakeResult(status, kQXSenderVideoFrame);
  // Null when the render failed. Once delivered, the frame belongs to the host.
  record.binding = static_cast<BindingHeader*>(handle);
  record.time = ConvertTime(time);
  record.guid = ConvertGUID(request);
  const bool delivered = QXCallbackManager::Instance().NotifyAndUnregisterProc(record.guid, record, status);
  if (!delivered && handle) VideoFrame::ReleaseHostFrame(handle);
}

void QXClip::CancelVideoRender(const _QXGUID& request) {
  // The registration goes first: an answer that races with the cancel then finds no one to notify,
  // and CallRenderVideoNotifyProc releases its frame.
  QXCallbackManager::Instance().UnregisterProc(request);
  CancelFrameRender(request);
}

void QXClip::CancelFrameRender(const _QXGUID& request) {
  const Guid guid = ConvertGUID(request);
  // Null when the answer has already come, since RenderVideoNotify forgets the render, and for ids
  // that were never recorded, such as those of GetClipFrameData.
  const corvane::VideoRendererPtr renderer = mFrames.TakeRender(guid);
  if (!renderer) return;
  try {
    renderer->CancelVideoRender(guid);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 2, "QXClip::CancelFrameRender: " << e.what());
  }
}

// ---- the export's frame ----

void QXClip::RenderVideo(const Guid& request, const Rational& time, const corvane::VideoRenderOptions& options,
                         const FrameDone& done) {
  // The caller's function goes straight to the renderer, without the callback manager or a render
  // record, so a successful answer does not pass through the executor here.
  const corvane::VideoRendererPtr renderer = mFrames.Take(GetSource(), options);
  if (renderer) {
    try {
      return renderer->RenderVideo(done, request, time);
    } catch (const corvane::LinkError& e) {
      // Falls through to the failure answer below, which also serves the case of no renderer.
      TOV_TRACE("QXClip", 1, "QXClip::RenderVideo: " << e.what());
    }
  }
  // Posted rather than called here, so that a failure does not run the caller's function inside
  // its own call. An empty function is skipped, as calling it would throw.
  CallOnExecutorAsync([done, request] {
    if (done) done(request, processcoordination::BinaryReferencePtr(), -1);
  });
}

// ---- the frame copy ----

void QXClip::GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) {
  // With no id from the host the manager supplies the key, which then serves as the request id of
  // the render too.
  const _QXGUID key = QXCallbackManager::Instance().RegisterProc(notify, refCon, false, nullptr);
  // Written before any answer, because a bad time or a still frame is answered within this call
  // and the host may want to match the id.
  if (id) *id = key;
  const Guid guid = ConvertGUID(key);
  Rational time(0);
  if (!ToRational(options.time, time)) return CallNotifyAndUnregisterProc(nullptr, 0, time, guid, kQXFailure, 0.0);
  // A still needs no renderer: it enters the last step as if a renderer had answered with it and
  // error 0.
  if (const boost::shared_ptr<QXStillFrame> still = GetStillFrame())
    return GetClipFrameDataAsync(guid, time, guid, still, 0);

  QXVideoRenderOptions c;
  // Cleared first, so that a field not set below is zero when the options are converted.
  std::memset(&c, 0, sizeof c);
  c.renderQuality = tovmediatypes::kRenderQuality_Max;
  c.fieldType = 0;
  c.width = options.width;
  c.height = options.height;
  c.downsampleX = c.downsampleY = 1;
  c.renderBackground = 0;
  c.formatBits1to3 = options.pixelSelector;
  c.formatBits7to9 = 1;
  c.formatBit13 = 0;
  corvane::VideoRenderOptions renderOptions;
  ConvertVideoRenderOptions(c, renderOptions);

  const boost::shared_ptr<QXClip> self = shared_from_this();
  // A cached renderer for these options continues on this thread; otherwise one is requested. Both
  // ways meet in GetFrameRendererSetupNotify.
  if (const corvane::VideoRendererPtr renderer = mFrames.For(renderOptions))
    return GetFrameRendererSetupNotify(options, guid, kQXSuccess, renderer);
  SetupVideoRenderer(renderOptions, [self, options, guid](QXStatusEnum status, corvane::VideoRendererPtr renderer) {
    self->GetFrameRendererSetupNotify(options, guid, status, renderer);
  });
}

void QXClip::SetupVideoRenderer(const corvane::VideoRenderOptions& options,
                                const boost::function<void(QXStatusEnum, corvane::VideoRendererPtr)>& fn) {
  // fn may run before this returns (no video, or a link error) or later on the executor, so
  // callers must be ready for both.
  const corvane::SourcePtr source = GetSource();
  // A clip without a media-link source answers as one without video.
  if (!source || !source->HasVideo()) return fn(kQXNoVideo, corvane::VideoRendererPtr());
  const boost::shared_ptr<QXClip> self = shared_from_this();
  try {
    source->GetVideoRenderer(
        [self, fn, options](corvane::ConnectionStatus status, const corvane::VideoRendererPtr& renderer) {
          self->VideoRendererCallback(fn, options, status, renderer);
        },
        options);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 1, "QXClip::SetupVideoRenderer: " << e.what());
    fn(kQXFailure, corvane::VideoRendererPtr());
  }
}

void QXClip::VideoRendererCallback(const boost::function<void(QXStatusEnum, corvane::VideoRendererPtr)>& fn,
                                   const corvane::VideoRenderOptions& options, corvane::ConnectionStatus status,
                                   const corvane::VideoRendererPtr& renderer) {
  // Only offline counts as a failure here. Any other status is passed on as kQXSuccess even with a
  // null renderer, so fn must check the pointer as well.
  if (status == corvane::kConnectionStatus_Offline) {
    DisplayMessage(std::string("Creating Source - Source OFFLINE!"));
    return fn(kQXOffline, corvane::VideoRendererPtr());
  }
  // Stored before fn is queued, so that a following request with the same options can find it.
  if (renderer) mFrames.Set(renderer, options);
  // DoSetupVideoRendererNotify: the renderer's user goes on on the sequence executor.
  CallOnExecutorAsync([fn, renderer] { fn(kQXSuccess, renderer); });
}

void QXClip::GetFrameRendererSetupNotify(const _QXGetFrameOptions& options, const Guid& guid, QXStatusEnum status,
                                         const corvane::VideoRendererPtr& renderer) {
  Rational time(0);
  // The result can be ignored: GetClipFrameData has already converted this same time successfully.
  ToRational(options.time, time);
  if (status == kQXSuccess && renderer) {
    const boost::shared_ptr<QXClip> self = shared_from_this();
    try {
      return renderer->RenderVideo(
          [self, guid, time](const Guid& answered, processcoordination::BinaryReferencePtr data, int32_t error) {
            self->GetClipFrameDataAsync(guid, time, answered, data, error);
          },
          guid, time);
    } catch (const corvane::LinkError& e) {
      TOV_TRACE("QXClip", 1, "QXClip::GetFrameRendererSetupNotify: " << e.what());
      status = kQXFailure;
    }
  }
  // Reached without a started render. Success with a null renderer becomes kQXFailure, while
  // kQXNoVideo and kQXOffline reach the host unchanged.
  CallNotifyAndUnregisterProc(nullptr, 0, time, guid, status == kQXSuccess ? kQXFailure : status, 0.0);
}

void QXClip::GetClipFrameDataAsync(const Guid& guid, const Rational& time, const Guid& /*answered*/,
                                   processcoordination::BinaryReferencePtr data, int32_t error) {
  ClipFrameCopy copy;
  std::string why = "the link answered no frame";
  // The order matters: data is tested before it is dereferenced, and the preset text stays in the
  // trace unless CopyFrameBlock itself fails and replaces it.
  if (error != 0 || !data || !CopyFrameBlock(*data, copy, &why)) {
    TOV_TRACE("QXClip", 2, "QXClip::GetClipFrameDataAsync: " << why);
    return CallNotifyAndUnregisterProc(nullptr, 0, time, guid, kQXFailure, 0.0);
  }
  // The look changes the copy in place, before the host sees it; the source block, which may be
  // the clip's own still frame, keeps its pixels.
  ApplyVideoOutputOptions(reinterpret_cast<QXPixelU8*>(copy.pixels.data()), unsigned(copy.record.dataSize), copy.depth);
  // The host copies the pixels during its callback; they go afterwards.
  CallNotifyAndUnregisterProc(&copy.record, sizeof copy.record, time, guid, kQXSuccess, 0.0);
}

// ---- metadata and pixel properties ----

void QXClip::GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) {
  const _QXGUID key = QXCallbackManager::Instance().RegisterProc(notify, refCon, false, nullptr);
  if (id) *id = key;
  const Guid guid = ConvertGUID(key);
  const corvane::SourcePtr source = GetSource();
  if (!source) return GetXMPNotify(std::string(), 0, guid, kQXFailure);
  const boost::shared_ptr<QXClip> self = shared_from_this();
  try {
    // Asks for the whole source, from 0 to its duration. GetDuration is inside the try as well, so
    // a link error from either call gives the failure answer.
    source->RenderXMP(Rational(0, 1), source->GetDuration(),
                      [self, guid](corvane::ConnectionStatus status, const std::string& text) {
                        self->GetXMPCallback(guid, status, text);
                      });
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 1, "QXClip::GetXMP: " << e.what());
    GetXMPNotify(std::string(), 0, guid, kQXFailure);
  }
}

void QXClip::GetXMPCallback(const Guid& guid, corvane::ConnectionStatus status, const std::string& text) {
  // Unlike the renderer setup, anything but OK is a failure here, answered with empty text and
  // length 0.
  if (status == corvane::kConnectionStatus_OK)
    GetXMPNotify(text, (unsigned long)text.size(), guid, kQXSuccess);
  else
    GetXMPNotify(std::string(), 0, guid, kQXFailure);
}

int QXClip::GetPixelProperties(QXPixelProperties* properties, int capacity) {
  const corvane::SourcePtr source = GetSource();
  if (!source) return 0;
  const std::vector<tovmediatypes::PixelFormat>& formats = source->GetSourceInfo().mPixelFormatList;
  // Capped so that the conversion to int below cannot overflow.
  const size_t count = std::min(formats.size(), size_t(std::numeric_limits<int>::max()));
  // Without an array the call only counts, so a host can ask for the size first and then call
  // again with room for it.
  if (!properties) return int(count);
  // A negative capacity counts as 0; converted directly to size_t it would become huge. With 5
  // formats, capacity 3 fills and returns 3, and capacity -1 returns 0.
  const size_t n = std::min(count, size_t(capacity > 0 ? capacity : 0));
  for (size_t i = 0; i < n; ++i) properties[i] = ConvertPixelProperties(formats[i].properties);
  return int(n);
}

}  // namespace Vistarix
