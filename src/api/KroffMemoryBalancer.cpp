#include "api/KroffMemoryBalancer.h"

#include "api/Vistarix.h"
#include "tovcore/UTF.h"

namespace Vistarix {

KroffMemoryBalancer::KroffMemoryBalancer(const char* name, Callback callback)
    : mCallback(callback),
      mBalancer(new memorybalancer::MemoryBalancer(tovcore::ASCIIToUTF16(name), &KroffMemoryBalancerCallback)) {}

KroffMemoryBalancer::~KroffMemoryBalancer() { Stop(); }

void KroffMemoryBalancer::Stop() {
  boost::shared_ptr<memorybalancer::MemoryBalancer> balancer;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    balancer.swap(mBalancer);
  }
  balancer.reset();  // joins the report thread, outside the lock
}

boost::shared_ptr<memorybalancer::MemoryBalancer> KroffMemoryBalancer::Balancer() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBalancer;
}

void KroffMemoryBalancer::KroffMemoryBalancerCallback(const uint64_t& value) {
  // The session's current bridge, whichever balancer reports.
  boost::shared_ptr<KroffMemoryBalancer> bridge = Instance();
  if (bridge && bridge->mCallback) bridge->mCallback(value);
  // When the session let the bridge go meanwhile, it stopped the balancer
  // first, so this last reference ends nothing that still reports.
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
  auto bridge = Instance();
  if (auto balancer = bridge ? bridge->Balancer() : nullptr) {
    balancer->SetApplicationState(state.value1, state.value2, state.value3,
                                  memorybalancer::MemoryPriority(state.priority));
  }
}

uint64_t KroffMemoryBalancer::GetMinimumMemoryToUseForOtherApplications() {
  auto bridge = Instance();
  auto balancer = bridge ? bridge->Balancer() : nullptr;
  return balancer ? balancer->GetMinumumMemoryToUseForOtherApplications() : 0;
}

uint64_t KroffMemoryBalancer::GetMemoryToUseForOtherApplications() {
  auto bridge = Instance();
  auto balancer = bridge ? bridge->Balancer() : nullptr;
  return balancer ? balancer->GetMemoryToUseForOtherApplications() : 0;
}

void KroffMemoryBalancer::SetMemoryToUseForOtherApplications(const uint64_t& value) {
  auto bridge = Instance();
  if (auto balancer = bridge ? bridge->Balancer() : nullptr) balancer->SetMemoryToUseForOtherApplications(value);
}

}  // namespace Vistarix
