// Shared state of the in-process media link (the script, the counters and
// the servers handed out). Internal to the stand-in.
#pragma once
#include <mutex>

#include "corvane/LinkTestControl.h"

namespace corvane {
namespace detail {

std::mutex& StateMutex();
// Both under StateMutex().
testcontrol::Script& ScriptLocked();
testcontrol::Counters& CountersLocked();
// The scripted encoder's state, and its item answers held back.
testcontrol::EncoderLog& EncoderLogLocked();
std::vector<tovcore::threads::Task>& HeldOutputItemsLocked();
void SetLastFileServer(const FileServerPtr& server);
void SetLastEncoderServer(const EncoderServerPtr& server);

// What a scripted outcome hands over: a server or none, and the status.
inline bool OutcomeHasServer(testcontrol::Outcome o) {
  return o == testcontrol::Outcome::kOnline || o == testcontrol::Outcome::kOfflineWithServer;
}
inline ConnectionStatus OutcomeStatus(testcontrol::Outcome o) {
  return (o == testcontrol::Outcome::kOnline || o == testcontrol::Outcome::kOnlineEmpty) ? kConnectionStatus_OK
                                                                                         : kConnectionStatus_Offline;
}

// Posts `task` to the link thread, where it first passes `gate`.
void PostAnswer(tovcore::threads::Gate& gate, const tovcore::threads::Task& task);
// Posts to link thread `index` (the next in turn when negative) after
// `delayMs` on the core clock's time scale.
void PostOnLinkThread(int index, const tovcore::threads::Task& task, int delayMs = 0);

// What FileServer::OpenFile hands the open to.
class SourceOpener {
 public:
  virtual ~SourceOpener() = default;
  virtual void OpenFile(const OpenFileCallback& callback, const tovcore::filesupport::File& file) = 0;
};
boost::shared_ptr<SourceOpener> MakeScriptedOpener();
boost::shared_ptr<SourceOpener> MakeMediaServerOpener();

}  // namespace detail
}  // namespace corvane
