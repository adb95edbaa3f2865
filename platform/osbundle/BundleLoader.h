// The main bundle's private frameworks folder and the loading of a framework
// bundle from it, in place of the system's bundle services.
//
// A framework bundle "<name>.framework" is a folder holding the shared
// library "<name>". The running program's private frameworks folder is
// "<folder of the executable>/../Frameworks" (the executable found through
// /proc/self/exe, so a symbolic link to the program works), unless the
// environment variable VISTARIX_FRAMEWORKS_DIR names another folder. The
// variable is ignored in a set-user-ID or otherwise privileged process.
//
// Nothing here allocates through the C++ runtime or throws, so a C host can
// link it without the C++ library.
#pragma once
#include <cstddef>

namespace osbundle {

// The environment variable that overrides the private frameworks folder.
constexpr const char kFrameworksFolderVariable[] = "VISTARIX_FRAMEWORKS_DIR";

// What a lookup found missing.
enum class LookupFailure {
  kNone = 0,
  kNoFrameworksFolder,  // the program has no private frameworks folder
  kNoBundle,            // no "<name>.framework" folder in it
  kNotLoadable,         // the bundle's library is missing or cannot be loaded
  kNoEntry,             // the library has no function of that name
};

// The outcome of a lookup, with a sentence saying what was missing.
struct LookupResult {
  void* function = nullptr;
  LookupFailure failure = LookupFailure::kNone;
  char message[1024] = {};
};

// Writes the private frameworks folder into `out` (NUL-terminated) and
// answers true; false when the program has none (the executable's path cannot
// be read, the path does not fit, or the folder does not exist), with the
// path that was tried still written when there was one.
bool PrivateFrameworksFolder(char* out, size_t size);

// Looks up `functionName` in the bundle `bundleName` (such as
// "vistarix.framework") of the private frameworks folder. The library is
// opened with RTLD_NOW | RTLD_LOCAL and never closed, so the function stays
// valid for the rest of the process. Answers the function's address, or null
// with the reason in `result` (when given).
void* LookUpBundleFunction(const char* bundleName, const char* functionName, LookupResult* result);

}  // namespace osbundle
