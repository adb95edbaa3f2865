#include "tovtransport/MemoryBudget.h"

namespace tovtransport {

MemoryBudget& MemoryBudget::Process() {
  // Never destroyed: sessions may give bytes back during static destruction.
  static MemoryBudget* budget = new MemoryBudget();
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
  mHeld -= bytes;
  if (mWaiterCount.load() != 0) WakeWaiters();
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
