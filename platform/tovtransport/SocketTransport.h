// The transport framework: framed TCP connections on the loopback address.
//
// A frame is a 4-byte big-endian length followed by that many bytes of
// payload (the message layer puts UTF-8 JSON there). A frame longer than
// kMaxFrameBytes, or one the frame handler refuses, closes that connection
// and no other. Every connection has its own strand, so its frames reach the
// frame handler one at a time and in arrival order; writes leave in the
// order they were asked for.
//
// Servers listen on 127.0.0.1 only, and clients connect only to a loopback
// address: nothing here is reachable from another machine. A server serves
// only peers of its own (effective) user: another user's connection is
// closed before anything of it is read, and so is one beyond the server's
// session cap.
//
// A server's connection has kFirstFrameDeadlineMs (scaled by the core
// clock's time scale) to deliver its first whole frame, one the frame
// handler keeps; one that has not by then is closed, so idle connections
// cannot hold the session cap for ever. A connection that has delivered
// one is established. At the cap, a new connection takes the place of the
// oldest connection that is not established; an established one is never
// closed to make room.
//
// Memory: a server session takes each frame's footprint (its length, or
// what the server's footprint function says the frame may become) from the
// process-wide MemoryBudget before reading its body, and the frame handler
// may take that charge over to hold it for as long as the frame's contents
// live; outgoing frames that the peer does not take are bounded per session
// (see kWriteHoldBytes).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "tovtransport/MemoryBudget.h"

namespace tovtransport {

// 0 is success; any other value is a failure (the session-opened handler
// returns one to refuse a session).
using TransportError = int32_t;
constexpr TransportError kTransportError_None = 0;

// Largest accepted frame payload.
constexpr uint32_t kMaxFrameBytes = 16u << 20;
// A session reads the socket in pieces of at most this size, a frame's
// buffer growing only as its bytes arrive, so a length header alone never
// makes the receiver allocate the whole frame.
constexpr uint32_t kReadChunkBytes = 64u << 10;

// Outgoing frames that a session holds because its peer has not taken them:
// above kWriteHoldBytes the session's reading is held (its peer's requests
// wait in the socket) until the queue has drained to half; a peer that takes
// nothing for kWriteStallMs meanwhile (scaled by the core clock's time
// scale), or whose queue would grow past kMaxQueuedWriteBytes, is closed.
constexpr size_t kWriteHoldBytes = size_t(4) << 20;
constexpr size_t kMaxQueuedWriteBytes = kWriteHoldBytes + 2 * size_t(kMaxFrameBytes);
constexpr int kWriteStallMs = 30000;

// Sessions a server keeps open at once unless told otherwise.
constexpr size_t kDefaultMaxSessions = 64;
// How long a server's new connection has for its first whole frame. Time
// held back by the memory budget (the server's doing, not the peer's) does
// not count.
constexpr int kFirstFrameDeadlineMs = 10000;

class TransportException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection, on either side.
class Session {
 public:
  virtual ~Session() = default;
  // Queues one frame. Ignored once the session is closed. Any thread.
  virtual void SendFrame(const std::string& payload) = 0;
  // Closes the connection; the session-closed handler runs once. Any thread.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // A number unique among the sessions of this process.
  virtual uint64_t GetID() const = 0;
  // The peer's address and port, as text.
  virtual std::string GetPeerEndpoint() const = 0;
  // A slot for the message layer's per-connection state, kept as long as
  // the session. Any thread.
  virtual boost::shared_ptr<void> GetContext() const = 0;
  virtual void SetContext(const boost::shared_ptr<void>& context) = 0;
  // Flow control for a receiver that queues frames to handle later. Called
  // from the frame handler, HoldReading lets no further frame of this
  // connection reach the frame handler after the current one (from another
  // thread it takes effect soon after); ResumeReading, from any thread,
  // reads on where it stopped. Nothing is dropped or reordered: unread
  // frames wait in the socket (at most kReadChunkBytes of them in the
  // session), so a peer that outruns its receiver is slowed down by TCP.
  virtual void HoldReading() {}
  virtual void ResumeReading() {}
  // Runs `task` on the thread that calls this session's handlers, one at a
  // time with them, also once the session has closed (until its transport
  // goes). A session without threads of its own runs it at once.
  virtual void Post(const boost::function<void()>& task) { task(); }
  // From the frame handler: the budget charge of the frame being delivered,
  // which the caller then holds (the session gives it back after the
  // handler otherwise). Empty for a session outside the budget.
  virtual BudgetCharge TakeFrameCharge() { return BudgetCharge(); }
};
using SessionPtr = boost::shared_ptr<Session>;

// Handlers are called without any lock of the transport held: a handler
// may replace handlers, close sessions or destroy its server.
using SessionHandler = boost::function<TransportError(const SessionPtr&)>;
// Called on the session's strand with each whole frame; the handler may take
// the payload's buffer (swap it out). False closes the session (a frame that
// cannot be understood).
using FrameHandler = boost::function<bool(const SessionPtr&, std::string& payload)>;
// The bytes of the budget that a frame of `length` bytes is charged for
// from its header on: at least its length.
using FrameFootprint = boost::function<size_t(size_t length)>;

class Server {
 public:
  virtual ~Server() = default;
  // Called with every new session before any of its frames is read; a
  // non-zero answer closes the session.
  virtual void SetSessionOpenedHandler(const SessionHandler& handler) = 0;
  // Called once when a session closes, from either side, for every session
  // the opened handler accepted; never for one it refused. A session that
  // opened while no opened handler was set reports its close only when
  // there is still none, so the opens and closes a server counts pair up.
  virtual void SetSessionClosedHandler(const SessionHandler& handler) = 0;
  // The receiver of frames. Sessions are read only once one is set; an
  // empty handler stops delivery (frames that arrive are dropped). When the
  // call returns, no call of the previous handler is still running, unless
  // it is made from inside a handler of this server (it does not wait then,
  // since that call could be waiting for this very thread).
  virtual void SetFrameHandler(const FrameHandler& handler) = 0;
  virtual std::string GetAddress() const = 0;
  virtual uint16_t GetPort() const = 0;
  // What each frame read from now on is charged for in the budget (empty:
  // its length). A receiver that keeps more than a frame's bytes (a parsed
  // form, conversions of it) sets this, so that frames are held back before
  // what they become would pass the budget.
  virtual void SetFrameFootprint(const FrameFootprint& /*footprint*/) {}
};
using ServerPtr = boost::shared_ptr<Server>;

class SocketTransport {
 public:
  class Server;
  // Kind 2 is TCP, the only kind there is; others raise TransportException.
  static boost::shared_ptr<SocketTransport> Create(int kind);

