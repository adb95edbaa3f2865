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

AsyncThreadedExecutor::AsyncThreadedExecutor(const std::string& name, int threadCount, int priority, Task start,
                                             Task end, const ThreadAttributes&)
    : mName(name), mPriority(priority), mStart(std::move(start)), mEnd(std::move(end)) {
  if (threadCount < 1) threadCount = 1;
  std::lock_guard<std::mutex> lock(mMutex);
  for (int i = 0; i < threadCount; ++i) {
    mThreads.emplace_back([this] { Run(); });
    mThreadIDs.push_back(mThreads.back().get_id());
  }
}

AsyncThreadedExecutor::~AsyncThreadedExecutor() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
    // Delayed tasks whose time has not come are cancelled.
    const auto now = steady::now();
    std::vector<Entry> keep;
    for (auto& e : mQueue)
      if (e.due <= now) keep.push_back(std::move(e));
    mQueue = std::move(keep);
    std::make_heap(mQueue.begin(), mQueue.end(),
                   [](const Entry& a, const Entry& b) { return Later(a.due, a.seq, b.due, b.seq); });
  }
  mWake.notify_all();
  for (auto& t : mThreads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

void AsyncThreadedExecutor::Post(const Task& task, int delayMs) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping) return;
    Entry e{steady::now() + clock::ScaledDelay(delayMs), mNextSeq++, task};
    mQueue.push_back(std::move(e));
    std::push_heap(mQueue.begin(), mQueue.end(),
                   [](const Entry& a, const Entry& b) { return Later(a.due, a.seq, b.due, b.seq); });
  }
  mWake.notify_one();
}

bool AsyncThreadedExecutor::IsCurrentThread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mMutex);
  return std::find(mThreadIDs.begin(), mThreadIDs.end(), self) != mThreadIDs.end();
}

void AsyncThreadedExecutor::WaitForAll() {
  if (IsCurrentThread()) return;
  std::unique_lock<std::mutex> lock(mMutex);
  const auto now = steady::now();
  // Everything due now, queued or running, must be finished.
  auto busy = [&] {
    if (!mRunning.empty()) return true;
    for (const auto& e : mQueue)
      if (e.due <= now) return true;
    return false;
  };
  mIdle.wait(lock, [&] { return !busy(); });
}

size_t AsyncThreadedExecutor::PendingCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.size() + mRunning.size();
}

void AsyncThreadedExecutor::Run() {
  SetCurrentThreadName(mName);
  RunGuarded(mStart, mName);
  auto cmp = [](const Entry& a, const Entry& b) { return Later(a.due, a.seq, b.due, b.seq); };
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    if (mQueue.empty()) {
      if (mStopping) break;
      mWake.wait(lock);
      continue;
    }
    const auto due = mQueue.front().due;
    if (due > steady::now()) {
      mWake.wait_until(lock, due);
      continue;
    }
    std::pop_heap(mQueue.begin(), mQueue.end(), cmp);
    Entry e = std::move(mQueue.back());
    mQueue.pop_back();
    mRunning.push_back(e.seq);
    lock.unlock();
    RunGuarded(e.task, mName);
    e.task.clear();  // drop what the task holds before anyone is told it ran
    lock.lock();
    mRunning.erase(std::find(mRunning.begin(), mRunning.end(), e.seq));
    mIdle.notify_all();
  }
  lock.unlock();
  RunGuarded(mEnd, mName);
  mIdle.notify_all();
}

AsyncThreadedExecutorPtr CreateAsyncThreadedExecutor(const std::string& name, int threadCount, int priority,
                                                     Task start, Task end, const ThreadAttributes& attributes) {
  return AsyncThreadedExecutorPtr(
      new AsyncThreadedExecutor(name, threadCount, priority, std::move(start), std::move(end), attributes));
}

// ---- main thread ----

AsyncEventLoopAdaptor::AsyncEventLoopAdaptor(std::thread::id owner) : mOwner(owner) {}

void AsyncEventLoopAdaptor::Post(const Task& task, int delayMs) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto due = steady::now() + clock::ScaledDelay(delayMs);
    // Keep the queue ordered by due time, FIFO among equals.
    auto it = std::upper_bound(mQueue.begin(), mQueue.end(), due,
                               [](const steady::time_point& d, const auto& e) { return d < e.first; });
    mQueue.insert(it, {due, task});
  }
  mWake.notify_all();
}

int AsyncEventLoopAdaptor::RunPendingTasks(int timeoutMs) {
  int ran = 0;
  std::unique_lock<std::mutex> lock(mMutex);
  const auto deadline = steady::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const auto now = steady::now();
    if (!mQueue.empty() && mQueue.front().first <= now) {
      Task t = std::move(mQueue.front().second);
      mQueue.pop_front();
      lock.unlock();
      RunGuarded(t, "main thread");
      t.clear();
      ++ran;
      lock.lock();
      continue;
    }
    if (ran > 0 || now >= deadline) break;
    auto until = deadline;
    if (!mQueue.empty() && mQueue.front().first < until) until = mQueue.front().first;
    mWake.wait_until(lock, until);
  }
  return ran;
}

size_t AsyncEventLoopAdaptor::PendingCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.size();
}

namespace {
std::mutex sMainMutex;
AsyncEventLoopAdaptorPtr* sMainLoop = nullptr;  // kept for the life of the process
}  // namespace

AsyncEventLoopAdaptorPtr RegisterCurrentThreadAsMainThread() {
  std::lock_guard<std::mutex> lock(sMainMutex);
  if (!sMainLoop)
    sMainLoop = new AsyncEventLoopAdaptorPtr(new AsyncEventLoopAdaptor(std::this_thread::get_id()));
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

int RunMainThreadTasks(int timeoutMs) {
  auto loop = GetMainThreadEventLoop();
  return loop ? loop->RunPendingTasks(timeoutMs) : 0;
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

  // Takes indices until none is left; true when this call ran the last one.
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

class CPUPool {
 public:
  CPUPool() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      std::thread([this] { Loop(); }).detach();  // the pool lives as long as the process
  }
  void Submit(const boost::shared_ptr<FanOutJob>& job, int helpers) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (int i = 0; i < helpers; ++i) mJobs.push_back(job);
    }
    mWake.notify_all();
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
  std::mutex mMutex;
  std::condition_variable mWake;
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

void ExecuteCPUBoundTaskOnAllProcessors(const boost::function<void(int)>& fn, int count) {
  if (count <= 0 || !fn) return;
  if (count == 1) {
    RunGuarded([&] { fn(0); }, "cpu-bound task");
    return;
  }
  auto job = boost::shared_ptr<FanOutJob>(new FanOutJob);
  job->fn = fn;
  job->count = count;
  ThePool().Submit(job, count - 1);
  job->Work();  // the caller takes its share, so nested calls cannot starve
  std::unique_lock<std::mutex> lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done.load() == count; });
}

boost::shared_ptr<CPUBoundExecutor> CreateCPUBoundExecutor() {
  return boost::shared_ptr<CPUBoundExecutor>(new CPUBoundExecutor);
}

// ---- gates and sync points ----

void Gate::Open() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
  }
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
