// A few threads, each running an io_context of its own, shared by a server
// or a client connection and every session on it. A connection stays on
// one context, so the thread that waits for its socket is the one that
// reads it: no thread hands the wait for events to another on every event,
// as threads sharing one context do.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

namespace tovtransport {
namespace detail {

// Owned by shared pointers: the server or client connection that made it,
// its sessions, and the joining thread Shutdown may start. Each I/O thread
// runs its context; any thread may call Shutdown or NextContext. mShutdown
// makes the first Shutdown (or the destructor) the only one that stops the
// service; mJoinMutex keeps two joiners from joining the threads at once.
class IOService : public boost::enable_shared_from_this<IOService> {
 public:
  static boost::shared_ptr<IOService> Create(const std::string& threadName, int threadCount);
  ~IOService();

  // The first context (a server's acceptor is on it).
  boost::asio::io_context& Context() { return *mContexts.front(); }
  // The context for a new connection: each in turn.
  boost::asio::io_context& NextContext();
  bool IsOwnThread() const;

  // Runs `closeAll` on the first context's thread (it must close every
  // socket of this service), lets the remaining operations finish, joins
  // the threads and runs what is still queued. From one of its own threads
  // the joining is left to a short-lived thread of its own, since a thread
  // cannot join itself. Later calls do nothing.
  void Shutdown(const std::function<void()>& closeAll);

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  IOService() = default;
  void Start(const std::string& threadName, int threadCount);
  void JoinAndDrain();
  void Stop();

  std::vector<std::unique_ptr<boost::asio::io_context>> mContexts;
  std::vector<WorkGuard> mWork;
  std::atomic<size_t> mNext{0};
  std::vector<std::thread> mThreads;
  std::atomic<bool> mShutdown{false};
  std::mutex mJoinMutex;
};

}  // namespace detail
}  // namespace tovtransport
