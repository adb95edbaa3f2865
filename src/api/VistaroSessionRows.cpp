// The dispatcher's rows of the engine session: start and end, the memory
// balancer, the supported formats, the encoder's formats and presets, and
// the media cache folder.
#include "api/KroffMemoryBalancer.h"
#include "api/Vistarix.h"
#include "api/VistaroDispatchRows.h"
#include "tovcore/UTF.h"

namespace Vistarix {
namespace rows {

// The version comes as the value of p1 itself, not behind a pointer, and the result is the
// factory's pointer as an integer. The calling thread is registered as the main one before the
// version is looked at, so a refused start registers it too.
uintptr_t InitVistarix(const DispatchObject&, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  Vistarix::RegisterMainThread();
  const uint32_t version = uint32_t(reinterpret_cast<uintptr_t>(p1));
  // The upper 16 bits must be exactly 1 and the lower 16 are ignored: 0x10003 goes on to the
  // factory, 0x20000 gets 0 and never reaches it.
  if ((version & 0xFFFF0000u) != 0x10000u) return 0;
  return reinterpret_cast<uintptr_t>(Vistarix::VistarixFactory(static_cast<const QXHostInfo*>(p2), notify, refCon));
}

uintptr_t ShutDownVistaro(const DispatchObject&, void*, void*, QXNotifyProc, void*) {
  Vistarix::VistarixFree();
  return 0;
}

uintptr_t InitMemoryBalancer(const DispatchObject&, void* p1, void* p2, QXNotifyProc, void*) {
  KroffMemoryBalancer::Init(static_cast<const char*>(p1), reinterpret_cast<KroffMemoryBalancer::Callback>(p2));
  return 0;
}

uintptr_t MemoryBalancerSetApplicationState(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  if (p1) KroffMemoryBalancer::SetApplicationState(*static_cast<const _QXMemoryBalancerApplicationState*>(p1));
  return 0;
}

// The amount goes back through p1, a 64-bit integer of the host's; the row's own result is 0
// whether or not anything was written.
uintptr_t MemoryBalancerGetMinimumMemory(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  if (p1) *static_cast<uint64_t*>(p1) = KroffMemoryBalancer::GetMinimumMemoryToUseForOtherApplications();
  return 0;
}

uintptr_t MemoryBalancerGetMemory(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  if (p1) *static_cast<uint64_t*>(p1) = KroffMemoryBalancer::GetMemoryToUseForOtherApplications();
  return 0;
}

uintptr_t MemoryBalancerSetMemory(const DispatchObject&, void* p1, void*, QXNotifyProc, void*) {
  if (p1) KroffMemoryBalancer::SetMemoryToUseForOtherApplications(*static_cast<const uint64_t*>(p1));
  return 0;
}

uintptr_t GetSupportedFormats(const DispatchObject&, void*, void*, QXNotifyProc, void*) {
  Vistarix::GetSupportedFormats();
  return 0;
}

uintptr_t GetZULFormatNames(const DispatchObject&, void*, void*, QXNotifyProc notify, void* refCon) {
  Vistarix::GetZULFormatNames(notify, refCon);
  return 0;
}

uintptr_t GetZULPresetNames(const DispatchObject&, void* p1, void*, QXNotifyProc notify, void* refCon) {
  _QXGUID id{};
  if (p1) id = *static_cast<const _QXGUID*>(p1);
  // Both outcomes return 0, so a null id is told to the host as kQXFailure through its callback.
  if (!p1) {
    Vistarix::CallNotifyProcNoBinding(notify, nullptr, 0, refCon, kQXFailure);
    return 0;
  }
  Vistarix::GetZULPresetNames(id, notify, refCon);
  return 0;
}

uintptr_t SetMediaCacheFolder(const DispatchObject&, void* p1, void*, QXNotifyProc notify, void* refCon) {
  Vistarix::Ptr s = Vistarix::Current();
  // Without an engine session the row ends before the callback is used, so the host gets no answer
  // here, unlike for the null folder below.
  if (!s) return 0;
  const auto* text = static_cast<const char16_t*>(p1);
  // No folder is no request: the stored folder stays, and the host hears a failure.
  if (!text) {
    Vistarix::CallNotifyProcNoBinding(notify, nullptr, 0, refCon, kQXFailure);
    return 0;
  }
  // The folder is copied up to its first zero unit, so the host's text must be terminated.
  s->DoSetMediaCacheFolder(std::u16string(text), notify, refCon);
  return 0;
}

uintptr_t GetMediaCacheFolder(const DispatchObject&, void*, void*, QXNotifyProc notify, void* refCon) {
  if (Vistarix::Ptr s = Vistarix::Current()) s->DoGetMediaCacheFolder(notify, refCon);
  return 0;
}

}  // namespace rows
}  // namespace Vistarix
