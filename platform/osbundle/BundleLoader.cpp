#include "osbundle/BundleLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osbundle {
namespace {

constexpr const char kFrameworkSuffix[] = ".framework";

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts the last path component (and the slash before it) off `path`; the
// root stays "/".
void DropLastComponent(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) {
    strcpy(path, ".");
  } else if (slash == path) {
    path[1] = '\0';
  } else {
    *slash = '\0';
  }
}

// The path of the running executable, with symbolic links resolved.
bool ExecutablePath(char* out, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", out, size);
  if (n <= 0 || size_t(n) >= size) return false;
  out[n] = '\0';
  return true;
}

// Records the failure and its sentence (a path may shorten it).
void Fail(LookupResult* result, LookupFailure failure, const char* format, ...) {
  if (!result) return;
  result->failure = failure;
  va_list args;
  va_start(args, format);
  vsnprintf(result->message, sizeof result->message, format, args);
  va_end(args);
}

}  // namespace

bool PrivateFrameworksFolder(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  // secure_getenv ignores the variable when the process runs with privileges
  // it did not get from its user, so the variable cannot make such a program
  // load another library.
  const char* forced = secure_getenv(kFrameworksFolderVariable);
  if (forced && *forced) {
    if (strlen(forced) >= size) return false;
    strcpy(out, forced);
    return IsFolder(out);
  }
  char exe[PATH_MAX];
  if (!ExecutablePath(exe, sizeof exe)) return false;
  DropLastComponent(exe);  // the executable's folder
  DropLastComponent(exe);  // its parent
  const int n = snprintf(out, size, "%s%sFrameworks", exe, strcmp(exe, "/") == 0 ? "" : "/");
  if (n < 0 || size_t(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return IsFolder(out);
}

void* LookUpBundleFunction(const char* bundleName, const char* functionName, LookupResult* result) {
  if (result) *result = LookupResult();
  char folder[PATH_MAX];
  if (!PrivateFrameworksFolder(folder, sizeof folder)) {
    if (folder[0])
      Fail(result, LookupFailure::kNoFrameworksFolder, "no private frameworks folder: %s does not exist", folder);
    else
      Fail(result, LookupFailure::kNoFrameworksFolder,
           "no private frameworks folder could be determined (the program's own path is unreadable or too long)");
    return nullptr;
  }

  char bundle[PATH_MAX];
  if (snprintf(bundle, sizeof bundle, "%s/%s", folder, bundleName) >= int(sizeof bundle) || !IsFolder(bundle)) {
    Fail(result, LookupFailure::kNoBundle, "no %s in %s", bundleName, folder);
    return nullptr;
  }

  // The library inside "<name>.framework" is called "<name>".
  char name[NAME_MAX + 1];
  snprintf(name, sizeof name, "%s", bundleName);
  const size_t nameLength = strlen(name), suffixLength = strlen(kFrameworkSuffix);
  if (nameLength > suffixLength && strcmp(name + nameLength - suffixLength, kFrameworkSuffix) == 0)
    name[nameLength - suffixLength] = '\0';
  char library[PATH_MAX];
  if (snprintf(library, sizeof library, "%s/%s", bundle, name) >= int(sizeof library)) {
    Fail(result, LookupFailure::kNotLoadable, "the path of the library in %s is too long", bundle);
    return nullptr;
  }

  // Never closed: the framework stays loaded for the rest of the process.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    Fail(result, LookupFailure::kNotLoadable, "cannot load %s: %s", library, why ? why : "unknown error");
    return nullptr;
  }
  dlerror();
  void* function = dlsym(handle, functionName);
  if (!function) {
    Fail(result, LookupFailure::kNoEntry, "no %s in %s", functionName, library);
    return nullptr;
  }
  if (result) result->function = function;
  return function;
}

}  // namespace osbundle
