// The serving side of a helper program, through the real media server: a
// local peer that does not open with the hello carrying the token the
// engine handed the helper is closed before any message of it is answered,
// before and after the engine has connected.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "corvane/HelperProcess.h"
#include "corvane/MediaServerProtocol.h"
#include "tovcore/Guid.h"
#include "tovcore/Serialization.h"
#include "tovmarshal/MessageFrames.h"
#include "tovtransport/SocketTransport.h"

extern char** environ;

namespace {

namespace ser = tovcore::serialization;
namespace proto = corvane::mediaserverprotocol;

// The media server started as the engine starts it (token on standard
// input, "PORT <n>" on standard output), with the test keeping the token.
class Helper {
 public:
  // `environment`: the helper's, or null for the test's own.
  explicit Helper(char** environment = environ) : mToken(tovcore::utility::Guid::CreateUnique().ToUTF8String()) {
    const std::string path = corvane::HelperProcess::HelpersFolder() + "/" + proto::kProgramName;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string arg0 = path;
    char* argv[] = {&arg0[0], nullptr};
    const int spawned = ::posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv, environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) mPid = -1;
    const std::string line = mToken + "\n";
    if (mPid > 0 && ::write(in[1], line.data(), line.size()) == ssize_t(line.size())) {
      // The helper prints its port or exits, closing the pipe either way.
      FILE* output = ::fdopen(out[0], "r");
      unsigned port = 0;
      if (output && std::fscanf(output, "PORT %u", &port) == 1) mPort = uint16_t(port);
      if (output) std::fclose(output);
    } else {
      ::close(out[0]);
    }
    ::close(in[1]);
  }
  ~Helper() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    int status;
    ::waitpid(mPid, &status, 0);
  }
  uint16_t Port() const { return mPort; }
  const std::string& Token() const { return mToken; }

 private:
  std::string mToken;
  pid_t mPid = -1;
  uint16_t mPort = 0;
};

// A peer on the loopback connection: the frames it was sent and whether
// the helper closed it.
struct Peer {
  struct Seen {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> frames;
  };
  boost::shared_ptr<Seen> seen = boost::make_shared<Seen>();
  boost::shared_ptr<Answer<bool>> closed = boost::make_shared<Answer<bool>>();
  tovtransport::SessionPtr session;

  explicit Peer(uint16_t port) {
    auto s = seen;
    auto c = closed;
    session = tovtransport::SocketTransport::Connect(
        "127.0.0.1", port,
        [s](const tovtransport::SessionPtr&, std::string& payload) {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->frames.push_back(payload);
          s->arrived.notify_all();
          return true;
        },
        [c](const tovtransport::SessionPtr&) {
          c->Set(true);
          return tovtransport::kTransportError_None;
        });
  }
  ~Peer() {
    if (session) session->Close();
  }
  size_t FramesSeen() {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->frames.size();
  }
  // Waits (bounded, for the helper's answers) until `n` frames have come.
  size_t WaitForFrames(size_t n) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    seen->arrived.wait_for(lock, std::chrono::seconds(20), [&] { return seen->frames.size() >= n; });
    return seen->frames.size();
  }
};

