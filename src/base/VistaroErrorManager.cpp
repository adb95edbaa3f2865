/*
 * Carries engine failures from where they are raised to a process-wide list, and supplies the text
 * behind localisation keys. ThrowError turns a key into an exception; the top-level handler
 * catches what its function throws and queues a record of it, which PendingErrors copies and
 * HandlePendingEvents drops. The list and the localizer pointer each have their own mutex, and the
 * two are not taken together here.
 */
#include "base/VistaroErrorManager.h"

#include <boost/function.hpp>

#include "tovcore/UTF.h"

namespace Vistarix {
namespace {

// Both are process-wide and never destroyed, so threads that still raise or
// record errors while the process exits find them intact.
std::mutex& PendingMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::list<PendingError>& Pending() {
  static std::list<PendingError>* l = new std::list<PendingError>;
  return *l;
}
VistaroLocalizer* sLocalizer = nullptr;

void AddPending(PendingError e) {
  std::lock_guard<std::mutex> lock(PendingMutex());
  Pending().push_back(std::move(e));
}

}  // namespace

// The UTF-8 copy is made from mMessage, since the parameter has already been moved from; this
// works because mMessage is declared before mUTF8 and so is initialised first.
VistarixException::VistarixException(std::u16string message, bool throwFlag, bool levelZero)
    : mMessage(std::move(message)), mThrowFlag(throwFlag), mLevelZero(levelZero), mUTF8(tovcore::UTF16to8(mMessage)) {}

int VistaroErrorManager::ExecuteFunctionAndConvertException(const boost::function<int()>& fn) {
  return fn();  // an empty function raises boost::bad_function_call
}

// Answers the function's own result, or 1 after an exception was queued. An empty function ends up
// in the catch-all, as boost::bad_function_call is not a VistarixException.
int VistaroErrorManager::ExecuteFunctionWithTopLevelExceptionHandler(const boost::function<int()>& fn) {
  try {
    return fn();
  } catch (const VistarixException& e) {
    AddPending({e.mMessage, e.mThrowFlag, e.mLevelZero});
  } catch (...) {
    AddPending({u"Unknown error; quitting application", true, true});
  }
  return 1;
}

void VistaroErrorManager::ThrowError(tovcore::config::ErrorLevel level, const char* key, unsigned int, int, bool flag,
                                     const tovcore::config::ReplacementValue&, const tovcore::config::ReplacementValue&,
                                     const tovcore::config::ReplacementValue&,
                                     const tovcore::config::ReplacementValue&) const {
  std::u16string message = tovcore::UTF8to16(key ? std::string(key) : std::string());
  const size_t eq = message.find(u'=');
  if (eq != std::u16string::npos) message = message.substr(eq + 1);
  throw VistarixException(message, flag, level == 0);
}

void VistaroErrorManager::HandlePendingEvents() {
  std::lock_guard<std::mutex> lock(PendingMutex());
  while (!Pending().empty()) Pending().pop_front();
}

std::list<PendingError> VistaroErrorManager::PendingErrors() {
  std::lock_guard<std::mutex> lock(PendingMutex());
  return Pending();
}

std::u16string VistaroLocalizer::GetLocalizedString(const char* key) const {
  return tovcore::UTF8to16(key ? std::string(key) : std::string());
}

// "($$$/A=Open)" loses its first character and the closing bracket, leaving "$$$/A=Open", which
// gives "Open". With no "=", as in "($$$/A)", the original comes back, brackets included; null
// gives an empty string.
std::u16string StripZString(const char* text) {
  std::string s = text ? text : "";
  const std::string original = s;
  if (s.compare(0, 5, "($$$/") == 0) {
    s.erase(0, 1);
    if (!s.empty() && s.back() == ')') s.pop_back();
  }
  const size_t eq = s.find('=');
  if (eq == std::string::npos) return tovcore::UTF8to16(original);
  return tovcore::UTF8to16(s.substr(eq + 1));
}

std::mutex& GlobalMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void InitLocalizer() {
  std::lock_guard<std::mutex> lock(GlobalMutex());
  if (tovcore::config::Localizer::IsInitialized()) return;
  if (!sLocalizer) sLocalizer = new VistaroLocalizer;
  tovcore::config::Localizer::Set(sLocalizer, tovcore::filesupport::File());
}

// Null until InitLocalizer has made the instance, which it does not do while some other localizer
// is installed.
VistaroLocalizer* GetEngineLocalizer() {
  std::lock_guard<std::mutex> lock(GlobalMutex());
  return sLocalizer;
}

}  // namespace Vistarix
