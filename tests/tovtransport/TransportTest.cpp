// Framed loopback connections: round trips, refused frames, session
// handlers and shutdown.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/TraceCapture.h"
#include "tovcore/Clock.h"
#include "tovtransport/MemoryBudget.h"
#include "tovtransport/SocketTransport.h"
#include "tovtransport/TCPSocketTable.h"

using namespace tovtransport;

namespace {

// A guard against a hang, never a timing condition of a test.
constexpr auto kGuard = std::chrono::seconds(20);

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> frames;
  int closed = 0;

  bool OnFrame(const SessionPtr&, std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(payload);
    changed.notify_all();
    return true;
  }
  TransportError OnClosed(const SessionPtr&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++closed;
    changed.notify_all();
    return 0;
  }
  bool WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGuard, [&] { return frames.size() >= n; });
  }
  bool WaitClosed(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGuard, [&] { return closed >= n; });
  }
};

SessionPtr ConnectTo(const boost::shared_ptr<SocketTransport::Server>& server, Inbox& inbox) {
  return SocketTransport::Connect(
      server->GetAddress(), server->GetPort(),
      [&inbox](const SessionPtr& s, std::string& p) { return inbox.OnFrame(s, p); },
      [&inbox](const SessionPtr& s) { return inbox.OnClosed(s); });
}

// An echo server: every frame goes back to its sender.
struct EchoServer {
  SocketTransportPtr transport = SocketTransport::Create(2);
  boost::shared_ptr<SocketTransport::Server> server = transport->ServerStart(0, true);
  EchoServer() {
    server->SetFrameHandler([](const SessionPtr& s, std::string& p) {
      if (p == "refuse") return false;
      s->SendFrame(p);
      return true;
    });
  }
};

}  // namespace

TEST(SocketTransport, ListensOnLoopbackOnlyAndRefusesOtherKindsAndAddresses) {
  EchoServer echo;
  EXPECT_EQ(echo.server->GetAddress(), "127.0.0.1");
  EXPECT_NE(echo.server->GetPort(), 0);
  // The listening socket itself, as the kernel has it: bound to 127.0.0.1,
  // and nothing else listens on its port.
  std::vector<TCPSocketTable::Row> rows;
  ASSERT_TRUE(TCPSocketTable::Read(rows));
  std::vector<boost::asio::ip::address> listening;
  for (const auto& row : rows)
    if (row.state == TCPSocketTable::kStateListening && row.local.port() == echo.server->GetPort())
      listening.push_back(row.local.address());
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0], boost::asio::ip::address_v4::loopback());
  EXPECT_THROW(SocketTransport::Create(1), TransportException);
  Inbox inbox;
  for (const char* address : {"0.0.0.0", "192.168.1.1", "8.8.8.8", "localhost-ish", ""})
    EXPECT_THROW(SocketTransport::Connect(address, echo.server->GetPort(), FrameHandler(), SessionHandler()),
                 TransportException)
        << address;
}

TEST(SocketTransport, FramesRoundTripInOrderWhateverTheirSize) {
  EchoServer echo;
  Inbox inbox;
  SessionPtr client = ConnectTo(echo.server, inbox);
  std::vector<std::string> sent;
  for (size_t size :
       {size_t(0), size_t(1), size_t(255), size_t(256), size_t(65537), size_t(3) << 20, size_t(kMaxFrameBytes)}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + size);
    sent.push_back(payload);
  }
  for (const std::string& p : sent) client->SendFrame(p);
  ASSERT_TRUE(inbox.WaitFrames(sent.size()));
  EXPECT_EQ(inbox.frames, sent);
}

