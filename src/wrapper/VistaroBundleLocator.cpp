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

extern "C" VistaroFunction vistaroFunctionLocator(void) {
  vistaro::GetVistaroFunctionProc entry = vistaro::getFuncFuncFromBundle();
  return entry ? entry() : nullptr;
}
