#include "corvane/MemoryBalancer.h"

#include <algorithm>
#include <atomic>

namespace memorybalancer {
namespace {
std::atomic<int> sLive{0};
}

MemoryBalancer::MemoryBalancer(const std::u16string& name, const ReportFunction& report)
    : mName(name), mReport(report),
      mReporter(tovcore::threads::CreateAsyncThreadedExecutor("Memory balancer reports", 1, 3)) {
  ++sLive;
}

MemoryBalancer::~MemoryBalancer() {
  // The executor's end drops what is not due and joins (or detaches on its own thread).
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
    changed = mForOthers != bytes;
    mForOthers = bytes;
  }
  if (changed) EmitReport(bytes);
}

void MemoryBalancer::EmitReport(uint64_t value) {
  // The task holds a copy of the report function, never the balancer.
  ReportFunction report = mReport;
  if (!report) return;
  mReporter->Post([report, value] { report(value); });
}

int MemoryBalancer::LiveCount() { return sLive.load(); }

}  // namespace memorybalancer
