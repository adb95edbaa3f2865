// The engine's error type, the error manager and localizer it installs in
// the core framework, and the cutting of localisation keys.
#pragma once
#include <exception>
#include <list>
#include <mutex>
#include <string>

#include "tovcore/Config.h"

namespace Vistarix {

// A failure inside the engine. The message is UTF-16; what() gives its UTF-8
// form, so that diagnostics that catch std::exception show it too.
class VistarixException : public std::exception {
 public:
  VistarixException(std::u16string message, bool throwFlag, bool levelZero);
  const char* what() const noexcept override { return mUTF8.c_str(); }

  std::u16string mMessage;
  bool mThrowFlag;
  bool mLevelZero;

 private:
  std::string mUTF8;
};

struct PendingError {
  std::u16string mMessage;
  bool mThrowFlag;
  bool mLevelZero;
};

// Made by the session and installed in the core framework while the session
// lasts; any thread may run a function through it. The pending errors are
// process-wide under a mutex of their own (in the .cpp), held only to change
// or copy the list.
class VistaroErrorManager : public tovcore::config::ErrorManager {
 public:
  int PurgeMemory(unsigned long) override { return 0; }
  int ExecuteFunctionAndConvertException(const boost::function<int()>& fn) override;
  int ExecuteFunctionWithTopLevelExceptionHandler(const boost::function<int()>& fn) override;
  [[noreturn]] void ThrowError(tovcore::config::ErrorLevel level, const char* key, unsigned int number, int value,
                               bool flag, const tovcore::config::ReplacementValue& r1,
                               const tovcore::config::ReplacementValue& r2, const tovcore::config::ReplacementValue& r3,
                               const tovcore::config::ReplacementValue& r4) const override;
  // Discards every pending error.
  void HandlePendingEvents();

  // The process-wide pending errors (a copy, for inspection).
  static std::list<PendingError> PendingErrors();
};

// One per process, made once under GlobalMutex and only read afterwards, on
// any thread.
class VistaroLocalizer : public tovcore::config::Localizer {
 public:
  std::u16string GetLocalizedString(const char* key) const override;
  void LoadDictionary(const std::u16string&) override {}
};

// The text to show for a localisation key: what follows the first "=" (a
// surrounding "($$$/" ... ")" removed first), or the text unchanged.
std::u16string StripZString(const char* text);

// Installs the engine's localizer unless one is installed; the one instance
// is kept for the life of the process.
void InitLocalizer();
VistaroLocalizer* GetEngineLocalizer();

// The engine's global mutex (guards the localizer's installation).
std::mutex& GlobalMutex();

}  // namespace Vistarix
