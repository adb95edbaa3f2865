/*
 * Routes three requests of the display either to a replacement function or to the engine session.
 * Each request copies its hook under the shared mutex, releases the mutex, and then calls the copy
 * or, when that is empty, the session.
 */
#include "display/QXDisplayHost.h"

#include <mutex>

#include "base/SessionServices.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {
namespace QXDisplayHost {
namespace {
struct Hooks {
  std::mutex mutex;
  MessageFunction message;
  BuildNumberFunction build;
  DescriptionFunction description;
};
Hooks& TheHooks() {
  static Hooks* h = new Hooks;
  return *h;
}
}  // namespace

void SetMessageFunction(const MessageFunction& fn) {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  TheHooks().message = fn;
}

void SetBuildNumberFunction(const BuildNumberFunction& fn) {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  TheHooks().build = fn;
}

void SetDescriptionFunction(const DescriptionFunction& fn) {
  std::lock_guard<std::mutex> lock(TheHooks().mutex);
  TheHooks().description = fn;
}

void DisplayMessage(const std::u16string& text) {
  MessageFunction fn;
  {
    std::lock_guard<std::mutex> lock(TheHooks().mutex);
    // Copied so that the call happens outside the lock: a hook that itself installs a hook or
    // shows a message would otherwise deadlock on this non-recursive mutex.
    fn = TheHooks().message;
  }
  TOV_TRACE("GPUDevice", 6, "DisplayMessage: " << tovcore::UTF16to8(text));
  if (fn)
    fn(text);
  else
    ::Vistarix::DisplayMessage(text);
}

std::u16string GetBuildNumber() {
  BuildNumberFunction fn;
  {
    std::lock_guard<std::mutex> lock(TheHooks().mutex);
    fn = TheHooks().build;
  }
  // The full qualification matters: an unqualified name would find this very function and recurse
  // without end.
  return fn ? fn() : ::Vistarix::GetBuildNumber();
}

void DeliverDeviceDescription(QXNotifyProc notify, void* refCon, const std::u16string& text) {
  DescriptionFunction fn;
  {
    std::lock_guard<std::mutex> lock(TheHooks().mutex);
    fn = TheHooks().description;
  }
  if (fn) return fn(notify, refCon, text);
  // The session takes a stream rather than a string, so the text is wrapped in one.
  tovcore::oUTF16StringStream stream;
  stream << text;
  Vistarix::SniffIODevicesNotify(notify, refCon, stream);
}

}  // namespace QXDisplayHost
}  // namespace Vistarix
