/*
 * Turns a selector number from the host into one handler call by indexing a constant table of
 * rows. A selector past the table, or a row with a null handler, gets the all-ones answer.
 * Otherwise the row's trace line is written, the handle is turned into an object through the
 * resolver slot of its kind, and the handler runs with that object and the remaining arguments
 * untouched. A handle that yields no object ends the call with 0 before the handler is reached.
 * The table is read-only, so the state shared between calls is the resolver slots and the cached
 * trace switches.
 */
#include "api/VistaroFunction.h"

#include <atomic>
#include <sstream>

#include "api/VistaroDispatchRows.h"
#include "base/SessionServices.h"
#include "tovcore/Trace.h"

namespace Vistarix {
namespace {

using namespace rows;
using T = DispatchTrace;
using H = DispatchHandle;

// Indexed by selector: name, trace form, trace level, handle kind, handler.
// A null handler (a row whose operation is not built, and the values without
// a command) takes the unknown-selector path. The handle column names what
// obj is for the command even where the handler is not built yet; rows whose
// command ignores obj (31 is passed the session's handle) are kNone.
const DispatchRow kRows[VISTARO_SELECTOR_COUNT] = {
    /* 0 */ {"kQXInitVistarix", T::kImplColonSpace, 6, H::kNone, &InitVistarix},
    /* 1 */ {nullptr, T::kSilent, 6, H::kNone, nullptr},
    /* 2 */ {"kQXMemoryBallancer", T::kPlainName, 6, H::kNone, &TraceOnly},
    /* 3 */ {"kQXInitMemoryBalancer", T::kImplColon, 6, H::kNone, &InitMemoryBalancer},
    /* 4 */ {"kQXMemoryBalancerSetApplicationState", T::kImplColon, 6, H::kNone, &MemoryBalancerSetApplicationState},
    /* 5 */
    {"kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications", T::kImplColon, 6, H::kNone,
     &MemoryBalancerGetMinimumMemory},
    /* 6 */
    {"kQXMemoryBalancerGetMemoryToUseForOtherApplications", T::kImplColon, 6, H::kNone, &MemoryBalancerGetMemory},
    /* 7 */
    {"kQXMemoryBalancerSetMemoryToUseForOtherApplications", T::kImplColon, 6, H::kNone, &MemoryBalancerSetMemory},
    /* 8 */ {"kQXMakeUniqueID", T::kPlainName, 6, H::kNone, &MakeUniqueID},
    /* 9 */ {"kQXMakeID", T::kPlainName, 6, H::kNone, &MakeID},
    /* 10 */ {"kQXGetIDString", T::kPlainName, 6, H::kNone, &GetIDString},
    /* 11 */ {"kQXNewPlayer", T::kPlainName, 6, H::kNone, &NewPlayer},
    /* 12 */ {"kQXFreePlayer", T::kPlainName, 6, H::kPlayer, &FreePlayer},
    /* 13 */ {"kQXOpenClip", T::kOwnTrace, 6, H::kNone, &OpenClip},
    /* 14 */ {"kQXListenToProgress", T::kSilent, 6, H::kClip, &ListenToProgress},
    /* 15 */ {"kQXBindClipToPlayer", T::kPlainName, 6, H::kPlayer, &BindClipToPlayer},
    /* 16 */ {"kQXPlay", T::kPlainName, 6, H::kPlayer, &Play},
    /* 17 */ {"kQXPause", T::kPlainName, 6, H::kPlayer, &Pause},
    /* 18 */ {"kQXBeginScrub", T::kPlainName, 6, H::kPlayer, &BeginScrub},
    /* 19 */ {"kQXEndScrub", T::kPlainName, 6, H::kPlayer, &EndScrub},
    /* 20 */ {nullptr, T::kSilent, 6, H::kNone, nullptr},
    /* 21 */ {"kQXSetNextFramePos", T::kPlainName, 6, H::kPlayer, &SetNextFramePos},
    /* 22 */ {"kQXGetCurrentFramePos", T::kPlainName, 6, H::kPlayer, &GetCurrentFramePos},
    /* 23 */ {"kQXCloseClip", T::kPlainName, 6, H::kClipOrSequence, &CloseClip},
    /* 24 */ {"kQXGetSourceInfo", T::kPlainName, 6, H::kClipOrSequence, &GetSourceInfo},
    /* 25 */ {"kQXPlaying", T::kPlainName, 6, H::kPlayer, &Playing},
    /* 26 */ {"kQXIsStopped", T::kImplNameColons, 6, H::kPlayer, &IsStopped},
    /* 27 */ {"kQXIsPaused", T::kImplNameColons, 6, H::kPlayer, &IsPaused},
    /* 28 */ {"kQXReadyToPlay", T::kPlainName, 6, H::kPlayer, &ReadyToPlay},
    /* 29 */ {"kQXDrawFrame", T::kPlainName, 6, H::kNone, &TraceOnly},
    /* 30 */ {"kQXGetPlayRate", T::kPlainName, 6, H::kPlayer, &GetPlayRate},
    /* 31 */ {"kQXShutDownVistaro", T::kPlainName, 6, H::kNone, &ShutDownVistaro},
    /* 32 */ {"kQXGetXMP", T::kPlainName, 6, H::kClipOrSequence, &GetXMP},
    /* 33 */ {"kQXGetClipFrameData", T::kPlainName, 6, H::kClipOrSequence, &GetClipFrameData},
    /* 34 */ {"kQXRenderVideo", T::kPlainName, 6, H::kClipOrSequence, &RenderVideo},
    /* 35 */ {"kQXCancelVideoRender", T::kPlainName, 6, H::kClipOrSequence, &CancelVideoRender},
    /* 36 */ {"kQXGetZULFormatNames", T::kPlainName, 6, H::kNone, &GetZULFormatNames},
    /* 37 */ {"kQXGetZULPresetNames", T::kSilent, 6, H::kNone, &GetZULPresetNames},
    /* 38 */ {"kQXSetPlayerOutputOptions", T::kPlainName, 6, H::kPlayer, &SetPlayerOutputOptions},
    /* 39 */ {"kQXSetClipOutputOptions", T::kPlainName, 6, H::kClipOrSequence, &SetClipOutputOptions},
    /* 40 */ {"kQXSetPlayerInOutPoint", T::kPlainName, 6, H::kPlayer, &SetPlayerInOutPoint},
    /* 41 */ {"kQXCancelClipOperation", T::kPlainName, 6, H::kClipOrSequence, &CancelClipOperation},
    /* 42 */ {"kQXFitClipToRect", T::kPlainName, 6, H::kClipOrSequence, &FitClipToRect},
    /* 43 */ {"kQXSetVolume", T::kPlainName, 6, H::kPlayer, &SetVolume},
    /* 44 */ {"kQXHeadsUpDisplay", T::kPlainName, 6, H::kPlayer, &HeadsUpDisplay},
    /* 45 */ {"kQXNewRenderSession", T::kPlainName, 6, H::kNone, &NewRenderSession},
    /* 46 */ {"kQXFreeRenderSession", T::kPlainName, 6, H::kRenderSession, &FreeRenderSession},
    /* 47 */ {"kQXRunRenderSession", T::kPlainName, 6, H::kRenderSession, &RunRenderSession},
    /* 48 */ {"kQXCancelRenderSession", T::kPlainName, 6, H::kRenderSession, &CancelRenderSession},
    /* 49 */ {"kQXPublishRenderedFrame", T::kPlainName, 6, H::kRenderSession, &PublishRenderedFrame},
    /* 50 */ {"kQXMakeVideoFrame", T::kPlainName, 6, H::kNone, &MakeVideoFrame},
    /* 51 */ {"kQXMapVideoFrame", T::kPlainName, 6, H::kVideoFrame, &MapVideoFrame},
    /* 52 */ {"kQXFreeVideoFrame", T::kPlainName, 6, H::kVideoFrame, &FreeVideoFrame},
    /* 53 */ {"kQXGetDisplayDescription", T::kPlainName, 6, H::kNone, &TraceOnly},
    /* 54 */ {"kQXGetUnitTests", T::kPlainName, 6, H::kNone, &GetUnitTests},
    /* 55 */ {"kQXGetSupportedFormats", T::kPlainName, 6, H::kNone, &GetSupportedFormats},
    /* 56 */ {"kQXUpdateMatteColors", T::kPlainName, 6, H::kPlayer, &UpdateMatteColors},
    /* 57 */ {"kQXSniffIODevices", T::kPlainName, 6, H::kNone, &SniffIODevices},
    /* 58 */ {"kQXGetPerformanceData", T::kPlainName, 6, H::kPlayer, &GetPerformanceData},
    /* 59 */ {"kQXSetPosterImage", T::kImplDoubleColon, 6, H::kPlayer, &SetPosterImage},
    /* 60 */ {"kQXNewSequence", T::kPlainName, 6, H::kNone, &NewSequence},
    /* 61 */ {"kQXNewSequenceTrack", T::kPlainName, 6, H::kSequence, &NewSequenceTrack},
    /* 62 */ {"kQXAddClip", T::kPlainName, 6, H::kTrack, &AddClip},
    /* 63 */ {"kQXFreeSequence", T::kPlainName, 6, H::kClipOrSequence, &FreeSequence},
    /* 64 */ {"kQXTime64Add", T::kPlainName, 7, H::kNone, &Time64Add},
    /* 65 */ {"kQXTime64Subtract", T::kImplDoubleColon, 7, H::kNone, &Time64Subtract},
    /* 66 */ {"kQXTime64Multiply", T::kImplDoubleColon, 7, H::kNone, &Time64Multiply},
    /* 67 */ {"kQXTime64Divide", T::kImplDoubleColon, 7, H::kNone, &Time64Divide},
    /* 68 */ {"kQXTime64Archive", T::kImplDoubleColon, 7, H::kNone, &Time64Archive},
    /* 69 */ {"kQXTime64Unarchive", T::kImplDoubleColon, 7, H::kNone, &Time64Unarchive},
    /* 70 */ {"kQXEnablePlayerViewUpdates", T::kImplDoubleColonFlag, 6, H::kPlayer, &EnablePlayerViewUpdates},
    /* 71 */ {"kQXSetMediaCacheFolder", T::kImplDoubleColon, 6, H::kNone, &SetMediaCacheFolder},
    /* 72 */ {"kQXGetMediaCacheFolder", T::kImplDoubleColon, 6, H::kNone, &GetMediaCacheFolder},
    /* 73 */ {"kQXIsCompatibleVersion", T::kImplDoubleColon, 6, H::kNone, &IsCompatibleVersion},
    /* 74 */ {"kQXGetVersion", T::kImplDoubleColon, 6, H::kNone, &GetVersion},
    /* 75 */ {"kQXGetAppInstalled", T::kImplDoubleColon, 6, H::kNone, &GetAppInstalled},
    /* 76 */ {"kQXProvidePreparedMedia", T::kImplDoubleColonHandle, 6, H::kClip, &ProvidePreparedMedia},
    /* 77 */ {"kQXGetFrameDataForTest", T::kImplDoubleColon, 6, H::kRenderSession, &GetFrameDataForTest},
    /* 78 */ {"kQXProvideLayerTreeDefinition", T::kImplDoubleColon, 6, H::kSequence, &ProvideLayerTreeDefinition},
    /* 79 */ {"kQXOpenTamuFileFromMemory", T::kImplDoubleColon, 6, H::kNone, &OpenTamuFileFromMemory},
    /* 80 */ {"kQXExecuteTamuCommand", T::kLayerTreeText, 6, H::kSequence, &ExecuteTamuCommand},
    /* 81 */ {"kQXGetClipPixelProperties", T::kPlainName, 6, H::kClipOrSequence, &GetClipPixelProperties},
    /* 82 */ {"kQXTamusyncTransitions", T::kPlainName, 6, H::kClip, &TamusyncTransitions},
};

// One cached trace answer per row, and one for the unknown-selector line.
tovcore::trace::CachedCheck sRowTrace[VISTARO_SELECTOR_COUNT];
tovcore::trace::CachedCheck sUnknownTrace;
// One switch serves the refusals of every row, so it has to be asked with the same category and
// level each time. That level is 2, apart from the 6 and 7 of the rows' own lines.
tovcore::trace::CachedCheck sRefusedTrace;

// The resolver of each handle kind; null takes the owner word as it stands.
std::atomic<DispatchResolver> sResolvers[kDispatchHandleKinds] = {};

// The order must follow DispatchHandle, since the enum value is the index: kPlayer is 2 and picks
// "player", kRenderSession is 8 and picks the last name. A kind inserted in the enum needs its
// name at the same place here, or the later names shift.
const char* const kHandleNames[kDispatchHandleKinds] = {
    "none", "session", "player", "clip or sequence", "clip", "sequence", "track", "video frame", "render session",
};

// Handles made by this library carry the dispatcher's address from the
// moment it loads, with or without a session.
[[maybe_unused]] const bool sDispatcherLent = [] {
  SetDispatcherAddress(reinterpret_cast<void*>(&VistaroFunctionImpl));
  return true;
}();

// The level and the silent forms come from the row passed in, while the text is looked up again by
// sel, so the two must belong together. The line is written before the handle is resolved, which
// is harmless because obj is printed as an address and not read through.
void TraceRow(uint32_t sel, const DispatchRow& row, void* obj, void* p1) {
  if (row.trace == T::kSilent || row.trace == T::kOwnTrace) return;
  // The range test comes first because sel indexes the switch array. The text is built only after
  // the switch says yes, so a disabled trace costs no string work.
  if (sel >= VISTARO_SELECTOR_COUNT || !sRowTrace[sel].Enabled("Vistarix", row.level)) return;
  tovcore::trace::Write("Vistarix", row.level, DispatchTraceText(sel, obj, p1));
}

// Reached both for selectors past the table and for rows without a handler, such as 1 and 20. The
// result differs from the 0 of a refused handle, so the host can tell an unsupported command from
// one that found no object.
uintptr_t AnswerUnknown(uint32_t sel) {
  if (sUnknownTrace.Enabled("Vistarix", 6)) {
    std::ostringstream line;
    // The cast prints the selector as signed, so 0xFFFFFFFF reads as -1 and not as 4294967295.
    line << "unknown command: " << int32_t(sel);
    tovcore::trace::Write("Vistarix", 6, line.str());
  }
  return kUnknownSelectorResult;
}

}  // namespace

const char* DispatchHandleName(DispatchHandle kind) {
  const size_t k = size_t(kind);
  return k < kDispatchHandleKinds ? kHandleNames[k] : "?";
}

// Replaces whatever resolver the kind had; kNone and values past the last kind are ignored. The
// slots are zeroed before any dynamic initializer runs, so an install made while the library loads
// is not wiped out, whichever source file is initialized first. The release store pairs with the
// acquire load in ResolveDispatchHandle.
void SetDispatchResolver(DispatchHandle kind, DispatchResolver resolver) {
  const size_t k = size_t(kind);
  if (k < kDispatchHandleKinds && kind != H::kNone) sResolvers[k].store(resolver, std::memory_order_release);
}

bool ResolveDispatchHandle(DispatchHandle kind, void* handle, DispatchObject& out) {
  // Clearing first drops an object or pin left from an earlier use of the same variable. The
  // handle is filled in even when the answer is false, so callers must go by the result and not by
  // the fields.
  out = DispatchObject();
  out.handle = handle;
  // This test stands before the null check, so a global command runs even when the host passes a
  // null obj.
  if (kind == H::kNone) return true;
  const size_t k = size_t(kind);
  if (k >= kDispatchHandleKinds || !handle) return false;
  // The slot is read once into a local, so a resolver swapped by another thread cannot change
  // between the null test and the call.
  if (DispatchResolver resolver = sResolvers[k].load(std::memory_order_acquire)) {
    if (!resolver(handle, out)) return false;
  } else {
    // With no resolver the handle itself is read, so it must point at a live BindingHeader;
    // nothing is looked up and no pin is set.
    out.owner = static_cast<const BindingHeader*>(handle)->owner;
  }
  // A resolver that answers true must also have set owner, or the handle still counts as refused.
  // Handlers rely on this when they cast owner without a check.
  return out.owner != nullptr;
}

// The selector is unsigned, so a negative number from the host becomes a large one and fails the
// same test. The pointer refers to the static table and stays valid; the caller does not free it.
const DispatchRow* GetDispatchRow(uint32_t sel) { return sel < VISTARO_SELECTOR_COUNT ? &kRows[sel] : nullptr; }

const char* SelectorName(uint32_t sel) { return sel < VISTARO_SELECTOR_COUNT ? kRows[sel].name : nullptr; }

// Builds the text whether or not tracing is enabled. A row without a name must stay kSilent, as
// rows 1 and 20 are, because the other forms stream row.name and a null C string may not be
// streamed.
std::string DispatchTraceText(uint32_t sel, void* obj, void* p1) {
  if (sel >= VISTARO_SELECTOR_COUNT) return std::string();
  const DispatchRow& row = kRows[sel];
  std::ostringstream line;
  switch (row.trace) {
    case T::kPlainName:
      line << row.name;
      break;
    case T::kImplColon:
      line << "VistaroFunctionImpl:" << row.name;
      break;
    case T::kImplColonSpace:
      line << "VistaroFunctionImpl:" << row.name << ": ";
      break;
    case T::kImplNameColons:
      line << "VistaroFunctionImpl:" << row.name << ":: ";
      break;
    case T::kImplDoubleColon:
      line << "VistaroFunctionImpl::" << row.name << ": ";
      break;
    case T::kImplDoubleColonFlag:
      // Any non-null p1 prints as 1, so a p1 of 5 reads the same as a p1 of 1.
      line << "VistaroFunctionImpl::" << row.name << ": " << (p1 ? 1 : 0);
      break;
    case T::kImplDoubleColonHandle:
      line << "VistaroFunctionImpl::" << row.name << ": inVistaroObjPtr: " << obj;
      break;
    case T::kLayerTreeText:
      // The text is fixed and does not use row.name: row 80, kQXExecuteTamuCommand, gives the same
      // line as row 78, so the two cannot be told apart in the trace.
      line << "VistaroFunctionImpl::kQXProvideLayerTreeDefinition: ";
      break;
    case T::kOwnTrace:
    // Both forms leave the text empty. TraceRow turns them away earlier, so no blank line reaches
    // the trace.
    case T::kSilent:
      break;
  }
  return line.str();
}

uintptr_t RunDispatchRow(const DispatchRow& row, uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify,
                         void* refCon) {
  // Checked before the trace and the look-up, so a row without a handler writes only the
  // unknown-command line and its handle is not read.
  if (!row.handler) return AnswerUnknown(sel);
  TraceRow(sel, row, obj, p1);
  // Holds the pin for the whole call. When FreePlayer has erased the registry's reference, this
  // may be the last one, and the player is then destroyed as this variable goes out of scope.
  DispatchObject target;
  // For kQXPlay, selector 16, the kind is kPlayer, so FindPlayer looks the handle up and fills
  // target before Play runs. A freed player is no longer in that index and is refused here.
  if (!ResolveDispatchHandle(row.handle, obj, target)) {
    if (sRefusedTrace.Enabled("Vistarix", 2)) {
      std::ostringstream line;
      line << "VistaroFunctionImpl: " << (row.name ? row.name : "?") << ": no live " << DispatchHandleName(row.handle)
           << " for handle " << obj;
      tovcore::trace::Write("Vistarix", 2, line.str());
    }
    // Handlers such as Pause also return 0, so the value alone does not show a refusal; the level
    // 2 line does.
    return 0;
  }
  // The pin lasts until the handler has returned. Exceptions of the
  // operations pass to the caller unchanged.
  return row.handler(target, p1, p2, notify, refCon);
}

uintptr_t VistaroFunctionImpl(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  const DispatchRow* row = GetDispatchRow(sel);
  // RunDispatchRow takes the row by reference, so a selector past the table has to be answered
  // here.
  if (!row) return AnswerUnknown(sel);
  return RunDispatchRow(*row, sel, obj, p1, p2, notify, refCon);
}

namespace rows {
// Gives rows 2, 29 and 53 a handler, so they trace their name and answer 0. With a null handler
// they would answer as unknown selectors.
uintptr_t TraceOnly(const DispatchObject&, void*, void*, QXNotifyProc, void*) { return 0; }
}  // namespace rows

}  // namespace Vistarix

// C linkage keeps the exported name unmangled, so a host can look it up by name. The pointer
// returned is the same address that is lent to SetDispatcherAddress at load.
extern "C" VISTARIX_EXPORT VistaroFunction GetVistaroFunction(void) { return &Vistarix::VistaroFunctionImpl; }
