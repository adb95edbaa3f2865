// Monotonic clock and the process-wide time scale of long waits.
#pragma once
#include <chrono>
#include <cstdint>

namespace tovcore {
namespace clock {

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC), or of the clock a test installed.
uint64_t NowNanoseconds();

// A test may replace the clock read by NowNanoseconds (null restores the real one).
using ClockFunction = uint64_t (*)();
void SetClockForTesting(ClockFunction fn);

// Long waits of the engine (time-outs of seconds, retries) are given in real
// milliseconds and scaled by this factor before anyone waits on them, so a test
// can run a 30-second time-out in 30 milliseconds. Default 1.0.
void SetTimeScale(double scale);
double GetTimeScale();

// A delay in milliseconds as it is waited for after scaling.
std::chrono::microseconds ScaledDelay(int64_t milliseconds);

}  // namespace clock
}  // namespace tovcore
