// The process-wide bound on the memory that the peers of this process's
// servers make it hold: the frames being read from them, and what the
// message layer keeps of those frames (their text, then their parsed
// values) until they are handled.
//
// A server session takes a frame's footprint from the budget when it has
// read the frame's header, before the body arrives, and waits (reading
// nothing more) while the budget has no room; the footprint is what the
// frame may become (the message layer's parsed values and what a handler
// converts them to), and the message layer holds that charge until the
// frame's handler is done. So however many connections send at once, what
// they hold stays under the limit and no connection can grow it alone.
//
// Once a burst is over (much given back, little still held) the allocator
// is asked to return its free memory to the system, and from the first use
// of the process's budget on, the allocator's heaps give their free tops
// back as they shrink, so that what a burst took does not stay resident.
//
// One instance for the process (Process()). Any thread: the count, the peak
// and the limit are atomic; a mutex guards the waiters, whose callbacks run
// without it.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tovtransport {

class MemoryBudget {
 public:
  static constexpr size_t kDefaultLimit = size_t(256) << 20;
  // Free memory goes back to the system after a charge of at least
  // kLargeChargeBytes is given back, once kReturnAfterBytes of such charges
  // have been given back since the last time or what is held has fallen to
  // an eighth of the limit: the threads that parse large frames each leave
  // their heap's free memory resident otherwise.
  static constexpr size_t kLargeChargeBytes = size_t(1) << 20;
  static constexpr size_t kReturnAfterBytes = size_t(64) << 20;

  static MemoryBudget& Process();

  MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  void SetLimit(size_t bytes);
  size_t GetLimit() const;

  // Takes `bytes` when they fit under the limit, or when nothing is held at
  // all (so that one frame larger than a small limit still passes). Else
  // takes nothing, returns false and calls `onRoom` once, later, on the
  // thread that gives bytes back; the caller then tries again.
  bool TryTake(size_t bytes, std::function<void()> onRoom);
  // Takes `bytes` whatever the limit: memory that is held already.
  void Take(size_t bytes);
  void Give(size_t bytes);

  size_t GetHeld() const;
  // The most held at once since the last ResetPeak (tests, diagnostics).
  size_t GetPeak() const;
  void ResetPeak();

 private:
  // Takes `bytes` when they fit; false otherwise.
  bool TakeIfRoom(size_t bytes);
  void RaisePeak(size_t held);
  void WakeWaiters();
  void ReturnFreeMemory(size_t heldNow, size_t given);

  std::atomic<size_t> mLimit{kDefaultLimit};
  std::atomic<size_t> mHeld{0};
  std::atomic<size_t> mPeak{0};
  std::atomic<size_t> mWaiterCount{0};
  std::atomic<size_t> mGivenSinceReturn{0};
  std::mutex mMutex;  // guards mWaiters
  std::vector<std::function<void()>> mWaiters;
};

// Bytes taken from a budget and given back when this goes (or earlier, by
// Give). Movable, not copyable; one thread at a time.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(MemoryBudget& budget, size_t bytes) : mBudget(&budget), mBytes(bytes) { budget.Take(bytes); }
  BudgetCharge(BudgetCharge&& other) noexcept : mBudget(other.mBudget), mBytes(other.mBytes) { other.mBytes = 0; }
  BudgetCharge& operator=(BudgetCharge&& other) noexcept;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { Give(); }
  // A charge for bytes that TryTake has taken already.
  static BudgetCharge Adopt(MemoryBudget& budget, size_t bytes) {
    BudgetCharge charge;
    charge.mBudget = &budget;
    charge.mBytes = bytes;
    return charge;
  }

  // Changes the charge to `bytes`, taking or giving the difference.
  void Resize(size_t bytes);
  void Give();
  size_t GetBytes() const { return mBytes; }

 private:
  MemoryBudget* mBudget = nullptr;
  size_t mBytes = 0;
};

}  // namespace tovtransport
