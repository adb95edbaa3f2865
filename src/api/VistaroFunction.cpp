#include "api/VistaroFunction.h"

#include <sstream>

#include "api/VistaroDispatchRows.h"
#include "tovcore/Trace.h"

namespace Vistarix {
namespace {

// How a row's first trace line reads.
enum TraceForm : uint8_t {
  kPlainName,        // "kQXPlay"
  kImplColon,        // "VistaroFunctionImpl:kQXInitMemoryBalancer"
  kImplDoubleColon,  // "VistaroFunctionImpl::kQXTime64Divide: "
  kImplNameColons,   // "VistaroFunctionImpl:kQXIsStopped:: "
  kInitForm,         // "VistaroFunctionImpl:kQXInitVistarix: "
  kOwnTrace,         // the handler writes its own lines
  kSilent,
};

struct Row {
  const char* name;
  TraceForm form;
  DispatchHandler handler;
};

using namespace rows;

// Indexed by selector. A null handler (a row not linked in, and the values
// without a command) takes the unknown-selector path.
const Row kRows[VISTARO_SELECTOR_COUNT] = {
    /* 0 */ {"kQXInitVistarix", kInitForm, &InitVistarix},
    /* 1 */ {nullptr, kSilent, nullptr},
    /* 2 */ {"kQXMemoryBallancer", kPlainName, &TraceOnly},
    /* 3 */ {"kQXInitMemoryBalancer", kImplColon, &InitMemoryBalancer},
    /* 4 */ {"kQXMemoryBalancerSetApplicationState", kImplColon, &MemoryBalancerSetApplicationState},
    /* 5 */ {"kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications", kImplColon, &MemoryBalancerGetMinimumMemory},
    /* 6 */ {"kQXMemoryBalancerGetMemoryToUseForOtherApplications", kImplColon, &MemoryBalancerGetMemory},
    /* 7 */ {"kQXMemoryBalancerSetMemoryToUseForOtherApplications", kImplColon, &MemoryBalancerSetMemory},
    /* 8 */ {"kQXMakeUniqueID", kPlainName, &MakeUniqueID},
    /* 9 */ {"kQXMakeID", kPlainName, &MakeID},
    /* 10 */ {"kQXGetIDString", kPlainName, &GetIDString},
    /* 11 */ {"kQXNewPlayer", kPlainName, nullptr},
    /* 12 */ {"kQXFreePlayer", kPlainName, nullptr},
    /* 13 */ {"kQXOpenClip", kOwnTrace, nullptr},
    /* 14 */ {"kQXListenToProgress", kSilent, nullptr},
    /* 15 */ {"kQXBindClipToPlayer", kPlainName, nullptr},
    /* 16 */ {"kQXPlay", kPlainName, nullptr},
    /* 17 */ {"kQXPause", kPlainName, nullptr},
    /* 18 */ {"kQXBeginScrub", kPlainName, nullptr},
    /* 19 */ {"kQXEndScrub", kPlainName, nullptr},
    /* 20 */ {nullptr, kSilent, nullptr},
    /* 21 */ {"kQXSetNextFramePos", kPlainName, nullptr},
    /* 22 */ {"kQXGetCurrentFramePos", kPlainName, nullptr},
    /* 23 */ {"kQXCloseClip", kPlainName, nullptr},
    /* 24 */ {"kQXGetSourceInfo", kPlainName, nullptr},
    /* 25 */ {"kQXPlaying", kPlainName, nullptr},
    /* 26 */ {"kQXIsStopped", kImplNameColons, nullptr},
    /* 27 */ {"kQXIsPaused", kImplNameColons, nullptr},
    /* 28 */ {"kQXReadyToPlay", kPlainName, nullptr},
    /* 29 */ {"kQXDrawFrame", kPlainName, &TraceOnly},
    /* 30 */ {"kQXGetPlayRate", kPlainName, nullptr},
    /* 31 */ {"kQXShutDownVistaro", kPlainName, &ShutDownVistaro},
    /* 32 */ {"kQXGetXMP", kPlainName, nullptr},
    /* 33 */ {"kQXGetClipFrameData", kPlainName, nullptr},
    /* 34 */ {"kQXRenderVideo", kPlainName, nullptr},
    /* 35 */ {"kQXCancelVideoRender", kPlainName, nullptr},
    /* 36 */ {"kQXGetZULFormatNames", kPlainName, &GetZULFormatNames},
    /* 37 */ {"kQXGetZULPresetNames", kSilent, &GetZULPresetNames},
    /* 38 */ {"kQXSetPlayerOutputOptions", kPlainName, nullptr},
    /* 39 */ {"kQXSetClipOutputOptions", kPlainName, nullptr},
    /* 40 */ {"kQXSetPlayerInOutPoint", kPlainName, nullptr},
    /* 41 */ {"kQXCancelClipOperation", kPlainName, nullptr},
    /* 42 */ {"kQXFitClipToRect", kPlainName, nullptr},
    /* 43 */ {"kQXSetVolume", kPlainName, nullptr},
    /* 44 */ {"kQXHeadsUpDisplay", kPlainName, nullptr},
    /* 45 */ {"kQXNewRenderSession", kPlainName, nullptr},
    /* 46 */ {"kQXFreeRenderSession", kPlainName, nullptr},
    /* 47 */ {"kQXRunRenderSession", kPlainName, nullptr},
    /* 48 */ {"kQXCancelRenderSession", kPlainName, nullptr},
    /* 49 */ {"kQXPublishRenderedFrame", kPlainName, nullptr},
    /* 50 */ {"kQXMakeVideoFrame", kPlainName, nullptr},
    /* 51 */ {"kQXMapVideoFrame", kPlainName, nullptr},
    /* 52 */ {"kQXFreeVideoFrame", kPlainName, nullptr},
    /* 53 */ {"kQXGetDisplayDescription", kPlainName, &TraceOnly},
    /* 54 */ {"kQXGetUnitTests", kPlainName, &GetUnitTests},
    /* 55 */ {"kQXGetSupportedFormats", kPlainName, &GetSupportedFormats},
    /* 56 */ {"kQXUpdateMatteColors", kPlainName, nullptr},
    /* 57 */ {"kQXSniffIODevices", kPlainName, nullptr},
    /* 58 */ {"kQXGetPerformanceData", kPlainName, nullptr},
    /* 59 */ {"kQXSetPosterImage", kImplDoubleColon, nullptr},
    /* 60 */ {"kQXNewSequence", kPlainName, nullptr},
    /* 61 */ {"kQXNewSequenceTrack", kPlainName, nullptr},
    /* 62 */ {"kQXAddClip", kPlainName, nullptr},
    /* 63 */ {"kQXFreeSequence", kPlainName, nullptr},
    /* 64 */ {"kQXTime64Add", kPlainName, &Time64Add},
    /* 65 */ {"kQXTime64Subtract", kImplDoubleColon, &Time64Subtract},
    /* 66 */ {"kQXTime64Multiply", kImplDoubleColon, &Time64Multiply},
    /* 67 */ {"kQXTime64Divide", kImplDoubleColon, &Time64Divide},
    /* 68 */ {"kQXTime64Archive", kImplDoubleColon, &Time64Archive},
    /* 69 */ {"kQXTime64Unarchive", kImplDoubleColon, &Time64Unarchive},
    /* 70 */ {"kQXEnablePlayerViewUpdates", kImplDoubleColon, nullptr},
    /* 71 */ {"kQXSetMediaCacheFolder", kImplDoubleColon, &SetMediaCacheFolder},
    /* 72 */ {"kQXGetMediaCacheFolder", kImplDoubleColon, &GetMediaCacheFolder},
    /* 73 */ {"kQXIsCompatibleVersion", kImplDoubleColon, &IsCompatibleVersion},
    /* 74 */ {"kQXGetVersion", kImplDoubleColon, &GetVersion},
    /* 75 */ {"kQXGetAppInstalled", kImplDoubleColon, &GetAppInstalled},
    /* 76 */ {"kQXProvidePreparedMedia", kImplDoubleColon, nullptr},
    /* 77 */ {"kQXGetFrameDataForTest", kImplDoubleColon, nullptr},
    /* 78 */ {"kQXProvideLayerTreeDefinition", kImplDoubleColon, nullptr},
    /* 79 */ {"kQXOpenTamuFileFromMemory", kImplDoubleColon, nullptr},
    /* 80 */ {"kQXExecuteTamuCommand", kImplDoubleColon, nullptr},
    /* 81 */ {"kQXGetClipPixelProperties", kPlainName, nullptr},
    /* 82 */ {"kQXTamusyncTransitions", kPlainName, nullptr},
};

// One cached trace answer per row, and one for the unknown-selector line.
tovcore::trace::CachedCheck sRowTrace[VISTARO_SELECTOR_COUNT];
tovcore::trace::CachedCheck sUnknownTrace;

int TraceLevel(uint32_t sel) { return (sel >= kQXTime64Add && sel <= kQXTime64Unarchive) ? 7 : 6; }

void TraceRow(uint32_t sel, const Row& row, void* obj, void* p1) {
  if (row.form == kSilent || row.form == kOwnTrace) return;
  const int level = TraceLevel(sel);
  if (!sRowTrace[sel].Enabled("Vistarix", level)) return;
  tovcore::trace::Write("Vistarix", level, DispatchTraceText(sel, obj, p1));
}

}  // namespace

const char* SelectorName(uint32_t sel) { return sel < VISTARO_SELECTOR_COUNT ? kRows[sel].name : nullptr; }

std::string DispatchTraceText(uint32_t sel, void* obj, void* p1) {
  if (sel >= VISTARO_SELECTOR_COUNT) return std::string();
  const Row& row = kRows[sel];
  std::ostringstream line;
  switch (row.form) {
    case kPlainName:
      line << row.name;
      break;
    case kImplColon:
      line << "VistaroFunctionImpl:" << row.name;
      break;
    case kImplNameColons:
      line << "VistaroFunctionImpl:" << row.name << ":: ";
      break;
    case kInitForm:
      line << "VistaroFunctionImpl:kQXInitVistarix: ";
      break;
    case kImplDoubleColon:
      if (sel == kQXExecuteTamuCommand) {
        line << "VistaroFunctionImpl::kQXProvideLayerTreeDefinition: ";  // the command row shares this text
      } else {
        line << "VistaroFunctionImpl::" << row.name << ": ";
        if (sel == kQXEnablePlayerViewUpdates) line << (p1 ? 1 : 0);
        if (sel == kQXProvidePreparedMedia) line << "inVistaroObjPtr: " << obj;
      }
      break;
    case kOwnTrace:
    case kSilent:
      break;
  }
  return line.str();
}

uintptr_t VistaroFunctionImpl(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  const Row* row = sel < VISTARO_SELECTOR_COUNT ? &kRows[sel] : nullptr;
  if (!row || !row->handler) {
    if (sUnknownTrace.Enabled("Vistarix", 6)) {
      std::ostringstream line;
      line << "unknown command: " << int32_t(sel);
      tovcore::trace::Write("Vistarix", 6, line.str());
    }
    return kUnknownSelectorResult;
  }
  TraceRow(sel, *row, obj, p1);
  // Exceptions of the operations pass to the caller unchanged.
  return row->handler(obj, p1, p2, notify, refCon);
}

namespace rows {
uintptr_t TraceOnly(void*, void*, void*, QXNotifyProc, void*) { return 0; }
}  // namespace rows

}  // namespace Vistarix

extern "C" VISTARIX_EXPORT VistaroFunction GetVistaroFunction(void) { return &Vistarix::VistaroFunctionImpl; }
