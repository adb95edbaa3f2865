/*
 * Serves a source's XMP away from the calling thread: RenderXMP queues a job on the session
 * executor, and DoRenderXMP finds the session there and hands it the responder. The other requests
 * are refused at once.
 */
#include "link/VistarixSource.h"

#include "base/SessionServices.h"
#include "link/ServerImpl.h"
#include "tovcore/Trace.h"

namespace Vistarix {

// A refusal of this server: the request is understood and not served.
constexpr int kErrorRefused = -10002;

void Source::RenderXMP(tovmarshal::Responder& responder, const File& file, const Guid& sourceID,
                       const RationalTime& start, const RationalTime& end) {
  const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
  if (!executor) {
    TOV_TRACE("Vistarix", 2, "RenderXMP without a session executor");
    responder.SendError(tovmarshal::kErrorFailed, u"Kroff - no render thread");
    return;
  }
  // The job can outlive this call, so it captures its own copies instead of the caller's
  // references. Captures are const inside the lambda, hence DoRenderXMP takes its responder by
  // value.
  tovmarshal::Responder copy = responder;
  executor->Post([copy, file, sourceID, start, end] { DoRenderXMP(copy, file, sourceID, start, end); }, 0);
}

void Source::DoRenderXMP(tovmarshal::Responder responder, const File& file, const Guid& sourceID,
                         const RationalTime& start, const RationalTime& end) {
  // Looked up when the job runs, not when it is queued, so an export that can't be found by then
  // gets the error.
  const RenderSession::Ptr session = ServerImpl::GetRequestedSession(file, sourceID);
  if (!session) {
    responder.SendError(tovmarshal::kErrorInvalidArgument, u"Kroff - inSourceID is not open");
    return;
  }
  session->RenderXMP(responder, start, end);
}

// Refuses without looking at the file or GUID, so an unknown source gets the same answer.
void Source::GetXMLDescription(tovmarshal::Responder& responder, const File&, const Guid&) {
  responder.SendError(kErrorRefused, u"Kroff doesn't support GetXMLDescription, no reason");
}

void Source::DoesSourceContainLink(tovmarshal::Responder& responder, const File&, const Guid&) {
  responder.SendError(kErrorRefused, u"Kroff doesn't support DoesSourceContainLink, no reason");
}

}  // namespace Vistarix
