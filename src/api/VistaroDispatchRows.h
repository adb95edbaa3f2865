// The handlers of the dispatcher's rows, one per selector, defined with the
// operations they reach. A row whose handler is not linked in answers as an
// unknown selector.
#pragma once
#include "api/VistaroFunction.h"

namespace Vistarix {
namespace rows {

#define VX_DISPATCH_ROW(name) uintptr_t name(void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon)

// Identifiers, times, versions and the unit-test table.
VX_DISPATCH_ROW(MakeUniqueID);
VX_DISPATCH_ROW(MakeID);
VX_DISPATCH_ROW(GetIDString);
VX_DISPATCH_ROW(Time64Add);
VX_DISPATCH_ROW(Time64Subtract);
VX_DISPATCH_ROW(Time64Multiply);
VX_DISPATCH_ROW(Time64Divide);
VX_DISPATCH_ROW(Time64Archive);
VX_DISPATCH_ROW(Time64Unarchive);
VX_DISPATCH_ROW(IsCompatibleVersion);
VX_DISPATCH_ROW(GetVersion);
VX_DISPATCH_ROW(GetAppInstalled);
VX_DISPATCH_ROW(GetUnitTests);
// The engine session.
VX_DISPATCH_ROW(InitVistarix);
VX_DISPATCH_ROW(ShutDownVistaro);
VX_DISPATCH_ROW(InitMemoryBalancer);
VX_DISPATCH_ROW(MemoryBalancerSetApplicationState);
VX_DISPATCH_ROW(MemoryBalancerGetMinimumMemory);
VX_DISPATCH_ROW(MemoryBalancerGetMemory);
VX_DISPATCH_ROW(MemoryBalancerSetMemory);
VX_DISPATCH_ROW(GetSupportedFormats);
VX_DISPATCH_ROW(GetZULFormatNames);
VX_DISPATCH_ROW(GetZULPresetNames);
VX_DISPATCH_ROW(SetMediaCacheFolder);
VX_DISPATCH_ROW(GetMediaCacheFolder);
// Rows that reach no operation.
VX_DISPATCH_ROW(TraceOnly);

}  // namespace rows
}  // namespace Vistarix
