// The dispatcher's rows that the engine computes itself: identifiers, time
// arithmetic and text form, interface versions and the unit-test table.
// A null pointer argument makes a row do nothing and answer 0.
#include <cstring>
#include <string>

#include "base/KroffTypes.h"
#include "api/KroffUnitTests.h"
#include "api/VistaroDispatchRows.h"
#include "tovcore/Guid.h"

namespace Vistarix {
namespace rows {
namespace {
constexpr uintptr_t kAPIVersion = VISTARO_API_VERSION;

template <void (*Op)(_QXTime64&, const _QXTime64&)>
uintptr_t TimeOp(void* p1, void* p2) {
  if (!p1 || !p2) return 0;
  auto* a = static_cast<_QXTime64*>(p1);
  _QXTime64 result = *a;
  Op(result, *static_cast<const _QXTime64*>(p2));  // raises before *p1 changes
  *a = result;
  return 0;
}
}  // namespace

uintptr_t MakeUniqueID(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  if (p1) *static_cast<_QXGUID*>(p1) = ConvertGUID(tovcore::utility::Guid::CreateUnique());
  return 0;
}

uintptr_t MakeID(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  if (!p1 || !p2) return 0;
  // Exactly 36 characters are looked at, and no further than a NUL before them.
  const char* text = static_cast<const char*>(p2);
  const size_t length = strnlen(text, 36);
  tovcore::utility::Guid g;
  if (tovcore::utility::Guid::Parse(text, length, &g)) *static_cast<_QXGUID*>(p1) = ConvertGUID(g);
  return 0;
}

uintptr_t GetIDString(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  if (!p1 || !p2) return 0;
  const std::string text = ConvertGUID(*static_cast<const _QXGUID*>(p1)).ToUTF8String();
  std::memcpy(p2, text.c_str(), text.size() + 1);
  return 0;
}

uintptr_t Time64Add(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) { return TimeOp<&TimeAdd>(p1, p2); }
uintptr_t Time64Subtract(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  return TimeOp<&TimeSubtract>(p1, p2);
}
uintptr_t Time64Multiply(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  return TimeOp<&TimeMultiply>(p1, p2);
}
uintptr_t Time64Divide(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  return TimeOp<&TimeDivide>(p1, p2);
}

uintptr_t Time64Archive(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  if (!p1 || !p2) return 0;
  char text[33];
  TimeArchive(text, *static_cast<const _QXTime64*>(p2));  // raises before the buffer changes
  std::memcpy(p1, text, sizeof text);
  return 0;
}

uintptr_t Time64Unarchive(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  if (!p1 || !p2) return 0;
  // The text form is 33 characters; a shorter text (a NUL before them) is
  // not read past its end, and leaves the time as it was.
  const char* text = static_cast<const char*>(p2);
  if (strnlen(text, 33) < 33) return 0;
  *static_cast<_QXTime64*>(p1) = TimeUnarchive(text);
  return 0;
}

uintptr_t IsCompatibleVersion(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  return (uint32_t(reinterpret_cast<uintptr_t>(p1)) & 0xFFFF0000u) == 0x10000u ? 1 : 0;
}

uintptr_t GetVersion(const DispatchObject&, void*, void*, QXNotifyProc, void*) { return kAPIVersion; }
uintptr_t GetAppInstalled(const DispatchObject&, void*, void*, QXNotifyProc, void*) { return 1; }

uintptr_t GetUnitTests(const DispatchObject&, void*, void*, QXNotifyProc, void*) {
  return reinterpret_cast<uintptr_t>(KroffUnitTests_getTests());
}

}  // namespace rows
}  // namespace Vistarix
