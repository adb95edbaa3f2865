// Change notifications of host views, in place of the platform's view
// notifications: a host calls VistaroHostView_NotifyChanged after it changed a
// view's bounds, frame, scale or visibility, and every watcher of that view is
// called on the host's thread.
#pragma once
#include <cstdint>

#include <boost/function.hpp>

#include <vistarix/VistaroHostView.h>

namespace os {

using HostViewChanged = boost::function<void(VistaroHostView*)>;

// Starts watching `view`; answers a token for StopWatching (0 for a null view).
uint64_t WatchHostView(VistaroHostView* view, const HostViewChanged& onChange);
// Stops one watch. Once it returns, the watcher is not running and will not be called.
void StopWatchingHostView(uint64_t token);
// The number of watches of `view` (tests).
size_t HostViewWatchCount(const VistaroHostView* view);

}  // namespace os
