// Intrusive reference counting for objects held through boost::intrusive_ptr.
// The count starts at 0; the object deletes itself, through its virtual
// destructor, when the count falls from 1 to 0 (exactly once).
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
  void Release() const {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t GetRefCount() const { return mRefCount.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<int32_t> mRefCount{0};
};

inline void intrusive_ptr_add_ref(const RefCountedObject* object) { object->AddRef(); }
inline void intrusive_ptr_release(const RefCountedObject* object) { object->Release(); }

}  // namespace utility
}  // namespace tovcore
