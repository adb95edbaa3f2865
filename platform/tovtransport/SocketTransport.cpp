#include "tovtransport/SocketTransport.h"

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "tovcore/Trace.h"
#include "tovtransport/IOService.h"
#include "tovtransport/SocketSession.h"
#include "tovtransport/TCPSocketTable.h"

namespace tovtransport {

using boost::asio::ip::tcp;
using detail::IOService;
using detail::SessionHandlers;
using detail::SocketSession;

namespace {
// I/O threads of a server: enough for a few busy peers; the handlers of the
// message layer run elsewhere, so these only move bytes.
constexpr int kServerIOThreads = 2;
}  // namespace

struct SocketTransport::Server::Impl : public boost::enable_shared_from_this<SocketTransport::Server::Impl> {
  boost::shared_ptr<IOService> io;
  tcp::acceptor acceptor;
  // Every acceptor operation (accepting, closing) runs on this strand: the
  // acceptor is not safe to use from two I/O threads at once.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;
  boost::shared_ptr<SessionHandlers> handlers = boost::make_shared<SessionHandlers>();
  std::string address;
  uint16_t port = 0;

  std::mutex mutex;  // guards the fields below
  bool stopping = false;
  size_t maxSessions = kDefaultMaxSessions;
  std::map<uint64_t, boost::weak_ptr<SocketSession>> sessions;
  std::vector<boost::shared_ptr<SocketSession>> waiting;  // accepted before a frame handler was set
  size_t closedPeakWriteBytes = 0;                        // the most of the sessions that have closed

  explicit Impl(const boost::shared_ptr<IOService>& service)
      : io(service), acceptor(service->Context()), acceptStrand(boost::asio::make_strand(service->Context())) {}

  void Accept() {
    boost::shared_ptr<Impl> self = shared_from_this();
    // Each connection on the next I/O thread's context.
    boost::asio::io_context& context = io->NextContext();
    auto socket = std::make_shared<tcp::socket>(context);
    acceptor.async_accept(*socket, boost::asio::bind_executor(
                                       acceptStrand, [self, socket, &context](const boost::system::error_code& ec) {
                                         self->OnAccept(ec, context, std::move(*socket));
                                       }));
  }

  // Why a new connection is not served, or null. At the cap, the oldest
  // session not yet established is taken out of the count and left in
  // `evicted` for the caller to close.
  const char* Refusal(tcp::socket& socket, std::string& peer, boost::shared_ptr<SocketSession>& evicted) {
    boost::system::error_code localError, remoteError;
    const tcp::endpoint local = socket.local_endpoint(localError);
    const tcp::endpoint remote = socket.remote_endpoint(remoteError);
    if (localError || remoteError) return "its ends cannot be read";
    peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    // The peer's own socket is the one whose ends are ours swapped. Looked
    // at before the cap, so that no other user's connection takes a place.
    uint32_t uid = 0;
    if (!TCPSocketTable::FindOwner(remote, local, uid)) return "its user cannot be found";
    if (uid != static_cast<uint32_t>(::geteuid())) return "it belongs to another user";
    std::lock_guard<std::mutex> lock(mutex);
    if (sessions.size() < maxSessions) return nullptr;
    // Sessions are numbered in the order they came: the first not yet
    // established is the oldest, the nearest to its deadline.
    for (auto it = sessions.begin(); it != sessions.end() && sessions.size() >= maxSessions;) {
      boost::shared_ptr<SocketSession> s = it->second.lock();
      if (!s) {
        it = sessions.erase(it);
      } else if (s->IsEstablished()) {
        ++it;
      } else {
        evicted = s;
        sessions.erase(it);
        break;
      }
    }
    return sessions.size() < maxSessions ? nullptr : "the server has as many established sessions as it takes";
  }

  void OnAccept(const boost::system::error_code& ec, boost::asio::io_context& context, tcp::socket socket) {
    if (ec == boost::asio::error::operation_aborted) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;  // the socket closes as it goes
    }
    if (ec) {
      TOV_TRACE("TovTransport", 2, "accept failed: " << ec.message());
    } else {
      std::string peer;
      boost::shared_ptr<SocketSession> evicted;
      const char* why = Refusal(socket, peer, evicted);
      if (evicted) {
        TOV_TRACE("TovTransport", 2,
                  "closing " << evicted->GetPeerEndpoint() << " for " << peer << ": it has sent no whole frame yet");
        evicted->Close();
      }
      if (why) {
        // Closed before anything of it is read.
        TOV_TRACE("TovTransport", 1, "connection from " << peer << " refused: " << why);
        boost::system::error_code closeError;
        socket.close(closeError);
      } else {
        Serve(context, std::move(socket));
      }
    }
    Accept();
  }

