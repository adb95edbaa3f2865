// Serves the registered messages to the clients of a transport server.
//
// Frames are taken from the transport's I/O threads as they are; they are
// parsed and handled on a pool of the server's own, so a slow handler or a
// large frame holds up no other connection's reading. The messages of one
// connection are handled one at a time, in arrival order. A request is
// answered -10004 when it has fewer parameters than its handler takes,
// -10000 when no handler has its name (the name cut to kMaxEchoedNameBytes
// in the answer), and -1 with the exception's text when its handler raises
// before answering. A frame that is not a message closes its connection.
// Whatever a handler or the dispatch raises is caught on the pool's thread.
//
// What a connection's messages hold counts against two bounds: the
// connection's own (kMaxQueuedMessages messages, kMaxQueuedBytes bytes) and
// the process-wide tovtransport::MemoryBudget. In its connection's queue a
// message counts for its text while it waits and for its parsed values
// while it is handled; in the budget it counts, from its header on until
// its handler is done, for the most it can come to hold (MessageFootprint:
// its text, its values and a handler's conversion of them). A
// connection is not read further while its own bound is reached (not room
// for one more frame of the largest size); reading resumes once it is below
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
  static constexpr size_t kMaxQueuedBytes = size_t(64) << 20;
  // Longest message name an answer or a trace line repeats.
  static constexpr size_t kMaxEchoedNameBytes = 64;
  // The most messages of one connection that have waited unhandled at once,
  // the one running included (tests and diagnostics).
  size_t GetPeakQueuedCount() const;
  // The most bytes that one connection's messages have held at once.
  size_t GetPeakQueuedBytes() const;

  struct Core;

 private:
  boost::shared_ptr<tovtransport::Server> mServer;
  std::u16string mName;
  boost::shared_ptr<Core> mCore;
};
using RPCServerPtr = boost::shared_ptr<RPCServer>;

// The text of the -10004 answer to a request with too few parameters.
std::u16string MissingParameterText(size_t expected, size_t found);
// A message name as answers and trace lines repeat it: its first
// kMaxEchoedNameBytes bytes (never splitting a UTF-8 sequence) and "...".
std::string EchoedName(const std::string& name);

}  // namespace tovmarshal
