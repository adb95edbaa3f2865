// Finding the engine's entry in the framework bundle of the host program's
// private frameworks folder.
#pragma once
#include "vistarix/VistaroSelectors.h"

namespace vistaro {

// The framework bundle and its entry.
constexpr const char kFrameworkName[] = "vistarix.framework";
constexpr const char kEntryName[] = "GetVistaroFunction";

using GetVistaroFunctionProc = VistaroFunction (*)(void);

// The address of GetVistaroFunction in the framework (which gets loaded and
// stays loaded), or null with a trace line saying what was missing.
GetVistaroFunctionProc getFuncFuncFromBundle();

}  // namespace vistaro
