// The engine's own link server: the endpoint through which other
// applications on the machine (the encoder during an export) reach the
// export render sessions. It listens on 127.0.0.1 at a port the system
// picks, serves every registered message over it, announces itself to the
// link manager when one is configured, and owns the four handler objects
// that answer the source, video, audio and project messages.
//
// Built by the engine session (its host server factory) and held through
// shared pointers by the session and the exports. Construction and teardown
// run on the thread that builds or lets the server go; every message is
// registered before the transport listens and withdrawn only after the
// transport has gone, and withdrawing waits for the handlers still running.
// Registrations are tagged with their owner, so a replaced server that goes
// later withdraws only its own and never silences its successor. The
// handlers run on the message layer's threads and take no lock of their
// own; the open-session count is atomic; mTearDownMutex makes teardown run
// once.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/HostLinkServer.h"
#include "link/CorvaneServer.h"
#include "link/RenderSession.h"
#include "tovtransport/SocketTransport.h"

namespace Vistarix {

class VideoRenderer;
class AudioRenderer;

class ServerImpl : public corvane::server::Server, public HostLinkServer {
 public:
  using SourceTypeMap = std::map<std::u16string, std::u16string>;
  using Responder = tovmarshal::Responder;

  // Registers the base's fifteen messages, builds the handler objects
  // (their twenty-nine), registers OpenFile, CloseFile, the two codec
  // notifications and ReturnVideoFrame, starts the transport, the RPC server "ServerUnknown" and
  // the link-manager registration, and installs the session counting. A
  // failure of any step withdraws everything made so far and passes on.
  ServerImpl(const std::u16string& name, const SourceTypeMap& sourceTypes);
  // Tears down (see Shutdown) unless Shutdown did, then lets the handler
  // objects go.
  ~ServerImpl() override;

  // Stops serving now, also while exports still hold the server: releases
  // the RPC server, the transport server and the transport (the open
  // connections close), then withdraws the server's own five messages, the
  // handler objects' groups (project, audio, video, source) and the base's
  // fifteen, and lets the link-manager connection go (the announcement
  // itself is never withdrawn). Once; the handler objects stay until the
  // server goes.
  void Shutdown() override;

  // No lock; valid while the server exists.
  VideoRenderer& GetVideoRenderer();
  AudioRenderer& GetAudioRenderer();

  // The transport's session handlers: the count of sessions opened minus
  // closed, changed atomically. An open that leaves the count at 0 or less
  // is refused (5).
  tovtransport::TransportError OnSessionOpened(const tovtransport::SessionPtr& session);
  tovtransport::TransportError OnSessionClosed(const tovtransport::SessionPtr& session);

  // The address and port the server listens at (empty once it stopped).
  ServerConnection GetEndpoint() const;
  // Every message name this server has registered now, in registration
  // order: the base's, the four handler groups', the server's own.
  std::vector<std::string> GetRegisteredNames() const;

  // The export a request names by source GUID: found only when the request
  // also names that export's project file, so a client that guesses or
  // remembers another export's GUID reaches nothing.
  static RenderSession::Ptr GetRequestedSession(const File& projectFile, const Guid& sourceID);

  // ---- the base's operations ----
  void RegisterServerStatusChange(const Guid& client, const ServerConnection& connection, const File& file) override;
  void UnRegisterServerStatusChange(const Guid& client, const ServerConnection& connection, const File& file) override;
  void RegisterServerProgress(const Guid& client, const ServerConnection& connection) override;
  void UnRegisterServerProgress(const Guid& client, const ServerConnection& connection) override;
  // ServerInfo {name, API version 1, the process's client version, the
  // source types, no remote linking}, whoever asks.
  void ConnectToServer(Responder& responder, const std::u16string& clientName, const Guid& clientID) override;
  // Error -10005 "GetOpenProject not supported by Corvane Interface".
  void GetOpenProject(Responder& responder) override;
  // ProjectInfo of the export of the project file, or error -10005.
  void OpenProject(Responder& responder, const File& file) override;
  // Error -10005 "CreateProject not supported by Corvane Interface".
  void CreateProject(Responder& responder, const tovcore::filesupport::Dir& folder,
                     const std::u16string& name) override;
  void CloseProject(const File& file, const bool& save) override;

  // ---- the server's own ----
  // The source description of the export of the project file, or error
  // -10005 "File is not open for rendering".
  void OpenFile(Responder& responder, const File& file);
  void CloseFile(const std::u16string& path);
  void RegisterCodecInvocation(const Guid& client, const ServerConnection& connection);
  void UnRegisterCodecInvocation(const Guid& client, const ServerConnection& connection);
  // The encoder is done with the frame block of an export's request: the
  // export may write a later frame into it (PublishedBlocks::HandBack).
  void ReturnVideoFrame(const Guid& request);

 private:
  struct Impl;
  void TearDown();

  // Declared before mOwnMessages: a constructor that fails withdraws the
  // server's own five first, then lets the Impl go.
  std::unique_ptr<Impl> mImpl;
  corvane::server::MessageGroup mOwnMessages;
  mutable std::mutex mTearDownMutex;
  bool mTornDown = false;
};

}  // namespace Vistarix
