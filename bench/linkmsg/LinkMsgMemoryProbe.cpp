// The memory of the engine's link server under a burst of large requests:
// the server (ServerImpl) runs in a fresh process of its own (this program
// started again), so that its resident memory is its alone; 32 and then 64 clients connect and each
// sends one 16 MiB request at the same moment, of two kinds: one long text
// parameter (a client name, which the handler turns into UTF-16), and a
// parameter of many short texts. Printed per round: the child's resident
// memory before, its peak (VmHWM), and its resident memory 1, 3 and 5 s after
// the last answer, in MiB, beside the memory budget's limit.
//
//   probe_linkmsg_memory [clients...]   (default: 32 64)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "link/ServerImpl.h"
#include "tovcore/Guid.h"
#include "tovcore/JSONValue.h"
#include "tovmarshal/MessageFrames.h"
#include "tovtransport/MemoryBudget.h"
#include "tovtransport/SocketTransport.h"

using namespace tovcore::serialization;
using boost::asio::ip::tcp;

namespace {

constexpr size_t kFrameBytes = size_t(16) << 20;

// A field of /proc/<pid>/status in MiB.
double StatusMiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return -1;
}

// Runs the link server until standard input closes; writes its port to
// standard output first.
int Serve() {
  Vistarix::ServerImpl server(u"Probe", {{u"slideshow", u"Vistarix slideshow"}});
  const uint16_t port = server.GetEndpoint().mPort;
  if (::write(1, &port, sizeof port) != ssize_t(sizeof port)) return 1;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

// A ConnectToServer request of about kFrameBytes: its name one long text,
// or an array of short texts in the name's place.
std::string Request(bool longText) {
  JSONArray params;
  if (longText) {
    params.push_back(NewString(std::string(kFrameBytes - 200, 'n')));
  } else {
    JSONValuePtr names = NewArray();
    const std::string name(64, 'n');
    for (size_t bytes = 0; bytes + 64 < kFrameBytes - 200; bytes += name.size() + 3)
      AppendToArray(*names, NewString(name));
    params.push_back(names);
  }
  params.push_back(NewString(tovcore::utility::Guid::CreateUnique().ToUTF8String()));
  return tovmarshal::WriteRequestFrame(1, "com.quenra.corvane.ConnectToServer", params);
}

void Round(size_t clients, bool longText) {
  int portPipe[2], stopPipe[2];
  if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stopPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, portPipe[1], 1);
  char self[] = "/proc/self/exe";
  char serve[] = "--serve";
  char* argv[] = {self, serve, nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, self, &actions, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  uint16_t port = 0;
  if (::read(portPipe[0], &port, sizeof port) != ssize_t(sizeof port)) std::exit(1);
  ::close(portPipe[0]);

  const std::string payload = Request(longText);
  const std::string frame = tovtransport::FrameHeader(payload.size()) + payload;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (size_t i = 0; i < clients; ++i) {
    sockets.push_back(std::make_unique<tcp::socket>(io));
    sockets.back()->connect({boost::asio::ip::address_v4::loopback(), port});
  }
  const double before = StatusMiB(child, "VmRSS");
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  size_t answered = 0;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (auto& s : sockets) {
    tcp::socket* socket = s.get();
    threads.emplace_back([&, socket] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait(lock, [&] { return started; });
      }
      boost::system::error_code ec;
      boost::asio::write(*socket, boost::asio::buffer(frame), ec);
      unsigned char header[4];
      boost::asio::read(*socket, boost::asio::buffer(header, 4), ec);
      if (!ec) {
        std::string body((size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3],
                         '\0');
        boost::asio::read(*socket, boost::asio::buffer(&body[0], body.size()), ec);
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (!ec) ++answered;
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = StatusMiB(child, "VmHWM");
  double after[3];
  const int at[3] = {1, 3, 5};
  const auto done = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_until(done + std::chrono::seconds(at[i]));
    after[i] = StatusMiB(child, "VmRSS");
  }
  std::printf(
      "%-10s %3zu clients: answered %3zu in %5.2f s; RSS before %6.1f MiB, peak %6.1f MiB, "
      "after 1 s %6.1f, 3 s %6.1f, 5 s %6.1f MiB (budget %zu MiB)\n",
      longText ? "long text" : "short texts", clients, answered, seconds, before, peak, after[0], after[1], after[2],
      tovtransport::MemoryBudget::kDefaultLimit >> 20);
  std::fflush(stdout);
  sockets.clear();
  ::close(stopPipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--serve") return Serve();
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {32, 64};
  for (bool longText : {true, false})
    for (size_t clients : counts) Round(clients, longText);
  return 0;
}