  void Serve(boost::asio::io_context& context, tcp::socket socket) {
    boost::system::error_code optionError;
    socket.set_option(tcp::no_delay(true), optionError);
    auto session = boost::make_shared<SocketSession>(io, context, std::move(socket), handlers, true);
    session->SetFirstFrameDeadline(kFirstFrameDeadlineMs);
    boost::weak_ptr<Impl> weakSelf = shared_from_this();
    session->mOnClosedInternal = [weakSelf](const boost::shared_ptr<SocketSession>& closed) {
      if (boost::shared_ptr<Impl> impl = weakSelf.lock()) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->sessions.erase(closed->GetID());
        impl->closedPeakWriteBytes = std::max(impl->closedPeakWriteBytes, closed->GetPeakQueuedWriteBytes());
      }
    };
    {
      std::lock_guard<std::mutex> lock(mutex);
      sessions[session->GetID()] = session;
    }
    Opened(session);
  }

  void Opened(const boost::shared_ptr<SocketSession>& session) {
    TransportError answer = kTransportError_None;
    if (handlers->HasOpened()) {
      try {
        answer = handlers->CallOpened(session, kTransportError_None);
      } catch (const std::exception& e) {
        TOV_TRACE("TovTransport", 1, "session-opened handler failed: " << e.what());
        answer = -1;
      } catch (...) {
        TOV_TRACE("TovTransport", 1, "session-opened handler failed");
        answer = -1;
      }
      session->SetAnnounced(answer == kTransportError_None ? SocketSession::Announced::kAccepted
                                                           : SocketSession::Announced::kRefused);
    }
    if (answer != kTransportError_None) {
      // A refused session was never open to the handlers: its close is not
      // reported.
      session->Close();
      return;
    }
    {
      // See SetFrameHandler: decided under the mutex.
      std::lock_guard<std::mutex> lock(mutex);
      if (!handlers->HasFrame()) {
        waiting.push_back(session);
        return;
      }
    }
    session->StartReading();
  }

  void CloseAll() {
    boost::system::error_code ec;
    acceptor.close(ec);
    std::vector<boost::shared_ptr<SocketSession>> open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : sessions)
        if (auto s = entry.second.lock()) open.push_back(s);
      waiting.clear();
    }
    for (auto& s : open) s->Close();
  }
};

boost::shared_ptr<SocketTransport> SocketTransport::Create(int kind) {
  if (kind != 2) throw TransportException("transport kind " + std::to_string(kind) + " is not available");
  return boost::shared_ptr<SocketTransport>(new SocketTransport());
}

boost::shared_ptr<SocketTransport::Server> SocketTransport::ServerStart(uint16_t port, bool /*flag*/) {
  auto impl = boost::make_shared<Server::Impl>(IOService::Create("TovTransport IO", kServerIOThreads));
  try {
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->address = endpoint.address().to_string();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    impl->io->Shutdown([] {});
    throw TransportException(std::string("cannot listen on 127.0.0.1: ") + e.what());
  }
  boost::asio::post(impl->acceptStrand, [impl] { impl->Accept(); });
  return boost::make_shared<Server>(impl);
}

SocketTransport::Server::Server(const boost::shared_ptr<Impl>& impl) : mImpl(impl) {}

SocketTransport::Server::~Server() {
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->stopping = true;
  }
  boost::shared_ptr<Impl> impl = mImpl;
  mImpl->io->Shutdown([impl] { boost::asio::post(impl->acceptStrand, [impl] { impl->CloseAll(); }); });
}

void SocketTransport::Server::SetSessionOpenedHandler(const SessionHandler& handler) {
  mImpl->handlers->SetOpened(handler);
}

void SocketTransport::Server::SetSessionClosedHandler(const SessionHandler& handler) {
  mImpl->handlers->SetClosed(handler);
}

