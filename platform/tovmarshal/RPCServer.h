// Serves the registered messages to the clients of a transport server.
//
// Frames are read on the transport's I/O threads; handlers run on a pool of
// their own, so a slow handler holds up no other connection's reading. The
// messages of one connection are handled one at a time, in arrival order.
// A request is answered -10004 when it has fewer parameters than its
// handler takes, -10000 when no handler has its name, and -1 with the
// exception's text when its handler raises before answering. A frame that
// is not a message closes its connection.
//
// A connection whose messages arrive faster than they are handled is not
// read further while kMaxQueuedMessages of its messages, or nearly
// kMaxQueuedFrameBytes of their frame text (not room for one more frame of
// the largest size), wait unhandled; reading resumes once its queue is below
// half of both. Its peer is held up by TCP meanwhile: nothing is dropped.
#pragma once
#include <string>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/MessageRegistrar.h"
#include "tovtransport/SocketTransport.h"

namespace tovmarshal {

class RPCServer {
 public:
  // `registrar` null: the process-wide one.
  RPCServer(const boost::shared_ptr<tovtransport::Server>& server, const std::u16string& name,
            MessageRegistrar* registrar = nullptr, int handlerThreads = 4);
  // Stops taking frames, lets running handlers finish and drops the queued
  // messages (their requests are answered "request not answered"). Joins
  // the handler threads, or leaves that to a helper thread when one of its
  // own handlers destroys the server.
  ~RPCServer();
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  const std::u16string& GetName() const { return mName; }

  // Bounds of one connection's messages taken in and not yet handled.
  static constexpr size_t kMaxQueuedMessages = 256;
  static constexpr size_t kMaxQueuedFrameBytes = size_t(64) << 20;
  // The most messages of one connection that have waited unhandled at once,
  // the one running included (tests and diagnostics).
  size_t GetPeakQueuedCount() const;

  struct Core;

 private:
  boost::shared_ptr<tovtransport::Server> mServer;
  std::u16string mName;
  boost::shared_ptr<Core> mCore;
};
using RPCServerPtr = boost::shared_ptr<RPCServer>;

// The text of the -10004 answer to a request with too few parameters.
std::u16string MissingParameterText(size_t expected, size_t found);

}  // namespace tovmarshal
