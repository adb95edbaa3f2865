// The message layer under peers that try to grow the server's memory or
// stall it, over real loopback sockets: every test bounds what the server
// holds by its own counters and checks that a well-behaved client is
// answered throughout.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "MarshalTestSupport.h"
#include "tovcore/Clock.h"
#include "tovcore/JSONText.h"
#include "tovcore/UTF.h"
#include "tovmarshal/MessageFrames.h"
#include "tovtransport/MemoryBudget.h"

using namespace marshaltest;
using namespace tovcore::serialization;
using tovmarshal::Params;
using tovmarshal::Responder;
using tovtransport::MemoryBudget;

namespace {

// A peer on a raw socket: writes what it likes, reads only when told to.
struct RawPeer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit RawPeer(uint16_t port) { socket.connect({boost::asio::ip::address_v4::loopback(), port}); }
  void Send(const std::string& payload, boost::system::error_code& ec) {
    boost::asio::write(socket, boost::asio::buffer(tovtransport::FrameHeader(payload.size()) + payload), ec);
  }
  // The payloads of the frames that come until the server closes.
  std::vector<std::string> ReadToTheEnd() {
    std::vector<std::string> frames;
    boost::system::error_code ec;
    for (;;) {
      unsigned char header[4];
      boost::asio::read(socket, boost::asio::buffer(header, 4), ec);
      if (ec) return frames;
      std::string body((size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3],
                       '\0');
      boost::asio::read(socket, boost::asio::buffer(&body[0], body.size()), ec);
      if (ec) return frames;
      frames.push_back(body);
    }
  }
};

std::string Request(uint64_t id, const std::string& name, const JSONValuePtr& params) {
  return tovmarshal::WriteRequestFrame(id, name, AsArray(*params));
}

bool Served(tovmarshal::RPCClient& client) { return Call(client, "ok", NewArray()).ok; }

template <class F>
bool WaitUntil(F&& condition) {
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    s.Add("ok", 0, [](Responder& r, const Params&) { r.SendSimpleOK(); });
    MemoryBudget::Process().ResetPeak();
  }
  void TearDown() override {
    tovcore::clock::SetTimeScale(1.0);
    MemoryBudget::Process().SetLimit(MemoryBudget::kDefaultLimit);
  }
  LoopbackServer s;
};

}  // namespace

TEST_F(HostilePeer, APeerThatReadsNoAnswersIsClosedWithTheServersMemoryBounded) {
  // Its own copy: handlers may still run while the server goes after the test.
  s.Add("big", 0, [big = std::string(1 << 20, 'x')](Responder& r, const Params&) { r.SendResult(big); });
  auto good = s.Client();
  ASSERT_TRUE(Served(*good));
  // 200 requests for 1 MiB answers, and 200 with 256 KiB names (answered
  // "not supported"): the peer reads nothing but the answer to its first
  // request, which makes it an established connection.
  RawPeer greedy(s.server->GetPort());
  boost::system::error_code firstError;
  greedy.Send(Request(1, "ok", NewArray()), firstError);
  unsigned char header[4];
  boost::asio::read(greedy.socket, boost::asio::buffer(header, 4), firstError);
  std::string first((size_t(header[2]) << 8) | header[3], '\0');
  boost::asio::read(greedy.socket, boost::asio::buffer(&first[0], first.size()), firstError);
  ASSERT_FALSE(firstError) << firstError.message();
  // The stall time-out of 30 s runs in 30 ms.
  tovcore::clock::SetTimeScale(0.001);
  std::thread sender([&] {
    boost::system::error_code ec;
    const std::string longName(256 << 10, 'n');
    for (uint64_t i = 1; i <= 200 && !ec; ++i) {
      greedy.Send(Request(2 * i, "big", NewArray()), ec);
      greedy.Send(Request(2 * i + 1, longName, NewArray()), ec);
    }
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Served(*good)) << i;
  // Its answers pile up until the transport holds its reading, and it is
  // closed once it has taken nothing for the stall time (it reads only
  // once it has been closed).
  const bool closed = WaitUntil([&] { return s.server->GetSessionCount() == 1; });
  EXPECT_TRUE(closed);
  if (!closed) {
    boost::system::error_code ec;
    greedy.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }
  const std::vector<std::string> got = closed ? greedy.ReadToTheEnd() : std::vector<std::string>();
  sender.join();
  EXPECT_LT(got.size(), 400u);
  EXPECT_LE(s.server->GetPeakQueuedWriteBytes(), tovtransport::kMaxQueuedWriteBytes);
  EXPECT_LE(s.rpc->GetPeakQueuedBytes(), tovmarshal::RPCServer::kMaxQueuedBytes);
  // An unknown name comes back cut short, however long it was.
  const Answer unknown = Call(*good, std::string(256 << 10, 'n').c_str(), NewArray());
  EXPECT_EQ(unknown.code, tovmarshal::kErrorNotSupported);
  EXPECT_EQ(tovcore::UTF16to8(unknown.text),
            std::string(tovmarshal::RPCServer::kMaxEchoedNameBytes, 'n') + "... not supported");
  EXPECT_TRUE(Served(*good));
}

TEST_F(HostilePeer, AFrameOfManyTinyValuesIsRefusedWithinTheValueBudget) {
  auto good = s.Client();
  // 2 bytes a value: twice what the budget allows for its length.
  std::string params = "[";
  for (int i = 0; i < (1 << 19); ++i) params += i ? ",0" : "0";
  params += "]";
  RawPeer tiny(s.server->GetPort());
  boost::system::error_code ec;
  tiny.Send("{\"id\":1,\"kind\":\"request\",\"name\":\"ok\",\"params\":" + params + "}", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(tiny.ReadToTheEnd().empty());  // closed without an answer
  EXPECT_TRUE(Served(*good));
  // It held about its text while it waited, and never a tree of its values.
  EXPECT_LT(s.rpc->GetPeakQueuedBytes(), params.size() * 2);
}

TEST_F(HostilePeer, ConnectionsBeyondTheCapAreRefusedAndTheRestServed) {
  s.server->SetMaxSessions(4);
  std::vector<boost::shared_ptr<tovmarshal::RPCClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(s.Client());
  for (auto& c : clients) ASSERT_TRUE(Served(*c));
  for (int i = 0; i < 3; ++i) {
    auto refused = s.Client();
    const Answer a = Call(*refused, "ok", NewArray());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, tovmarshal::kErrorConnectionClosed) << i;
  }
  for (auto& c : clients) EXPECT_TRUE(Served(*c));
  clients.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return s.server->GetSessionCount() == 3; }));
  auto later = s.Client();
  EXPECT_TRUE(Served(*later));
}

