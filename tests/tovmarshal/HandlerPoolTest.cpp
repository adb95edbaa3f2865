// The handler pool: every task runs once, on as many threads as there are,
// until and through the join, whatever a task raises.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovcore/Threads.h"
#include "tovmarshal/HandlerPool.h"

using tovmarshal::HandlerPool;

namespace {

// A guard against a hang, never a timing condition of a test.
constexpr auto kGuard = std::chrono::seconds(30);

// Counts what has run; waits, with the guard, for a count to be reached.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kGuard, [&] { return count >= n; });
  }
};

}  // namespace

TEST(HandlerPool, EveryThreadWakesAndNoTaskOfABurstFromManyThreadsIsLost) {
  constexpr int kThreads = 4;
  HandlerPool pool(kThreads, "TovMarshal Handler");
  // Each of these tasks waits for all the others: they end only when every
  // thread has been woken for one, which a lost wake-up would prevent.
  Tally arrived;
  std::vector<std::string> names(kThreads);
  for (int i = 0; i < kThreads; ++i)
    pool.Post([&, i] {
      names[size_t(i)] = tovcore::threads::GetCurrentThreadName();
      arrived.Add();
      arrived.WaitFor(kThreads);
    });
  ASSERT_TRUE(arrived.WaitFor(kThreads));
  for (const std::string& name : names) EXPECT_EQ(name, "TovMarshal Handler");

  // Posts from several threads at once, while the pool's threads go to
  // sleep and wake: every one runs, once.
  constexpr int kPosters = 4, kEach = 5000;
  Tally ran;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) pool.Post([&] { ran.Add(); });
    });
  for (std::thread& t : posters) t.join();
  EXPECT_TRUE(ran.WaitFor(kPosters * kEach));
  pool.Join();
  EXPECT_EQ(ran.count, kPosters * kEach);
}

TEST(HandlerPool, JoinRunsWhatIsQueuedAndWhatItsTasksPostMeanwhile) {
  HandlerPool pool(2, "TovMarshal Handler");
  // Both threads held, so that everything below is queued when the join
  // begins.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  Tally held;
  for (int i = 0; i < 2; ++i)
    pool.Post([&] {
      held.Add();
      std::unique_lock<std::mutex> lock(gateMutex);
      gateChanged.wait_for(lock, kGuard, [&] { return open; });
    });
  ASSERT_TRUE(held.WaitFor(2));
  // Each queued task posts a second, which posts a third (as a connection's
  // messages hand their turn on).
  constexpr int kQueued = 100;
  std::atomic<int> ran{0};
  for (int i = 0; i < kQueued; ++i)
    pool.Post([&] {
      ++ran;
      pool.Post([&] {
        ++ran;
        pool.Post([&] { ++ran; });
      });
    });
  std::thread joiner([&] { pool.Join(); });
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gateChanged.notify_all();
  joiner.join();
  EXPECT_EQ(ran.load(), 3 * kQueued);
}

TEST(HandlerPool, ATaskThatRaisesLeavesItsThreadServing) {
  HandlerPool pool(1, "TovMarshal Handler");
  Tally ran;
  pool.Post([] { throw std::runtime_error("a failing task"); });
  pool.Post([] { throw 7; });
  pool.Post([&] { ran.Add(); });
  EXPECT_TRUE(ran.WaitFor(1));
}
