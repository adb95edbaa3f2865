#include "tovcore/Threads.h"

#include <algorithm>
#include <exception>
#include <pthread.h>

#include "tovcore/Clock.h"
#include "tovcore/Trace.h"

namespace tovcore {
namespace threads {
namespace {

thread_local std::string tThreadName;

using steady = std::chrono::steady_clock;

bool Later(const std::chrono::steady_clock::time_point& aDue, uint64_t aSeq,
           const std::chrono::steady_clock::time_point& bDue, uint64_t bSeq) {
  return aDue != bDue ? aDue > bDue : aSeq > bSeq;
}

// Runs a task; an escaping exception is traced and swallowed so that the
// thread that owns the queue survives it.
void RunGuarded(const Task& task, const std::string& where) {
  try {
    if (task) task();
  } catch (const std::exception& e) {
    TOV_TRACE("tovcore", 1, where << ": task raised: " << e.what());
  } catch (...) {
    TOV_TRACE("tovcore", 1, where << ": task raised an unknown exception");
  }
}

}  // namespace

void SetCurrentThreadName(const std::string& fullName) {
  tThreadName = fullName;
  std::string os = fullName.substr(0, 15);
  pthread_setname_np(pthread_self(), os.c_str());
}

std::string GetCurrentThreadName() { return tThreadName; }

struct AsyncThreadedExecutor::State {
  struct Entry {
    steady::time_point due;
    uint64_t seq;
    Task task;
  };
  static bool Cmp(const Entry& a, const Entry& b) { return Later(a.due, a.seq, b.due, b.seq); }

  std::string name;
  Task start, end;
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::vector<Entry> queue;  // a heap ordered by (due, seq)
  uint64_t nextSeq = 0;
  std::vector<uint64_t> running;
  bool stopping = false;
  std::vector<std::thread::id> threadIDs;
};

AsyncThreadedExecutor::AsyncThreadedExecutor(const std::string& name, int threadCount, int priority, Task start,
                                             Task end, const ThreadAttributes&)
    : mName(name), mPriority(priority), mState(std::make_shared<State>()) {
  if (threadCount < 1) threadCount = 1;
  mState->name = name;
  mState->start = std::move(start);
  mState->end = std::move(end);
  std::lock_guard<std::mutex> lock(mState->mutex);
  for (int i = 0; i < threadCount; ++i) {
    std::thread t([state = mState] { Run(state); });
    mState->threadIDs.push_back(t.get_id());
    mThreads.push_back(std::move(t));
  }
}

AsyncThreadedExecutor::~AsyncThreadedExecutor() {
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->stopping = true;
    // Delayed tasks whose time has not come are cancelled.
    const auto now = steady::now();
    std::vector<State::Entry> keep;
    for (auto& e : mState->queue)
      if (e.due <= now) keep.push_back(std::move(e));
    mState->queue = std::move(keep);
    std::make_heap(mState->queue.begin(), mState->queue.end(), &State::Cmp);
  }
  mState->wake.notify_all();
  for (auto& t : mThreads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void AsyncThreadedExecutor::Post(const Task& task, int delayMs) {
  // The task may release the executor's last owner as soon as it is queued,
  // so after queueing only the shared state (held here) is touched.
  const std::shared_ptr<State> state = mState;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopping) return;
    state->queue.push_back(State::Entry{steady::now() + clock::ScaledDelay(delayMs), state->nextSeq++, task});
    std::push_heap(state->queue.begin(), state->queue.end(), &State::Cmp);
  }
  state->wake.notify_one();
}

bool AsyncThreadedExecutor::IsCurrentThread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mState->mutex);
  return std::find(mState->threadIDs.begin(), mState->threadIDs.end(), self) != mState->threadIDs.end();
}

