// Threads of the core framework: named serial executors with delayed posts,
// the registered main thread and its call queue, processor-bound fan-out,
// gates and sync points.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace tovcore {
namespace threads {

using Task = boost::function<void()>;

// Names the calling thread: the full name is kept for the engine, the OS gets
// the first 15 characters (the Linux limit).
void SetCurrentThreadName(const std::string& fullName);
// The full name given to SetCurrentThreadName on this thread ("" if none).
std::string GetCurrentThreadName();

struct ThreadAttributes {
  size_t stackSize = 0;  // 0: the system's default
};

// A queue of tasks run one at a time, in order, on threads of its own.
// Post(task, delayMs) runs the task no earlier than delayMs milliseconds
// later (scaled by the clock's time scale); tasks due at the same time run in
// the order posted. A task that throws is traced and the thread goes on.
// Owned by shared pointers (its creator's, and posted work that holds it);
// any thread posts and waits; the shared state is guarded inside it.
class AsyncThreadedExecutor {
 public:
  AsyncThreadedExecutor(const std::string& name, int threadCount, int priority, Task start, Task end,
                        const ThreadAttributes& attributes);
  // Cancels delayed tasks that are not yet due, lets due ones and the running
  // one finish, and joins the threads (detaches when called on one of them).
  virtual ~AsyncThreadedExecutor();
  AsyncThreadedExecutor(const AsyncThreadedExecutor&) = delete;
  AsyncThreadedExecutor& operator=(const AsyncThreadedExecutor&) = delete;

  void Post(const Task& task, int delayMs = 0);
  bool IsCurrentThread() const;
  // Blocks until every task that is due now (everything posted without a
  // delay, and delayed tasks whose time has come) has run. Returns at once
  // when called on the executor's own thread.
  void WaitForAll();
  const std::string& GetName() const { return mName; }
  int GetPriority() const { return mPriority; }
  size_t PendingCount() const;

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);

  std::string mName;
  int mPriority;
  // Everything the threads touch lives here, shared with them, so a thread
  // whose executor was destroyed from inside one of its own tasks never
  // touches freed memory while it finishes.
  std::shared_ptr<State> mState;
  std::vector<std::thread> mThreads;
};
using AsyncThreadedExecutorPtr = boost::shared_ptr<AsyncThreadedExecutor>;

AsyncThreadedExecutorPtr CreateAsyncThreadedExecutor(const std::string& name, int threadCount, int priority,
                                                     Task start = Task(), Task end = Task(),
                                                     const ThreadAttributes& attributes = ThreadAttributes());

// The main thread's call queue. No host here runs an event loop the engine
// could use, so the queue runs on a thread of its own ("tovcore main thread"),
// started with the queue: nothing posted to the main thread waits for a host
// that never pumps. Process-wide, one per registration. Any thread posts;
// the executor behind it guards the queue.
class AsyncEventLoopAdaptor {
 public:
  AsyncEventLoopAdaptor();
  void Post(const Task& task, int delayMs = 0);
  bool IsCurrentThread() const;
  // Blocks until every task that is due now has run (at once on the main
  // thread itself).
  void WaitForAll();
  size_t PendingCount() const;

 private:
  AsyncThreadedExecutorPtr mExecutor;
};
using AsyncEventLoopAdaptorPtr = boost::shared_ptr<AsyncEventLoopAdaptor>;

// Starts the process's main thread (once; later calls return the first
// registration) and returns its event loop. The name is the platform's: the
// calling thread registers it, the queue runs on the loop's own thread.
AsyncEventLoopAdaptorPtr RegisterCurrentThreadAsMainThread();
AsyncEventLoopAdaptorPtr GetMainThreadEventLoop();
// True on the main thread's own thread.
bool IsMainThread();
// Posts to the main thread's queue; returns false (and drops the task) when
// no main thread is registered.
bool AsyncCallFromMainThread(const Task& task, int delayMs = 0);
// Waits until the main thread has run every task that is due now (see
// WaitForAll); returns at once when none is registered.
void WaitForMainThreadTasks();

// Processor count; a test may pretend to have n processors (0 restores).
int CPUCount();
void SetCPUCountForTesting(int count);

// Runs fn(0) .. fn(count-1) on the calling thread and at most threads - 1
// processor-bound workers, and returns when all have run. Only the workers
// needed are woken. Every thread takes the next index until none is left,
// so a worker that starts late takes fewer indices or none, and the caller
// only ever waits for indices already under way. Splitting the work into
// more indices than threads keeps that wait short.
void ExecuteCPUBoundTask(const boost::function<void(int)>& fn, int count, int threads);
// The same with one thread per index.
void ExecuteCPUBoundTaskOnAllProcessors(const boost::function<void(int)>& fn, int count);

// Handle on the processor-bound workers, for code that keeps one.
class CPUBoundExecutor {
 public:
  void ExecuteOnAllProcessors(const boost::function<void(int)>& fn, int count) {
    ExecuteCPUBoundTaskOnAllProcessors(fn, count);
  }
  void ExecuteOnProcessors(const boost::function<void(int)>& fn, int count, int threads) {
    ExecuteCPUBoundTask(fn, count, threads);
  }
};
boost::shared_ptr<CPUBoundExecutor> CreateCPUBoundExecutor();

// A gate threads pass while it is open and wait at while it is closed.
// Owned by whoever embeds it. Any thread: mMutex guards the flag, mChanged
// wakes the waiters.
class Gate {
 public:
  explicit Gate(bool open = true) : mOpen(open) {}
  void Open();
  void Close();
  bool IsOpen() const;
  // Waits until the gate is open or timeoutMs passes (negative: forever).
  // True when it was open.
  bool PassThrough(int timeoutMs = -1);

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen;
};

// Blocks each arriving thread until `count` threads have arrived; reusable.
// Owned by the test or task that shares it; any thread arrives, under mMutex.
class SyncPoint {
 public:
  explicit SyncPoint(int count) : mCount(count) {}
  void Arrive();

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount;
  int mArrived = 0;
  uint64_t mGeneration = 0;
};

}  // namespace threads
}  // namespace tovcore
