/*
 * Brings up a socket endpoint and answers link messages about exports by looking up the matching
 * RenderSession at the time of each request. The constructor stores the data the answers need,
 * registers messages, starts the transport and opens one gate shared by the base, the handler
 * objects and the server's own messages. Requests reply through a Responder, while notifications
 * return nothing to the caller. TearDown undoes this under a mutex, whether Shutdown or the
 * destructor gets there first.
 */
#include "link/ServerImpl.h"

#include <boost/make_shared.hpp>

#include "corvane/EncoderLink.h"
#include "link/CorvaneManagerConnection.h"
#include "link/PublishedBlocks.h"
#include "link/VistarixAudioRenderer.h"
#include "link/VistarixProject.h"
#include "link/VistarixSource.h"
#include "link/VistarixVideoRenderer.h"
#include "link/WireRecords.h"
#include "link/WireSourceInfo.h"
#include "tovcore/Config.h"
#include "tovcore/Trace.h"
#include "tovmarshal/RPCServer.h"

namespace Vistarix {

namespace {
// Sent both for operations this server does not offer and for a project file that has no
// RenderSession, so a client can tell the two apart only by the message text.
constexpr int kErrorNotAvailable = -10005;
// The transport's refusal of a session opened while the count says the
// server has gone below zero sessions.
constexpr tovtransport::TransportError kRefusedSession = 5;
}  // namespace

// Fields in construction order; they are destroyed in reverse, so a
// constructor that fails part-way releases the RPC server, the transport
// server and the transport before the handler objects withdraw their groups.
struct ServerImpl::Impl {
  // The handler objects take the same gate as the base and mOwnMessages, so the single Open() at
  // the end of construction covers them all.
  explicit Impl(const corvane::server::ServingGatePtr& gate)
      : mSource(gate), mVideoRenderer(gate), mAudioRenderer(gate), mProject(gate) {}

