/*
 * Holds an application's memory figures and the share left to others under one mutex, and hands
 * changes of that share to a reporting thread. The two are independent: setting the application's
 * state neither recomputes the share nor reports. Reports are queued after the mutex is released
 * and carry their own value, so a later change does not alter one already queued.
 */
#include "corvane/MemoryBalancer.h"

#include <algorithm>
#include <atomic>

namespace memorybalancer {
namespace {
std::atomic<int> sLive{0};
}

MemoryBalancer::MemoryBalancer(const std::u16string& name, const ReportFunction& report)
    : mName(name),
      mReport(report),
      mReporter(tovcore::threads::CreateAsyncThreadedExecutor("Memory balancer reports", 1, 3)) {
  ++sLive;
}

MemoryBalancer::~MemoryBalancer() {
  // No report is delivered once the balancer is going; the one being
  // delivered finishes (the executor joins, or detaches on its own thread).
  *mAlive = false;
  mReporter.reset();
  --sLive;
}

void MemoryBalancer::SetApplicationState(uint64_t current, uint64_t desired, uint64_t maximum,
                                         MemoryPriority priority) {
  std::lock_guard<std::mutex> lock(mMutex);
  mState.current = current;
  mState.desired = desired;
  mState.maximum = maximum;
  mState.priority = priority;
}

MemoryBalancer::State MemoryBalancer::GetApplicationState() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState;
}

uint64_t MemoryBalancer::GetMinumumMemoryToUseForOtherApplications() const {
  std::lock_guard<std::mutex> lock(mMutex);
  const uint64_t claimed = std::max(mState.current, mState.desired);
  // With a maximum of 100, current 30 and desired 50 this gives 50; a claim at or over the maximum
  // gives 0, where the unsigned subtraction could wrap.
  return mState.maximum > claimed ? mState.maximum - claimed : 0;
}

uint64_t MemoryBalancer::GetMemoryToUseForOtherApplications() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mForOthers;
}

void MemoryBalancer::SetMemoryToUseForOtherApplications(const uint64_t& bytes) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Setting the same figure again queues nothing; the first report needs a value other than the
    // initial 0.
    changed = mForOthers != bytes;
    mForOthers = bytes;
  }
  if (changed) EmitReport(bytes);
}

void MemoryBalancer::EmitReport(uint64_t value) {
  // The task holds a copy of the report function, never the balancer.
  ReportFunction report = mReport;
  // Calling an empty boost::function would throw on the report thread.
  if (!report) return;
  std::shared_ptr<std::atomic<bool>> alive = mAlive;
  mReporter->Post([report, value, alive] {
    // Read when the task runs, not when it is posted, so destruction in between drops the report.
    if (*alive) report(value);
  });
}

int MemoryBalancer::LiveCount() { return sLive.load(); }

}  // namespace memorybalancer
