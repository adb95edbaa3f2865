// The threads that an RPC server's messages are handled on.
//
// A thread that finishes a task takes the next queued one without a system
// call; only a thread that finds the queue empty sleeps, and a post wakes
// one sleeper, and only when no sleeper has been woken for the tasks queued
// already. Sleepers wait on a pipe rather than a futex: the kernel puts a
// reader woken by a pipe write beside its waker (an I/O thread about to
// wait again), where a futex wake leaves the woken thread queued behind
// whatever runs on its own processor, which on a loaded machine costs
// more than the rest of a round trip.
//
// Owned by its RPC server's core. Any thread posts; mMutex guards the
// queue, the sleeper counts and the joining flags; each byte in the pipe is
// a wake-up that one sleeper takes.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovmarshal {

class HandlerPool {
 public:
  // `threadCount` threads (at least one), each named `threadName`. Raises
  // std::system_error when the pipe or a thread cannot be made.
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

 private:
  void Run();
  // Writes `count` wake-ups to the pipe.
  void Wake(size_t count);

  std::vector<std::thread> mThreads;
  int mPipe[2] = {-1, -1};  // [0] sleepers read, [1] wakers write

  std::mutex mMutex;
  std::deque<std::function<void()>> mQueue;
  size_t mSleeping = 0;  // threads that found the queue empty and wait on the pipe
  size_t mWoken = 0;     // wake-ups written and not yet taken by a sleeper
  bool mJoining = false;
  bool mJoined = false;
};

}  // namespace tovmarshal
