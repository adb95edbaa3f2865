// The link server's source handler: the XMP of an export's source, and the
// refusals of the source questions the engine does not answer.
//
// Owned by the link server's private state; holds nothing of its own. The
// operations run on the message layer's threads; the XMP work and its
// answer run on the session executor.
#pragma once
#include "link/CorvaneServerHandlers.h"

namespace Vistarix {

class Source : public corvane::server::Source {
 public:
  using RationalTime = corvane::server::RationalTime;

  explicit Source(const corvane::server::ServingGatePtr& gate = corvane::server::ServingGatePtr())
      : corvane::server::Source(gate) {}

  // Posts DoRenderXMP to the session executor and returns without
  // answering; without an executor (the engine session is ending) answers
  // error -1 at once.
  void RenderXMP(tovmarshal::Responder& responder, const File& file, const Guid& sourceID, const RationalTime& start,
                 const RationalTime& end) override;
  // Error -10002 "Kroff doesn't support GetXMLDescription, no reason".
  void GetXMLDescription(tovmarshal::Responder& responder, const File& file, const Guid& sourceID) override;
  // Error -10002 "Kroff doesn't support DoesSourceContainLink, no reason".
  void DoesSourceContainLink(tovmarshal::Responder& responder, const File& file, const Guid& sourceID) override;

  // On the executor: the export named by the file and GUID answers with
  // its XMP; no such export: error -10004 "Kroff - inSourceID is not open".
  // Refers to no handler object, so it may run after the server is gone.
  static void DoRenderXMP(tovmarshal::Responder responder, const File& file, const Guid& sourceID,
                          const RationalTime& start, const RationalTime& end);
};

}  // namespace Vistarix