ser::JSONArray Args(std::initializer_list<ser::JSONValuePtr> values) {
  ser::JSONArray out;
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

TEST(HelperServerTest, PeerWithoutTheTokenIsClosedBeforeAnyMessageIsAnswered) {
  Helper helper;
  ASSERT_GT(helper.Port(), 0) << "the helper did not report its port";
  const std::string& token = helper.Token();
  const std::string stranger = tovcore::utility::Guid::CreateUnique().ToUTF8String();
  const std::string open =
      tovmarshal::WriteRequestFrame(1, proto::kOpenSource, Args({ser::NewString("/etc/hostname")}));
  struct Row {
    const char* what;
    std::vector<std::string> frames;
  } strangers[] = {
      {"a request before the hello", {open}},
      {"the hello with another token",
       {tovmarshal::WriteRequestFrame(1, proto::kHello, Args({ser::NewString(stranger)}))}},
      {"the hello with the token cut short",
       {tovmarshal::WriteRequestFrame(1, proto::kHello, Args({ser::NewString(token.substr(0, token.size() - 1))}))}},
      {"the hello with no token", {tovmarshal::WriteRequestFrame(1, proto::kHello, ser::JSONArray())}},
      {"a notification, then the hello with the token",
       {tovmarshal::WriteNotificationFrame(proto::kCloseSource, Args({ser::NewInt(1)})),
        tovmarshal::WriteRequestFrame(2, proto::kHello, Args({ser::NewString(token)}))}},
      {"not a message", {"{\"not\": \"a message\"}"}},
      {"another request carrying the token",
       {tovmarshal::WriteRequestFrame(1, proto::kOpenSource, Args({ser::NewString(token)}))}},
  };
  auto refused = [&](const Row& r) {
    Peer peer(helper.Port());
    for (const std::string& f : r.frames) peer.session->SendFrame(f);
    const auto closed = peer.closed->Wait();
    EXPECT_TRUE(closed.has_value()) << r.what << ": not closed";
    EXPECT_EQ(peer.FramesSeen(), 0u) << r.what << ": answered";
  };
  for (const Row& r : strangers) refused(r);

  // The engine, with the token, is answered; after it, even the token
  // opens no second connection.
  Peer engine(helper.Port());
  engine.session->SendFrame(tovmarshal::WriteRequestFrame(1, proto::kHello, Args({ser::NewString(token)})));
  engine.session->SendFrame(open);
  ASSERT_EQ(engine.WaitForFrames(2), 2u) << "the engine's hello and request answered";
  tovmarshal::MessageFrame hello;
  std::string why;
  ASSERT_TRUE(tovmarshal::ReadMessageFrame(engine.seen->frames[0], hello, why)) << why;
  EXPECT_EQ(hello.kind, tovmarshal::MessageFrame::kResult);
  refused({"the hello with the token after the engine",
           {tovmarshal::WriteRequestFrame(1, proto::kHello, Args({ser::NewString(token)}))}});
  refused({"a request after the engine", {open}});
  EXPECT_FALSE(engine.closed->Has()) << "the engine's connection stays";
}

TEST(HelperServerTest, SquattersMakeWayForTheEngineAndAreClosedAtTheirDeadline) {
  // The helper's waits run at a fifth of their time: the hello deadline of
  // a connection takes 2 s, the wait for the engine 6 s.
  std::vector<std::string> variables{"VISTARIX_TIME_SCALE=0.2"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VISTARIX_TIME_SCALE=", 0) != 0) variables.push_back(*e);
  std::vector<char*> environment;
  for (std::string& v : variables) environment.push_back(&v[0]);
  environment.push_back(nullptr);
  Helper helper(environment.data());
  ASSERT_GT(helper.Port(), 0) << "the helper did not report its port";
  // Every place of the helper's server taken, before the engine comes, by
  // connections that send nothing.
  std::vector<std::unique_ptr<Peer>> squatters;
  for (int i = 0; i < 64; ++i) squatters.push_back(std::make_unique<Peer>(helper.Port()));
  Peer engine(helper.Port());
  engine.session->SendFrame(tovmarshal::WriteRequestFrame(1, proto::kHello, Args({ser::NewString(helper.Token())})));
  ASSERT_EQ(engine.WaitForFrames(1), 1u) << "the engine's hello answered";
  // Each squatter is closed, at its deadline or to make room, and the
  // engine's connection stays and is served after them.
  for (auto& squatter : squatters) {
    EXPECT_TRUE(squatter->closed->Wait().has_value());
    EXPECT_EQ(squatter->FramesSeen(), 0u);
  }
  engine.session->SendFrame(
      tovmarshal::WriteRequestFrame(2, proto::kOpenSource, Args({ser::NewString("/etc/hostname")})));
  EXPECT_EQ(engine.WaitForFrames(2), 2u);
  EXPECT_FALSE(engine.closed->Has());
}
