// The client side of the message layer: requests to an RPC server and their
// answers.
#pragma once
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "tovcore/JSONValue.h"

namespace tovmarshal {

class RPCClient {
 public:
  using ResultCallback = boost::function<void(const tovcore::serialization::JSONValuePtr& result, int64_t context)>;
  using ErrorCallback = boost::function<void(int code, const std::u16string& text, int64_t context)>;

  // Connects to an RPC server on a loopback address. Raises
  // tovtransport::TransportException when it cannot.
  static boost::shared_ptr<RPCClient> Connect(const std::string& address, uint16_t port);

  // Closes the connection. Callbacks not yet called are dropped uncalled;
  // one that is running finishes first (unless this is its own thread).
  // Callbacks run on the client's own thread, the one that reads its
  // connection, one at a time and never inside SendRequest: a callback that
  // blocks holds up this client's later answers (and no one else's).
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Sends `call` (made by tovcore::serialization::BuildCall). Later exactly
  // one of the callbacks runs, with `context`, on the client's thread:
  // onResult with an answer's result, onError with an error
  // answer's code and text, or with kErrorConnectionClosed when the
  // connection goes first. A call that is not a call is answered
  // kErrorInvalidArgument.
  void SendRequest(const tovcore::serialization::JSONValuePtr& call, const ResultCallback& onResult,
                   const ErrorCallback& onError, int64_t context);
  // Sends `call` as a notification: no answer.
  void SendNotification(const tovcore::serialization::JSONValuePtr& call);

  bool IsConnected() const;
  // Requests sent and not yet answered.
  size_t PendingCount() const;

  struct Core;

 private:
  RPCClient() = default;
  boost::shared_ptr<Core> mCore;
};
using RPCClientPtr = boost::shared_ptr<RPCClient>;

}  // namespace tovmarshal
