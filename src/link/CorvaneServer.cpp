/*
 * Registers a link server's messages and holds their dispatches until that server is built. The
 * Server constructor adds each name to its MessageGroup, whose wrapper waits in ServingGate::Enter
 * before it calls the bound virtual operation. Open lets those calls through and Abandon turns
 * them away. Groups can share one gate, so a group that withdraws its names during the build
 * releases the dispatches held for the others too.
 */
#include "link/CorvaneServer.h"

#include "tovcore/Trace.h"

namespace corvane {
namespace server {

// The extern declaration in the header gives this const array external linkage; without it,
// CorvaneServerHandlers.cpp could not link to it.
const char16_t kUnimplementedText[] = u"unimplemented";

// ---- the gate ----

void ServingGate::Open() {
  // The state is atomic, yet it changes under the mutex: otherwise a waiter in Enter could test
  // kOpening, miss the notify and sleep on.
  std::lock_guard<std::mutex> lock(mMutex);
  if (mState.load() == kOpening) mState.store(kOpen);
  mChanged.notify_all();
}

void ServingGate::Abandon() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mState.load() == kOpening) mState.store(kAbandoned);
  mChanged.notify_all();
}

bool ServingGate::Enter() const {
  if (mState.load(std::memory_order_acquire) == kOpen) return true;
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mState.load() != kOpening; });
  return mState.load() == kOpen;
}

// ---- the test fault ----

namespace {
std::mutex sFaultMutex;
ConstructionFault* sFault = nullptr;
}  // namespace

void SetConstructionFaultForTesting(const ConstructionFault& fault) {
  std::lock_guard<std::mutex> lock(sFaultMutex);
  if (!sFault) sFault = new ConstructionFault;
  *sFault = fault;
}

void CheckConstructionStep(const std::string& step) {
  ConstructionFault fault;
  {
    std::lock_guard<std::mutex> lock(sFaultMutex);
    if (!sFault || sFault->empty()) return;
    // Copied so that the fault runs outside the lock; one that calls
    // SetConstructionFaultForTesting would otherwise lock sFaultMutex twice.
    fault = *sFault;
  }
  // If this raises for OpenProject, the tenth name of Server, nine are already registered and the
  // group's destructor withdraws them.
  fault(step);
}

// ---- a group of registrations ----

MessageGroup::MessageGroup(const void* owner, const ServingGatePtr& gate) : mOwner(owner), mGate(gate) {}

MessageGroup::~MessageGroup() { UnRegisterAll(); }

void MessageGroup::UnRegisterAll() {
  if (mNames.empty()) return;
  // Comes before the withdrawals: UnRegister waits for running dispatches, and one held in Enter
  // would not return while the gate is still opening.
  if (mGate) mGate->Abandon();
  std::vector<std::string> names;
  names.swap(mNames);
  for (const std::string& name : names) tovmarshal::MessageRegistrar::Instance().UnRegister(name.c_str(), mOwner);
}

// ---- the server base ----

Server::Server(const ServingGatePtr& gate) : mGate(gate), mMessages(this, gate) {
  // From here on dispatches can arrive, before the derived constructor has run; with an empty gate
  // nothing holds them back.
  mMessages.AddNotification("RegisterServerStatusChange", this, &Server::RegisterServerStatusChange);
  mMessages.AddNotification("UnRegisterServerStatusChange", this, &Server::UnRegisterServerStatusChange);
  mMessages.AddNotification("RegisterOmniviaServerStatusChange", this, &Server::RegisterOmniviaServerStatusChange);
  mMessages.AddNotification("UnRegisterOmniviaServerStatusChange", this, &Server::UnRegisterOmniviaServerStatusChange);
  mMessages.AddNotification("RegisterServerProgress", this, &Server::RegisterServerProgress);
  mMessages.AddNotification("UnRegisterServerProgress", this, &Server::UnRegisterServerProgress);
  mMessages.AddRequest("ConnectToServer", this, &Server::ConnectToServer);
  mMessages.AddRequest("ConnectToServerWithVersion", this, &Server::ConnectToServerWithVersion);
  mMessages.AddRequest("GetOpenProject", this, &Server::GetOpenProject);
  mMessages.AddRequest("OpenProject", this, &Server::OpenProject);
  mMessages.AddRequest("OpenProjectWithJSON", this, &Server::OpenProjectWithJSON);
  mMessages.AddRequest("CreateProject", this, &Server::CreateProject);
  mMessages.AddNotification("CloseProject", this, &Server::CloseProject);
  mMessages.AddNotification("CloseOmniviaAsset", this, &Server::CloseOmniviaAsset);
  mMessages.AddRequest("OpenOmniviaAsset", this, &Server::OpenOmniviaAsset);
}

Server::~Server() { mMessages.UnRegisterAll(); }

void Server::RegisterOmniviaServerStatusChange(const Guid&, const ServerConnection&, const OmniviaAssetInfo&) {}

void Server::UnRegisterOmniviaServerStatusChange(const Guid&, const ServerConnection&, const OmniviaAssetInfo&) {}

void Server::ConnectToServerWithVersion(Responder& responder, const clientinfoprotocol::ClientInfo& client) {
  // Each call makes a new GUID, so a client that connects twice this way gets two IDs.
  ConnectToServer(responder, client.mName, Guid::CreateUnique());
}

void Server::OpenProjectWithJSON(Responder& responder, const File&, const std::string&) {
  responder.SendError(tovmarshal::kErrorFailed, kUnimplementedText);
}

void Server::OpenOmniviaAsset(Responder& responder, const OmniviaAssetRequestInfo&) {
  responder.SendError(tovmarshal::kErrorFailed, kUnimplementedText);
}

void Server::CloseOmniviaAsset(const OmniviaAssetInfo&, const bool&) {}

}  // namespace server
}  // namespace corvane
