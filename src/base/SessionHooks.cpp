/*
 * Keeps a list of named shutdown steps, sorted as they are inserted, and one conform progress
 * handler, both behind a single mutex. RunShutdownHooks works through a copy of the list and
 * leaves the list itself filled, so a second call would run the same steps again.
 */
#include "base/SessionHooks.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tovcore/Trace.h"

namespace Vistarix {
namespace {

struct Hook {
  int step;
  std::string name;
  boost::function<void()> fn;
};

struct Hooks {
  std::mutex mutex;
  std::vector<Hook> shutdown;
  ConformProgressHandler conform;
};

Hooks& TheHooks() {
  // Allocated once and never deleted, so the hooks stay usable while static objects are destroyed
  // at exit.
  static Hooks* h = new Hooks;
  return *h;
}

}  // namespace

void AddShutdownHook(int step, const std::string& name, const boost::function<void()>& hook) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Erasing first keeps names unique; a replaced hook loses its old place and goes behind the
  // others of its step.
  h.shutdown.erase(std::remove_if(h.shutdown.begin(), h.shutdown.end(), [&](const Hook& k) { return k.name == name; }),
                   h.shutdown.end());
  // upper_bound finds the first larger step: adding 10 to 5, 10, 20 inserts before 20, after the
  // existing 10.
  auto at =
      std::upper_bound(h.shutdown.begin(), h.shutdown.end(), step, [](int s, const Hook& k) { return s < k.step; });
  h.shutdown.insert(at, Hook{step, name, hook});
}

void RemoveShutdownHook(const std::string& name) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.shutdown.erase(std::remove_if(h.shutdown.begin(), h.shutdown.end(), [&](const Hook& k) { return k.name == name; }),
                   h.shutdown.end());
}

void RunShutdownHooks() {
  std::vector<Hook> hooks;
  {
    Hooks& h = TheHooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    // Running from a copy lets a hook add or remove hooks without deadlocking on the mutex; such
    // changes do not affect this run.
    hooks = h.shutdown;
  }
  for (const Hook& k : hooks) {
    if (!k.fn) continue;
    try {
      k.fn();
    } catch (const std::exception& e) {
      TOV_TRACE("Vistarix", 1, "shutdown step " << k.name << " raised: " << e.what());
    } catch (...) {
      TOV_TRACE("Vistarix", 1, "shutdown step " << k.name << " raised an unknown exception");
    }
  }
}

void SetConformProgressHandler(const ConformProgressHandler& handler) {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  TheHooks().conform = handler;
}

ConformProgressHandler GetConformProgressHandler() {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  return TheHooks().conform;
}

}  // namespace Vistarix
