/*
 * Hands out buffers of power-of-two capacity and keeps released ones in a process-wide pool for
 * reuse. MemoryRecycler does the pooling under one mutex; RecycledMemory wraps a buffer in a
 * shared block whose destructor gives it back. A block can also borrow outside memory, which is
 * then released through its owner and does not enter the pool.
 */
#include "tovcore/RecycledMemory.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <boost/make_shared.hpp>

namespace tovcore {
namespace utility {
namespace {

// Buffers are sized in powers of two from 256 bytes; at most a few of each
// size and kMaxPooledBytes in all are kept.
constexpr uint64_t kMinCapacity = 256;
constexpr size_t kMaxPerSize = 4;
// Large buffers reach this limit before the count: a single 64 MiB buffer fills the pool, and a
// larger one is freed on release.
constexpr uint64_t kMaxPooledBytes = 64ull << 20;

// The mutex guards both other fields. `pooled` equals the summed capacities of the buffers in
// `free`, so every push or pop has to adjust it.
struct Pool {
  std::mutex mutex;
  std::map<uint64_t, std::vector<void*>> free;
  uint64_t pooled = 0;
};

// Never destroyed, so that a block released during static destruction
// still finds its recycler.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// 257 gives 512, and anything up to 256 gives 256. The upper bound keeps the doubling from
// overflowing to 0 and looping forever.
uint64_t RoundCapacity(uint64_t size) {
  if (size > (uint64_t(1) << 62)) throw std::bad_alloc();
  uint64_t c = kMinCapacity;
  while (c < size) c <<= 1;
  return c;
}

}  // namespace

// The content of the buffer is unspecified, as a reused one still holds old bytes. `capacity` must
// be kept for Recycle; it stays 0 when size is 0 or the call throws.
void* MemoryRecycler::Allocate(uint64_t size, uint64_t& capacity) {
  capacity = 0;
  if (size == 0) return nullptr;
  const uint64_t want = RoundCapacity(size);
  {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto it = pool.free.find(want);
    if (it != pool.free.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      pool.pooled -= want;
      capacity = want;
      return p;
    }
  }
  // Matters where size_t is 32 bits: the cast below would otherwise cut the size. The pool lock is
  // already released here.
  if (want > uint64_t(SIZE_MAX)) throw std::bad_alloc();
  void* p = std::malloc(size_t(want));
  if (!p) throw std::bad_alloc();
  capacity = want;
  return p;
}

// `buffer` must come from malloc and really have `capacity` bytes, because Allocate later hands it
// out on that figure alone.
void MemoryRecycler::Recycle(void* buffer, uint64_t capacity) {
  if (!buffer) return;
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 768 & 767 is 512, so
  // such a buffer is freed.
  const bool pooledSize = capacity >= kMinCapacity && (capacity & (capacity - 1)) == 0;
  if (pooledSize) {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    std::vector<void*>& list = pool.free[capacity];
    if (list.size() < kMaxPerSize && pool.pooled + capacity <= kMaxPooledBytes) {
      list.push_back(buffer);
      pool.pooled += capacity;
      return;
    }
  }
  std::free(buffer);
}

// Affects idle buffers only; those in use can still be recycled afterwards.
void MemoryRecycler::Purge() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (auto& entry : pool.free)
    for (void* p : entry.second) std::free(p);
  pool.free.clear();
  pool.pooled = 0;
}

uint64_t MemoryRecycler::PooledBytes() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.pooled;
}

RecycledMemory::~RecycledMemory() {
  // The owner is tested first, so borrowed memory does not reach Recycle even though mData is set.
  if (mExternalOwner) {
    mExternalOwner.reset();
  } else if (mData) {
    MemoryRecycler::Recycle(mData, mCapacity);
  }
  mData = nullptr;
  mSize = 0;
  mCapacity = 0;
}

// Size 300 gives mSize 300 and mCapacity 512. Size 0 gives a valid block with null data.
boost::shared_ptr<RecycledMemory> RecycledMemory::Create(uint64_t size) {
  auto block = boost::make_shared<RecycledMemory>();
  uint64_t capacity = 0;
  block->mData = static_cast<uint8_t*>(MemoryRecycler::Allocate(size, capacity));
  block->mCapacity = capacity;
  block->mSize = size;
  return block;
}

// Without an owner the caller must keep the memory alive until the last reference to the block is
// gone.
boost::shared_ptr<RecycledMemory> RecycledMemory::Borrow(uint8_t* data, uint64_t size,
                                                         const boost::shared_ptr<void>& owner) {
  auto block = boost::make_shared<RecycledMemory>();
  block->mData = data;
  block->mSize = size;
  block->mCapacity = size;
  // Without an owner the memory must still never reach the recycler: a
  // do-nothing owner marks the block as borrowed.
  block->mExternalOwner = owner ? owner : boost::shared_ptr<void>(static_cast<void*>(data), [](void*) {});
  return block;
}

}  // namespace utility
}  // namespace tovcore
