/*
 * Start and Stop add up finished runs in mElapsed, and the scoped timer's destructor reports the
 * sum.
 */
#include "base/MyTimer.h"

#include "tovcore/Clock.h"

namespace Vistarix {

void MyTimer::Start() {
  // Starting a running timer drops the ticks since the previous Start.
  mStart = tovcore::clock::NowNanoseconds();
  mRunning = true;
}

void MyTimer::Stop() {
  if (!mRunning) return;
  mElapsed += int64_t(tovcore::clock::NowNanoseconds() - mStart);
  mStart = 0;
  mRunning = false;
}

MyScopedTimer::~MyScopedTimer() {
  // GetElapsedTime leaves out a current run, so Stop comes first.
  Stop();
  if (mResult) *mResult = GetElapsedTime();
}

}  // namespace Vistarix
