// A cache of values by key with a byte budget and least-recently-used
// eviction. The display keeps the textures of still frames in one, keyed by
// the frame's GUID.
#pragma once
#include <cstddef>
#include <list>
#include <map>
#include <utility>

#include <boost/function.hpp>

namespace Vistarix {

template <class Key, class Value>
class QXLRUCache {
 public:
  using SizeOf = boost::function<size_t(const Value&)>;
  using Create = boost::function<Value(const Key&)>;

  explicit QXLRUCache(size_t maxSize) : mMaxSize(maxSize) {}

  // The cached value of `key` (which becomes the most recently used), or a
  // new one made by `create` and inserted.
  Value CachedCreate(const Key& key, const Create& create, const SizeOf& sizeOf) {
    auto it = mIndex.find(key);
    if (it != mIndex.end()) {
      mOrder.splice(mOrder.end(), mOrder, it->second);
      return it->second->second;
    }
    Value value = create(key);
    Insert(key, value, sizeOf);
    return value;
  }

  // Evicts least recently used entries until `value` fits (an entry larger
  // than the whole budget is inserted once everything else is gone).
  void Insert(const Key& key, const Value& value, const SizeOf& sizeOf) {
    Erase(key, sizeOf);
    const size_t s = sizeOf(value);
    while (mCurrentSize + s > mMaxSize && !mOrder.empty()) {
      const size_t front = sizeOf(mOrder.front().second);
      mCurrentSize -= front < mCurrentSize ? front : mCurrentSize;
      mIndex.erase(mOrder.front().first);
      mOrder.pop_front();
    }
    mOrder.emplace_back(key, value);
    mIndex[key] = std::prev(mOrder.end());
    mCurrentSize += s;
  }

  bool Contains(const Key& key) const { return mIndex.count(key) != 0; }

  // Lets the entry of `key` go, if there is one.
  void Remove(const Key& key, const SizeOf& sizeOf) { Erase(key, sizeOf); }

  // Releases every entry in order of use.
  void Flush() {
    while (!mOrder.empty()) {
      mIndex.erase(mOrder.front().first);
      mOrder.pop_front();
    }
    mCurrentSize = 0;
  }

  size_t Size() const { return mCurrentSize; }
  size_t MaxSize() const { return mMaxSize; }
  size_t Count() const { return mOrder.size(); }
  // Keys from least to most recently used (tests).
  template <class Out>
  void Keys(Out out) const {
    for (const auto& e : mOrder) *out++ = e.first;
  }

 private:
  void Erase(const Key& key, const SizeOf& sizeOf) {
    auto it = mIndex.find(key);
    if (it == mIndex.end()) return;
    const size_t s = sizeOf(it->second->second);
    mCurrentSize -= s < mCurrentSize ? s : mCurrentSize;
    mOrder.erase(it->second);
    mIndex.erase(it);
  }

  size_t mMaxSize;
  size_t mCurrentSize = 0;
  std::list<std::pair<Key, Value>> mOrder;  // front: least recently used
  std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> mIndex;
};

}  // namespace Vistarix
