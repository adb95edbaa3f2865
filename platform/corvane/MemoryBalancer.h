// A memory balancer: one application's share of the machine's memory among
// the cooperating applications. This one lives in the process: it keeps the
// application's state and the figures, and reports changes of the memory the
// other applications may use to its report function, on a thread of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>

#include "tovcore/Threads.h"

namespace memorybalancer {

enum MemoryPriority : int32_t { kMemoryPriority_Low = 0, kMemoryPriority_Normal = 1, kMemoryPriority_High = 2 };

// Owned by its user (one per application state it reports). Any thread:
// mMutex guards the state and the memory for the others; reports run on
// the balancer's own executor (mReporter) without the lock, and mAlive,
// shared with the queued reports, is cleared by the destructor so that a
// report still queued is dropped.
class MemoryBalancer {
 public:
  using ReportFunction = boost::function<void(const uint64_t&)>;

  MemoryBalancer(const std::u16string& name, const ReportFunction& report);
  // Ends the reports: a report not yet delivered is dropped, one being
  // delivered finishes first (unless this runs on the report thread).
  ~MemoryBalancer();
  MemoryBalancer(const MemoryBalancer&) = delete;
  MemoryBalancer& operator=(const MemoryBalancer&) = delete;

  // The application's current use, its wish and its limit in bytes, and its priority.
  void SetApplicationState(uint64_t current, uint64_t desired, uint64_t maximum, MemoryPriority priority);
  // The least the other applications are guaranteed: what this application
  // does not claim of its limit. (The spelling is the framework's.)
  uint64_t GetMinumumMemoryToUseForOtherApplications() const;
  uint64_t GetMemoryToUseForOtherApplications() const;
  // Sets the memory the other applications may use; a change is reported.
  void SetMemoryToUseForOtherApplications(const uint64_t& bytes);
  // Reports a value as if the other applications had asked for it.
  void EmitReport(uint64_t value);

  const std::u16string& GetName() const { return mName; }
  struct State {
    uint64_t current = 0, desired = 0, maximum = 0;
    MemoryPriority priority = kMemoryPriority_Normal;
  };
  State GetApplicationState() const;

  // The number of balancers alive in the process.
  static int LiveCount();

 private:
  std::u16string mName;
  ReportFunction mReport;
  mutable std::mutex mMutex;
  State mState;
  uint64_t mForOthers = 0;
  // Cleared by the destructor: reports queued but not yet delivered are dropped.
  std::shared_ptr<std::atomic<bool>> mAlive = std::make_shared<std::atomic<bool>>(true);
  tovcore::threads::AsyncThreadedExecutorPtr mReporter;
};

}  // namespace memorybalancer
