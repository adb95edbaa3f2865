// Application-wide configuration of the core framework: the client's
// identity, and the replaceable error manager and localizer through which the
// framework raises its errors and looks up its texts.
#pragma once
#include <cstdint>
#include <string>

#include <boost/function.hpp>

#include "tovcore/File.h"

namespace tovcore {
namespace config {

// ---- client identity ----
bool IsClientNameInitialized();
void SetClientName(const std::u16string& name);
void SetClientVersion(const std::u16string& version);
void SetClientInternalVersion(const std::u16string& version);
void SetClientCompanyName(const std::u16string& company);
void SetClientBuildNumber(const std::u16string& build);
std::u16string GetClientName();
std::u16string GetClientVersion();
std::u16string GetClientInternalVersion();
std::u16string GetClientCompanyName();
std::u16string GetClientBuildNumber();
// Forgets the identity (tests only).
void ResetClientIdentityForTesting();

// ---- errors ----
enum ErrorLevel : int32_t {
  kErrorLevel_Fatal = 0,
  kErrorLevel_Error = 1,
  kErrorLevel_Warning = 2,
  kErrorLevel_Info = 3,
};

// A value that would replace a placeholder in an error text.
struct ReplacementValue {
  std::u16string text;
};

class DeferredErrorReporter {
 public:
  virtual ~DeferredErrorReporter() = default;
};

class ErrorManager {
 public:
  virtual ~ErrorManager() = default;
  virtual int PurgeMemory(unsigned long bytes);
  virtual void IncrementLazilyDisplayErrors();
  virtual void DecrementLazilyDisplayErrors();
  virtual int ExecuteFunctionAndConvertException(const boost::function<int()>& fn) = 0;
  virtual int ExecuteFunctionWithTopLevelExceptionHandler(const boost::function<int()>& fn) = 0;
  virtual DeferredErrorReporter* NewDeferredErrorReporter(bool);
  // Raises the error; never returns.
  [[noreturn]] virtual void ThrowError(ErrorLevel level, const char* key, unsigned int number, int value, bool flag,
                                       const ReplacementValue& r1, const ReplacementValue& r2,
                                       const ReplacementValue& r3, const ReplacementValue& r4) const = 0;

  // The installed manager, or null. `onlyIfInstalled` is accepted for the
  // framework's signature; without one installed the answer is null either way.
  static ErrorManager* Get(bool onlyIfInstalled);
  // Installs `manager` (null uninstalls). Returns once no thread is inside
  // the previously installed manager, so the caller may then delete it.
  static void Set(ErrorManager* manager);

 protected:
  int mLazyDisplayCount = 0;
};

// Raises an error of the framework through the installed error manager; with
// none installed, throws std::runtime_error with the key's text after "=".
[[noreturn]] void RaiseError(ErrorLevel level, const char* key);

// ---- localisation ----
class Localizer {
 public:
  virtual ~Localizer() = default;
  virtual std::u16string GetLocalizedString(const char* key) const = 0;
  virtual void LoadDictionary(const std::u16string& folder) = 0;

  // Installs `localizer` (not owned) with its dictionary folder.
  static void Set(Localizer* localizer, const filesupport::File& folder);
  static Localizer* Get();
  static bool IsInitialized();
};

// Looks a key up through the installed localizer (the key itself without one).
std::u16string LocalizeString(const char* key);

}  // namespace config
}  // namespace tovcore
