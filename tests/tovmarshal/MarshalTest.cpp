// The message layer end to end on loopback: answers, framework errors,
// responder lifetime, per-connection order and owner-aware registration.
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "MarshalTestSupport.h"
#include "tovcore/JSONText.h"
#include "tovcore/UTF.h"
#include "tovmarshal/MessageFrames.h"

using namespace marshaltest;
using namespace tovcore::serialization;
using tovmarshal::Params;
using tovmarshal::Responder;

namespace {

JSONValuePtr ArrayOfInts(std::initializer_list<long long> values) {
  JSONValuePtr a = NewArray();
  for (long long v : values) AppendToArray(*a, NewInt(v));
  return a;
}

}  // namespace

TEST(RPC, RequestsAreAnsweredWithResultsAndContextsPassThrough) {
  LoopbackServer s;
  s.Add("sum", 2, [](Responder& r, const Params& p) {
    r.SendResult(static_cast<long long>(AsIntegerBits(*p[0]) + AsIntegerBits(*p[1])));
  });
  s.Add("ok", 0, [](Responder& r, const Params&) { r.SendSimpleOK(); });
  auto client = s.Client();
  Answer a = Call(*client, "sum", ArrayOfInts({20, 22}), 77);
  ASSERT_TRUE(a.ok) << std::string(a.text.begin(), a.text.end());
  // A bare value is wrapped under the key value, so 20 + 22 arrives as {"value":42}. The 77 handed
  // to Call comes back as the context and plays no part in the sum.
  EXPECT_EQ(WriteJSONText(*a.result), "{\"value\":42}");
  EXPECT_EQ(a.context, 77);
  // Extra parameters are allowed; {} is the plain acknowledgement.
  a = Call(*client, "ok", ArrayOfInts({1}));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(WriteJSONText(*a.result), "{}");
}

