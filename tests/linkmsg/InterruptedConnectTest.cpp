// Connecting while signals arrive: a connect that a signal interrupts is
// finished, not failed, both by the transport and by the link-manager
// launcher on top of it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "corvane/LinkManagerRPC.h"
#include "corvane/MediaLink.h"
#include "tovmarshal/RPCClient.h"
#include "tovtransport/SocketTransport.h"

namespace {

void OnSignal(int) {}

// A listener whose accept queue is full, so that the next connect blocks in
// the kernel until the filler is accepted and the client's SYN is sent again
// (about a second later).
struct FullListener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::ip::tcp::socket filler{io};
  uint16_t port = 0;
  FullListener() {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(0);
    port = acceptor.local_endpoint().port();
    filler.connect({boost::asio::ip::address_v4::loopback(), port});
  }
};

}  // namespace

TEST(InterruptedConnect, ASignalDuringConnectDoesNotFailIt) {
  // No SA_RESTART: the signal makes a blocking connect return EINTR, as a
  // host's own signal handlers may.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  struct Row {
    const char* what;
    std::function<bool(uint16_t port)> connect;  // true when connected
  } rows[] = {
      {"SocketTransport::Connect",
       [](uint16_t port) {
         tovtransport::SessionPtr session = tovtransport::SocketTransport::Connect(
             "127.0.0.1", port, tovtransport::FrameHandler(), tovtransport::SessionHandler());
         return session && session->IsOpen();
       }},
      {"LaunchCorvaneManagerRPC",
       [](uint16_t port) {
         corvane::SetCorvaneManagerEndpoint("127.0.0.1:" + std::to_string(port));
         boost::shared_ptr<tovmarshal::RPCClient> client = corvane::LaunchCorvaneManagerRPC();
         corvane::SetCorvaneManagerEndpoint("");
         return client && client->IsConnected();
       }},
  };
  for (const Row& row : rows) {
    FullListener listener;
    std::atomic<bool> finished{false};
    bool connected = false;
    std::string failure;
    std::thread connecting([&] {
      try {
        connected = row.connect(listener.port);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      finished = true;
    });
    // Signals until the connect has returned; the queue makes room after
    // the first few, so the connect can finish at the next SYN.
    int sent = 0;
    while (!finished) {
      pthread_kill(connecting.native_handle(), SIGUSR1);
      if (++sent == 20) listener.acceptor.accept();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    connecting.join();
    EXPECT_TRUE(connected) << row.what << ": " << failure;
    if (connected) {
      EXPECT_GE(sent, 20) << row.what << ": the connect did not block, so no signal interrupted it";
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}
