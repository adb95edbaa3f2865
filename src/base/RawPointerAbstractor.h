// Registries of the objects handed to the host: raw address -> owning
// shared pointer, one entry per object, under a mutex of their own.
//
// Each registry is a process-wide object of the rows that hand its objects
// out. Any thread: mMutex (not recursive) guards the map and is held only for
// one change or look-up; a removed reference is released after it is let go.
#pragma once
#include <map>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

namespace Vistarix {

template <class T>
class RawPointerAbstractor {
 public:
  using Pointer = boost::shared_ptr<T>;

  RawPointerAbstractor() = default;
  ~RawPointerAbstractor() { Clear(); }
  RawPointerAbstractor(const RawPointerAbstractor&) = delete;
  RawPointerAbstractor& operator=(const RawPointerAbstractor&) = delete;

  // Sets the entry for the object's address. A replaced reference is
  // released after the lock is let go, so a destructor that runs then may
  // use the registry.
  void Insert(const Pointer& object) {
    if (!object) return;
    Pointer old;
    boost::mutex::scoped_lock lock(mMutex);
    Pointer& slot = mMap[object.get()];
    old.swap(slot);
    slot = object;
    lock.unlock();
  }

  // Removes the entry of `object`, if any; its reference is released outside the lock.
  void Erase(T* object) {
    Pointer keep;
    boost::mutex::scoped_lock lock(mMutex);
    auto it = mMap.find(object);
    if (it == mMap.end()) return;
    keep.swap(it->second);
    mMap.erase(it);
    lock.unlock();
  }

  // Removes every entry; the references are released outside the lock.
  void Clear() {
    std::map<T*, Pointer> gone;
    {
      boost::mutex::scoped_lock lock(mMutex);
      gone.swap(mMap);
    }
  }

  // Removes every entry and hands the references to the caller, who lets
  // them go when no lock of its own that a destructor may take is held.
  std::map<T*, Pointer> TakeAll() {
    std::map<T*, Pointer> gone;
    boost::mutex::scoped_lock lock(mMutex);
    gone.swap(mMap);
    return gone;
  }

  // The owning pointer of a registered object, or empty. Callers hold it for
  // the length of a command, so the object cannot be destroyed under them.
  Pointer Find(T* object) const {
    boost::mutex::scoped_lock lock(mMutex);
    auto it = mMap.find(object);
    return it == mMap.end() ? Pointer() : it->second;
  }

  bool Contains(T* object) const { return bool(Find(object)); }
  size_t Size() const {
    boost::mutex::scoped_lock lock(mMutex);
    return mMap.size();
  }
  boost::mutex& GetMutex() const { return mMutex; }

 private:
  mutable boost::mutex mMutex;
  std::map<T*, Pointer> mMap;
};

}  // namespace Vistarix
