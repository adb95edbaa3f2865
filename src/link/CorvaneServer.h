// The media-link server's base class and the registration of its messages.
//
// corvane::server::Server registers the fifteen messages every link server
// answers, each bound to one of its virtual operations, so that the most
// derived override answers; the operations the framework leaves open are
// abstract, the others give the framework's default answers. A server's
// handler objects (CorvaneServerHandlers.h) register their groups the same
// way, through a MessageGroup each.
//
// A server is built while another one may still be serving under the same
// message names (a replaced server that an export still holds): the newest
// registration answers, so the new server's messages can be dispatched
// from the old server's connections before the new server is complete. Its
// ServingGate holds such dispatches until the server has been built, and
// lets them go unanswered-by-the-server (-10000) when the build fails.
//
// Owned by the derived server. Registration and withdrawal run on the
// thread that builds or tears the server down; the bound operations run on
// the message layer's threads. ServingGate is guarded by its mutex and an
// atomic state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "link/MessageHandlerAdapters.h"
#include "tovcore/UTF.h"

namespace corvane {
namespace server {

using tovmarshal::Responder;

// Every served message is this prefix and the operation name.
constexpr char kMessagePrefix[] = "com.quenra.corvane.";

// Whether a server's handlers may run yet. Opening until the server is
// built (Open) or its build has failed (Abandon); never reopens.
class ServingGate {
 public:
  void Open();
  // A gate that has not opened never will: held dispatches go.
  void Abandon();
  // Waits while the gate is opening; true once it is open.
  bool Enter() const;

 private:
  enum State : int { kOpening, kOpen, kAbandoned };
  std::atomic<int> mState{kOpening};
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
};
using ServingGatePtr = boost::shared_ptr<ServingGate>;

// Tests: called with each message name before it is registered and with
// "ServerStart" before a server starts its transport; what it raises fails
// that step. Empty: nothing is called.
using ConstructionFault = boost::function<void(const std::string& step)>;
void SetConstructionFaultForTesting(const ConstructionFault& fault);
void CheckConstructionStep(const std::string& step);

// The registrations of one handler object, tagged with the object as their
// owner so that withdrawing them never takes away another object's
// registration of the same name. Withdrawn in registration order by
// UnRegisterAll, at the latest when the group goes (so a constructor that
// fails part-way withdraws what it had registered). One thread at a time.
class MessageGroup {
 public:
  // `gate` empty: the handlers run at once.
  MessageGroup(const void* owner, const ServingGatePtr& gate);
  ~MessageGroup();
  MessageGroup(const MessageGroup&) = delete;
  MessageGroup& operator=(const MessageGroup&) = delete;

  // `operation` is the name after the prefix.
  template <class... A>
  void AddRequest(const char* operation, const boost::function<void(Responder&, A...)>& f) {
    const std::string name = kMessagePrefix + std::string(operation);
    CheckConstructionStep(name);
    const ServingGatePtr gate = mGate;
    boost::function<void(Responder&, A...)> guarded = [gate, f, name](Responder& responder, A... args) {
      if (gate && !gate->Enter()) {
        responder.SendError(tovmarshal::kErrorNotSupported, tovcore::UTF8to16(name + " not supported"));
        return;
      }
      f(responder, args...);
    };
    tovmarshal::RegisterRequest(name.c_str(), guarded, mOwner);
    mNames.push_back(name);
  }
  template <class... A>
  void AddNotification(const char* operation, const boost::function<void(A...)>& f) {
    const std::string name = kMessagePrefix + std::string(operation);
    CheckConstructionStep(name);
    const ServingGatePtr gate = mGate;
    boost::function<void(A...)> guarded = [gate, f](A... args) {
      if (gate && !gate->Enter()) return;
      f(args...);
    };
    tovmarshal::RegisterNotification(name.c_str(), guarded, mOwner);
    mNames.push_back(name);
  }
  // Binds a member operation of `object` (virtual ones answer through the
  // most derived override).
  template <class T, class... A>
  void AddRequest(const char* operation, T* object, void (T::*method)(Responder&, A...)) {
    AddRequest<A...>(operation, boost::function<void(Responder&, A...)>(
                                    [object, method](Responder& r, A... args) { (object->*method)(r, args...); }));
  }
  template <class T, class... A>
  void AddNotification(const char* operation, T* object, void (T::*method)(A...)) {
    AddNotification<A...>(operation,
                          boost::function<void(A...)>([object, method](A... args) { (object->*method)(args...); }));
  }