void AsyncThreadedExecutor::WaitForAll() {
  if (IsCurrentThread()) return;
  std::unique_lock<std::mutex> lock(mState->mutex);
  const auto now = steady::now();
  // Everything due now, queued or running, must be finished.
  auto busy = [&] {
    if (!mState->running.empty()) return true;
    for (const auto& e : mState->queue)
      if (e.due <= now) return true;
    return false;
  };
  mState->idle.wait(lock, [&] { return !busy(); });
}

size_t AsyncThreadedExecutor::PendingCount() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->queue.size() + mState->running.size();
}

void AsyncThreadedExecutor::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  SetCurrentThreadName(s.name);
  RunGuarded(s.start, s.name);
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (s.queue.empty()) {
      if (s.stopping) break;
      s.wake.wait(lock);
      continue;
    }
    const auto due = s.queue.front().due;
    if (due > steady::now()) {
      s.wake.wait_until(lock, due);
      continue;
    }
    std::pop_heap(s.queue.begin(), s.queue.end(), &State::Cmp);
    State::Entry e = std::move(s.queue.back());
    s.queue.pop_back();
    s.running.push_back(e.seq);
    lock.unlock();
    RunGuarded(e.task, s.name);
    e.task.clear();  // drop what the task holds before anyone is told it ran
    lock.lock();
    s.running.erase(std::find(s.running.begin(), s.running.end(), e.seq));
    s.idle.notify_all();
  }
  lock.unlock();
  RunGuarded(s.end, s.name);
  s.idle.notify_all();
}

AsyncThreadedExecutorPtr CreateAsyncThreadedExecutor(const std::string& name, int threadCount, int priority, Task start,
                                                     Task end, const ThreadAttributes& attributes) {
  return AsyncThreadedExecutorPtr(
      new AsyncThreadedExecutor(name, threadCount, priority, std::move(start), std::move(end), attributes));
}

// ---- main thread ----

AsyncEventLoopAdaptor::AsyncEventLoopAdaptor() : mExecutor(CreateAsyncThreadedExecutor("tovcore main thread", 1, 0)) {}

void AsyncEventLoopAdaptor::Post(const Task& task, int delayMs) { mExecutor->Post(task, delayMs); }

bool AsyncEventLoopAdaptor::IsCurrentThread() const { return mExecutor->IsCurrentThread(); }

void AsyncEventLoopAdaptor::WaitForAll() { mExecutor->WaitForAll(); }

size_t AsyncEventLoopAdaptor::PendingCount() const { return mExecutor->PendingCount(); }

namespace {
std::mutex sMainMutex;
AsyncEventLoopAdaptorPtr* sMainLoop = nullptr;  // kept for the life of the process
}  // namespace

AsyncEventLoopAdaptorPtr RegisterCurrentThreadAsMainThread() {
  std::lock_guard<std::mutex> lock(sMainMutex);
  if (!sMainLoop) sMainLoop = new AsyncEventLoopAdaptorPtr(new AsyncEventLoopAdaptor());
  return *sMainLoop;
}

AsyncEventLoopAdaptorPtr GetMainThreadEventLoop() {
  std::lock_guard<std::mutex> lock(sMainMutex);
  return sMainLoop ? *sMainLoop : AsyncEventLoopAdaptorPtr();
}

bool IsMainThread() {
  auto loop = GetMainThreadEventLoop();
  return loop && loop->IsCurrentThread();
}

bool AsyncCallFromMainThread(const Task& task, int delayMs) {
  auto loop = GetMainThreadEventLoop();
  if (!loop) {
    TOV_TRACE("tovcore", 2, "AsyncCallFromMainThread: no main thread registered, call dropped");
    return false;
  }
  loop->Post(task, delayMs);
  return true;
}

void WaitForMainThreadTasks() {
  if (auto loop = GetMainThreadEventLoop()) loop->WaitForAll();
}

// ---- processor-bound fan-out ----

namespace {
std::atomic<int> sCPUOverride{0};

struct FanOutJob {
  boost::function<void(int)> fn;
  int count = 0;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex mutex;
  std::condition_variable finished;

