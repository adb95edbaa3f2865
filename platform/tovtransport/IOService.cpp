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
  if (threadCount < 1) threadCount = 1;
  for (int i = 0; i < threadCount; ++i) {
    // One thread a context: its handlers need no locking inside asio.
    mContexts.push_back(std::make_unique<boost::asio::io_context>(1));
    mWork.push_back(boost::asio::make_work_guard(*mContexts.back()));
  }
  for (int i = 0; i < threadCount; ++i) {
    boost::asio::io_context* context = mContexts[size_t(i)].get();
    mThreads.emplace_back([context, threadName] {
      tovcore::threads::SetCurrentThreadName(threadName);
      for (;;) {
        try {
          context->run();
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

boost::asio::io_context& IOService::NextContext() { return *mContexts[mNext++ % mContexts.size()]; }

void IOService::Stop() {
  for (WorkGuard& work : mWork) work.reset();
}

IOService::~IOService() {
  // Normally joined by Shutdown; a service never shut down stops here.
  if (!mShutdown.exchange(true)) {
    Stop();
    for (auto& context : mContexts) context->stop();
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
  boost::asio::post(Context(), closeAll);
  Stop();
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
  // Work posted while the threads were leaving (a late send, a close posted
  // from one context to another) still holds references; run it so that it
  // lets them go, until no context has any left.
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& context : mContexts) {
      context->restart();
      if (context->poll() > 0) ran = true;
    }
  }
}

}  // namespace detail
}  // namespace tovtransport
