// The engine's command dispatcher: every command of the host reaches the
// engine through VistaroFunctionImpl. Each selector has one row, whose
// columns say how its first trace line reads, at which level, which kind of
// handle the command acts on, and which handler does the work. The
// dispatcher writes the trace line, finds the object of the handle (and pins
// it, where a registry holds that kind) once, then calls the handler.
//
// Stateless apart from the trace lines' cached switches and the resolvers:
// it runs on the caller's thread and may be entered from several host
// threads at once. The resolver slots are atomic; registries install theirs
// while the library loads.
#pragma once
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "vistarix/VistaroSelectors.h"

namespace Vistarix {

uintptr_t VistaroFunctionImpl(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon);

// ---- the handle column ----
// The kind of object a row's handle (obj) names. A row whose command ignores
// obj is kNone, whatever the host passes: the dispatcher then never reads
// the handle.
enum class DispatchHandle : uint8_t {
  kNone,            // a global command
  kSession,         // the session object
  kPlayer,          // a QXPlayer
  kClipOrSequence,  // a QXBaseSequence of either kind
  kClip,            // a QXBaseSequence of kind kQXClipKind
  kSequence,        // a QXBaseSequence of kind kQXSequenceKind
  kTrack,           // a QXTrack
  kVideoFrame,      // a VideoFrame
  kRenderSession,   // a render-session holder
};
constexpr size_t kDispatchHandleKinds = size_t(DispatchHandle::kRenderSession) + 1;
// "player", "clip or sequence", ...: how trace lines name a kind.
const char* DispatchHandleName(DispatchHandle kind);

// The object a row acts on, found by the dispatcher before its handler runs.
struct DispatchObject {
  void* handle = nullptr;  // obj as the host passed it
  // The object: the handle's owner word, or what the kind's resolver found;
  // never null when a handler of a row with a handle kind runs. Null for a
  // kNone row.
  void* owner = nullptr;
  // Keeps the object alive until the handler has returned; empty where no
  // registry holds the kind. A handler may take it over (a close hands what
  // may be the last reference to another thread, so that the object is
  // never destroyed on the caller's thread).
  mutable boost::shared_ptr<void> pin;
};

// Finds the live object of a non-null handle of one kind in its registry,
// sets `owner` and pins it in `pin`; false when the registry holds none (a
// freed, unregistered or wrong-kind handle).
using DispatchResolver = bool (*)(void* handle, DispatchObject& out);
// Installs the resolver of a kind: the registry of that kind does, when the
// library loads (one line beside the registry). Null puts back the default,
// which takes the handle's owner word as it stands and pins nothing.
void SetDispatchResolver(DispatchHandle kind, DispatchResolver resolver);
// The object of a handle of the given kind, as a row of that kind gets it.
// False, and the row does nothing and answers 0, for a null handle, a null
// owner word, or a handle the kind's resolver refuses; always true for
// kNone. Handlers use it for a second handle (the clip of kQXAddClip).
bool ResolveDispatchHandle(DispatchHandle kind, void* handle, DispatchObject& out);

// ---- the trace column ----
// How a row's first trace line reads.
enum class DispatchTrace : uint8_t {
  kPlainName,              // "kQXPlay"
  kImplColon,              // "VistaroFunctionImpl:kQXInitMemoryBalancer"
  kImplColonSpace,         // "VistaroFunctionImpl:kQXInitVistarix: "
  kImplNameColons,         // "VistaroFunctionImpl:kQXIsStopped:: "
  kImplDoubleColon,        // "VistaroFunctionImpl::kQXTime64Divide: "
  kImplDoubleColonFlag,    // as kImplDoubleColon, then p1 as 0 or 1
  kImplDoubleColonHandle,  // as kImplDoubleColon, then "inVistaroObjPtr: " and obj
  kLayerTreeText,          // "VistaroFunctionImpl::kQXProvideLayerTreeDefinition: "
  kOwnTrace,               // the handler writes its own lines
  kSilent,
};

// The handler of one row: the object its handle column names, then the
// command's other inputs.
using DispatchHandler = uintptr_t (*)(const DispatchObject& target, void* p1, void* p2, QXNotifyProc notify,
                                      void* refCon);

struct DispatchRow {
  const char* name;  // the selector's name; null for the values without a command
  DispatchTrace trace;
  uint8_t level;  // of the first trace line, in category "Vistarix"
  DispatchHandle handle;
  DispatchHandler handler;  // null: the row answers as an unknown selector
};

// The row of a selector, or null above the last one.
const DispatchRow* GetDispatchRow(uint32_t sel);
// One row's work: its first trace line, its handle's object found and
// pinned, its handler. A row without a handler answers as an unknown
// selector; a refused handle (see ResolveDispatchHandle) answers 0 without
// the handler, traced at level 2. Exceptions of the handler pass to the
// caller unchanged.
uintptr_t RunDispatchRow(const DispatchRow& row, uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify,
                         void* refCon);

// The selector's name as the trace lines print it ("kQXPlay"); null for the
// values that carry no command.
const char* SelectorName(uint32_t sel);

// The message of the first trace line that the dispatcher writes for a row;
// "" for the values without a command, the silent rows 14 and 37, and
// kQXOpenClip, whose handler writes its own lines. `obj` and `p1` are
// printed by rows 76 and 70.
std::string DispatchTraceText(uint32_t sel, void* obj, void* p1);

// The answer of an unknown selector: all bits set.
constexpr uintptr_t kUnknownSelectorResult = ~uintptr_t(0);

}  // namespace Vistarix
