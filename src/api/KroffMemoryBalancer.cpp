#include "api/KroffMemoryBalancer.h"

#include "api/Vistarix.h"
#include "tovcore/UTF.h"

namespace Vistarix {

KroffMemoryBalancer::KroffMemoryBalancer(const char* name, Callback callback)
    : mCallback(callback),
      mBalancer(new memorybalancer::MemoryBalancer(tovcore::ASCIIToUTF16(name), &KroffMemoryBalancerCallback)) {}

KroffMemoryBalancer::~KroffMemoryBalancer() { mBalancer.reset(); }

void KroffMemoryBalancer::KroffMemoryBalancerCallback(const uint64_t& value) {
  // The session's current bridge, whichever balancer reports.
  boost::shared_ptr<KroffMemoryBalancer> bridge = Instance();
  if (bridge && bridge->mCallback) bridge->mCallback(value);
}

boost::shared_ptr<KroffMemoryBalancer> KroffMemoryBalancer::Instance() { return Vistarix::GetMemoryBalancer(); }

void KroffMemoryBalancer::Init(const char* name, Callback callback) {
  // Without a session nothing is built: a balancer announces itself to the
  // other applications, so a throw-away one is not harmless.
  if (!Vistarix::Current() || Instance()) return;
  boost::shared_ptr<KroffMemoryBalancer> bridge(new KroffMemoryBalancer(name, callback));
  Vistarix::SetMemoryBalancerIfNone(bridge);
}

void KroffMemoryBalancer::SetApplicationState(const _QXMemoryBalancerApplicationState& state) {
  if (auto bridge = Instance()) {
    bridge->mBalancer->SetApplicationState(state.value1, state.value2, state.value3,
                                           memorybalancer::MemoryPriority(state.priority));
  }
}

uint64_t KroffMemoryBalancer::GetMinimumMemoryToUseForOtherApplications() {
  auto bridge = Instance();
  return bridge ? bridge->mBalancer->GetMinumumMemoryToUseForOtherApplications() : 0;
}

uint64_t KroffMemoryBalancer::GetMemoryToUseForOtherApplications() {
  auto bridge = Instance();
  return bridge ? bridge->mBalancer->GetMemoryToUseForOtherApplications() : 0;
}

void KroffMemoryBalancer::SetMemoryToUseForOtherApplications(const uint64_t& value) {
  if (auto bridge = Instance()) bridge->mBalancer->SetMemoryToUseForOtherApplications(value);
}

}  // namespace Vistarix
