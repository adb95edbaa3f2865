// An io_context with a few threads of its own, shared by a server or a
// client connection and every session on it.
#pragma once
#include <atomic>
#include <functional>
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
// its sessions, and the joining thread Shutdown may start. Its I/O threads
// run the context; any thread may call Shutdown. mShutdown makes the first
// Shutdown (or the destructor) the only one that stops the service;
// mJoinMutex keeps two joiners from joining the threads at once.
class IOService : public boost::enable_shared_from_this<IOService> {
 public:
  static boost::shared_ptr<IOService> Create(const std::string& threadName, int threadCount);
  ~IOService();

  boost::asio::io_context& Context() { return mContext; }
  bool IsOwnThread() const;

  // Runs `closeAll` on an I/O thread (it must close every socket of this
  // context), lets the remaining operations finish, joins the threads and
  // runs what is still queued. From one of its own threads the joining is
  // left to a short-lived thread of its own, since a thread cannot join
  // itself. Later calls do nothing.
  void Shutdown(const std::function<void()>& closeAll);

 private:
  IOService() : mWork(boost::asio::make_work_guard(mContext)) {}
  void Start(const std::string& threadName, int threadCount);
  void JoinAndDrain();

  boost::asio::io_context mContext;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
  std::vector<std::thread> mThreads;
  std::atomic<bool> mShutdown{false};
  std::mutex mJoinMutex;
};

}  // namespace detail
}  // namespace tovtransport
