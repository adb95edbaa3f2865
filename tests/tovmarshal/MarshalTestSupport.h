// A loopback RPC server with its own registrar, handlers made of lambdas,
// and a blocking way to wait for one answer.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/RPCClient.h"
#include "tovmarshal/RPCServer.h"

namespace marshaltest {

// A guard against a hang, never a timing condition of a test.
constexpr auto kGuard = std::chrono::seconds(30);

// The constructor chosen decides the kind of handler. The callback that was not passed stays
// empty, and an empty std::function converts to false, so a handler built from a Request answers
// true to IsRequest and false to IsNotification. One built from an empty function is neither.
class LambdaHandler : public tovmarshal::MessageHandlerBase {
 public:
  using Request = std::function<void(tovmarshal::Responder&, const tovmarshal::Params&)>;
  using Notification = std::function<void(const tovmarshal::Params&)>;
  LambdaHandler(uint32_t n, Request r) : mN(n), mRequest(std::move(r)) {}
  LambdaHandler(uint32_t n, Notification notification) : mN(n), mNotification(std::move(notification)) {}
  void HandleNotification(const boost::shared_ptr<tovtransport::Session>&, const tovmarshal::Params& p) const override {
    if (mNotification) mNotification(p);
  }
  void HandleRequest(tovmarshal::Responder& r, const tovmarshal::Params& p) const override {
    if (mRequest) mRequest(r, p);
  }
  void HandleRequestEx(const boost::shared_ptr<tovmarshal::Pusher>&, int64_t,
                       const tovmarshal::Params&) const override {}
  uint32_t NumParams() const override { return mN; }
  bool IsNotification() const override { return bool(mNotification); }
  bool IsRequest() const override { return bool(mRequest); }
  bool IsRequestEx() const override { return false; }

 private:
  uint32_t mN;
  Request mRequest;
  Notification mNotification;
};

// The defaults describe a failure. A success sets ok, result and context, while an error sets
// code, text and context and leaves result null.
struct Answer {
  bool ok = false;
  tovcore::serialization::JSONValuePtr result;
  int code = 0;
  std::u16string text;
  int64_t context = 0;
};

// Sends one request and waits for its answer.
inline Answer Call(tovmarshal::RPCClient& client, const char* name, const tovcore::serialization::JSONValuePtr& params,
                   int64_t context = 0) {
  // Both callbacks share ownership of the promise, because an answer can still arrive after the
  // wait below has given up and this function has returned. A promise on the stack would be gone
  // by then.
  auto promise = std::make_shared<std::promise<Answer>>();
  client.SendRequest(
      tovcore::serialization::BuildCall(name, params),
      [promise](const tovcore::serialization::JSONValuePtr& r, int64_t c) {
        Answer a;
        a.ok = true;
        a.result = r;
        a.context = c;
        promise->set_value(a);
      },
      [promise](int code, const std::u16string& text, int64_t c) {
        Answer a;
        a.code = code;
        a.text = text;
        a.context = c;
        promise->set_value(a);
      },
      context);
  // Taking the future after sending loses nothing: an answer that came first is already stored in
  // the promise.
  auto future = promise->get_future();
  if (future.wait_for(kGuard) != std::future_status::ready) {
    Answer a;
    // A timeout looks like an error answer, with ok false, so a test that checks ok fails here
    // instead of hanging.
    a.code = 1;
    a.text = u"<no answer>";
    return a;
  }
  return future.get();
}

// The members depend on their order of declaration: the transport starts the server, and the RPC
// server is built from that server and a pointer to the registrar.
struct LoopbackServer {
  tovmarshal::MessageRegistrar registrar;
  tovtransport::SocketTransportPtr transport = tovtransport::SocketTransport::Create(2);
  boost::shared_ptr<tovtransport::SocketTransport::Server> server = transport->ServerStart(0, true);
  boost::shared_ptr<tovmarshal::RPCServer> rpc =
      boost::make_shared<tovmarshal::RPCServer>(server, u"ServerUnknown", &registrar);

  boost::shared_ptr<tovmarshal::RPCClient> Client() {
    return tovmarshal::RPCClient::Connect(server->GetAddress(), server->GetPort());
  }
  // The parameter type selects the request constructor of LambdaHandler, so a notification has to
  // be registered through the registrar directly.
  void Add(const char* name, uint32_t n, LambdaHandler::Request r, const void* owner = nullptr) {
    registrar.Register(name, boost::make_shared<LambdaHandler>(n, std::move(r)), owner);
  }
  // Lets go in the reverse order of construction. The registrar is destroyed after this body, so
  // the pointer given to the RPC server stays valid while that server is released.
  ~LoopbackServer() {
    rpc.reset();
    server.reset();
    transport.reset();
  }
};

}  // namespace marshaltest
