#include "tovtransport/MemoryBudget.h"

#include <algorithm>

namespace tovtransport {

MemoryBudget& MemoryBudget::Process() {
  // Never destroyed: sessions may give bytes back during static destruction.
  static MemoryBudget* budget = new MemoryBudget();
  return *budget;
}

void MemoryBudget::SetLimit(size_t bytes) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mLimit = bytes;
    woken.swap(mWaiters);  // a larger limit may have made room
  }
  for (auto& onRoom : woken) onRoom();
}

size_t MemoryBudget::GetLimit() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLimit;
}

bool MemoryBudget::TryTake(size_t bytes, std::function<void()> onRoom) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mHeld == 0 || (mHeld <= mLimit && bytes <= mLimit - mHeld)) {
    mHeld += bytes;
    mPeak = std::max(mPeak, mHeld);
    return true;
  }
  mWaiters.push_back(std::move(onRoom));
  return false;
}

void MemoryBudget::Take(size_t bytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHeld += bytes;
  mPeak = std::max(mPeak, mHeld);
}

void MemoryBudget::Give(size_t bytes) {
  if (bytes == 0) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld -= std::min(bytes, mHeld);
    // Every waiter tries again; those that still do not fit wait anew.
    woken.swap(mWaiters);
  }
  for (auto& onRoom : woken) onRoom();
}

size_t MemoryBudget::GetHeld() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mHeld;
}

size_t MemoryBudget::GetPeak() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPeak;
}

void MemoryBudget::ResetPeak() {
  std::lock_guard<std::mutex> lock(mMutex);
  mPeak = mHeld;
}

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
