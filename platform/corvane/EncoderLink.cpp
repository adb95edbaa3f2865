/*
 * Passes the calls of the encoder server, its groups and its items to a shared backend, and
 * carries the backend's reports back to the installed handlers. CreateLink picks that backend: the
 * encoder program or a scripted encoder. Servers, groups and items own the backend, which refers
 * to the server weakly, so no ownership cycle forms. Handlers belong in place before
 * StartEncoding, because a report that finds none is dropped. The engine's link endpoint is also
 * kept here, as process-wide state under its own mutex.
 */
#include "corvane/EncoderLink.h"

#include "corvane/EncoderBackend.h"
#include "corvane/LinkState.h"

namespace corvane {

// ---- the engine's link server ----

namespace {
struct EngineEndpoint {
  std::mutex mutex;
  std::string address;
  uint16_t port = 0;
};
// Allocated once and not destroyed, so a thread still running while the process exits finds the
// mutex and the strings intact.
EngineEndpoint& TheEngineEndpoint() {
  static auto* endpoint = new EngineEndpoint;
  return *endpoint;
}
}  // namespace

void SetEngineLinkServer(const std::string& address, uint16_t port) {
  EngineEndpoint& e = TheEngineEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.address = address;
  e.port = port;
}

void WithdrawEngineLinkServer(const std::string& address, uint16_t port) {
  EngineEndpoint& e = TheEngineEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Both parts must match the current endpoint. If port 5000 was replaced by 5001 on the same
  // address, a late withdrawal of 5000 returns here and 5001 stays published.
  if (e.address != address || e.port != port) return;
  e.address.clear();
  e.port = 0;
}

std::string GetEngineLinkServer() {
  EngineEndpoint& e = TheEngineEndpoint();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.address.empty() || e.port == 0) return std::string();
  return e.address + ":" + std::to_string(e.port);
}

// ---- output items and groups: the backend does the work ----

EncoderOutputItem::EncoderOutputItem(const boost::shared_ptr<detail::EncoderBackend>& backend,
                                     const tovcore::utility::Guid& id, const EncoderType& type,
                                     const PresetMap& presets)
    : mBackend(backend), mID(id), mType(type), mPresets(presets) {}

// Merges into the caller's map: entries already there stay, and for an identifier present in both
// the caller's value wins.
void EncoderOutputItem::GetPresets(PresetMap& presets) const { presets.insert(mPresets.begin(), mPresets.end()); }
void EncoderOutputItem::SetPreset(const tovcore::utility::Guid& preset) { mBackend->SetPreset(mID, preset); }
void EncoderOutputItem::SetPresetFile(const tovcore::filesupport::File& file) { mBackend->SetPresetFile(mID, file); }
void EncoderOutputItem::SetRange(uint32_t kind, const RationalTime& in, const RationalTime& out) {
  mBackend->SetRange(mID, kind, in, out);
}
void EncoderOutputItem::SetOutputOption(uint32_t option) { mBackend->SetOutputOption(mID, option); }

EncoderGroup::EncoderGroup(const boost::shared_ptr<detail::EncoderBackend>& backend, int64_t id)
    : mBackend(backend), mID(id) {}

// The codes come in the reverse order of RequestPresets. Both are plain uint32_t, so a swapped
// pair still compiles and asks for another format.
void EncoderGroup::CreateOutputItem(const OutputItemCallback& callback, uint32_t secondCode, uint32_t firstCode,
                                    const tovcore::filesupport::File& outputFile) {
  EncoderType type;
  type.mFirstCode = firstCode;
  type.mSecondCode = secondCode;
  mBackend->CreateItem(callback, mID, type, outputFile);
}

// ---- the server ----

EncoderServer::EncoderServer(const boost::shared_ptr<detail::EncoderBackend>& backend) : mBackend(backend) {}
EncoderServer::~EncoderServer() = default;

boost::shared_ptr<EncoderServer> EncoderServer::Create(const boost::shared_ptr<detail::EncoderBackend>& backend) {
  boost::shared_ptr<EncoderServer> server(new EncoderServer(backend));
  // The weak pointer needs a shared owner, so attaching cannot move into the constructor. It comes
  // before the return so that the backend can reach the server from the first request on.
  backend->Attach(server);
  return server;
}

