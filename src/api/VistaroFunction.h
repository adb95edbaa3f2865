// The engine's command dispatcher: every command of the host reaches the
// engine through VistaroFunctionImpl.
#pragma once
#include <cstdint>
#include <string>

#include "vistarix/VistaroSelectors.h"

namespace Vistarix {

uintptr_t VistaroFunctionImpl(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon);

// The handler of one selector's row.
using DispatchHandler = uintptr_t (*)(void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon);

// The selector's name as the trace lines print it ("kQXPlay"); null for the
// values that carry no command.
const char* SelectorName(uint32_t sel);

// The message of the first trace line that the dispatcher writes for a row
// (level 7 for the time rows 64 to 69, else 6); "" for the values without a
// command, the silent rows 14 and 37, and kQXOpenClip, whose handler writes
// its own lines. `obj` and `p1` are printed by rows 76 and 70.
std::string DispatchTraceText(uint32_t sel, void* obj, void* p1);

// The answer of an unknown selector: all bits set.
constexpr uintptr_t kUnknownSelectorResult = ~uintptr_t(0);

}  // namespace Vistarix