  // Withdraws every registration, in registration order; waits for the
  // dispatches of each that are running. A gate still opening is abandoned
  // first, so no held dispatch waits for a server that will not come.
  void UnRegisterAll();
  // The full names registered now, in registration order.
  const std::vector<std::string>& GetNames() const { return mNames; }

 private:
  const void* mOwner;
  ServingGatePtr mGate;
  std::vector<std::string> mNames;
};

// The link server's base: the fifteen messages of every server.
class Server {
 public:
  using Guid = tovcore::utility::Guid;
  using File = tovcore::filesupport::File;
  using ServerConnection = corvanemanager::serverregistrationprotocol::ServerConnection;

  // Registers the fifteen, in order: the six status and progress
  // notifications, ConnectToServer, ConnectToServerWithVersion,
  // GetOpenProject, OpenProject, OpenProjectWithJSON, CreateProject,
  // CloseProject, CloseOmniviaAsset, OpenOmniviaAsset. A failure withdraws
  // those already made and passes on.
  explicit Server(const ServingGatePtr& gate = ServingGatePtr());
  // Withdraws the fifteen, in registration order.
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  virtual void RegisterServerStatusChange(const Guid& client, const ServerConnection& connection, const File& file) = 0;
  virtual void UnRegisterServerStatusChange(const Guid& client, const ServerConnection& connection,
                                            const File& file) = 0;
  // Does nothing.
  virtual void RegisterOmniviaServerStatusChange(const Guid& client, const ServerConnection& connection,
                                                 const OmniviaAssetInfo& asset);
  // Does nothing.
  virtual void UnRegisterOmniviaServerStatusChange(const Guid& client, const ServerConnection& connection,
                                                   const OmniviaAssetInfo& asset);
  virtual void RegisterServerProgress(const Guid& client, const ServerConnection& connection) = 0;
  virtual void UnRegisterServerProgress(const Guid& client, const ServerConnection& connection) = 0;
  virtual void ConnectToServer(Responder& responder, const std::u16string& clientName, const Guid& clientID) = 0;
  // ConnectToServer with the client's name and a new unique client GUID.
  virtual void ConnectToServerWithVersion(Responder& responder, const clientinfoprotocol::ClientInfo& client);
  virtual void GetOpenProject(Responder& responder) = 0;
  virtual void OpenProject(Responder& responder, const File& file) = 0;
  // Error -1 "unimplemented".
  virtual void OpenProjectWithJSON(Responder& responder, const File& file, const std::string& json);
  virtual void CreateProject(Responder& responder, const tovcore::filesupport::Dir& folder,
                             const std::u16string& name) = 0;
  virtual void CloseProject(const File& file, const bool& save) = 0;
  // Error -1 "unimplemented".
  virtual void OpenOmniviaAsset(Responder& responder, const OmniviaAssetRequestInfo& request);
  // Does nothing.
  virtual void CloseOmniviaAsset(const OmniviaAssetInfo& asset, const bool& save);

  const std::vector<std::string>& GetServerMessageNames() const { return mMessages.GetNames(); }

 protected:
  // Withdraws the fifteen now (a server that stops serving before it goes).
  void UnRegisterServerMessages() { mMessages.UnRegisterAll(); }
  const ServingGatePtr& GetGate() const { return mGate; }

 private:
  ServingGatePtr mGate;
  MessageGroup mMessages;
};

// The answer text of the operations a framework class leaves unimplemented.
extern const char16_t kUnimplementedText[];  // u"unimplemented"

}  // namespace server
}  // namespace corvane
