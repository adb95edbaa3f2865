// The threads that an RPC server's messages are handled on.
//
// A queue of tasks and a counting semaphore that holds one count per queued
// task: a post wakes a thread only when one is asleep, and a thread that
// finds a count takes its task without a system call. So a message costs
// one wake-up call and one wait at most. (A pool on a condition variable
// costs more: its threads take the variable's mutex again as contended on
// waking, which makes each release a wake-up call too, and it wakes a
// second thread whenever a second task is queued before the first thread
// has run.)
//
// Owned by its RPC server's core. Any thread posts; mMutex guards the queue
// and the joining flags; mTasks counts the queued tasks plus the ends that
// Join asks for.
#pragma once
#include <semaphore.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovmarshal {

class HandlerPool {
 public:
  // `threadCount` threads (at least one), each named `threadName`.
  HandlerPool(int threadCount, const std::string& threadName);
  // Joins (see Join) unless joined already.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`; it runs on one of the threads, also after Join has begun.
  // What it raises is traced and the thread goes on.
  void Post(std::function<void()> task);
  // Runs every task queued (and every task those post), then ends and joins
  // the threads. Not from a thread of the pool; once.
  void Join();
  bool IsOwnThread() const;

 private:
  void Run();

  std::vector<std::thread> mThreads;
  std::mutex mMutex;
  std::deque<std::function<void()>> mQueue;
  bool mJoining = false;
  bool mJoined = false;
  sem_t mTasks;
};

}  // namespace tovmarshal
