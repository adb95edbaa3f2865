#include "tovtransport/MemoryBudget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovtransport {

namespace {

// glibc raises its mmap threshold to the size of each large block freed
// (up to 32 MiB) and its trim threshold to twice that, so after one burst
// of large frames the blocks of the next come from the heaps, and the free
// top of a thread's heap (which malloc_trim leaves alone) is kept until it
// passes 64 MiB: hundreds of MiB stay resident after a burst. Fixed
// thresholds keep the allocation the raised ones settle on (blocks under
// 32 MiB from the heaps) but give a heap's free top back once it passes
// 8 MiB.
void KeepHeapsTrimmed() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

MemoryBudget& MemoryBudget::Process() {
  // Never destroyed: sessions may give bytes back during static destruction.
  static MemoryBudget* budget = [] {
    KeepHeapsTrimmed();
    return new MemoryBudget();
  }();
  return *budget;
}

void MemoryBudget::SetLimit(size_t bytes) {
  mLimit = bytes;
  WakeWaiters();  // a larger limit may have made room
}

size_t MemoryBudget::GetLimit() const { return mLimit; }

bool MemoryBudget::TakeIfRoom(size_t bytes) {
  size_t held = mHeld.load();
  for (;;) {
    const size_t limit = mLimit.load();
    if (held != 0 && (held > limit || bytes > limit - held)) return false;
    if (mHeld.compare_exchange_weak(held, held + bytes)) {
      RaisePeak(held + bytes);
      return true;
    }
  }
}

bool MemoryBudget::TryTake(size_t bytes, std::function<void()> onRoom) {
  if (TakeIfRoom(bytes)) return true;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mWaiters.push_back(std::move(onRoom));
    ++mWaiterCount;
  }
  // Room made between the first look and the registration found no waiter
  // to wake: look again, and wake the waiters (this one among them) if so.
  // A Give after the registration sees the count and wakes them itself.
  const size_t held = mHeld.load();
  const size_t limit = mLimit.load();
  if (held == 0 || (held <= limit && bytes <= limit - held)) WakeWaiters();
  return false;
}

void MemoryBudget::Take(size_t bytes) { RaisePeak(mHeld += bytes); }

void MemoryBudget::Give(size_t bytes) {
  if (bytes == 0) return;
  const size_t held = mHeld -= bytes;
  if (mWaiterCount.load() != 0) WakeWaiters();
  ReturnFreeMemory(held, bytes);
}

void MemoryBudget::ReturnFreeMemory(size_t heldNow, size_t given) {
  // Only large charges count: small messages leave the heaps' free memory
  // for the next ones, and trimming after them would cost time for nothing.
  if (given < kLargeChargeBytes) return;
  const size_t since = mGivenSinceReturn += given;
  if (since < kReturnAfterBytes && heldNow > mLimit.load() / 8) return;
  // One thread returns it; the others go on.
  size_t expected = since;
  if (!mGivenSinceReturn.compare_exchange_strong(expected, 0)) return;
#if defined(__GLIBC__)
  // Large frames and their values came from the heap (glibc raises its
  // mmap threshold after freeing one): their pages stay resident until
  // the heap is trimmed.
  ::malloc_trim(0);
#endif
}

void MemoryBudget::WakeWaiters() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    woken.swap(mWaiters);
    mWaiterCount = 0;
  }
  // Every waiter tries again; those that still do not fit wait anew.
  for (auto& onRoom : woken) onRoom();
}

void MemoryBudget::RaisePeak(size_t held) {
  size_t peak = mPeak.load();
  while (held > peak && !mPeak.compare_exchange_weak(peak, held)) {
  }
}

size_t MemoryBudget::GetHeld() const { return mHeld; }

size_t MemoryBudget::GetPeak() const { return mPeak; }

void MemoryBudget::ResetPeak() { mPeak = mHeld.load(); }

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& other) noexcept {
  if (this != &other) {
    Give();
    mBudget = other.mBudget;
    mBytes = other.mBytes;
    other.mBytes = 0;
  }
  return *this;
}

void BudgetCharge::Resize(size_t bytes) {
  if (!mBudget) return;
  if (bytes > mBytes)
    mBudget->Take(bytes - mBytes);
  else
    mBudget->Give(mBytes - bytes);
  mBytes = bytes;
}

void BudgetCharge::Give() {
  if (mBudget && mBytes) mBudget->Give(mBytes);
  mBytes = 0;
}

}  // namespace tovtransport