TEST_F(HostilePeer, ConnectionsTogetherHoldNoMoreThanTheProcessWideBudget) {
  // Three 2 MiB notifications on each of four connections, while their
  // handler is held: each is charged, from its header until its handler is
  // done, for the most it can come to hold; what they are charged for stays
  // under the budget's limit (room for three), and all of it is given back
  // once they are handled.
  JSONValuePtr params = NewArray();
  AppendToArray(*params, NewString(std::string(2 << 20, 'p')));
  const std::string frame = tovmarshal::WriteNotificationFrame("slow", AsArray(*params));
  const size_t footprint = tovmarshal::MessageFootprint(frame.size());
  const size_t kLimit = 3 * footprint;
  MemoryBudget::Process().SetLimit(kLimit);
  // Shared with the handler, which may outlive this body if it fails.
  struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    std::atomic<int> handled{0};
  };
  auto gate = std::make_shared<Gate>();
  // The held budget as each handler saw it: its own message still counted.
  auto heldInHandler = std::make_shared<std::atomic<size_t>>(~size_t(0));
  s.registrar.Register("slow", boost::make_shared<LambdaHandler>(
                                   1, LambdaHandler::Notification([gate, heldInHandler](const Params&) {
                                     gate->opened.wait();
                                     size_t seen = heldInHandler->load();
                                     const size_t now = MemoryBudget::Process().GetHeld();
                                     while (now < seen && !heldInHandler->compare_exchange_weak(seen, now)) {
                                     }
                                     ++gate->handled;
                                   })));
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::thread> senders;
  for (int c = 0; c < 4; ++c) {
    peers.push_back(std::make_unique<RawPeer>(s.server->GetPort()));
    RawPeer* peer = peers.back().get();
    senders.emplace_back([peer, &frame] {
      boost::system::error_code ec;
      for (int i = 0; i < 3 && !ec; ++i) peer->Send(frame, ec);
    });
  }
  // The budget fills up (three handlers hold a message each) ...
  EXPECT_TRUE(WaitUntil([&] { return MemoryBudget::Process().GetHeld() == kLimit; }));
  gate->promise.set_value();
  for (auto& t : senders) t.join();
  // ... and everything is handled and given back.
  EXPECT_TRUE(WaitUntil([&] { return gate->handled == 12; }));
  EXPECT_TRUE(WaitUntil([&] { return MemoryBudget::Process().GetHeld() == 0; }));
  EXPECT_GE(*heldInHandler, footprint);
  // Never more than the limit: a frame's charge passes from the transport
  // to the message layer without being counted twice.
  EXPECT_LE(MemoryBudget::Process().GetPeak(), kLimit);
}

TEST_F(HostilePeer, AHandlerThatThrowsAtAnyStageLeavesItsConnectionServed) {
  enum Stage { kIsRequest, kNumParams, kHandleRequest, kHandleNotification };
  struct Thrower : LambdaHandler {
    Stage stage;
    explicit Thrower(Stage s) : LambdaHandler(0, Request([](Responder&, const Params&) {})), stage(s) {}
    bool IsRequest() const override {
      if (stage == kIsRequest) throw 1;  // not even a std::exception
      return stage != kHandleNotification;
    }
    bool IsNotification() const override { return stage == kHandleNotification; }
    uint32_t NumParams() const override {
      if (stage == kNumParams) throw std::runtime_error("no count");
      return 0;
    }
    void HandleRequest(Responder&, const Params&) const override { throw 2; }
    void HandleNotification(const boost::shared_ptr<tovtransport::Session>&, const Params&) const override {
      throw std::runtime_error("notification failed");
    }
  };
  struct Row {
    const char* what;
    Stage stage;
    int code;  // of the answer; 0: a notification, none
    std::u16string text;
  } rows[] = {
      {"IsRequest", kIsRequest, -1, u"unknown failure"},
      {"NumParams", kNumParams, -1, u"no count"},
      {"HandleRequest", kHandleRequest, -1, u"unknown failure"},
      {"HandleNotification", kHandleNotification, 0, u""},
  };
  auto client = s.Client();
  for (const Row& row : rows) {
    const std::string name = std::string("throws.") + row.what;
    s.registrar.Register(name.c_str(), boost::make_shared<Thrower>(row.stage));
    if (row.code) {
      const Answer a = Call(*client, name.c_str(), NewArray());
      EXPECT_FALSE(a.ok) << row.what;
      EXPECT_EQ(a.code, row.code) << row.what;
      EXPECT_EQ(a.text, row.text) << row.what;
    } else {
      client->SendNotification(BuildCall(name.c_str(), NewArray()));
    }
    // The same connection goes on being served: its queue was not left
    // marked as scheduled.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Served(*client)) << row.what;
  }
  EXPECT_TRUE(client->IsConnected());
}