TEST(RPC, FrameworkErrorAnswers) {
  LoopbackServer s;
  std::atomic<int> calls{0};
  // Counts its calls so that the zero at the end shows that the parameter count is checked before
  // the handler runs: both rows for this name are refused without entering it.
  s.Add("three", 3, [&](Responder& r, const Params&) {
    ++calls;
    r.SendSimpleOK();
  });
  s.Add("throws", 0, [](Responder&, const Params&) { throw std::runtime_error("disk on fire"); });
  // The error sent first is the answer; the exception that follows must not add a second one or
  // replace the -10002 with -1.
  s.Add("answersThenThrows", 0, [](Responder& r, const Params&) {
    r.SendError(-10002, u"refused");
    throw std::runtime_error("ignored");
  });
  s.Add("silent", 0, [](Responder&, const Params&) {});
  s.registrar.Register("note", boost::make_shared<LambdaHandler>(0, LambdaHandler::Notification([](const Params&) {})));
  auto client = s.Client();

  // A missing argument is named by the first position left unfilled: two values where three are
  // expected give Argument 3, none give Argument 1. Several failures share -10000, so only the
  // text tells them apart.
  struct Case {
    const char* name;
    JSONValuePtr params;
    int code;
    std::u16string text;
  } cases[] = {
      {"three", ArrayOfInts({1, 2}), -10004, u"Argument 3 missing: 3 expected, 2 found"},
      {"three", NewArray(), -10004, u"Argument 1 missing: 3 expected, 0 found"},
      {"throws", NewArray(), -1, u"disk on fire"},
      {"answersThenThrows", NewArray(), -10002, u"refused"},
      {"silent", NewArray(), -10000, u"request not answered"},
      {"nobody", NewArray(), -10000, u"nobody not supported"},
      {"note", NewArray(), -10000, u"note is not a request"},
  };
  for (const Case& c : cases) {
    Answer a = Call(*client, c.name, c.params);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(client->IsConnected());
}

TEST(RPC, ResponderAnswersOnceFromAnotherThreadAfterTheHandlerReturned) {
  LoopbackServer s;
  std::vector<std::thread> later;
  std::mutex mutex;
  s.Add("later", 0, [&](Responder& r, const Params&) {
    // The copy keeps the request open after the handler returns: as long as one Responder for it
    // lives, the automatic "request not answered" is not sent.
    Responder copy = r;
    std::lock_guard<std::mutex> lock(mutex);
    later.emplace_back([copy]() mutable {
      copy.SendResult(std::string("first"));
      copy.SendResult(std::string("second"));
      copy.SendError(-1, u"third");
    });
  });
  auto client = s.Client();
  Answer a = Call(*client, "later", NewArray());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(WriteJSONText(*a.result), "{\"value\":\"first\"}");
  {
    std::lock_guard<std::mutex> lock(mutex);  // the handler's thread wrote the list
    // Joining before the next request makes sure that the surplus answers have been attempted by
    // then, so a stray one could show up in the following call.
    for (auto& t : later) t.join();
  }
  // The later answers went nowhere: the next request still gets its own.
  a = Call(*client, "later", NewArray());
  EXPECT_TRUE(a.ok);
  std::lock_guard<std::mutex> lock(mutex);
  // The second request added another thread, while the first has already been joined and must not
  // be joined again. A std::thread destroyed while still joinable ends the program.
  for (auto& t : later)
    if (t.joinable()) t.join();
}

TEST(RPC, ResponderUnitSemantics) {
  std::vector<std::pair<int, std::u16string>> sent;
  // Flattens each answer to a pair: a result becomes code 0 with its JSON text, an error its own
  // code and message. One entry therefore means one answer sent.
  auto sink = [&](const JSONValuePtr& result, int code, const std::u16string& text) {
    sent.emplace_back(result ? 0 : code, result ? tovcore::UTF8to16(WriteJSONText(*result)) : text);
  };
  {
    // Neither object answers, and both die at the closing brace. Only the last to go may send the
    // automatic error, hence exactly one entry and not two.
    Responder r(sink);
    Responder copy = r;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(-10000, std::u16string(u"request not answered")));
  sent.clear();
  {
    Responder r(sink);
    // The length is given because the string holds a NUL after ab; the result text ends there, so
    // cd is lost. Having been answered, r adds nothing when it is destroyed.
    r.SendResult(std::string("ab\0cd", 5));
    EXPECT_TRUE(r.IsAnswered());
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, u"{\"value\":\"ab\"}");
}

TEST(RPC, EachConnectionIsServedInOrderUnderLoad) {
  LoopbackServer s;
  constexpr int kClients = 8;
  constexpr int kPerClient = 1250;  // 10,000 requests in all
  std::mutex mutex;
  std::vector<long long> lastSeen(kClients, -1);
  std::atomic<int> outOfOrder{0};
  s.Add("seq", 2, [&](Responder& r, const Params& p) {
    const long long client = static_cast<long long>(AsIntegerBits(*p[0]));
    const long long seq = static_cast<long long>(AsIntegerBits(*p[1]));
    {
      // Handlers of different connections share this list. Clients may interleave freely, but
      // within one client each number must follow the last: after 4 only 5 is in order.
      std::lock_guard<std::mutex> lock(mutex);
      if (client < 0 || client >= kClients || lastSeen[client] + 1 != seq) ++outOfOrder;
      lastSeen[client] = seq;
    }
    r.SendResult(std::vector<long long>{client, seq});
  });

  std::vector<std::thread> threads;
  std::atomic<int> matched{0}, wrong{0}, errors{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = s.Client();
      std::mutex m;
      std::condition_variable done;
      int answered = 0;
      for (int i = 0; i < kPerClient; ++i) {
        // Sends without waiting for answers, so that requests pile up. The loop index travels both
        // as second parameter and as context, which lets the callback match answer to request.
        client->SendRequest(
            BuildCall("seq", ArrayOfInts({c, i})),
            [&, c](const JSONValuePtr& result, int64_t context) {
              const JSONArray& v = AsArray(*GetVariantInObject(AsObject(*result), "value"));
              if ((long long)AsIntegerBits(*v[0]) == c && (long long)AsIntegerBits(*v[1]) == context)
                ++matched;
              else
                ++wrong;
              std::lock_guard<std::mutex> lock(m);
              ++answered;
              done.notify_all();
            },
            [&](int, const std::u16string&, int64_t) {
              ++errors;
              std::lock_guard<std::mutex> lock(m);
              ++answered;
              done.notify_all();
            },
            i);
      }
      std::unique_lock<std::mutex> lock(m);
      // answered is raised last in both callbacks, so once it reaches 1250 the matched, wrong and
      // errors totals for this client are complete.
      done.wait_for(lock, kGuard, [&] { return answered == kPerClient; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched, kClients * kPerClient);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(outOfOrder, 0);
}

TEST(RPC, ReplacingARegistrationAndUnregisteringTheOldOwnerKeepsTheNewOne) {
  LoopbackServer s;
  int oldOwner = 0, newOwner = 0;
  s.Add(
      "who", 0, [](Responder& r, const Params&) { r.SendResult(std::string("old")); }, &oldOwner);
  s.Add(
      "who", 0, [](Responder& r, const Params&) { r.SendResult(std::string("new")); }, &newOwner);
  auto client = s.Client();
  auto who = [&] {
    Answer a = Call(*client, "who", NewArray());
    return a.ok ? AsString(*GetVariantInObject(AsObject(*a.result), "value")) : std::string("error");
  };
  EXPECT_EQ(who(), "new");
  // The second Add took over the name, so this call must leave the new handler in place. Without
  // the owner check, an owner that goes late would remove its successor.
  s.registrar.UnRegister("who", &oldOwner);
  EXPECT_EQ(who(), "new");
  s.registrar.UnRegister("who", &oldOwner);  // nothing of that owner left
  EXPECT_EQ(who(), "new");
  s.registrar.UnRegister("who", &newOwner);
  EXPECT_EQ(who(), "error");
  EXPECT_FALSE(s.registrar.IsRegistered("who"));
}

TEST(RPC, UnRegisterWaitsForARunningDispatch) {
  LoopbackServer s;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  int owner = 0;
  s.Add(
      "slow", 0,
      [&](Responder& r, const Params&) {
        entered.set_value();
        released.wait();
        finished = true;
        r.SendSimpleOK();
      },
      &owner);
  auto client = s.Client();
  std::thread caller([&] { Call(*client, "slow", NewArray()); });
  entered.get_future().wait();
  std::atomic<bool> finishedWhenUnregistered{false};
  // Copies the flag as soon as UnRegister returns; true means the running handler had got past its
  // wait. An owner relies on this before it destroys what its handler refers to.
  std::thread unregister([&] {
    s.registrar.UnRegister("slow", &owner);
    finishedWhenUnregistered = finished.load();
  });
  // UnRegister waits for the handler and the handler waits for this, so the call needs a thread of
  // its own: made here before the release, it would never return.
  release.set_value();
  unregister.join();
  caller.join();
  EXPECT_TRUE(finishedWhenUnregistered);
}

TEST(RPC, MalformedOrTooDeepMessagesCloseOnlyTheirConnection) {
  LoopbackServer s;
  s.Add("ok", 0, [](Responder& r, const Params&) { r.SendSimpleOK(); });
  auto kept = s.Client();
  const std::string deep = "{\"kind\":\"request\",\"id\":1,\"name\":\"ok\",\"params\":[" + std::string(100, '[') +
                           std::string(100, ']') + "]}";
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), std::string("{\"kind\":\"request\",\"name\":\"ok\",\"params\":[]}"),
        std::string("{\"kind\":\"result\",\"id\":1,\"result\":{}}"), std::string("\xff\xfe"), deep}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket raw(io);
    raw.connect({boost::asio::ip::address_v4::loopback(), s.server->GetPort()});
    // The header carries the true length, so the frame itself is sound and the content alone gets
    // the connection closed. The deep text is even valid JSON, refused for its 102 levels.
    const std::string frame = tovtransport::FrameHeader(text.size()) + text;
    boost::asio::write(raw, boost::asio::buffer(frame));
    char byte;
    boost::system::error_code ec;
    // Waits for a single byte that should not come. Whether the close shows up as end of file or
    // as a reset depends on its timing, so both count.
    boost::asio::read(raw, boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << text;
  }
  EXPECT_TRUE(Call(*kept, "ok", NewArray()).ok);
}

TEST(RPC, NotificationsReachTheirHandlerAndAreNeverAnswered) {
  LoopbackServer s;
  std::promise<std::string> got;
  // A promise takes one value, so a second delivery would throw in the handler. The text also
  // tells which notification arrived: the empty one has no p[0] to read.
  s.registrar.Register("note", boost::make_shared<LambdaHandler>(1, LambdaHandler::Notification([&](const Params& p) {
                                                                   got.set_value(AsString(*p[0]));
                                                                 })));
  s.Add("ok", 0, [](Responder& r, const Params&) { r.SendSimpleOK(); });
  auto client = s.Client();
  JSONValuePtr short_ = NewArray();
  client->SendNotification(BuildCall("note", short_));  // too few: dropped
  JSONValuePtr params = NewArray();
  AppendToArray(*params, NewString("hello"));
  client->SendNotification(BuildCall("note", params));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello");
  EXPECT_TRUE(Call(*client, "ok", NewArray()).ok);
  EXPECT_EQ(client->PendingCount(), 0u);
}

TEST(RPC, PendingRequestsFailWhenTheServerGoes) {
  auto s = std::make_unique<LoopbackServer>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  s->Add("hang", 0, [&](Responder&, const Params&) {
    entered.set_value();
    released.wait();
  });
  auto client = s->Client();
  std::promise<int> code;
  client->SendRequest(
      BuildCall("hang", NewArray()), [&](const JSONValuePtr&, int64_t) { code.set_value(0); },
      [&](int c, const std::u16string&, int64_t) { code.set_value(c); }, 0);
  entered.get_future().wait();
  // Starts once the handler is known to be running, and on another thread, so that this one stays
  // free to release it even if teardown waits for the handler.
  std::thread teardown([&] { s.reset(); });
  release.set_value();
  teardown.join();
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
  // Either the unanswered request's own answer got out before the close, or
  // the close failed it: never silence.
  const int c = f.get();
  EXPECT_TRUE(c == -10000 || c == tovmarshal::kErrorConnectionClosed) << c;
}

TEST(RPC, AHandlerMayDestroyItsOwnServer) {
  tovmarshal::MessageRegistrar registrar;
  auto transport = tovtransport::SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  auto rpc = boost::make_shared<tovmarshal::RPCServer>(server, u"ServerUnknown", &registrar);
  // A plain pointer to the variable, because capturing the shared_ptr itself would store a second
  // reference in the registrar, and the reset in the handler would no longer be the last.
  boost::shared_ptr<tovmarshal::RPCServer>* holder = &rpc;
  registrar.Register("close", boost::make_shared<LambdaHandler>(0, [holder](Responder& r, const Params&) {
                       // The last reference goes on the handler's own thread.
                       holder->reset();
                       // The responder outlives the server object: the answer must still reach the
                       // client, which a.ok confirms below.
                       r.SendSimpleOK();
                     }));
  auto client = tovmarshal::RPCClient::Connect(server->GetAddress(), server->GetPort());
  Answer a = Call(*client, "close", NewArray());
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(rpc);
  // The transport is still there, but nothing serves it any more: a later
  // request waits in vain until the client goes.
  client.reset();
  server.reset();
}

TEST(RPC, AConnectionThatOutrunsItsHandlerIsHeldAtTheQueueBoundAndLosesNothing) {
  // Declared before the server and the client, which go first.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mutex;
  std::vector<long long> handled;
  std::mutex answersMutex;
  std::condition_variable answered;
  std::vector<int64_t> answers;
  int errors = 0;
  LoopbackServer s;
  s.Add("gated", 1, [&](Responder& r, const Params& p) {
    opened.wait();
    const long long seq = static_cast<long long>(AsIntegerBits(*p[0]));
    {
      std::lock_guard<std::mutex> lock(mutex);
      handled.push_back(seq);
    }
    r.SendResult(seq);
  });
  constexpr size_t kBound = tovmarshal::RPCServer::kMaxQueuedMessages;
  // Over four times the bound, so the queue cannot take in all the requests at once and reading
  // has to stop. A bound of 10, for example, would make 43 requests.
  constexpr int kRequests = static_cast<int>(kBound) * 4 + 3;
  auto client = s.Client();
  for (int i = 0; i < kRequests; ++i) {
    client->SendRequest(
        BuildCall("gated", ArrayOfInts({i})),
        [&](const JSONValuePtr& result, int64_t context) {
          std::lock_guard<std::mutex> lock(answersMutex);
          if ((long long)AsIntegerBits(*GetVariantInObject(AsObject(*result), "value")) != context) ++errors;
          answers.push_back(context);
          answered.notify_all();
        },
        [&](int, const std::u16string&, int64_t context) {
          std::lock_guard<std::mutex> lock(answersMutex);
          // A failed request is listed as well, so that the wait for kRequests answers still ends
          // and the error count reports it.
          ++errors;
          answers.push_back(context);
          answered.notify_all();
        },
        i);
  }
  // With the handler held, the server takes in exactly the bound and then
  // stops reading; the rest waits in the socket.
  const auto guardEnd = std::chrono::steady_clock::now() + kGuard;
  while (s.rpc->GetPeakQueuedCount() < kBound && std::chrono::steady_clock::now() < guardEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.rpc->GetPeakQueuedCount(), kBound);
  gate.set_value();
  {
    std::unique_lock<std::mutex> lock(answersMutex);
    ASSERT_TRUE(answered.wait_for(lock, kGuard, [&] { return answers.size() == size_t(kRequests); }));
  }
  std::vector<int64_t> inOrder(kRequests);
  for (int i = 0; i < kRequests; ++i) inOrder[i] = i;
  EXPECT_EQ(answers, inOrder);
  EXPECT_EQ(errors, 0);
  std::lock_guard<std::mutex> lock(mutex);
  // The size is asserted before the loop, which would otherwise read past the end if a request was
  // lost; a duplicate would make the list too long.
  ASSERT_EQ(handled.size(), size_t(kRequests));
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(handled[i], i) << i;
  // Reading resumed and stopped again several times; never past the bound.
  EXPECT_EQ(s.rpc->GetPeakQueuedCount(), kBound);
}
