// A host notify procedure for tests: counts its calls and keeps the last
// record and status. Its reference constant is the recorder itself.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <vistarix/VistaroTypes.h>

namespace modeltest {

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  _QXResult last;
  QXStatusEnum lastStatus = kQXSuccess;

  static void Proc(_QXResult* r, QXStatusEnum status) {
    Recorder* self = static_cast<Recorder*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->calls;
    self->last = *r;
    self->lastStatus = status;
    self->changed.notify_all();
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // Waits (at most 20 s, a bound that only a hang reaches) for n calls.
  bool WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
};

}  // namespace modeltest
