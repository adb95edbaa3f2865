// The host link server as the folders below the engine session see it: the
// engine's own media-link server through which other applications (the
// encoder) pull an export's frames and audio. The link folder builds it;
// the session holds it and hands it to the exports it creates.
//
// Owned by shared pointers (the session, the exports); the server's own
// header says which threads call it.
#pragma once
#include <boost/shared_ptr.hpp>

namespace Vistarix {

class HostLinkServer {
 public:
  virtual ~HostLinkServer() = default;
  // Unregisters from the link manager and stops serving, so that a server
  // built next under the same name is the one that answers. Called once,
  // before the session lets the server go.
  virtual void Shutdown() = 0;
};
using HostLinkServerPtr = boost::shared_ptr<HostLinkServer>;

}  // namespace Vistarix
