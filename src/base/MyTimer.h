// Accumulating stopwatches on the monotonic clock (nanosecond ticks),
// reported in seconds.
#pragma once
#include <cstdint>

namespace Vistarix {

class MyTimer {
 public:
  MyTimer() = default;
  // Records the current tick; the accumulated time stays.
  void Start();
  // Adds the ticks since Start. Does nothing on a timer that is not running.
  void Stop();
  // Forgets the accumulated ticks; a running timer keeps running.
  void Reset() { mElapsed = 0; }
  // Seconds of the finished runs (the current run is not included).
  float GetElapsedTime() const { return float(double(mElapsed) / 1e9); }
  bool IsRunning() const { return mRunning; }

 protected:
  uint64_t mStart = 0;
  int64_t mElapsed = 0;
  bool mRunning = false;
};

// A timer started at construction; at destruction it stops and, when given
// a place, stores the seconds there.
class MyScopedTimer : public MyTimer {
 public:
  explicit MyScopedTimer(float* result) : mResult(result) { Start(); }
  ~MyScopedTimer();
  MyScopedTimer(const MyScopedTimer&) = delete;
  MyScopedTimer& operator=(const MyScopedTimer&) = delete;

 private:
  float* mResult;
};

}  // namespace Vistarix
