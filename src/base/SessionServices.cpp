/*
 * Holds the slots that upper layers fill and lower code reads, all in one object under one mutex.
 * Setters replace a slot, and getters return a copy. Code that calls an installed function copies
 * it under the lock and calls it afterwards, so that function may use this interface itself
 * without deadlocking. A copy taken just before a slot is cleared can still be called after the
 * clearing.
 */
#include "base/SessionServices.h"

#include <mutex>

#include "base/QXNotify.h"
#include "tovcore/UTF.h"

namespace Vistarix {
namespace {

struct Services {
  std::mutex mutex;
  void* dispatcher = nullptr;
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  tovcore::threads::AsyncThreadedExecutorPtr testExecutor;
  SessionMessageFunction message;
  SessionBuildNumberFunction buildNumber;
  SessionFileServerFunction fileServer;
};

// Never destroyed, so that objects released at exit still find it.
Services& TheServices() {
  static Services* s = new Services;
  return *s;
}

std::string UpToNul(const std::string& s) {
  const size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

}  // namespace

void SetDispatcherAddress(void* dispatcher) {
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  TheServices().dispatcher = dispatcher;
}

void* GetDispatcherAddress() {
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  return TheServices().dispatcher;
}

void SetSessionExecutor(const tovcore::threads::AsyncThreadedExecutorPtr& executor) {
  // Declared before the lock, so it is destroyed after it: locals go in reverse order. Swapping
  // the two declarations would release the old executor with the mutex held.
  tovcore::threads::AsyncThreadedExecutorPtr old;
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  old.swap(TheServices().executor);
  TheServices().executor = executor;
  // `old` goes after the lock: the last reference to an executor joins it.
}

tovcore::threads::AsyncThreadedExecutorPtr GetSessionExecutor() {
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  return TheServices().testExecutor ? TheServices().testExecutor : TheServices().executor;
}

void SetSessionExecutorForTesting(const tovcore::threads::AsyncThreadedExecutorPtr& executor) {
  // The same order as in SetSessionExecutor, for the same reason.
  tovcore::threads::AsyncThreadedExecutorPtr old;
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  old.swap(TheServices().testExecutor);
  TheServices().testExecutor = executor;
}

void SetSessionMessageFunction(const SessionMessageFunction& fn) {
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  TheServices().message = fn;
}

void SetSessionBuildNumberFunction(const SessionBuildNumberFunction& fn) {
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  TheServices().buildNumber = fn;
}

void SetSessionFileServerFunction(const SessionFileServerFunction& fn) {
  std::lock_guard<std::mutex> lock(TheServices().mutex);
  TheServices().fileServer = fn;
}

void DisplayMessage(const std::string& text) {
  SessionMessageFunction fn;
  {
    std::lock_guard<std::mutex> lock(TheServices().mutex);
    fn = TheServices().message;
  }
  if (fn) fn(text);
}

// The cut is made on the converted UTF-8 text, where a zero byte can only come from a NUL
// character.
void DisplayMessage(const std::u16string& text) { DisplayMessage(UpToNul(tovcore::UTF16to8(text))); }

std::u16string GetBuildNumber() {
  SessionBuildNumberFunction fn;
  {
    std::lock_guard<std::mutex> lock(TheServices().mutex);
    fn = TheServices().buildNumber;
  }
  return fn ? fn() : std::u16string();
}

void GetSourceServerRef(const FileServerRequest& request) {
  SessionFileServerFunction fn;
  {
    std::lock_guard<std::mutex> lock(TheServices().mutex);
    fn = TheServices().fileServer;
  }
  // An installed function receives even an empty request; only the fallback checks for one before
  // calling it.
  if (fn)
    fn(request);
  else if (request)
    request(corvane::kConnectionStatus_Offline, boost::shared_ptr<corvane::FileServer>());
}

void SniffIODevicesNotify(QXNotifyProc proc, void* refCon, tovcore::oUTF16StringStream& text) {
  if (!proc) return;
  std::string utf8 = UpToNul(tovcore::UTF16to8(text.str()));
  _QXResult r = MakeResult(kQXDisplayDescription, kQXSenderDeviceDescription);
  // The record points into the local string, so the data is valid only during the callback; a host
  // that needs it longer must copy it. The size does not count the terminating NUL, and an empty
  // text gives a non-null pointer with size 0.
  r.data = &utf8[0];
  r.dataSize = utf8.size();
  r.refCon = refCon;
  // An exception from the host ends here as a trace line, and the result is ignored, so the caller
  // does not learn of it.
  CallHostSwallowing(proc, r);
}

}  // namespace Vistarix
