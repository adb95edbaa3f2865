#include "tovtransport/IOService.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

namespace tovtransport {
namespace detail {

boost::shared_ptr<IOService> IOService::Create(const std::string& threadName, int threadCount) {
  boost::shared_ptr<IOService> service(new IOService());
  service->Start(threadName, threadCount);
  return service;
}

void IOService::Start(const std::string& threadName, int threadCount) {
  for (int i = 0; i < threadCount; ++i) {
    mThreads.emplace_back([this, threadName] {
      tovcore::threads::SetCurrentThreadName(threadName);
      for (;;) {
        try {
          mContext.run();
          return;
        } catch (const std::exception& e) {
          // A handler of ours failed; the thread goes on serving the others.
          TOV_TRACE("TovTransport", 1, "I/O handler failed: " << e.what());
        } catch (...) {
          TOV_TRACE("TovTransport", 1, "I/O handler failed");
        }
      }
    });
  }
}

IOService::~IOService() {
  // Normally joined by Shutdown; a service never shut down stops here.
  if (!mShutdown.exchange(true)) {
    mWork.reset();
    mContext.stop();
  }
  for (std::thread& t : mThreads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

bool IOService::IsOwnThread() const {
  for (const std::thread& t : mThreads)
    if (t.get_id() == std::this_thread::get_id()) return true;
  return false;
}

void IOService::Shutdown(const std::function<void()>& closeAll) {
  if (mShutdown.exchange(true)) return;
  boost::asio::post(mContext, closeAll);
  mWork.reset();
  if (IsOwnThread()) {
    boost::shared_ptr<IOService> self = shared_from_this();
    std::thread([self] { self->JoinAndDrain(); }).detach();
    return;
  }
  JoinAndDrain();
}

void IOService::JoinAndDrain() {
  std::lock_guard<std::mutex> lock(mJoinMutex);
  for (std::thread& t : mThreads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // Work posted while the threads were leaving (a late send) still holds
  // references; run it so that it lets them go.
  mContext.restart();
  mContext.poll();
}

}  // namespace detail
}  // namespace tovtransport