  // Listens on 127.0.0.1 at `port` (0: a port the system picks). `flag` is
  // accepted for the framework's signature and selects nothing. Raises
  // TransportException when the port cannot be bound.
  boost::shared_ptr<Server> ServerStart(uint16_t port, bool flag);

  // Connects to a loopback address (127.0.0.0/8 or ::1); `onFrame` and
  // `onClosed` are installed before the first read. Raises
  // TransportException for another address or a refused connection. The
  // returned session's connection closes and its thread is joined when the
  // last reference to it goes.
  static SessionPtr Connect(const std::string& address, uint16_t port, const FrameHandler& onFrame,
                            const SessionHandler& onClosed);

 private:
  SocketTransport() = default;
};
using SocketTransportPtr = boost::shared_ptr<SocketTransport>;

class SocketTransport::Server : public tovtransport::Server {
 public:
  struct Impl;
  explicit Server(const boost::shared_ptr<Impl>& impl);
  // Stops accepting, closes every session and joins the I/O threads.
  ~Server() override;
  void SetSessionOpenedHandler(const SessionHandler& handler) override;
  void SetSessionClosedHandler(const SessionHandler& handler) override;
  void SetFrameHandler(const FrameHandler& handler) override;
  void SetFrameFootprint(const FrameFootprint& footprint) override;
  std::string GetAddress() const override;
  uint16_t GetPort() const override;
  // Sessions open now (tests and diagnostics).
  size_t GetSessionCount() const;
  // The most bytes of outgoing frames that any one of its sessions has
  // held at once, not yet taken by its peer (tests and diagnostics).
  size_t GetPeakQueuedWriteBytes() const;
  // The most sessions open at once (default kDefaultMaxSessions). A
  // connection beyond it takes the place of the oldest one not yet
  // established, or is closed at once when every open one is established.
  void SetMaxSessions(size_t count);

 private:
  boost::shared_ptr<Impl> mImpl;
};

// The 4-byte big-endian length header of a payload.
std::string FrameHeader(size_t payloadBytes);

}  // namespace tovtransport
