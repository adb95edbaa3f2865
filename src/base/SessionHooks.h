// What other subsystems hand the engine session: the steps they need at the
// last release and where conforming progress goes. Each is installed by its subsystem at start-up.
//
// Process-wide. Any thread installs and reads them: one mutex guards them and
// is held only to copy them; the last release runs the shutdown steps
// outside it, on the releasing thread.
#pragma once
#include <string>

#include <boost/function.hpp>

namespace Vistarix {

// The steps of the last release that run before the session object goes,
// in this order (the export render sessions, the clips' waiting registry,
// then the media cache).
enum ShutdownStep : int {
  kShutdownRenderSessions = 5,
  kShutdownClipsWaitingForMedia = 10,
  kShutdownClipMediaCache = 20,
};

// Adds a step of the last release; steps run in ascending `step` order, then
// in the order added. A hook of the same name is replaced.
void AddShutdownHook(int step, const std::string& name, const boost::function<void()>& hook);
void RemoveShutdownHook(const std::string& name);
// Runs the hooks (each traced and survived if it throws). Called by the last release.
void RunShutdownHooks();

// Conforming progress of a media file, for the clips that show it.
using ConformProgressHandler = boost::function<void(const std::u16string& mediaName, double fraction)>;
void SetConformProgressHandler(const ConformProgressHandler& handler);
ConformProgressHandler GetConformProgressHandler();

}  // namespace Vistarix
