#include "corvane/HelperProcess.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvane/MediaLink.h"
#include "tovcore/Clock.h"
#include "tovcore/Guid.h"
#include "tovcore/Serialization.h"
#include "tovcore/Trace.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string ThisModulePath() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&HelperProcess::HelpersFolder), &info) && info.dli_fname) return info.dli_fname;
  return std::string();
}

// Writes all of `text` to a pipe without letting a closed read end raise
// SIGPIPE in the host.
bool WriteAll(int fd, const std::string& text) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  if (!ok && errno == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe, nullptr, &zero);  // the SIGPIPE this thread raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Reads the "PORT <n>" line; 0 when it does not come before the deadline.
uint16_t ReadPort(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.size() < 64) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the helper closed its output or died
    if (c == '\n') break;
    line += c;
  }
  if (line.compare(0, 5, "PORT ") != 0) return 0;
  char* end = nullptr;
  const unsigned long port = std::strtoul(line.c_str() + 5, &end, 10);
  return (end && *end == '\0' && port > 0 && port < 65536) ? uint16_t(port) : 0;
}

}  // namespace

// The child's end: set once it has been reaped. Until then its process ID
// cannot be reused, so a kill under the mutex reaches only the child.
struct HelperProcess::Exit {
  std::mutex mutex;
  std::condition_variable done;
  bool exited = false;
  boost::weak_ptr<tovmarshal::RPCClient> client;
};

namespace {

// Waits for the child to exit, on a thread of its own, reaps it and runs
// `onExit`. A helper that dies is reaped at once, not when its last
// reference goes.
void WatchExit(pid_t pid, const std::shared_ptr<HelperProcess::Exit>& exit, const HelperProcess::ExitHandler& onExit) {
  std::thread([pid, exit, onExit] {
    siginfo_t info;
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    boost::weak_ptr<tovmarshal::RPCClient> client;
    {
      std::lock_guard<std::mutex> lock(exit->mutex);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exit->exited = true;
      client = exit->client;
    }
    exit->done.notify_all();
    if (!onExit) return;
    try {
      onExit(client);
    } catch (const std::exception& e) {
      TOV_TRACE("corvane", 1, "the clean-up after a helper failed: " << e.what());
    }
  }).detach();
}

// Kills the child when it has not exited after a grace period, on a thread
// of its own, so no caller waits; its watcher reaps it.
void Reap(pid_t pid, const std::shared_ptr<HelperProcess::Exit>& exit) {
  if (pid <= 0 || !exit) return;
  std::thread([pid, exit] {
    std::unique_lock<std::mutex> lock(exit->mutex);
    if (!exit->done.wait_for(lock, std::chrono::seconds(2), [&] { return exit->exited; })) ::kill(pid, SIGKILL);
  }).detach();
}

}  // namespace

std::string HelperProcess::HelpersFolder() {
  const fs::path module = ThisModulePath();
  if (module.filename() == "vistarix" && module.parent_path().extension() == ".framework")
    return (module.parent_path() / "Helpers").string();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  return (exe.parent_path().parent_path() / "Frameworks" / "vistarix.framework" / "Helpers").string();
}

boost::shared_ptr<HelperProcess> HelperProcess::Start(const std::string& program, const char* hello, int timeoutMs,
                                                      const std::string& input, const ExitHandler& onExit) {
  if (input.find('\n') != std::string::npos) throw LinkError("a helper's start-up line holds a line break");
  if (program.empty() || program.find('/') != std::string::npos || program == "." || program == "..")
    throw LinkError("not a helper program name: " + program);
  // The reason names the program and the folder it was looked for in: an
  // install that left the helpers out shows here.
  const std::string folder = HelpersFolder();
  if (folder.empty()) throw LinkError("helper program " + program + " missing: no Helpers folder was found");
  const std::string path = folder + "/" + program;
  if (::access(path.c_str(), X_OK) != 0)
    throw LinkError("helper program " + program + " missing from " + folder + ": " + std::strerror(errno));

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw LinkError(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw LinkError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Nothing else of the host's reaches the helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The helper starts with the default signal dispositions and mask.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path;
  char* argv[] = {&arg0[0], nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw LinkError("cannot start " + path + ": " + std::strerror(spawned));
  }
  boost::shared_ptr<HelperProcess> helper(new HelperProcess);
  helper->mPid = pid;
  helper->mExit = std::make_shared<Exit>();
  WatchExit(pid, helper->mExit, onExit);

  const std::string token = tovcore::utility::Guid::CreateUnique().ToUTF8String();
  const bool sent = WriteAll(in[1], token + "\n" + (input.empty() ? std::string() : input + "\n"));
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(timeoutMs);
  const uint16_t port = sent ? ReadPort(out[0], deadline) : 0;
  ::close(out[0]);
  if (port == 0) throw LinkError(program + " did not report its port");

  try {
    helper->mClient = tovmarshal::RPCClient::Connect("127.0.0.1", port);
  } catch (const std::exception& e) {
    throw LinkError(program + ": cannot connect: " + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(helper->mExit->mutex);
    helper->mExit->client = helper->mClient;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    int state = 0;  // 1 answered, 2 refused
    int64_t value = -1;
  };
  auto wait = boost::make_shared<Wait>();
  namespace ser = tovcore::serialization;
  ser::JSONValuePtr params = ser::NewArray();
  ser::AppendToArray(*params, ser::NewString(token));
  auto settle = [wait](int state, int64_t value) {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->state = state;
    wait->value = value;
    wait->done.notify_all();
  };
  helper->mClient->SendRequest(
      ser::BuildCall(hello, params),
      [settle](const ser::JSONValuePtr& result, int64_t) {
        int64_t value = -1;
        try {
          value = ser::ExtractPropertyFromObject<int64_t>(ser::AsObject(ser::Deref(result)), "value");
        } catch (const std::exception&) {
        }
        settle(1, value);
      },
      [settle](int, const std::u16string&, int64_t) { settle(2, -1); }, 0);
  std::unique_lock<std::mutex> lock(wait->mutex);
  wait->done.wait_until(lock, deadline, [&] { return wait->state != 0; });
  if (wait->state != 1) throw LinkError(program + " did not answer the hello");
  helper->mHelloValue = wait->value;
  TOV_TRACE("corvane", 5, "started " << path << " as process " << pid << " on port " << port);
  return helper;
}

HelperProcess::~HelperProcess() {
  // Closing the connection ends the helper.
  mClient.reset();
  Reap(mPid, mExit);
}

}  // namespace corvane
