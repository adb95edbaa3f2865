/*
 * Reads monotonic time through a replaceable function and stretches or shrinks delays by a global
 * factor. Both settings are atomics, so readers take no lock.
 */
#include "tovcore/Clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace tovcore {
namespace clock {
namespace {
std::atomic<ClockFunction> sClock{nullptr};

double InitialScale() {
  const char* env = std::getenv("VISTARIX_TIME_SCALE");
  if (env) {
    char* end = nullptr;
    double v = std::strtod(env, &end);
    // Text after the number is ignored, so "0.5x" gives 0.5. Zero, negatives, NaN and values above
    // 1000 leave the scale at 1.0.
    if (end != env && v > 0 && v <= 1000) return v;
  }
  return 1.0;
}
std::atomic<double> sScale{InitialScale()};
}  // namespace

uint64_t NowNanoseconds() {
  if (ClockFunction fn = sClock.load(std::memory_order_acquire)) return fn();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void SetClockForTesting(ClockFunction fn) { sClock.store(fn, std::memory_order_release); }

void SetTimeScale(double scale) {
  if (scale > 0) sScale.store(scale);
}
double GetTimeScale() { return sScale.load(); }

std::chrono::microseconds ScaledDelay(int64_t milliseconds) {
  if (milliseconds <= 0) return std::chrono::microseconds(0);
  // Scaling in microseconds keeps short waits: 5 ms at 0.01 becomes 50 us, not zero.
  double us = double(milliseconds) * 1000.0 * sScale.load();
  return std::chrono::microseconds(int64_t(us));
}

}  // namespace clock
}  // namespace tovcore
