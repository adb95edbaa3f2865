#include "wrapper/VistaroBundleLocator.h"

#include <stdio.h>

#include "osbundle/BundleLoader.h"
#include "vistarix/Vistaro.h"
#include "wrapper/VistaroTrace.h"

namespace vistaro {

GetVistaroFunctionProc getFuncFuncFromBundle() {
  osbundle::LookupResult result;
  void* entry = osbundle::LookUpBundleFunction(kFrameworkName, kEntryName, &result);
  if (!entry) {
    char line[1200];
    snprintf(line, sizeof line, "getFuncFuncFromBundle: %s", result.message);
    Trace(line);
    return nullptr;
  }
  return reinterpret_cast<GetVistaroFunctionProc>(entry);
}

}  // namespace vistaro

// Also serves Vistaro_init, so a host's loader and the plain start report a
// framework whose entry answers nothing in the same words.
extern "C" VistaroFunction vistaroFunctionLocator(void) {
  vistaro::GetVistaroFunctionProc entry = vistaro::getFuncFuncFromBundle();
  if (!entry) return nullptr;
  VistaroFunction dispatcher = entry();
  if (!dispatcher) vistaro::Trace("vistaroFunctionLocator: GetVistaroFunction answered no dispatcher");
  return dispatcher;
}