TEST(SocketTransport, FrameHeaderIsBigEndianLength) {
  EXPECT_EQ(FrameHeader(0x01020304), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(FrameHeader(5), std::string("\0\0\0\x05", 4));
}

TEST(SocketTransport, OversizeOrRefusedFrameClosesOnlyThatConnection) {
  EchoServer echo;
  Inbox kept;
  SessionPtr good = ConnectTo(echo.server, kept);

  // A raw peer announcing a frame one byte over the cap.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket raw(io);
  raw.connect({boost::asio::ip::address_v4::loopback(), echo.server->GetPort()});
  const std::string header = FrameHeader(size_t(kMaxFrameBytes) + 1);
  boost::asio::write(raw, boost::asio::buffer(header));
  char byte;
  boost::system::error_code ec;
  boost::asio::read(raw, boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();

  // A frame the handler refuses.
  Inbox refused;
  SessionPtr bad = ConnectTo(echo.server, refused);
  bad->SendFrame("refuse");
  ASSERT_TRUE(refused.WaitClosed(1));
  EXPECT_TRUE(refused.frames.empty());

  good->SendFrame("still here");
  ASSERT_TRUE(kept.WaitFrames(1));
  EXPECT_EQ(kept.frames[0], "still here");
  EXPECT_EQ(kept.closed, 0);
}

TEST(SocketTransport, OpenedHandlerRefusesAndClosedHandlerRunsOnceForAcceptedSessions) {
  auto echo = std::make_unique<EchoServer>();
  std::mutex mutex;
  std::condition_variable changed;
  int opened = 0, closed = 0;
  echo->server->SetSessionOpenedHandler([&](const SessionPtr&) {
    std::lock_guard<std::mutex> lock(mutex);
    return ++opened == 1 ? TransportError(5) : TransportError(0);
  });
  echo->server->SetSessionClosedHandler([&](const SessionPtr&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++closed;
    changed.notify_all();
    return TransportError(0);
  });
  Inbox first;
  SessionPtr refused = ConnectTo(echo->server, first);
  ASSERT_TRUE(first.WaitClosed(1));
  Inbox second;
  SessionPtr accepted = ConnectTo(echo->server, second);
  accepted->SendFrame("x");
  ASSERT_TRUE(second.WaitFrames(1));
  accepted->Close();
  accepted->Close();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kGuard, [&] { return closed == 1; }));
  }
  // Destroying the server joins its threads: every close it will ever
  // report has been reported. The refused session's close is not one of
  // them, so a server counting opens minus closes stays at zero.
  echo.reset();
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(closed, 1);
}

TEST(SocketTransport, ClosesPairWithTheOpensAServerWasTold) {
  auto echo = std::make_unique<EchoServer>();
  std::atomic<int> opened{0}, closed{0};
  // A session that opens before any session handler is set.
  Inbox early;
  SessionPtr before = ConnectTo(echo->server, early);
  before->SendFrame("x");
  ASSERT_TRUE(early.WaitFrames(1));
  echo->server->SetSessionOpenedHandler([&](const SessionPtr&) {
    ++opened;
    return TransportError(0);
  });
  echo->server->SetSessionClosedHandler([&](const SessionPtr&) {
    ++closed;
    return TransportError(0);
  });
  Inbox later;
  SessionPtr after = ConnectTo(echo->server, later);
  after->SendFrame("y");
  ASSERT_TRUE(later.WaitFrames(1));
  before.reset();
  after.reset();
  ASSERT_TRUE(early.WaitClosed(1));
  echo.reset();
  // The early session was never announced, so its close is not either.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);

  // With no opened handler at all, a closed handler sees every close.
  auto plain = std::make_unique<EchoServer>();
  std::atomic<int> plainClosed{0};
  plain->server->SetSessionClosedHandler([&](const SessionPtr&) {
    ++plainClosed;
    return TransportError(0);
  });
  Inbox inbox;
  SessionPtr client = ConnectTo(plain->server, inbox);
  client->SendFrame("z");
  ASSERT_TRUE(inbox.WaitFrames(1));
  client->Close();
  ASSERT_TRUE(inbox.WaitClosed(1));
  plain.reset();
  EXPECT_EQ(plainClosed, 1);
}

TEST(SocketTransport, FramesWaitForAFrameHandler) {
  SocketTransportPtr transport = SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  Inbox inbox;
  SessionPtr client = ConnectTo(server, inbox);
  client->SendFrame("early");
  server->SetFrameHandler([](const SessionPtr& s, std::string& p) {
    s->SendFrame(p + "!");
    return true;
  });
  ASSERT_TRUE(inbox.WaitFrames(1));
  EXPECT_EQ(inbox.frames[0], "early!");
}

TEST(SocketTransport, DestroyingTheServerClosesItsSessions) {
  Inbox inbox;
  SessionPtr client;
  {
    EchoServer echo;
    client = ConnectTo(echo.server, inbox);
    client->SendFrame("a");
    ASSERT_TRUE(inbox.WaitFrames(1));
  }
  ASSERT_TRUE(inbox.WaitClosed(1));
  EXPECT_FALSE(client->IsOpen());
  client->SendFrame("after");  // ignored, no crash
}

