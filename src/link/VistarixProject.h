// The link server's project handler: an export's project as a container
// holding its one source, and that source's description.
//
// Owned by the link server's private state; holds nothing of its own. The
// operations run on the message layer's threads and answer before they
// return.
#pragma once
#include "link/CorvaneServerHandlers.h"

namespace Vistarix {

class Project : public corvane::server::Project {
 public:
  explicit Project(const corvane::server::ServingGatePtr& gate = corvane::server::ServingGatePtr())
      : corvane::server::Project(gate) {}

  // The export of the project file: with the null GUID, its project item
  // (type 1) holding one item, its source (type 0); another GUID: error
  // -10004 "Invalid container"; no export: -10004 "Invalid project".
  void GetContainer(tovmarshal::Responder& responder, const File& project, const Guid& containerID) override;
  // The source description of the export named by the project file and
  // GUID, or error -10004 "Invalid project".
  void GetSource(tovmarshal::Responder& responder, const File& project, const Guid& sourceID) override;
  // Do nothing.
  void CreateSource(tovmarshal::Responder& responder, const File& project, const corvane::SourceInfo& source) override;
  void CreateSourceFromXML(tovmarshal::Responder& responder, const File& project, const std::string& xml,
                           const corvane::SourceInfo& source) override;
  void ShowSource(const File& project, const Guid& sourceID) override;
  void SendFile(const File& project, const File& file) override;
  void IsSourceLinked(tovmarshal::Responder& responder, const File& project, const Guid& sourceID) override;
};

}  // namespace Vistarix
