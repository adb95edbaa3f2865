// A bounded ring for exactly one writing and one reading thread. The count is
// the only shared word; a full ring drops what is written, an empty one
// yields nothing. Nothing is allocated after construction.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tovplayer {

// The empty element of a ring: a value-initialised T (null, 0, an empty
// function); a type may give its own by specialising this.
template <typename T>
struct EmptyElement {
  static T Get() { return T(); }
};

template <typename T>
class SingleReaderSingleWriterQueue {
 public:
  explicit SingleReaderSingleWriterQueue(int32_t capacity)
      : mCapacity(capacity > 0 ? capacity : 0), mBuffer(new T[size_t(mCapacity > 0 ? mCapacity : 1)]) {
    for (int32_t i = 0; i < mCapacity; ++i) mBuffer[i] = EmptyElement<T>::Get();
  }
  SingleReaderSingleWriterQueue(const SingleReaderSingleWriterQueue&) = delete;
  SingleReaderSingleWriterQueue& operator=(const SingleReaderSingleWriterQueue&) = delete;
  virtual void SetDescription(const std::u16string& text) { mDescription = text; }
  virtual ~SingleReaderSingleWriterQueue() { Reset(); }

  // The writer's side. False (nothing stored) when the ring is full.
  bool Write(const T& element) {
    if (mCount.load(std::memory_order_acquire) >= mCapacity) return false;
    mBuffer[mWriteIndex] = element;
    mWriteIndex = Wrap(mWriteIndex);
    mCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  // The reader's side. False (out untouched) when the ring is empty.
  bool Read(T& out) {
    if (mCount.load(std::memory_order_acquire) <= 0) return false;
    out = mBuffer[mReadIndex];
    mBuffer[mReadIndex] = EmptyElement<T>::Get();
    mReadIndex = Wrap(mReadIndex);
    mCount.fetch_sub(1, std::memory_order_acq_rel);
    return true;
  }
  // Empties the ring; only while neither side is using it.
  void Reset() {
    mWriteIndex = 0;
    mReadIndex = 0;
    mCount.store(0);
    for (int32_t i = 0; i < mCapacity; ++i) mBuffer[i] = EmptyElement<T>::Get();
  }

  int32_t GetCount() const { return mCount.load(std::memory_order_acquire); }
  int32_t GetCapacity() const { return mCapacity; }
  bool IsEmpty() const { return GetCount() == 0; }
  const std::u16string& GetDescription() const { return mDescription; }

 private:
  int32_t Wrap(int32_t index) const { return index + 1 >= mCapacity ? 0 : index + 1; }

  const int32_t mCapacity;
  int32_t mWriteIndex = 0;
  int32_t mReadIndex = 0;
  std::atomic<int32_t> mCount{0};
  std::unique_ptr<T[]> mBuffer;
  std::u16string mDescription;
};

}  // namespace tovplayer