  std::u16string mName;
  SourceTypeMap mSourceTypes;
  Source mSource;
  VideoRenderer mVideoRenderer;
  AudioRenderer mAudioRenderer;
  Project mProject;
  boost::shared_ptr<corvane::server::CorvaneManagerConnection> mManagerConnection;
  tovtransport::SocketTransportPtr mTransport;
  boost::shared_ptr<tovtransport::SocketTransport::Server> mTransportServer;
  tovmarshal::RPCServerPtr mRPCServer;
  ServerConnection mEndpoint;
  std::atomic<int32_t> mOpenSessions{0};
};

ServerImpl::ServerImpl(const std::u16string& name, const SourceTypeMap& sourceTypes)
    : corvane::server::Server(boost::make_shared<corvane::server::ServingGate>()), mOwnMessages(this, GetGate()) {
  mImpl.reset(new Impl(GetGate()));
  // Name and source types are set before the gate opens because ConnectToServer reads them without
  // a lock; they must not change afterwards.
  mImpl->mName = name;
  mImpl->mSourceTypes = sourceTypes;

  // OpenFile is added as a request because it answers through a Responder; the other four have no
  // Responder parameter and are notifications.
  mOwnMessages.AddRequest("OpenFile", this, &ServerImpl::OpenFile);
  mOwnMessages.AddNotification("CloseFile", this, &ServerImpl::CloseFile);
  mOwnMessages.AddNotification("RegisterCodecInvocation", this, &ServerImpl::RegisterCodecInvocation);
  mOwnMessages.AddNotification("UnRegisterCodecInvocation", this, &ServerImpl::UnRegisterCodecInvocation);
  mOwnMessages.AddNotification("ReturnVideoFrame", this, &ServerImpl::ReturnVideoFrame);

  corvane::server::CheckConstructionStep("ServerStart");
  mImpl->mTransport = tovtransport::SocketTransport::Create(2);
  mImpl->mTransportServer = mImpl->mTransport->ServerStart(0, true);
  mImpl->mRPCServer = boost::make_shared<tovmarshal::RPCServer>(mImpl->mTransportServer, u"ServerUnknown");

  // The address and port are read back from the started server because it was started with port 0,
  // so the real port is known only now. The manager connection and SetEngineLinkServer below both
  // need these values.
  mImpl->mEndpoint.mAddress = mImpl->mTransportServer->GetAddress();
  mImpl->mEndpoint.mPort = mImpl->mTransportServer->GetPort();
  mImpl->mManagerConnection = boost::make_shared<corvane::server::CorvaneManagerConnection>(
      mImpl->mEndpoint, name, false, false, false, std::u16string());

  mImpl->mOpenSessions.store(0);
  // Both handlers capture a bare this, so the transport server must be gone before this object is;
  // TearDown releases it first.
  mImpl->mTransportServer->SetSessionOpenedHandler(
      [this](const tovtransport::SessionPtr& session) { return OnSessionOpened(session); });
  mImpl->mTransportServer->SetSessionClosedHandler(
      [this](const tovtransport::SessionPtr& session) { return OnSessionClosed(session); });

  // Dispatches that reached this server's handlers while it was being
  // built (through another server's connections) may run now.
  GetGate()->Open();
  // The encoder is handed this endpoint to pull the exports' frames from.
  corvane::SetEngineLinkServer(mImpl->mEndpoint.mAddress, mImpl->mEndpoint.mPort);
  TOV_TRACE("Vistarix", 3,
            "link server " << tovcore::UTF16to8(name) << " listens at " << mImpl->mEndpoint.mAddress << ":"
                           << mImpl->mEndpoint.mPort);
}

ServerImpl::~ServerImpl() { TearDown(); }

void ServerImpl::Shutdown() { TearDown(); }

void ServerImpl::TearDown() {
  // The lock is held for the whole teardown, so a second caller returns only after the first has
  // finished. The withdrawals wait for running handlers, so a message handler must not call
  // Shutdown or GetEndpoint: it would wait for this mutex while teardown waits for it.
  std::lock_guard<std::mutex> lock(mTearDownMutex);
  if (mTornDown) return;
  mTornDown = true;
  // Nothing reaches the handlers through this server's own transport once
  // these are gone; the withdrawals below wait for dispatches still running.
  mImpl->mRPCServer.reset();
  mImpl->mTransportServer.reset();
  mImpl->mTransport.reset();
  // Must come before the endpoint is cleared on the next line, since the address and port say
  // which registration to withdraw.
  corvane::WithdrawEngineLinkServer(mImpl->mEndpoint.mAddress, mImpl->mEndpoint.mPort);
  mImpl->mEndpoint = ServerConnection();
  mOwnMessages.UnRegisterAll();
  mImpl->mProject.UnRegisterMessages();
  mImpl->mAudioRenderer.UnRegisterMessages();
  mImpl->mVideoRenderer.UnRegisterMessages();
  mImpl->mSource.UnRegisterMessages();
  mImpl->mManagerConnection.reset();
  // The base's messages end in virtual methods overridden here, so they are withdrawn while the
  // derived object is still whole; by the time the base destructor runs, those overrides can no
  // longer be reached.
  UnRegisterServerMessages();
}

VideoRenderer& ServerImpl::GetVideoRenderer() { return mImpl->mVideoRenderer; }

AudioRenderer& ServerImpl::GetAudioRenderer() { return mImpl->mAudioRenderer; }

tovtransport::TransportError ServerImpl::OnSessionOpened(const tovtransport::SessionPtr&) {
  // The value after the increment is tested, so the first open takes the count from 0 to 1 and is
  // accepted, while an open at -1 gives 0 and is refused. A refused open keeps its increment, so
  // the next one would give 1 and pass.
  const int32_t count = ++mImpl->mOpenSessions;
  return count <= 0 ? kRefusedSession : tovtransport::kTransportError_None;
}

tovtransport::TransportError ServerImpl::OnSessionClosed(const tovtransport::SessionPtr&) {
  --mImpl->mOpenSessions;
  return tovtransport::kTransportError_None;
}

ServerImpl::ServerConnection ServerImpl::GetEndpoint() const {
  // TearDown clears the endpoint under this mutex, so a caller gets either the complete address
  // and port or an empty endpoint, never a mix.
  std::lock_guard<std::mutex> lock(mTearDownMutex);
  return mImpl->mEndpoint;
}

std::vector<std::string> ServerImpl::GetRegisteredNames() const {
  std::vector<std::string> names = GetServerMessageNames();
  for (const std::vector<std::string>* group :
       {&mImpl->mSource.GetMessageNames(), &mImpl->mVideoRenderer.GetMessageNames(),
        &mImpl->mAudioRenderer.GetMessageNames(), &mImpl->mProject.GetMessageNames(), &mOwnMessages.GetNames()})
    names.insert(names.end(), group->begin(), group->end());
  return names;
}

RenderSession::Ptr ServerImpl::GetRequestedSession(const File& projectFile, const Guid& sourceID) {
  RenderSession::Ptr session = RenderSession::Get(sourceID);
  // An unknown GUID and a mismatched project file both give a null pointer, so callers cannot tell
  // which one failed.
  if (!session || !(session->GetProjectFile() == projectFile)) return RenderSession::Ptr();
  return session;
}

// ---- the base's operations ----

void ServerImpl::RegisterServerStatusChange(const Guid&, const ServerConnection&, const File&) {}

void ServerImpl::UnRegisterServerStatusChange(const Guid&, const ServerConnection&, const File&) {}

void ServerImpl::RegisterServerProgress(const Guid&, const ServerConnection&) {}

void ServerImpl::UnRegisterServerProgress(const Guid&, const ServerConnection&) {}

void ServerImpl::ConnectToServer(Responder& responder, const std::u16string&, const Guid&) {
  corvane::serverinfoprotocol::ServerInfo info;
  info.mServerName = mImpl->mName;
  info.mServerAPIVersion = 1;
  info.mServerAppVersion = tovcore::config::GetClientVersion();
  info.mSourceTypes = mImpl->mSourceTypes;
  info.mSupportsRemoteLinking = false;
  responder.SendResult(info);
}

void ServerImpl::GetOpenProject(Responder& responder) {
  responder.SendError(kErrorNotAvailable, u"GetOpenProject not supported by Corvane Interface");
}

void ServerImpl::OpenProject(Responder& responder, const File& file) {
  // The session is looked up afresh for each request and held by shared pointer, so it stays alive
  // until the answer is sent.
  const RenderSession::Ptr session = RenderSession::Get(file);
  if (!session) {
    responder.SendError(kErrorNotAvailable, u"OpenProject only supported for an active RenderSession");
    return;
  }
  corvane::projectprotocol::ProjectInfo project;
  project.mName = session->GetProjectName();
  project.mFile = file;
  responder.SendResult(project);
}

void ServerImpl::CreateProject(Responder& responder, const tovcore::filesupport::Dir&, const std::u16string&) {
  responder.SendError(kErrorNotAvailable, u"CreateProject not supported by Corvane Interface");
}

// Deliberately without effect on the RenderSession: a client's close does not end the export, and
// OpenProject keeps answering for as long as the session can be found.
void ServerImpl::CloseProject(const File&, const bool&) {}

// ---- the server's own ----

void ServerImpl::OpenFile(Responder& responder, const File& file) {
  const RenderSession::Ptr session = RenderSession::Get(file);
  if (!session) {
    responder.SendError(kErrorNotAvailable, u"File is not open for rendering");
    return;
  }
  responder.SendResult(session->GetSourceInfo());
}

void ServerImpl::CloseFile(const std::u16string&) {}

void ServerImpl::RegisterCodecInvocation(const Guid&, const ServerConnection&) {}

void ServerImpl::UnRegisterCodecInvocation(const Guid&, const ServerConnection&) {}

// The notification carries only the request GUID and names no export or project file, so the block
// has to be found by that GUID alone.
void ServerImpl::ReturnVideoFrame(const Guid& request) { PublishedBlocks::HandBackAnywhere(request); }

}  // namespace Vistarix
