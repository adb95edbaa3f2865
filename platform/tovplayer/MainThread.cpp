/*
 * Keeps one executor behind a mutex and sends the framework's queued calls to it. CallFunction
 * creates it on first use, while IsCurrentThread and WaitForAll only look at one that exists. Each
 * works on its own copy of the pointer, so the mutex is not held while a call is posted or waited
 * for.
 */
#include "tovplayer/MainThread.h"

#include <mutex>

#include "tovcore/Threads.h"
#include "tovplayer/AudioDeviceRenderer.h"

namespace tovplayer {
namespace {

std::mutex& Mutex() {
  static std::mutex sMutex;
  return sMutex;
}

tovcore::threads::AsyncThreadedExecutorPtr& Executor() {
  static tovcore::threads::AsyncThreadedExecutorPtr sExecutor;
  return sExecutor;
}

tovcore::threads::AsyncThreadedExecutorPtr GetOrStart(bool* started) {
  std::lock_guard<std::mutex> lock(Mutex());
  auto& executor = Executor();
  if (started) *started = !executor;
  if (!executor) executor = tovcore::threads::CreateAsyncThreadedExecutor("tovplayer main thread", 1, 0);
  return executor;
}

tovcore::threads::AsyncThreadedExecutorPtr Current() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Executor();
}

}  // namespace

bool Initialize(bool, bool) {
  bool started = false;
  GetOrStart(&started);
  return started;
}

void Terminate() {
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    // Emptying the shared slot first means a call queued while the old executor drains starts a
    // fresh one.
    executor.swap(Executor());
  }
  if (executor) executor->WaitForAll();
  AudioDeviceRenderer::Instance().StopDevice();
  // The executor joins its thread when the last reference goes (it detaches
  // when that happens on its own thread).
}

void MainThread::CallFunction(const boost::function<void()>& fn) {
  if (!fn) return;
  GetOrStart(nullptr)->Post(fn);
}

bool MainThread::IsCurrentThread() {
  auto executor = Current();
  return executor && executor->IsCurrentThread();
}

void MainThread::WaitForAll() {
  if (auto executor = Current()) executor->WaitForAll();
}

}  // namespace tovplayer
