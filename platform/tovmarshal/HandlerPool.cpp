#include "tovmarshal/HandlerPool.h"

#include <cerrno>
#include <exception>

#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

namespace tovmarshal {

HandlerPool::HandlerPool(int threadCount, const std::string& threadName) {
  ::sem_init(&mTasks, 0, 0);
  if (threadCount < 1) threadCount = 1;
  for (int i = 0; i < threadCount; ++i)
    mThreads.emplace_back([this, threadName] {
      tovcore::threads::SetCurrentThreadName(threadName);
      Run();
    });
}

HandlerPool::~HandlerPool() {
  Join();
  ::sem_destroy(&mTasks);
}

void HandlerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(std::move(task));
  }
  // Posted after the task is queued: whoever takes this count finds it.
  ::sem_post(&mTasks);
}

bool HandlerPool::IsOwnThread() const {
  for (const std::thread& t : mThreads)
    if (t.get_id() == std::this_thread::get_id()) return true;
  return false;
}

void HandlerPool::Join() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mJoined) return;
    mJoined = mJoining = true;
  }
  // One count more per thread: each thread ends on a count that finds the
  // queue empty. A task posted from a running task brings its own count, so
  // the counts left always match the queued tasks plus the threads still
  // there, and no task is left behind when the last thread ends.
  for (size_t i = 0; i < mThreads.size(); ++i) ::sem_post(&mTasks);
  for (std::thread& t : mThreads) t.join();
}

void HandlerPool::Run() {
  for (;;) {
    while (::sem_wait(&mTasks) != 0 && errno == EINTR) {
    }
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mQueue.empty()) {
        // Only a count of Join's finds no task.
        if (mJoining) return;
        continue;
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
