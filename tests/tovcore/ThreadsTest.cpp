/*
 * Tests the threaded executor, the main-thread queue, the fan-out over CPU threads and the small
 * waiting primitives. The tasks mostly write to locals captured by reference, so a test first
 * waits through WaitForAll, a gate or a join and only then reads them. Many gate waits carry a
 * time limit, which turns a lost task into a failed expectation instead of a hang.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <pthread.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tovcore/Clock.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

using namespace tovcore::threads;

TEST(Executor, RunsTasksInOrderOnItsOwnNamedThread) {
  auto ex = CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
  std::vector<int> order;
  std::string fullName;
  char osName[32] = {};
  bool onOwnThread = false;
  // The vector needs no lock: one thread runs the tasks, and the test reads it only after
  // WaitForAll.
  for (int i = 0; i < 50; ++i) ex->Post([&order, i] { order.push_back(i); });
  ex->Post([&] {
    fullName = GetCurrentThreadName();
    pthread_getname_np(pthread_self(), osName, sizeof osName);
    onOwnThread = ex->IsCurrentThread();
  });
  ex->WaitForAll();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(fullName, "Kroff render thread");
  EXPECT_STREQ(osName, "Kroff render th");  // the OS keeps 15 characters
  EXPECT_TRUE(onOwnThread);
  EXPECT_FALSE(ex->IsCurrentThread());
}

TEST(Executor, SurvivesATaskThatThrows) {
  auto ex = CreateAsyncThreadedExecutor("thrower", 1, 3);
  std::atomic<int> after{0};
  // One task throws a std::exception and the next a plain int, so a handler for std::exception
  // alone would not be enough to reach the third task.
  ex->Post([] { throw std::runtime_error("boom"); });
  ex->Post([] { throw 42; });
  ex->Post([&] { after = 1; });
  ex->WaitForAll();
  EXPECT_EQ(after.load(), 1);
}

TEST(Executor, DelayedTasksRunAfterDueOnesAndAreCancelledAtDestruction) {
  // Declared outside the block so that they outlive the executor, whose pending task still refers
  // to them.
  std::vector<int> order;
  std::mutex m;
  {
    auto ex = CreateAsyncThreadedExecutor("delays", 1, 3);
    Gate hold(false), done(false);
    ex->Post([&] { hold.PassThrough(); });  // keeps the thread busy while the others are posted
    // Posted before the task with delay 0 but due 500 ms later, so the expected order 1, 2 shows
    // that due time counts, not posting order.
    ex->Post(
        [&] {
          std::lock_guard<std::mutex> l(m);
          order.push_back(2);
        },
        500);
    ex->Post(
        [&] {
          std::lock_guard<std::mutex> l(m);
          order.push_back(1);
        },
        0);
    ex->Post(
        [&] {
          std::lock_guard<std::mutex> l(m);
          order.push_back(99);
        },
        3600000);  // never due in this test
    // Due 1 ms after the task that pushes 2, so once this gate opens both pushes are done.
    ex->Post([&] { done.Open(); }, 501);
    hold.Open();
    ASSERT_TRUE(done.PassThrough(60000));
  }
  // Checked after the executor is gone: had its destruction run the hour-long task, 99 would be a
  // third entry.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 2);
}

TEST(Executor, TimeScaleShortensLongDelays) {
  tovcore::clock::SetTimeScale(0.0001);  // an hour becomes 360 ms
  auto ex = CreateAsyncThreadedExecutor("scaled", 1, 3);
  Gate done(false);
  ex->Post([&] { done.Open(); }, 3600000);
  // An EXPECT, not an ASSERT, so that a failure still reaches the line that restores the time
  // scale for later tests.
  EXPECT_TRUE(done.PassThrough(60000));
  tovcore::clock::SetTimeScale(1.0);
}

TEST(Executor, DestructionFromItsOwnThreadDoesNotDeadlock) {
  auto ex = CreateAsyncThreadedExecutor("self", 1, 3);
  Gate done(false);
  // A heap copy of the pointer lets the task itself drop the last reference the test holds, once
  // ex is reset.
  auto* raw = new AsyncThreadedExecutorPtr(ex);
  ex.reset();
  (*raw)->Post([raw, &done] {
    delete raw;  // last owner released on the executor's own thread
    done.Open();
  });
  EXPECT_TRUE(done.PassThrough(10000));
}

TEST(MainThread, QueueRunsOnItsOwnThreadWithoutAPump) {
  auto loop = RegisterCurrentThreadAsMainThread();
  EXPECT_EQ(loop, RegisterCurrentThreadAsMainThread());
  // The registering thread is not where the queue runs: no host pumps it.
  EXPECT_FALSE(IsMainThread());
  std::mutex m;
  std::vector<int> order;
  Gate done(false);
  std::atomic<bool> onIt{false};
  // A delayed task runs after the ones posted at once; a throwing one is
  // traced and the queue goes on.
  EXPECT_TRUE(AsyncCallFromMainThread(
      [&] {
        onIt = IsMainThread();
        done.Open();
      },
      20));
  // Posts from a second thread, with the failing task ahead of the numbered ones; join proves only
  // that they were posted, not that they ran.
  std::thread other([&] {
    EXPECT_TRUE(AsyncCallFromMainThread([] { throw std::runtime_error("a failing task"); }));
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(AsyncCallFromMainThread([&, i] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      }));
  });
  other.join();
  EXPECT_TRUE(done.PassThrough(20000));
  EXPECT_TRUE(onIt.load());
  // The open gate does not prove that the numbered tasks ran: if the other thread posts slowly,
  // the 20 ms task can come first.
  WaitForMainThreadTasks();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(CPUBound, EveryIndexRunsOnceWhateverTheCount) {
  for (int count : {1, 2, 4, 16, 64}) {
    std::vector<std::atomic<int>> hits(count);
    ExecuteCPUBoundTaskOnAllProcessors([&](int i) { hits[i]++; }, count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << count << " " << i;
  }
  // Nested fan-out from inside a worker completes.
  std::atomic<int> inner{0};
  // 8 outer indices with 4 inner ones each give 32 increments.
  ExecuteCPUBoundTaskOnAllProcessors([&](int) { ExecuteCPUBoundTaskOnAllProcessors([&](int) { inner++; }, 4); }, 8);
  EXPECT_EQ(inner.load(), 32);
}

TEST(CPUBound, MoreIndicesThanThreadsRunOnAtMostThatManyThreads) {
  for (int threads : {1, 2, 3, 5}) {
    std::vector<std::thread::id> ranOn(64);
    std::vector<std::atomic<int>> hits(64);
    ExecuteCPUBoundTask(
        [&](int i) {
          hits[i]++;
          // Each index writes its own slot, so the threads need no lock here.
          ranOn[i] = std::this_thread::get_id();
        },
        64, threads);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " " << i;
    std::vector<std::thread::id> distinct = ranOn;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_LE(distinct.size(), size_t(threads));
    // With a limit of one thread the work stays on the caller.
    if (threads == 1) {
      EXPECT_EQ(distinct, std::vector<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST(CPUBound, CallerFinishesAloneWhenNoWorkerIsFree) {
  // Every worker of the pool is held inside a task of another fan-out.
  const int workers = int(std::max(1u, std::thread::hardware_concurrency()));
  Gate release(false);
  std::atomic<int> held{0};
  std::thread holder([&] {
    // The caller takes part too, hence workers + 1: with 4 workers, held reaches 5. Each index
    // blocks at the gate, so a thread can hold only one of them.
    ExecuteCPUBoundTask(
        [&](int) {
          held++;
          release.PassThrough();
        },
        workers + 1, workers + 1);
  });
  while (held.load() < workers + 1) std::this_thread::yield();
  // A second fan-out asks for helpers that cannot come: its caller runs
  // every index itself and returns.
  std::vector<std::thread::id> ranOn(16);
  ExecuteCPUBoundTask([&](int i) { ranOn[i] = std::this_thread::get_id(); }, 16, 4);
  for (const auto& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
  // Opened only after the second fan-out has returned, which shows that it needed no held worker;
  // join would hang without it.
  release.Open();
  holder.join();
}

TEST(CPUBound, CountCanBeOverriddenForTests) {
  SetCPUCountForTesting(2);
  EXPECT_EQ(CPUCount(), 2);
  SetCPUCountForTesting(0);
  EXPECT_GE(CPUCount(), 1);
}

TEST(SyncPointAndGate, ReleaseWaiters) {
  SyncPoint sp(2);
  std::atomic<bool> passed{false};
  std::thread t([&] {
    sp.Arrive();
    passed = true;
  });
  sp.Arrive();
  t.join();
  EXPECT_TRUE(passed.load());
  Gate g(false);
  // A shut gate gives false once the limit runs out; an open one gives true even with a limit of
  // 0.
  EXPECT_FALSE(g.PassThrough(1));
  g.Open();
  EXPECT_TRUE(g.PassThrough(0));
}