TEST(SocketTransport, HeldReadingResumesWhereItStoppedInOrder) {
  // Every frame holds the connection's reading; even ones resume it from
  // the handler itself, odd ones from another thread later.
  SocketTransportPtr transport = SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SessionPtr> toResume;
  bool done = false;
  std::vector<std::string> seen;
  server->SetFrameHandler([&](const SessionPtr& s, std::string& p) {
    s->HoldReading();
    std::lock_guard<std::mutex> lock(mutex);
    const bool even = seen.size() % 2 == 0;
    seen.push_back(p);
    if (even) {
      s->ResumeReading();
    } else {
      toResume.push_back(s);
      changed.notify_all();
    }
    s->SendFrame(p);
    return true;
  });
  std::thread resumer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return done || !toResume.empty(); });
      if (done) return;
      std::vector<SessionPtr> sessions;
      sessions.swap(toResume);
      lock.unlock();
      for (auto& s : sessions) s->ResumeReading();
      lock.lock();
    }
  });
  Inbox inbox;
  SessionPtr client = ConnectTo(server, inbox);
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) sent.push_back(std::to_string(i));
  for (const std::string& p : sent) client->SendFrame(p);
  const bool all = inbox.WaitFrames(sent.size());
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  }
  resumer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(inbox.frames, sent);
}

namespace {

// A raw peer: writes frames and reads only when told to.
struct RawPeer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  void Connect(uint16_t port) { socket.connect({boost::asio::ip::address_v4::loopback(), port}); }
  void Send(const std::string& payload) {
    boost::asio::write(socket, boost::asio::buffer(FrameHeader(payload.size()) + payload));
  }
  // Reads until the server closes; false when it does not within the guard.
  bool ReadsToTheEnd() {
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      char buffer[65536];
      boost::system::error_code ec;
      while (!ec) socket.read_some(boost::asio::buffer(buffer), ec);
      ended = true;
    });
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ended) {
      boost::system::error_code ec;
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    reader.join();
    return ended;
  }
};

// A socket made by a thread whose effective user is `uid` for the moment:
// the kernel keeps that user as the socket's owner. -1 when the user cannot
// be taken on. (The raw system call changes only the calling thread.)
int SocketOfUser(uid_t uid) {
  int fd = -1;
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

}  // namespace

TEST(SocketTransport, APeerOfAnotherUserIsClosedBeforeAnythingOfItIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a peer of another user needs root";
  TraceCapture trace("TovTransport:1");
  EchoServer echo;
  std::atomic<int> opened{0}, frames{0};
  echo.server->SetSessionOpenedHandler([&](const SessionPtr&) {
    ++opened;
    return TransportError(0);
  });
  echo.server->SetFrameHandler([&](const SessionPtr& s, std::string& p) {
    ++frames;
    s->SendFrame(p);
    return true;
  });
  const int fd = SocketOfUser(65534);
  if (fd < 0) GTEST_SKIP() << "cannot take on user 65534";
  RawPeer stranger;
  stranger.socket.assign(boost::asio::ip::tcp::v4(), fd);
  stranger.Connect(echo.server->GetPort());
  stranger.Send("from another user");
  EXPECT_TRUE(stranger.ReadsToTheEnd());
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(frames, 0);
  const auto lines = trace.Messages("TovTransport");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("refused: it belongs to another user"), std::string::npos) << lines[0];

  // A peer of the server's own user is served.
  Inbox inbox;
  SessionPtr own = ConnectTo(echo.server, inbox);
  own->SendFrame("own");
  ASSERT_TRUE(inbox.WaitFrames(1));
  EXPECT_EQ(inbox.frames[0], "own");
  EXPECT_EQ(opened, 1);
}

