// Intrusive reference counting for objects held through boost::intrusive_ptr.
// The count starts at 0; the object deletes itself, through its virtual
// destructor, when the count falls from 1 to 0 (exactly once). Just before,
// WillBeDestroyed runs on the whole object, so a class can cut itself off
// from other threads before any destructor of its class tree starts.
// Any thread adds and releases references: the count is atomic.
#pragma once
#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace tovcore {
namespace utility {

class RefCountedObject {
 public:
  RefCountedObject() = default;
  RefCountedObject(const RefCountedObject&) : mRefCount(0) {}
  RefCountedObject& operator=(const RefCountedObject&) { return *this; }
  virtual ~RefCountedObject() = default;

  void AddRef() const { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  // Adds a reference unless the count is 0, which means the object is not
  // held through a pointer or is being destroyed: a reference taken then
  // would bring it back to life and delete it a second time.
  bool TryAddRef() const {
    int32_t count = mRefCount.load(std::memory_order_relaxed);
    while (count > 0)
      if (mRefCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  void Release() const {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const_cast<RefCountedObject*>(this)->WillBeDestroyed();
      delete this;
    }
  }
  int32_t GetRefCount() const { return mRefCount.load(std::memory_order_acquire); }

 protected:
  // Called once, with the count at 0, before the object is deleted.
  virtual void WillBeDestroyed() {}

 private:
  mutable std::atomic<int32_t> mRefCount{0};
};

inline void intrusive_ptr_add_ref(const RefCountedObject* object) { object->AddRef(); }
inline void intrusive_ptr_release(const RefCountedObject* object) { object->Release(); }

}  // namespace utility
}  // namespace tovcore
