// Binary memory blocks whose buffers come from, and go back to, the core
// memory recycler, so that large blocks (frames, colour profiles, audio) are
// reused instead of being freed and allocated again.
#pragma once
#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace tovcore {
namespace utility {

class MemoryRecycler {
 public:
  // A buffer of at least `size` bytes; its real size is returned in
  // `capacity` and must be handed back to Recycle. Size 0 gives null and
  // capacity 0. Throws std::bad_alloc when no memory is left.
  static void* Allocate(uint64_t size, uint64_t& capacity);
  // Takes a buffer of Allocate back (null is ignored). Buffers are kept for
  // reuse up to a bounded total; the rest is freed.
  static void Recycle(void* buffer, uint64_t capacity);
  // Frees every kept buffer.
  static void Purge();
  // Bytes currently kept for reuse.
  static uint64_t PooledBytes();
};

// A block of bytes: data pointer, bytes in use, bytes allocated, and an
// optional owner that keeps borrowed memory alive. Held through
// boost::shared_ptr; not copyable.
struct RecycledMemory {
  uint8_t* mData = nullptr;
  uint64_t mSize = 0;
  uint64_t mCapacity = 0;
  boost::shared_ptr<void> mExternalOwner;

  RecycledMemory() = default;
  RecycledMemory(const RecycledMemory&) = delete;
  RecycledMemory& operator=(const RecycledMemory&) = delete;
  // With an external owner set, releases the owner and leaves the buffer
  // alone; otherwise returns the buffer to the recycler.
  ~RecycledMemory();

  // A new block of `size` bytes from the recycler (contents undefined).
  static boost::shared_ptr<RecycledMemory> Create(uint64_t size);
  // A block over memory someone else owns; `owner` keeps it alive.
  static boost::shared_ptr<RecycledMemory> Borrow(uint8_t* data, uint64_t size, const boost::shared_ptr<void>& owner);
};

}  // namespace utility
}  // namespace tovcore
