// The dispatcher's rows of render sessions (exports): 45 creates a session,
// 46 frees its handle, 47 runs it, 48 cancels it, 49 answers a frame
// request, 77 asks for one test frame. Each does its part on the host's
// thread and posts the rest to the session executor. Without an engine
// session nothing is posted (45 tells the host through its status callback).
//
// The handles are the holders of the link folder's holder registry, whose
// resolver is installed here: a freed or unknown handle does nothing.
#include "api/Vistarix.h"
#include "api/VistaroDispatchRows.h"
#include "base/KroffTypes.h"
#include "link/ExportServices.h"
#include "link/RenderSession.h"
#include "media/KroffVideoFrame.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "tovcore/Trace.h"

namespace Vistarix {
namespace {

bool ResolveHolder(void* handle, DispatchObject& out) {
  boost::shared_ptr<RenderSessionHolder> holder = FindRenderSessionHolder(handle);
  if (!holder || !holder->mSession) return false;
  out.owner = holder.get();
  out.pin = holder;
  return true;
}

// The live clip or sequence behind a media handle, held strongly; empty for
// a handle the clip-or-sequence registry refuses or an object being destroyed.
boost::shared_ptr<QXBaseSequence> ResolveMedia(void* handle) {
  DispatchObject media;
  if (!ResolveDispatchHandle(DispatchHandle::kClipOrSequence, handle, media)) return {};
  auto* object = static_cast<QXBaseSequence*>(media.owner);
  try {
    if (object->GetKind() == kQXClipKind) {
      if (auto* clip = dynamic_cast<QXClip*>(object)) return clip->shared_from_this();
    } else if (object->GetKind() == kQXSequenceKind) {
      if (auto* sequence = dynamic_cast<QXSequence*>(object)) return sequence->shared_from_this();
    }
  } catch (const boost::bad_weak_ptr&) {
  }
  return {};
}

bool EncoderTypeOf(const _QXGUID& format, corvane::EncoderType& type) {
  const corvane::EncoderType* found = Vistarix::GetEncoderType(format);
  if (!found) return false;
  type = *found;
  return true;
}

[[maybe_unused]] const bool sInstalled = [] {
  SetDispatchResolver(DispatchHandle::kRenderSession, &ResolveHolder);
  ExportServices services;
  services.encoderType = &EncoderTypeOf;
  services.hostKind = &Vistarix::GetHostPointProduct;
  SetExportServices(services);
  return true;
}();

RenderSession::Ptr SessionOf(const DispatchObject& target) {
  return static_cast<RenderSessionHolder*>(target.owner)->mSession;
}

// The session executor, or empty without an engine session.
tovcore::threads::AsyncThreadedExecutorPtr Executor() {
  return Vistarix::Current() ? Vistarix::GetExecutor() : tovcore::threads::AsyncThreadedExecutorPtr();
}

}  // namespace

namespace rows {

uintptr_t NewRenderSession(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void* refCon) {
  if (!p2) return 0;
  const QXRenderSessionCallbacks callbacks = *static_cast<const QXRenderSessionCallbacks*>(p2);
  const auto* params = static_cast<const QXNewRenderSessionParams*>(p1);
  auto executor = Executor();
  // A session that could never be handed to the host, or made, is not begun.
  if (!params || !executor || !callbacks.sessionCreated) {
    if (callbacks.status) callbacks.status(params ? params->source.id : _QXGUID{}, kQXFailure, refCon);
    return 0;
  }
  const RenderSessionParams converted(*params, &ResolveMedia);
  const HostLinkServerPtr server = Vistarix::GetHostServer();
  executor->Post(
      [server, converted, callbacks, refCon] { CreateQXRenderSession(server, converted, callbacks, refCon); }, 0);
  return 0;
}

uintptr_t FreeRenderSession(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  auto* holder = static_cast<RenderSessionHolder*>(target.owner);
  RenderSession::Ptr session = holder->mSession;
  session->Close();
  if (auto executor = Executor()) {
    executor->Post([session] { RenderSession::Delete(session); }, 0);
  } else {
    RenderSession::Delete(session);  // no session executor: unregistered at once
  }
  // The handle is invalid from here on; the holder goes with the row's pin.
  ReleaseRenderSessionHolder(holder);
  return 0;
}

uintptr_t RunRenderSession(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  auto executor = Executor();
  if (!executor) return 0;
  RenderSession::Ptr session = SessionOf(target);
  corvane::EncoderServerPtr server = Vistarix::GetZULLinkedServer();
  executor->Post([session, server] { RenderSession::Start(session, server); }, 0);
  return 0;
}

uintptr_t CancelRenderSession(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  RenderSession::Ptr session = SessionOf(target);
  session->Close();
  if (auto executor = Executor()) executor->Post([session] { RenderSession::Cancel(session); }, 0);
  return 0;
}

uintptr_t PublishRenderedFrame(const DispatchObject& target, void* p1, void* p2, QXNotifyProc, void*) {
  auto executor = Executor();
  if (!executor || !p1 || !p2) return 0;
  const QXPublishFrameParams params = *static_cast<const QXPublishFrameParams*>(p1);
  const QXStatusEnum status = *static_cast<const QXStatusEnum*>(p2);
  // A published frame is the engine's from now on: it leaves the host's
  // frames at once, so a later kQXFreeVideoFrame of it does nothing.
  boost::shared_ptr<VideoFrame> frame = VideoFrame::FindHostFrame(params.frame);
  if (frame) VideoFrame::ReleaseHostFrame(params.frame);
  RenderSession::Ptr session = SessionOf(target);
  executor->Post([session, params, status, frame] { session->PublishRenderedFrame(params, status, frame); }, 0);
  return 0;
}

uintptr_t GetFrameDataForTest(const DispatchObject& target, void* p1, void*, QXNotifyProc notify, void* refCon) {
  auto executor = Executor();
  if (!executor || !p1) return 0;
  boost::rational<long long> time;
  try {
    time = ConvertTime(*static_cast<const _QXTime64*>(p1));
  } catch (const boost::bad_rational&) {
    TOV_TRACE("Vistarix", 2, "kQXGetFrameDataForTest: a time with a zero denominator");
    return 0;
  }
  RenderSession::Ptr session = SessionOf(target);
  executor->Post([session, time, notify, refCon] { session->StartSingleVideoFrameRenderForTest(time, notify, refCon); },
                 0);
  return 0;
}

}  // namespace rows
}  // namespace Vistarix
