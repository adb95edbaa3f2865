#include "corvane/ProcessCoordination.h"

#include "corvane/LinkState.h"

namespace processcoordination {
namespace {
bool sInitialized = false;
}

bool InitializeClient() {
  std::lock_guard<std::mutex> lock(corvane::detail::StateMutex());
  ++corvane::detail::CountersLocked().initializeClientCalls;
  sInitialized = corvane::detail::ScriptLocked().initializeClientResult;
  return sInitialized;
}

void UninitializeClient() {
  std::lock_guard<std::mutex> lock(corvane::detail::StateMutex());
  ++corvane::detail::CountersLocked().uninitializeClientCalls;
  sInitialized = false;
}

bool IsClientInitialized() {
  std::lock_guard<std::mutex> lock(corvane::detail::StateMutex());
  return sInitialized;
}

}  // namespace processcoordination
