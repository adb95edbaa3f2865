// The engine's command dispatcher: every command of the host reaches the
// engine through VistaroFunctionImpl.
#pragma once
#include <cstdint>

#include "vistarix/VistaroSelectors.h"

namespace Vistarix {

uintptr_t VistaroFunctionImpl(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon);

// The handler of one selector's row.
using DispatchHandler = uintptr_t (*)(void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon);

// The selector's name as the trace lines print it ("kQXPlay"); null for the
// values that carry no command.
const char* SelectorName(uint32_t sel);

// The answer of an unknown selector: all bits set.
constexpr uintptr_t kUnknownSelectorResult = ~uintptr_t(0);

}  // namespace Vistarix