int EncoderServer::GetVersionNumber() const { return mBackend->Version(); }

void EncoderServer::SetErrorHandler(const ErrorHandler& handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mError = handler;
  // Counts every installation, also one that replaces a handler or sets an empty one.
  ++mInstalls;
}
void EncoderServer::SetProgressHandler(const ProgressHandler& handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mProgress = handler;
  ++mInstalls;
}
void EncoderServer::SetFinishedHandler(const FinishedHandler& handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFinished = handler;
  ++mInstalls;
}
int EncoderServer::HandlerInstallCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mInstalls;
}

void EncoderServer::GetEncoderInfo(std::map<std::u16string, EncoderInfo>& formats) { mBackend->GetFormats(formats); }

void EncoderServer::RequestPresets(const PresetCallback& callback, uint32_t firstCode, uint32_t secondCode) {
  EncoderType type;
  type.mFirstCode = firstCode;
  type.mSecondCode = secondCode;
  mBackend->RequestPresets(callback, type);
}

void EncoderServer::CreateEncoderGroup(const GroupCallback& callback, const tovcore::filesupport::File& projectFile,
                                       PointProduct host) {
  mBackend->CreateGroup(callback, projectFile, nullptr, host);
}

void EncoderServer::CreateEncoderGroupForSource(const GroupCallback& callback,
                                                const tovcore::filesupport::File& projectFile, const SourceInfo& source,
                                                PointProduct host) {
  // The pointer refers to the caller's object and is good for the duration of this call; a backend
  // that answers later must take what it needs before returning.
  mBackend->CreateGroup(callback, projectFile, &source, host);
}

void EncoderServer::StartEncoding() { mBackend->StartEncoding(); }

void EncoderServer::QueryOutputItemState(const tovcore::utility::Guid& item, const ItemStateCallback& callback) {
  mBackend->QueryItemState(item, callback);
}

void EncoderServer::CancelOutputItem(const tovcore::utility::Guid& item) { mBackend->CancelItem(item); }

void EncoderServer::ReportError(const tovcore::utility::Guid& item, int code) {
  // The handler runs from a copy with the mutex released, so it may install handlers itself
  // without deadlock. A report already past the copy can still reach the old handler after
  // SetErrorHandler returns.
  ErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    handler = mError;
  }
  if (handler) handler(item, code);
}
void EncoderServer::ReportProgress(const tovcore::utility::Guid& item, double fraction) {
  ProgressHandler handler;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    handler = mProgress;
  }
  if (handler) handler(item, fraction);
}
void EncoderServer::ReportFinished(const tovcore::utility::Guid& item, const std::vector<std::u16string>& files) {
  FinishedHandler handler;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    handler = mFinished;
  }
  if (handler) handler(item, files);
}

// ---- linking ----

void ZULServer::CreateLink(const Callback& callback, ServerConnectionType type, const std::u16string& folder) {
  testcontrol::Outcome outcome;
  int version;
  EncoderLinkKind kind;
  std::string program;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    auto& c = detail::CountersLocked();
    // Counted before the outcome is looked at, so links that throw or answer offline are included.
    ++c.encoderLinkRequests;
    c.lastEncoderFolder = folder;
    c.lastConnectionType = type;
    const auto& script = detail::ScriptLocked();
    outcome = script.encoder;
    version = script.encoderVersion;
    kind = script.encoderLink;
    program = script.encoderProgram;
  }
  // The scripted outcome and version have no effect on this route; the program's own start decides
  // the answer.
  if (kind == EncoderLinkKind::kHelper) return detail::LinkEncoderProgram(callback, program);
  // Raised in the caller's thread, in which case the callback is not called at all.
  if (outcome == testcontrol::Outcome::kThrow) throw LinkError("the encoder application cannot be linked");
  EncoderServerPtr server;
  if (detail::OutcomeHasServer(outcome)) {
    server = EncoderServer::Create(detail::MakeScriptedEncoder(version));
    detail::SetLastEncoderServer(server);
  }
  const ConnectionStatus status = detail::OutcomeStatus(outcome);
  // The captured pointer keeps the server alive until the answer has been delivered; it is null
  // when the outcome has no server.
  detail::PostAnswer(testcontrol::EncoderGate(), [callback, status, server] { callback(status, server); });
}

}  // namespace corvane
