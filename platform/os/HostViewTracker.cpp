/*
 * Keeps a process-wide table of watches and routes a view's change callback to the watchers
 * registered for it. Registering points the view's changedProc at Dispatch; removing its last
 * watch clears it.
 */
#include "os/HostViewTracker.h"

#include <map>
#include <mutex>
#include <vector>

namespace os {
namespace {

struct Watch {
  VistaroHostView* view;
  HostViewChanged onChange;
};

struct Tracker {
  // Held while watchers run, so that StopWatching waits for a running one.
  std::recursive_mutex mutex;
  std::map<uint64_t, Watch> watches;
  uint64_t next = 1;
};

Tracker& TheTracker() {
  static Tracker* t = new Tracker;
  return *t;
}

void Dispatch(void* /*engineRef*/, VistaroHostView* view) {
  Tracker& t = TheTracker();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  // Copied out first, because a watcher may start or stop watches on this thread and so change the
  // map during the loop.
  std::vector<HostViewChanged> calls;
  for (auto& w : t.watches)
    if (w.second.view == view) calls.push_back(w.second.onChange);
  for (auto& c : calls)
    if (c) c(view);
}

}  // namespace

uint64_t WatchHostView(VistaroHostView* view, const HostViewChanged& onChange) {
  if (!view) return 0;
  Tracker& t = TheTracker();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  // Tokens start at 1, which leaves 0 to mean no watch.
  const uint64_t token = t.next++;
  t.watches[token] = Watch{view, onChange};
  view->changedProc = &Dispatch;
  view->changedRef = nullptr;
  return token;
}

void StopWatchingHostView(uint64_t token) {
  Tracker& t = TheTracker();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  auto it = t.watches.find(token);
  if (it == t.watches.end()) return;
  VistaroHostView* view = it->second.view;
  t.watches.erase(it);
  // Another watch still needs the callback. Otherwise the view is written to below, so it must
  // outlive its last watch.
  for (auto& w : t.watches)
    if (w.second.view == view) return;
  view->changedProc = nullptr;
  view->changedRef = nullptr;
}

size_t HostViewWatchCount(const VistaroHostView* view) {
  Tracker& t = TheTracker();
  std::lock_guard<std::recursive_mutex> lock(t.mutex);
  size_t n = 0;
  for (auto& w : t.watches)
    if (w.second.view == view) ++n;
  return n;
}

}  // namespace os
