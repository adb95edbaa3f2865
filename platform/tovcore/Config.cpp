/*
 * Holds process-wide settings behind three separate locks: the client's identity strings, the
 * installed error manager and the installed localizer. Identity values are copied in and out under
 * their mutex. RaiseError goes through the manager when there is one and otherwise throws a
 * standard exception, while LocalizeString falls back to the key itself.
 */
#include "tovcore/Config.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "tovcore/UTF.h"

namespace tovcore {
namespace config {
namespace {

struct Identity {
  std::mutex mutex;
  bool nameSet = false;
  std::u16string name, version, internalVersion, company, build;
};
// Allocated once and never freed, so the identity stays usable while other static objects are
// being destroyed. The two mutexes below follow the same pattern.
Identity& TheIdentity() {
  static Identity* id = new Identity;
  return *id;
}

std::shared_mutex& ManagerMutex() {
  static std::shared_mutex* m = new std::shared_mutex;
  return *m;
}
ErrorManager* sManager = nullptr;  // guarded by ManagerMutex

std::mutex& LocalizerMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Guarded by LocalizerMutex; the object belongs to whoever installed it.
Localizer* sLocalizer = nullptr;

}  // namespace

bool IsClientNameInitialized() {
  Identity& id = TheIdentity();
  std::lock_guard<std::mutex> lock(id.mutex);
  return id.nameSet;
}

// Generates a setter and getter pair for one Identity field. The getter returns a copy made under
// the lock, so a concurrent setter cannot change a string the caller is reading.
#define TOV_IDENTITY_FIELD(Setter, Getter, field) \
  void Setter(const std::u16string& v) {          \
    Identity& id = TheIdentity();                 \
    std::lock_guard<std::mutex> lock(id.mutex);   \
    id.field = v;                                 \
  }                                               \
  std::u16string Getter() {                       \
    Identity& id = TheIdentity();                 \
    std::lock_guard<std::mutex> lock(id.mutex);   \
    return id.field;                              \
  }

void SetClientName(const std::u16string& v) {
  Identity& id = TheIdentity();
  std::lock_guard<std::mutex> lock(id.mutex);
  id.name = v;
  // Set even for an empty name, so IsClientNameInitialized tells "set to empty" from "never set".
  id.nameSet = true;
}
std::u16string GetClientName() {
  Identity& id = TheIdentity();
  std::lock_guard<std::mutex> lock(id.mutex);
  return id.name;
}
TOV_IDENTITY_FIELD(SetClientVersion, GetClientVersion, version)
TOV_IDENTITY_FIELD(SetClientInternalVersion, GetClientInternalVersion, internalVersion)
TOV_IDENTITY_FIELD(SetClientCompanyName, GetClientCompanyName, company)
TOV_IDENTITY_FIELD(SetClientBuildNumber, GetClientBuildNumber, build)
#undef TOV_IDENTITY_FIELD

void ResetClientIdentityForTesting() {
  Identity& id = TheIdentity();
  std::lock_guard<std::mutex> lock(id.mutex);
  id.nameSet = false;
  id.name.clear();
  id.version.clear();
  id.internalVersion.clear();
  id.company.clear();
  id.build.clear();
}

int ErrorManager::PurgeMemory(unsigned long) { return 0; }
void ErrorManager::IncrementLazilyDisplayErrors() { ++mLazyDisplayCount; }
void ErrorManager::DecrementLazilyDisplayErrors() { --mLazyDisplayCount; }
DeferredErrorReporter* ErrorManager::NewDeferredErrorReporter(bool) { return new DeferredErrorReporter; }

ErrorManager* ErrorManager::Get(bool) {
  std::shared_lock<std::shared_mutex> lock(ManagerMutex());
  return sManager;
}

void ErrorManager::Set(ErrorManager* manager) {
  // The exclusive lock waits for threads raising through RaiseError, which hold it shared.
  // ThrowError must therefore not call Set on its own thread, as it would wait for itself.
  std::unique_lock<std::shared_mutex> lock(ManagerMutex());
  sManager = manager;
}

void RaiseError(ErrorLevel level, const char* key) {
  {
    // Held while the manager throws, so the manager cannot be uninstalled
    // and deleted under a thread that is raising through it.
    std::shared_lock<std::shared_mutex> lock(ManagerMutex());
    if (sManager) {
      static const ReplacementValue none;
      // ThrowError does not return; its exception releases the shared lock on the way out. The
      // code after this block runs only without a manager.
      sManager->ThrowError(level, key ? key : "", 0, 0, false, none, none, none, none);
    }
  }
  std::string text = key ? key : "";
  // Cuts at the first '=': "Some/Key=Disk full" throws "Disk full", and a key without '=' is
  // thrown whole.
  size_t eq = text.find('=');
  if (eq != std::string::npos) text = text.substr(eq + 1);
  throw std::runtime_error(text);
}

void Localizer::Set(Localizer* localizer, const filesupport::File& folder) {
  std::lock_guard<std::mutex> lock(LocalizerMutex());
  sLocalizer = localizer;
  // The dictionary loads under the mutex, so Get on another thread waits until it is ready.
  // LoadDictionary must not call Get or LocalizeString, since the mutex is not recursive.
  if (localizer && !folder.IsEmpty()) localizer->LoadDictionary(folder.GetFullPath());
}

Localizer* Localizer::Get() {
  std::lock_guard<std::mutex> lock(LocalizerMutex());
  return sLocalizer;
}

bool Localizer::IsInitialized() { return Get() != nullptr; }

std::u16string LocalizeString(const char* key) {
  if (Localizer* l = Localizer::Get()) return l->GetLocalizedString(key);
  // Unlike RaiseError, this keeps any part before '='. A null key gives an empty string.
  return UTF8to16(key ? std::string(key) : std::string());
}

}  // namespace config
}  // namespace tovcore