  // Takes indices until none is left; whoever finishes the last one wakes
  // the caller.
  void Work() {
    for (;;) {
      int i = next.fetch_add(1);
      if (i >= count) return;
      RunGuarded([&] { fn(i); }, "cpu-bound task");
      if (done.fetch_add(1) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex);
        finished.notify_all();
      }
    }
  }
};

// One worker per processor. A job is queued once per helper it asks for,
// and each queue entry wakes one idle worker: the others sleep on.
class CPUPool {
 public:
  CPUPool() : mWorkers(int(std::max(1u, std::thread::hardware_concurrency()))) {
    for (int i = 0; i < mWorkers; ++i)
      std::thread([this] { Loop(); }).detach();  // the pool lives as long as the process
  }
  void Submit(const boost::shared_ptr<FanOutJob>& job, int helpers) {
    helpers = std::min(helpers, mWorkers);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (int i = 0; i < helpers; ++i) mJobs.push_back(job);
    }
    for (int i = 0; i < helpers; ++i) mWake.notify_one();
  }

 private:
  void Loop() {
    SetCurrentThreadName("tovcore CPU-bound worker");
    for (;;) {
      boost::shared_ptr<FanOutJob> job;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mWake.wait(lock, [&] { return !mJobs.empty(); });
        job = mJobs.front();
        mJobs.pop_front();
      }
      job->Work();
    }
  }
  const int mWorkers;
  std::mutex mMutex;
  std::condition_variable mWake;
  // An entry whose job has no index left (the caller and earlier helpers
  // took them all) costs its worker one look and is dropped.
  std::deque<boost::shared_ptr<FanOutJob>> mJobs;
};

CPUPool& ThePool() {
  static CPUPool* pool = new CPUPool;
  return *pool;
}
}  // namespace

int CPUCount() {
  int o = sCPUOverride.load();
  if (o > 0) return o;
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

void SetCPUCountForTesting(int count) { sCPUOverride.store(count > 0 ? count : 0); }

void ExecuteCPUBoundTask(const boost::function<void(int)>& fn, int count, int threads) {
  if (count <= 0 || !fn) return;
  threads = std::max(1, std::min(threads, count));
  if (threads == 1) {
    for (int i = 0; i < count; ++i) RunGuarded([&] { fn(i); }, "cpu-bound task");
    return;
  }
  auto job = boost::shared_ptr<FanOutJob>(new FanOutJob);
  job->fn = fn;
  job->count = count;
  ThePool().Submit(job, threads - 1);
  job->Work();  // the caller takes its share, so nested calls cannot starve
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done.load() == count; });
}

void ExecuteCPUBoundTaskOnAllProcessors(const boost::function<void(int)>& fn, int count) {
  ExecuteCPUBoundTask(fn, count, count);
}

boost::shared_ptr<CPUBoundExecutor> CreateCPUBoundExecutor() {
  return boost::shared_ptr<CPUBoundExecutor>(new CPUBoundExecutor);
}

// ---- gates and sync points ----

void Gate::Open() {
  // Notified under the lock: a waiter that passes may destroy the gate as
  // soon as it can take the mutex, so nothing may touch it after unlocking.
  std::lock_guard<std::mutex> lock(mMutex);
  mOpen = true;
  mChanged.notify_all();
}

void Gate::Close() {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpen = false;
}

bool Gate::IsOpen() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpen;
}

bool Gate::PassThrough(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (timeoutMs < 0) {
    mChanged.wait(lock, [&] { return mOpen; });
    return true;
  }
  return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mOpen; });
}

void SyncPoint::Arrive() {
  std::unique_lock<std::mutex> lock(mMutex);
  const uint64_t gen = mGeneration;
  if (++mArrived >= mCount) {
    mArrived = 0;
    ++mGeneration;
    mChanged.notify_all();
    return;
  }
  mChanged.wait(lock, [&] { return mGeneration != gen; });
}

}  // namespace threads
}  // namespace tovcore
