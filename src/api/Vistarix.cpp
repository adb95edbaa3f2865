#include "api/Vistarix.h"

#include <mutex>

namespace Vistarix {
namespace {
std::mutex sTestExecutorMutex;
tovcore::threads::AsyncThreadedExecutorPtr* sTestExecutor = nullptr;
}  // namespace

tovcore::threads::AsyncThreadedExecutorPtr Vistarix::GetExecutor() {
  std::lock_guard<std::mutex> lock(sTestExecutorMutex);
  return sTestExecutor ? *sTestExecutor : tovcore::threads::AsyncThreadedExecutorPtr();
}

void Vistarix::SetExecutorForTesting(const tovcore::threads::AsyncThreadedExecutorPtr& executor) {
  std::lock_guard<std::mutex> lock(sTestExecutorMutex);
  if (!sTestExecutor) sTestExecutor = new tovcore::threads::AsyncThreadedExecutorPtr;
  *sTestExecutor = executor;
}

}  // namespace Vistarix
