#include "tovmarshal/HandlerPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

namespace tovmarshal {

HandlerPool::HandlerPool(int threadCount, const std::string& threadName) {
  if (::pipe2(mPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "handler pool pipe");
  if (threadCount < 1) threadCount = 1;
  try {
    for (int i = 0; i < threadCount; ++i)
      mThreads.emplace_back([this, threadName] {
        tovcore::threads::SetCurrentThreadName(threadName);
        Run();
      });
  } catch (...) {
    Join();
    ::close(mPipe[0]);
    ::close(mPipe[1]);
    throw;
  }
}

HandlerPool::~HandlerPool() {
  Join();
  ::close(mPipe[0]);
  ::close(mPipe[1]);
}

void HandlerPool::Wake(size_t count) {
  // A wake-up is never lost: the pipe holds far more bytes than there are
  // threads, and the counts keep it at most one per sleeper.
  const char bytes[16] = {};
  while (count > 0) {
    const ssize_t n = ::write(mPipe[1], bytes, count < sizeof bytes ? count : sizeof bytes);
    if (n > 0)
      count -= size_t(n);
    else if (n < 0 && errno != EINTR)
      return;
  }
}

void HandlerPool::Post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(task));
    // A sleeper already woken takes a task when it wakes; one more is woken
    // only for a task that no woken sleeper will take.
    if (mSleeping > mWoken && mQueue.size() > mWoken) {
      ++mWoken;
      wake = true;
    }
  }
  if (wake) Wake(1);
}

void HandlerPool::Join() {
  size_t sleepers = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mJoined) return;
    mJoined = mJoining = true;
    // Every sleeper wakes to find the queue empty and ends; a thread still
    // running ends once it finds the queue empty, so a task that a running
    // task posts is still run.
    sleepers = mSleeping - mWoken;
    mWoken = mSleeping;
  }
  Wake(sleepers);
  for (std::thread& t : mThreads)
    if (t.joinable()) t.join();
}

void HandlerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      while (mQueue.empty()) {
        if (mJoining) return;
        ++mSleeping;
        lock.unlock();
        char byte;
        ssize_t n;
        do {
          n = ::read(mPipe[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        lock.lock();
        --mSleeping;
        if (n == 1) --mWoken;
      }
      task = std::move(mQueue.front());
      mQueue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      TOV_TRACE("TovMarshal", 1, "a handler task failed: " << e.what());
    } catch (...) {
      TOV_TRACE("TovMarshal", 1, "a handler task failed");
    }
  }
}

}  // namespace tovmarshal
