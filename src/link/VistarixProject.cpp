/*
 * Answers a peer's queries about an export by finding its render session and building the reply
 * from the session's names and GUID. GetContainer looks up by project file alone, GetSource by
 * file and GUID. The item GetContainer lists carries the session's own GUID, which is what a peer
 * needs for GetSource.
 */
#include "link/VistarixProject.h"

#include "link/RenderSession.h"
#include "link/ServerImpl.h"

namespace Vistarix {

void Project::GetContainer(tovmarshal::Responder& responder, const File& project, const Guid& containerID) {
  const RenderSession::Ptr session = RenderSession::Get(project);
  if (!session) {
    responder.SendError(tovmarshal::kErrorInvalidArgument, u"Invalid project");
    return;
  }
  // Tested after the session lookup, so an unknown project with a non-null GUID is reported as
  // "Invalid project".
  if (!containerID.IsNull()) {
    responder.SendError(tovmarshal::kErrorInvalidArgument, u"Invalid container");
    return;
  }
  corvane::containerprotocol::ContainerInfo container;
  container.mItemInfo.mName = session->GetProjectName();
  // Past the check above this is the null GUID, so the reply echoes the ID that was asked for.
  container.mItemInfo.mID = containerID;
  container.mItemInfo.mType = 1;
  corvane::ItemInfo source;
  source.mName = session->GetSourceInfo().mName;
  source.mID = session->GetGuid();
  source.mType = 0;
  container.mContainedItems.push_back(source);
  responder.SendResult(container);
}

void Project::GetSource(tovmarshal::Responder& responder, const File& project, const Guid& sourceID) {
  const RenderSession::Ptr session = ServerImpl::GetRequestedSession(project, sourceID);
  if (!session) {
    responder.SendError(tovmarshal::kErrorInvalidArgument, u"Invalid project");
    return;
  }
  responder.SendResult(session->GetSourceInfo());
}

void Project::CreateSource(tovmarshal::Responder&, const File&, const corvane::SourceInfo&) {}

void Project::CreateSourceFromXML(tovmarshal::Responder&, const File&, const std::string&, const corvane::SourceInfo&) {
}

void Project::ShowSource(const File&, const Guid&) {}

void Project::SendFile(const File&, const File&) {}

void Project::IsSourceLinked(tovmarshal::Responder&, const File&, const Guid&) {}

}  // namespace Vistarix
