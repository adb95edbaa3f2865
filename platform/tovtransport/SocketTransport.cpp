#include "tovtransport/SocketTransport.h"

#include <map>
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
  std::map<uint64_t, boost::weak_ptr<SocketSession>> sessions;
  std::vector<boost::shared_ptr<SocketSession>> waiting;  // accepted before a frame handler was set

  explicit Impl(const boost::shared_ptr<IOService>& service)
      : io(service), acceptor(service->Context()), acceptStrand(boost::asio::make_strand(service->Context())) {}

  void Accept() {
    boost::shared_ptr<Impl> self = shared_from_this();
    acceptor.async_accept(boost::asio::bind_executor(
        acceptStrand,
        [self](const boost::system::error_code& ec, tcp::socket socket) { self->OnAccept(ec, std::move(socket)); }));
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == boost::asio::error::operation_aborted) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;  // the socket closes as it goes
    }
    if (!ec) {
      boost::system::error_code optionError;
      socket.set_option(tcp::no_delay(true), optionError);
      auto session = boost::make_shared<SocketSession>(io, std::move(socket), handlers);
      boost::weak_ptr<Impl> weakSelf = shared_from_this();
      session->mOnClosedInternal = [weakSelf](const boost::shared_ptr<SocketSession>& closed) {
        if (boost::shared_ptr<Impl> impl = weakSelf.lock()) {
          std::lock_guard<std::mutex> lock(impl->mutex);
          impl->sessions.erase(closed->GetID());
        }
      };
      {
        std::lock_guard<std::mutex> lock(mutex);
        sessions[session->GetID()] = session;
      }
      Opened(session);
    } else {
      TOV_TRACE("TovTransport", 2, "accept failed: " << ec.message());
    }
    Accept();
  }

  void Opened(const boost::shared_ptr<SocketSession>& session) {
    TransportError answer = kTransportError_None;
    bool reading = false;
    {
      std::shared_lock<std::shared_mutex> lock(handlers->mutex);
      if (handlers->opened) {
        try {
          answer = handlers->opened(session);
        } catch (const std::exception& e) {
          TOV_TRACE("TovTransport", 1, "session-opened handler failed: " << e.what());
          answer = -1;
        }
        session->SetAnnounced(answer == kTransportError_None ? SocketSession::Announced::kAccepted
                                                             : SocketSession::Announced::kRefused);
      }
      reading = !handlers->frame.empty();
    }
    if (answer != kTransportError_None) {
      // A refused session was never open to the handlers: its close is not
      // reported.
      session->Close();
      return;
    }
    if (reading) {
      session->StartReading();
    } else {
      std::lock_guard<std::mutex> lock(mutex);
      waiting.push_back(session);
    }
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
  std::unique_lock<std::shared_mutex> lock(mImpl->handlers->mutex);
  mImpl->handlers->opened = handler;
}

void SocketTransport::Server::SetSessionClosedHandler(const SessionHandler& handler) {
  std::unique_lock<std::shared_mutex> lock(mImpl->handlers->mutex);
  mImpl->handlers->closed = handler;
}

void SocketTransport::Server::SetFrameHandler(const FrameHandler& handler) {
  {
    std::unique_lock<std::shared_mutex> lock(mImpl->handlers->mutex);
    mImpl->handlers->frame = handler;
  }
  if (handler.empty()) return;
  std::vector<boost::shared_ptr<SocketSession>> waiting;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    waiting.swap(mImpl->waiting);
  }
  for (auto& s : waiting) s->StartReading();
}

std::string SocketTransport::Server::GetAddress() const { return mImpl->address; }
uint16_t SocketTransport::Server::GetPort() const { return mImpl->port; }

size_t SocketTransport::Server::GetSessionCount() const {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->sessions.size();
}

// ---- client connections ----
namespace {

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
  socket.connect(tcp::endpoint(ip, port), ec);
  if (ec) {
    io->Shutdown([] {});
    throw TransportException("cannot connect to " + address + ":" + std::to_string(port) + ": " + ec.message());
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto handlers = boost::make_shared<SessionHandlers>();
  handlers->frame = onFrame;
  handlers->closed = onClosed;
  auto session = boost::make_shared<SocketSession>(io, std::move(socket), handlers);
  session->StartReading();
  return boost::make_shared<ClientSession>(io, session);
}

}  // namespace tovtransport
