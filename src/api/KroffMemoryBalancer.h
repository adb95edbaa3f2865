// The bridge between the host and the memory balancer: it owns the balancer
// and routes the balancer's reports to the host's callback. The session
// holds at most one.
//
// Owned by the session (shared pointer; a report being delivered holds it as
// well). Threads: host threads set it up and query it through the
// dispatcher; the balancer's report thread calls KroffMemoryBalancerCallback;
// the session's last release calls Stop. mMutex guards mBalancer and is held
// only to copy or swap it, never while the balancer reports or joins.
#pragma once
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "corvane/MemoryBalancer.h"
#include "vistarix/VistaroSessionTypes.h"

namespace Vistarix {

class KroffMemoryBalancer {
 public:
  using Callback = void (*)(unsigned long long);

  KroffMemoryBalancer(const char* name, Callback callback);
  // Ends the balancer (and its reports) before anything else goes.
  ~KroffMemoryBalancer();
  // Ends the balancer now: a report being delivered finishes first (unless
  // this runs on the report thread), and none comes after. The session calls
  // it when it lets the bridge go, so that a report thread that still holds
  // the bridge cannot keep the balancer reporting past the session's end.
  void Stop();
  KroffMemoryBalancer(const KroffMemoryBalancer&) = delete;
  KroffMemoryBalancer& operator=(const KroffMemoryBalancer&) = delete;

  static void KroffMemoryBalancerCallback(const uint64_t& value);
  static boost::shared_ptr<KroffMemoryBalancer> Instance();
  // Creates the session's bridge unless it has one; nothing without a session.
  static void Init(const char* name, Callback callback);
  static void SetApplicationState(const _QXMemoryBalancerApplicationState& state);
  static uint64_t GetMinimumMemoryToUseForOtherApplications();
  static uint64_t GetMemoryToUseForOtherApplications();
  static void SetMemoryToUseForOtherApplications(const uint64_t& value);

  Callback mCallback;
  boost::shared_ptr<memorybalancer::MemoryBalancer> mBalancer;

 private:
  // The balancer, or empty once stopped.
  boost::shared_ptr<memorybalancer::MemoryBalancer> Balancer() const;
  mutable std::mutex mMutex;  // guards mBalancer
};

}  // namespace Vistarix
