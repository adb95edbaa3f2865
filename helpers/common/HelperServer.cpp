/*
 * Serves a helper program's registered messages to one session, the first whose opening frame
 * carries the right hello and token. Start reads the token, listens, puts the RPC server on top of
 * the Filter and prints the port; Run then blocks the calling thread until that session closes.
 * Transport threads go through the Filter, which records the session's arrival and end under its
 * mutex and wakes Run through the condition variable.
 */
#include "common/HelperServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "common/MessageHandlers.h"
#include "tovcore/Clock.h"
#include "tovcore/Guid.h"
#include "tovcore/Serialization.h"
#include "tovmarshal/MessageFrames.h"
#include "tovtransport/SocketTransport.h"

namespace vxhelper {

// Stands between the transport server and the RPC server: a session's
// frames reach the RPC server only after its first frame proved the token,
// and only one session ever proves it.
struct HelperServer::Filter : public tovtransport::Server {
  boost::shared_ptr<tovtransport::SocketTransport> transport;
  boost::shared_ptr<tovtransport::SocketTransport::Server> inner;
  std::string hello;
  std::string token;

  std::mutex mutex;
  std::condition_variable changed;
  uint64_t engineSession = 0;  // the proven session's ID, 0 while none
  bool engineGone = false;
  // Kept here instead of being passed to inner, whose closed handler is OnClosed, set in Start.
  tovtransport::SessionHandler closedHandler;

  void SetSessionOpenedHandler(const tovtransport::SessionHandler& handler) override {
    inner->SetSessionOpenedHandler(handler);
  }
  void SetSessionClosedHandler(const tovtransport::SessionHandler& handler) override {
    std::lock_guard<std::mutex> lock(mutex);
    closedHandler = handler;
  }
  // Copies the handler under the lock but calls it after release, so a handler that calls back
  // into this filter can't deadlock on the non-recursive mutex.
  tovtransport::TransportError OnClosed(const tovtransport::SessionPtr& session) {
    tovtransport::SessionHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (engineSession != 0 && session->GetID() == engineSession) {
        engineGone = true;
        changed.notify_all();
      }
      handler = closedHandler;
    }
    return handler ? handler(session) : tovtransport::kTransportError_None;
  }
  void SetFrameHandler(const tovtransport::FrameHandler& handler) override {
    // An empty handler goes through unwrapped; inside the lambda it would look set and throw when
    // called.
    if (!handler) return inner->SetFrameHandler(handler);
    inner->SetFrameHandler([this, handler](const tovtransport::SessionPtr& session, std::string& payload) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Once a session is proven, its later frames pass by ID alone and other sessions are
        // refused even with the right token. The proving frame also goes on to the handler, so the
        // hello gets its answer.
        if (engineSession != 0) {
          if (session->GetID() != engineSession) return false;
        } else if (Proves(payload)) {
          engineSession = session->GetID();
          changed.notify_all();
        } else {
          return false;
        }
      }
      return handler(session, payload);
    });
  }
  void SetFrameFootprint(const tovtransport::FrameFootprint& footprint) override {
    inner->SetFrameFootprint(footprint);
  }
  std::string GetAddress() const override { return inner->GetAddress(); }
  uint16_t GetPort() const override { return inner->GetPort(); }

  bool Proves(const std::string& payload) const {
    tovmarshal::MessageFrame frame;
    std::string why;
    if (!tovmarshal::ReadMessageFrame(payload, frame, why)) return false;
    if (frame.kind != tovmarshal::MessageFrame::kRequest || frame.name != hello || frame.params.empty()) return false;
    try {
      const std::string& offered = tovcore::serialization::AsString(tovcore::serialization::Deref(frame.params[0]));
      // Compared in full, whatever the first difference.
      if (offered.size() != token.size()) return false;
      // Differences pile up in diff and are never cleared: 'a' against 'b' gives 0x61 ^ 0x62 = 3,
      // and later equal bytes leave it at 3.
      unsigned diff = 0;
      for (size_t i = 0; i < token.size(); ++i) diff |= unsigned(uint8_t(offered[i]) ^ uint8_t(token[i]));
      return diff == 0;
    } catch (const std::exception&) {
      return false;
    }
  }
};

HelperServer::HelperServer(tovmarshal::MessageRegistrar& registrar, const char* hello, int64_t version,
                           const std::u16string& name)
    : mRegistrar(registrar), mHello(hello), mName(name), mFilter(new Filter) {
  const int64_t v = version;
  RegisterRequest(mRegistrar, hello, 1,
                  [v](tovmarshal::Responder& responder, const tovmarshal::Params&) { responder.SendResult(v); });
}

HelperServer::~HelperServer() {
  // The RPC server goes first because it uses both the filter and the registrar; the hello is
  // unregistered once nothing serves it.
  mRPC.reset();
  // The transport server goes while the filter its handlers use still lives.
  mFilter->inner.reset();
  mRegistrar.UnRegister(mHello.c_str());
}

bool HelperServer::Start() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << "no token on standard input\n";
    return false;
  }
  tovcore::utility::Guid parsed;
  if (!tovcore::utility::Guid::Parse(line.data(), line.size(), &parsed)) {
    std::cerr << "the token on standard input is not one\n";
    return false;
  }
  // Parsing only checks the form. The line itself is kept, so the peer must send the same
  // characters, letter case included. Both fields are set before listening starts, as transport
  // threads read them.
  mFilter->token = line;
  mFilter->hello = mHello;
  try {
    mFilter->transport = tovtransport::SocketTransport::Create(2);
    mFilter->inner = mFilter->transport->ServerStart(0, false);
    // A raw pointer, since a shared one held by inner's handler would keep the filter alive in a
    // cycle.
    Filter* filter = mFilter.get();
    mFilter->inner->SetSessionClosedHandler(
        [filter](const tovtransport::SessionPtr& session) { return filter->OnClosed(session); });
  } catch (const std::exception& e) {
    std::cerr << "cannot listen: " << e.what() << "\n";
    return false;
  }
  mRPC.reset(new tovmarshal::RPCServer(mFilter, mName, &mRegistrar));
  std::printf("PORT %u\n", unsigned(mFilter->inner->GetPort()));
  // Must come before dup2, or a buffered port line would end up in /dev/null.
  std::fflush(stdout);
  // Nothing more goes to the engine's pipe, which it closes.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 1);
    ::close(devnull);
  }
  return true;
}

void HelperServer::Run(int connectTimeoutMs) {
  std::unique_lock<std::mutex> lock(mFilter->mutex);
  const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(connectTimeoutMs);
  // The predicates also catch a session that arrived or closed before the wait began. Only the
  // arrival has a deadline.
  if (!mFilter->changed.wait_until(lock, deadline, [this] { return mFilter->engineSession != 0; })) return;
  mFilter->changed.wait(lock, [this] { return mFilter->engineGone; });
}

}  // namespace vxhelper
