// What the engine's top lends the folders below it: the dispatcher's address
// that every handle carries, the session executor, the way to show a message
// to the host and to learn the file server's build number, and the road to
// the media link's file server. The
// dispatcher installs its address when the library loads; the session
// installs the others when it is published and clears them when the last
// release unpublishes it. Without them a handle carries no dispatcher, there
// is no session executor, a message goes nowhere and the build number is
// empty.
//
// Process-wide. Any thread: one mutex guards the slots, held only to copy
// them; an installed function is called after it is let go.
#pragma once
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/MediaLink.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF16StringStream.h"
#include "vistarix/VistaroTypes.h"

namespace Vistarix {

// ---- installed by the dispatcher and the session ----
// The address GetVistaroFunction answers; null clears it.
void SetDispatcherAddress(void* dispatcher);
// The dispatcher a new handle carries in its first word, or null.
void* GetDispatcherAddress();

// The session executor "Kroff render thread"; an empty pointer clears it.
void SetSessionExecutor(const tovcore::threads::AsyncThreadedExecutorPtr& executor);
// The executor installed for testing if any, else the session's, else empty.
tovcore::threads::AsyncThreadedExecutorPtr GetSessionExecutor();
// Tests of code that posts to the session executor without a whole session
// install one here; it wins over the session's. An empty pointer removes it.
void SetSessionExecutorForTesting(const tovcore::threads::AsyncThreadedExecutorPtr& executor);

// Shows a UTF-8 text to the host through the session (status 3); the
// session's function handles a session that has ended. Empty clears it.
using SessionMessageFunction = boost::function<void(const std::string&)>;
void SetSessionMessageFunction(const SessionMessageFunction& fn);
// The build number of the media link's file server; empty clears it.
using SessionBuildNumberFunction = boost::function<std::u16string()>;
void SetSessionBuildNumberFunction(const SessionBuildNumberFunction& fn);

// A user of the file server: called exactly once with the status and the
// file server (empty when there is none).
using FileServerRequest = boost::function<void(corvane::ConnectionStatus, boost::shared_ptr<corvane::FileServer>)>;
// The session's way of handing out the file server (it may queue the
// request while it connects); empty clears it.
using SessionFileServerFunction = boost::function<void(const FileServerRequest&)>;
void SetSessionFileServerFunction(const SessionFileServerFunction& fn);

// ---- used below the session ----
// A text for the host, nothing when no session is installed: UTF-8 as it
// stands, or UTF-16 converted and cut at its first NUL.
void DisplayMessage(const std::string& text);
void DisplayMessage(const std::u16string& text);
// The file server's build number, or empty.
std::u16string GetBuildNumber();
// Hands the file server to `request` through the session: at once, or later
// when the session's connection settles. Without a session the request is
// called at once, on the calling thread, with status 1 and no server.
void GetSourceServerRef(const FileServerRequest& request);
// Delivers a device description to `proc` (status 11, sender kind 4, null
// binding), as UTF-8 up to its first NUL; nothing when `proc` is null.
void SniffIODevicesNotify(QXNotifyProc proc, void* refCon, tovcore::oUTF16StringStream& text);

}  // namespace Vistarix