void SocketTransport::Server::SetFrameHandler(const FrameHandler& handler) {
  mImpl->handlers->SetFrame(handler);
  if (handler.empty()) return;
  // Sessions that opened while no handler was set: Opened decides to wait
  // under the same mutex, after the handler has been set or before this
  // takes the list, so none waits for ever.
  std::vector<boost::shared_ptr<SocketSession>> waiting;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    waiting.swap(mImpl->waiting);
  }
  for (auto& s : waiting) s->StartReading();
}

void SocketTransport::Server::SetFrameFootprint(const FrameFootprint& footprint) {
  mImpl->handlers->SetFootprint(footprint);
}

size_t SocketTransport::Server::GetPeakQueuedWriteBytes() const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  size_t peak = mImpl->closedPeakWriteBytes;
  for (auto& entry : mImpl->sessions)
    if (auto s = entry.second.lock()) peak = std::max(peak, s->GetPeakQueuedWriteBytes());
  return peak;
}

void SocketTransport::Server::SetMaxSessions(size_t count) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  mImpl->maxSessions = count;
}

std::string SocketTransport::Server::GetAddress() const { return mImpl->address; }
uint16_t SocketTransport::Server::GetPort() const { return mImpl->port; }

size_t SocketTransport::Server::GetSessionCount() const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->sessions.size();
}

// ---- client connections ----
namespace {

// Connects a blocking socket. A signal that interrupts connect (EINTR) does
// not stop the connection, which goes on in the kernel: it is waited for
// until the socket is writable, and its outcome read from SO_ERROR.
boost::system::error_code ConnectThroughSignals(tcp::socket& socket, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return ec;
  socket.connect(endpoint, ec);
  if (ec != boost::asio::error::interrupted) return ec;
  pollfd wanted{};
  wanted.fd = socket.native_handle();
  wanted.events = POLLOUT;
  while (::poll(&wanted, 1, -1) < 0) {
    if (errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(wanted.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return boost::system::error_code(errno, boost::system::system_category());
  return boost::system::error_code(error, boost::system::system_category());
}

// What a caller of Connect holds: closing the connection and joining its
// thread when the last reference goes.
class ClientSession : public Session {
 public:
  ClientSession(const boost::shared_ptr<IOService>& io, const boost::shared_ptr<SocketSession>& session)
      : mIO(io), mSession(session) {}
  ~ClientSession() override {
    boost::shared_ptr<SocketSession> session = mSession;
    mIO->Shutdown([session] { session->Close(); });
  }
  void SendFrame(const std::string& payload) override { mSession->SendFrame(payload); }
  void Close() override { mSession->Close(); }
  bool IsOpen() const override { return mSession->IsOpen(); }
  uint64_t GetID() const override { return mSession->GetID(); }
  std::string GetPeerEndpoint() const override { return mSession->GetPeerEndpoint(); }
  boost::shared_ptr<void> GetContext() const override { return mSession->GetContext(); }
  void SetContext(const boost::shared_ptr<void>& context) override { mSession->SetContext(context); }
  void HoldReading() override { mSession->HoldReading(); }
  void ResumeReading() override { mSession->ResumeReading(); }
  void Post(const boost::function<void()>& task) override { mSession->Post(task); }

 private:
  boost::shared_ptr<IOService> mIO;
  boost::shared_ptr<SocketSession> mSession;
};

}  // namespace

SessionPtr SocketTransport::Connect(const std::string& address, uint16_t port, const FrameHandler& onFrame,
                                    const SessionHandler& onClosed) {
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
  if (ec || !ip.is_loopback())
    throw TransportException("only loopback addresses may be connected to, not \"" + address + "\"");
  boost::shared_ptr<IOService> io = IOService::Create("TovTransport Client", 1);
  tcp::socket socket(io->Context());
  ec = ConnectThroughSignals(socket, tcp::endpoint(ip, port));
  if (ec) {
    io->Shutdown([] {});
    throw TransportException("cannot connect to " + address + ":" + std::to_string(port) + ": " + ec.message());
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto handlers = boost::make_shared<SessionHandlers>();
  handlers->SetFrame(onFrame);
  handlers->SetClosed(onClosed);
  auto session = boost::make_shared<SocketSession>(io, io->Context(), std::move(socket), handlers, false);
  session->StartReading();
  return boost::make_shared<ClientSession>(io, session);
}

}  // namespace tovtransport