TEST(SocketTransport, ConnectionsBeyondTheCapAreRefusedAndTheOpenOnesServed) {
  EchoServer echo;
  echo.server->SetMaxSessions(3);
  std::vector<std::unique_ptr<Inbox>> inboxes;
  std::vector<SessionPtr> clients;
  auto open = [&] {
    inboxes.push_back(std::make_unique<Inbox>());
    clients.push_back(ConnectTo(echo.server, *inboxes.back()));
    clients.back()->SendFrame("hello");
  };
  for (int i = 0; i < 3; ++i) open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inboxes[i]->WaitFrames(1)) << i;
  // Two beyond the cap: closed at once, nothing echoed.
  for (int i = 0; i < 2; ++i) open();
  for (int i = 3; i < 5; ++i) {
    ASSERT_TRUE(inboxes[i]->WaitClosed(1)) << i;
    EXPECT_TRUE(inboxes[i]->frames.empty()) << i;
  }
  // The open ones go on; one closing makes room for a new one.
  for (int i = 0; i < 3; ++i) clients[i]->SendFrame("again");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inboxes[i]->WaitFrames(2)) << i;
  clients[0]->Close();
  ASSERT_TRUE(inboxes[0]->WaitClosed(1));
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (echo.server->GetSessionCount() > 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  open();
  ASSERT_TRUE(inboxes.back()->WaitFrames(1));
  EXPECT_EQ(inboxes.back()->closed, 0);
}

