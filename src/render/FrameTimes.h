// A moving window of how long one synchronously produced frame took, in
// seconds: a ring of doubles with its running sum and mean.
#pragma once
#include <cstdint>
#include <vector>

namespace tovplayer {

class FrameTimes {
 public:
  // A ring always has at least one slot, so a stream below one frame per
  // second still measures (and never divides by a zero capacity).
  static constexpr int64_t kMaxCapacity = 1 << 16;
  explicit FrameTimes(int64_t capacity = 1)
      : mValues(size_t(capacity < 1              ? 1
                       : capacity > kMaxCapacity ? kMaxCapacity
                                                 : capacity),
                0.0) {}

  void Add(double seconds) {
    const int32_t capacity = GetCapacity();
    if (mCount == capacity) {
      mSum -= mValues[size_t(mReadIndex)];
      mReadIndex = (mReadIndex + 1) % capacity;
      --mCount;
    }
    mValues[size_t(mWriteIndex)] = seconds;
    mWriteIndex = (mWriteIndex + 1) % capacity;
    mSum += seconds;
    ++mCount;
    mMean = mSum / mCount;
  }
  void Clear() {
    mReadIndex = mWriteIndex = mCount = 0;
    mSum = mMean = 0.0;
    for (double& v : mValues) v = 0.0;
  }

  double GetMean() const { return mMean; }
  double GetSum() const { return mSum; }
  int32_t GetCount() const { return mCount; }
  int32_t GetCapacity() const { return int32_t(mValues.size()); }

 private:
  std::vector<double> mValues;
  double mSum = 0.0;
  double mMean = 0.0;
  int32_t mReadIndex = 0;
  int32_t mWriteIndex = 0;
  int32_t mCount = 0;
};

}  // namespace tovplayer