TEST(SocketTransport, HandlersMayReplaceHandlersAndTheirCallsRunWithoutALock) {
  SocketTransportPtr transport = SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  std::atomic<int> replaced{0};
  // Each handler replaces handlers from inside: under a lock of the
  // server's handler table this would wait for itself.
  server->SetSessionOpenedHandler([&](const SessionPtr&) {
    server->SetSessionClosedHandler([&](const SessionPtr&) {
      server->SetSessionOpenedHandler(SessionHandler());
      ++replaced;
      return TransportError(0);
    });
    return TransportError(0);
  });
  server->SetFrameHandler([&](const SessionPtr& s, std::string& p) {
    server->SetFrameHandler([](const SessionPtr& s2, std::string& p2) {
      s2->SendFrame("second " + p2);
      return true;
    });
    s->SendFrame("first " + p);
    return true;
  });
  Inbox inbox;
  SessionPtr client = ConnectTo(server, inbox);
  client->SendFrame("a");
  client->SendFrame("b");
  ASSERT_TRUE(inbox.WaitFrames(2));
  EXPECT_EQ(inbox.frames, (std::vector<std::string>{"first a", "second b"}));
  client->Close();
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (replaced == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(replaced, 1);
}

TEST(SocketTransport, APeerThatReadsNothingIsHeldThenClosedWithItsQueueBounded) {
  SocketTransportPtr transport = SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  const std::string answer(1 << 20, 'x');
  std::atomic<int> frames{0}, closed{0};
  server->SetSessionClosedHandler([&](const SessionPtr&) {
    ++closed;
    return TransportError(0);
  });
  server->SetFrameHandler([&](const SessionPtr& s, std::string& p) {
    ++frames;
    s->SendFrame(p == "small" ? p : answer);
    return true;
  });
  // Asks for 200 answers of 1 MiB in one write, so that the server reads
  // them together, and reads none of the answers.
  // Both peers are established (their first frames answered) before the
  // stall time-out of 30 s is made to run in 30 ms.
  RawPeer greedy;
  greedy.Connect(server->GetPort());
  greedy.Send("small");
  std::string first(4 + 5, '\0');
  boost::asio::read(greedy.socket, boost::asio::buffer(&first[0], first.size()));
  Inbox inbox;
  SessionPtr other = ConnectTo(server, inbox);
  other->SendFrame("small");
  ASSERT_TRUE(inbox.WaitFrames(1));
  tovcore::clock::SetTimeScale(0.001);
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += FrameHeader(3) + "big";
  boost::asio::write(greedy.socket, boost::asio::buffer(requests));
  // The other client is served all the while.
  for (int i = 0; i < 20; ++i) other->SendFrame("small");
  ASSERT_TRUE(inbox.WaitFrames(21));
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (closed == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(closed, 1);
  EXPECT_LT(frames, 1 + 200 + 21);  // reading was held: not every request was taken
  EXPECT_LE(server->GetPeakQueuedWriteBytes(), kMaxQueuedWriteBytes);
  EXPECT_GT(server->GetPeakQueuedWriteBytes(), kWriteHoldBytes);
  EXPECT_TRUE(other->IsOpen());
  tovcore::clock::SetTimeScale(1.0);
}

namespace {

// A raw peer connected to `port` that sends nothing.
std::unique_ptr<RawPeer> Idle(uint16_t port) {
  auto peer = std::make_unique<RawPeer>();
  peer->Connect(port);
  return peer;
}

bool WaitForSessions(const boost::shared_ptr<SocketTransport::Server>& server, size_t count) {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (server->GetSessionCount() != count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One echo round trip on an open client.
bool Echoes(const SessionPtr& client, Inbox& inbox, const std::string& payload) {
  const size_t before = inbox.frames.size();
  client->SendFrame(payload);
  return inbox.WaitFrames(before + 1) && inbox.frames.back() == payload;
}

}  // namespace

TEST(SocketTransport, IdleConnectionsGiveWayToANewOneButEstablishedOnesNeverDo) {
  EchoServer echo;
  // Every slot of the cap held by connections that send nothing.
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (size_t i = 0; i < kDefaultMaxSessions; ++i) idle.push_back(Idle(echo.server->GetPort()));
  ASSERT_TRUE(WaitForSessions(echo.server, kDefaultMaxSessions));
  // A real client is served at once, in the place of the oldest of them.
  Inbox inbox;
  SessionPtr client = ConnectTo(echo.server, inbox);
  EXPECT_TRUE(Echoes(client, inbox, "served"));
  EXPECT_TRUE(idle.front()->ReadsToTheEnd());
  EXPECT_EQ(echo.server->GetSessionCount(), kDefaultMaxSessions);
  idle.clear();
  ASSERT_TRUE(WaitForSessions(echo.server, 1));

  // Established sessions only: a newcomer is refused, none of them closed.
  echo.server->SetMaxSessions(3);
  std::vector<std::unique_ptr<Inbox>> inboxes;
  std::vector<SessionPtr> established{client};
  for (int i = 0; i < 2; ++i) {
    inboxes.push_back(std::make_unique<Inbox>());
    established.push_back(ConnectTo(echo.server, *inboxes.back()));
    ASSERT_TRUE(Echoes(established.back(), *inboxes.back(), "hello"));
  }
  EXPECT_TRUE(Idle(echo.server->GetPort())->ReadsToTheEnd());
  // With one place held by an idle connection, that one gives way.
  established.back()->Close();
  ASSERT_TRUE(inboxes.back()->WaitClosed(1));
  ASSERT_TRUE(WaitForSessions(echo.server, 2));
  auto squatter = Idle(echo.server->GetPort());
  ASSERT_TRUE(WaitForSessions(echo.server, 3));
  Inbox newcomer;
  SessionPtr late = ConnectTo(echo.server, newcomer);
  EXPECT_TRUE(Echoes(late, newcomer, "late"));
  EXPECT_TRUE(squatter->ReadsToTheEnd());
  EXPECT_TRUE(Echoes(client, inbox, "still"));
  EXPECT_TRUE(Echoes(established[1], *inboxes[0], "still"));
}

TEST(SocketTransport, AConnectionWithoutAWholeFirstFrameIsClosedAtItsDeadline) {
  EchoServer echo;
  Inbox inbox;
  SessionPtr established = ConnectTo(echo.server, inbox);
  ASSERT_TRUE(Echoes(established, inbox, "first"));
  // Deadlines armed from here on take a twentieth of their time.
  tovcore::clock::SetTimeScale(0.05);
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"nothing", ""},
      {"half a header", FrameHeader(10).substr(0, 2)},
      {"a header", FrameHeader(10)},
      {"a frame but its last byte", FrameHeader(10) + "123456789"},
  };
  for (const Row& row : rows) {
    auto peer = Idle(echo.server->GetPort());
    if (!row.bytes.empty()) boost::asio::write(peer->socket, boost::asio::buffer(row.bytes));
    EXPECT_TRUE(peer->ReadsToTheEnd()) << row.what;
  }
  // A frame held back by the memory budget waits without its deadline
  // running: it is served once there is room, though a peer that came
  // after it has been closed at its own deadline meanwhile.
  MemoryBudget& budget = MemoryBudget::Process();
  const size_t limit = budget.GetLimit();
  budget.SetLimit(1 << 20);
  budget.Take(1 << 20);
  Inbox waiting;
  SessionPtr held = ConnectTo(echo.server, waiting);
  held->SendFrame("held back");
  EXPECT_TRUE(Idle(echo.server->GetPort())->ReadsToTheEnd());
  budget.Give(1 << 20);
  budget.SetLimit(limit);
  EXPECT_TRUE(waiting.WaitFrames(1));
  EXPECT_EQ(waiting.closed, 0);
  tovcore::clock::SetTimeScale(1.0);
  // The established connection outlives every deadline.
  EXPECT_TRUE(Echoes(established, inbox, "later"));
}
