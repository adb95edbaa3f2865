// Every forwarding function of the C layer, driven through a recording fake
// dispatcher: the route (kept dispatcher or the handle's first word), the
// selector, each of the six slots, argument widening, the local records the
// functions build, and what they return.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vistarix/Vistaro.h"

namespace {

// The two ways a call can arrive: kGlobal through the dispatcher kept by Vistaro_initWrapped,
// kHandle through the one stored in the first word of the handle passed in.
enum Route { kGlobal, kHandle };

// One dispatcher call as the fake saw it, with the slots kept raw. A pointer to a record local to
// the calling function is stale once that function returns, so its contents can be read only from
// gInCall.
struct Call {
  Route route;
  uint32_t sel;
  void* obj;
  void* p1;
  void* p2;
  QXNotifyProc notify;
  void* refCon;
};

// Calls in order of arrival. The tests clear it before each function they drive, so a size of 1
// means exactly one dispatcher call.
std::vector<Call> gCalls;
// Runs inside the dispatcher call: reads or fills the local records.
std::function<void(const Call&)> gInCall;
// Nonzero, with a zero low byte: a bool made by truncation would read false.
constexpr uintptr_t kAnswer = 0x100;

// Shared body of both fakes. The call is stored first and the hook runs second, while the calling
// function is still on the stack, so the hook can read or fill its local records. A hook must not
// call back into the dispatcher, since a further push could move the element it holds a reference
// to.
uintptr_t Record(Route route, uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  gCalls.push_back({route, sel, obj, p1, p2, notify, refCon});
  if (gInCall) gInCall(gCalls.back());
  return kAnswer;
}
// The fakes differ only in the route they record. Having two separate functions is what lets a
// test tell which dispatcher pointer was used.
uintptr_t GlobalFake(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  return Record(kGlobal, sel, obj, p1, p2, notify, refCon);
}
// Reached through the first word of gLiveHandle; it is never given to Vistaro_initWrapped, so a
// kHandle record proves that the handle was read.
uintptr_t HandleFake(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  return Record(kHandle, sel, obj, p1, p2, notify, refCon);
}

// Loaders for Vistaro_initWrapped: this one makes it keep GlobalFake and return true, the next one
// leaves it with no dispatcher and makes it return false.
VistaroFunction LoaderOfFake(VistaroFunctionLocator) { return &GlobalFake; }
VistaroFunction LoaderOfNothing(VistaroFunctionLocator) { return nullptr; }

// Host values the functions only pass on; never dereferenced.
template <typename T = void>
T* Sentinel(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}
// Each slot has its own value, so two swapped arguments cannot pass unnoticed. The table repeats
// these numbers as typed pointers, for example Sentinel<const uint16_t>(0x1110) for P1; if a
// number changes here, it must change there too.
void* const P1 = Sentinel(0x1110);
void* const P2 = Sentinel(0x2220);
void* const REF = Sentinel(0x4440);
const QXNotifyProc NOTIFY = reinterpret_cast<QXNotifyProc>(0x3330);

// The handle the table's functions act on; the null-route test swaps it.
BindingHeader gLiveHandle = {reinterpret_cast<void*>(&HandleFake), Sentinel(0x5550)};
// The table's lambdas read this global when they are called, not when the table is built. That
// lets one table run against the live handle, a null handle or an empty one.
void* gTarget = &gLiveHandle;

// Markers in the expectations: the handle under test, and a record local to
// the function (checked by the case's in-call hook).
void* const kTarget = Sentinel(~uintptr_t(1));
// The markers must differ from every real expectation. They end in FE and FD, while the widened -1
// is all ones and the widened -5 ends in FB.
void* const kLocal = Sentinel(~uintptr_t(2));

// An integer as it should look in a pointer-sized slot. The argument is 64 bits wide, so the
// expectation itself states how the upper half is filled: all ones for a negative int, zeros for
// an unsigned value. W(0) is the same as a null slot.
void* W(uint64_t v) { return reinterpret_cast<void*>(uintptr_t(v)); }
template <typename T>
uintptr_t U(T* p) {
  // Turns a returned pointer into a word, so that functions returning handles or strings can be
  // compared with kAnswer like the rest.
  return reinterpret_cast<uintptr_t>(p);
}

// Its fields all differ, so a single one is enough to recognise it: the rows that return an
// identifier by value check just data1 (0x01234567) or the last byte of data4 (8).
const _QXGUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// One row of the table: a function bound to fixed arguments, the dispatcher call expected from it
// and the word it should return. Rows are built through G and H, which fill the fields by
// position, so the field order here matters to both.
struct Case {
  const char* name;
  std::function<uintptr_t()> call;  // the function's result as a word
  Route route;
  uint32_t sel;
  void* obj;
  void* p1;
  void* p2;
  QXNotifyProc notify;
  void* refCon;
  // Equals kAnswer when the dispatcher's answer is passed through, 1 when the function returns
  // bool, and the value written by inCall when the function returns the contents of a local
  // record.
  uintptr_t result;  // what the function returns with the fake's answer
  // Empty for rows that have nothing to check or fill during the call; Record tests for that
  // before calling it.
  std::function<void(const Call&)> inCall;
};

// Row for the kept dispatcher. The obj slot is a parameter because a few of these functions do
// take a handle and pass it there, although they do not route through it.
Case G(const char* name, std::function<uintptr_t()> call, uint32_t sel, void* obj, void* p1, void* p2,
       QXNotifyProc notify, void* refCon, uintptr_t result = kAnswer,
       std::function<void(const Call&)> inCall = nullptr) {
  return {name, std::move(call), kGlobal, sel, obj, p1, p2, notify, refCon, result, std::move(inCall)};
}
// Row for a function that routes through its handle. The obj slot is fixed to kTarget, since every
// such function is expected to pass on the handle it was called with.
Case H(const char* name, std::function<uintptr_t()> call, uint32_t sel, void* p1, void* p2, QXNotifyProc notify,
       void* refCon, uintptr_t result = kAnswer, std::function<void(const Call&)> inCall = nullptr) {
  return {name, std::move(call), kHandle, sel, kTarget, p1, p2, notify, refCon, result, std::move(inCall)};
}

// Builds the rows without calling any of the functions; that happens when a test runs a row's
// call. A new function needs a row here, an entry in the number map further down and a new total
// in the count check.
std::vector<Case> Table() {
  std::vector<Case> t;
  // ---- session, version and formats
  t.push_back(G(
      "newSession", [] { return U(Vistaro_newSession(NOTIFY, REF)); }, kQXInitVistarix, nullptr, W(0x10008), kLocal,
      NOTIFY, REF, kAnswer,
      [](const Call& c) {
        // The host record lives inside Vistaro_newSession, so its strings and fields have to be
        // checked here, before the dispatcher call returns.
        const QXHostInfo* info = static_cast<const QXHostInfo*>(c.p2);
        EXPECT_STREQ(info->applicationName, "Solvane");
        EXPECT_STREQ(info->version, "3.0");
        EXPECT_STREQ(info->internalVersion, "3.0");
        EXPECT_STREQ(info->buildNumber, "xx");
        // With the four string pointers cleared in a copy, one byte comparison against a zeroed
        // record covers all other fields, including any added to QXHostInfo later.
        QXHostInfo rest = *info;
        rest.applicationName = rest.version = rest.internalVersion = rest.buildNumber = nullptr;
        QXHostInfo zero;
        std::memset(&zero, 0, sizeof zero);
        EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0) << "every other field zero";
      }));
  // Same selector as newSession, but the host supplies the record, so p2 must be the host's own
  // pointer and not a local copy.
  t.push_back(G(
      "newHostSession", [] { return U(Vistaro_newHostSession(Sentinel<const QXHostInfo>(0x2220), NOTIFY, REF)); },
      kQXInitVistarix, nullptr, W(0x10008), P2, NOTIFY, REF));
  t.push_back(H(
      "shutdown", [] { return Vistaro_shutdown(gTarget); }, kQXShutDownVistaro, nullptr, nullptr, nullptr, nullptr));
  // The fake answers 0x100 and the bool must come back as 1. Keeping only the low byte would give
  // 0, a false answer for a nonzero result.
  t.push_back(G(
      "isCompatibleVersion", [] { return uintptr_t(Vistaro_isCompatibleVersion()); }, kQXIsCompatibleVersion, nullptr,
      W(0x10008), nullptr, nullptr, nullptr, 1));
  t.push_back(G(
      "GetVersion", [] { return Vistaro_GetVersion(); }, kQXGetVersion, nullptr, nullptr, nullptr, nullptr, nullptr));
  t.push_back(G(
      "getAppInstalled", [] { return Vistaro_getAppInstalled(P1, P2); }, kQXGetAppInstalled, nullptr, P1, P2, nullptr,
      nullptr));
  t.push_back(G(
      "getSupportedFormats", [] { return Vistaro_getSupportedFormats(); }, kQXGetSupportedFormats, nullptr, nullptr,
      nullptr, nullptr, nullptr));
  t.push_back(G(
      "getUnitTests", [] { return U(Vistaro_getUnitTests()); }, kQXGetUnitTests, nullptr, nullptr, nullptr, nullptr,
      nullptr));
  // The path pointer is passed on unread. Its address is made up, so a function that tried to
  // measure or copy the string would crash here.
  t.push_back(G(
      "setMediaCacheFolder", [] { return Vistaro_setMediaCacheFolder(Sentinel<const uint16_t>(0x1110), NOTIFY, REF); },
      kQXSetMediaCacheFolder, nullptr, P1, nullptr, NOTIFY, REF));
  t.push_back(G(
      "getMediaCacheFolder", [] { return Vistaro_getMediaCacheFolder(NOTIFY, REF); }, kQXGetMediaCacheFolder, nullptr,
      nullptr, nullptr, NOTIFY, REF));
  // The two flags get different values, false and true, so exchanging p1 and p2 would fail.
  t.push_back(G(
      "sniffIODevices", [] { return Vistaro_sniffIODevices(NOTIFY, REF, false, true); }, kQXSniffIODevices, nullptr,
      W(0), W(1), NOTIFY, REF));
  t.push_back(G(
      "getZULFormatNames", [] { return Vistaro_getZULFormatNames(NOTIFY, REF); }, kQXGetZULFormatNames, nullptr,
      nullptr, nullptr, NOTIFY, REF));
  // The identifier is taken by value, so p1 points to the function's own copy. Its address cannot
  // be predicted; the hook compares the contents instead.
  t.push_back(G(
      "getZULPresetNames", [] { return Vistaro_getZULPresetNames(kGuid, NOTIFY, REF); }, kQXGetZULPresetNames, nullptr,
      kLocal, nullptr, NOTIFY, REF, kAnswer,
      [](const Call& c) { EXPECT_TRUE(QXGUID_EQ(static_cast<const _QXGUID*>(c.p1), &kGuid)); }));
  // ---- memory balancer
  t.push_back(G(
      "MemoryBalancerTimerProc", [] { return Vistaro_MemoryBalancerTimerProc(-1); }, kQXMemoryBallancer, nullptr,
      W(~uint64_t(0)), nullptr, nullptr, nullptr));
  // The balancer callback travels in p2 like ordinary data, and the notify slot stays null.
  t.push_back(G(
      "InitMemoryBalancer",
      [] { return Vistaro_InitMemoryBalancer(Sentinel<char>(0x1110), reinterpret_cast<QXMemoryBalancerProc>(0x2220)); },
      kQXInitMemoryBalancer, nullptr, P1, P2, nullptr, nullptr));
  t.push_back(G(
      "MemoryBalancerSetApplicationState",
      [] {
        return Vistaro_MemoryBalancerSetApplicationState(Sentinel<const _QXMemoryBalancerApplicationState>(0x1110));
      },
      kQXMemoryBalancerSetApplicationState, nullptr, P1, nullptr, nullptr, nullptr));
  // The result comes from a local 64-bit record that the dispatcher fills, not from its answer
  // 0x100. The value needs more than 32 bits, so a narrower record or return would lose the
  // leading 1 and yield 0x23456789.
  t.push_back(G(
      "MemoryBalancerGetMinimumMemoryToUseForOtherApplications",
      [] { return uintptr_t(Vistaro_MemoryBalancerGetMinimumMemoryToUseForOtherApplications()); },
      kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications, nullptr, kLocal, nullptr, nullptr, nullptr,
      0x123456789ull, [](const Call& c) { *static_cast<uint64_t*>(c.p1) = 0x123456789ull; }));
  // A value different from the row above, again wider than 32 bits, keeps the two getters from
  // being mistaken for each other.
  t.push_back(G(
      "MemoryBalancerGetMemoryToUseForOtherApplications",
      [] { return uintptr_t(Vistaro_MemoryBalancerGetMemoryToUseForOtherApplications()); },
      kQXMemoryBalancerGetMemoryToUseForOtherApplications, nullptr, kLocal, nullptr, nullptr, nullptr, 0xFEDCBA987ull,
      [](const Call& c) { *static_cast<uint64_t*>(c.p1) = 0xFEDCBA987ull; }));
  // Unlike the getters, the setter hands over the host's pointer itself, with no local record in
  // between.
  t.push_back(G(
      "MemoryBalancerSetMemoryToUseForOtherApplications",
      [] { return Vistaro_MemoryBalancerSetMemoryToUseForOtherApplications(Sentinel<const uint64_t>(0x1110)); },
      kQXMemoryBalancerSetMemoryToUseForOtherApplications, nullptr, P1, nullptr, nullptr, nullptr));
  // ---- identifiers
  t.push_back(G(
      "makeUniqueID", [] { return uintptr_t(Vistaro_makeUniqueID().data4[7]); }, kQXMakeUniqueID, nullptr, kLocal,
      nullptr, nullptr, nullptr, 8, [](const Call& c) { *static_cast<_QXGUID*>(c.p1) = kGuid; }));
  // The result record goes first and the text second: p1 is the local identifier that the hook
  // fills, p2 the host's string. The field data1 shows that the filled record is what gets
  // returned.
  t.push_back(G(
      "makeID", [] { return uintptr_t(Vistaro_makeID(Sentinel<const char>(0x2220)).data1); }, kQXMakeID, nullptr,
      kLocal, P2, nullptr, nullptr, 0x01234567, [](const Call& c) { *static_cast<_QXGUID*>(c.p1) = kGuid; }));
  t.push_back(G(
      "getIDString", [] { return Vistaro_getIDString(Sentinel<const _QXGUID>(0x1110), Sentinel<char>(0x2220)); },
      kQXGetIDString, nullptr, P1, P2, nullptr, nullptr));
  // ---- players
  t.push_back(G(
      "newPlayer", [] { return U(Vistaro_newPlayer(Sentinel<DrawFrameParams>(0x1110), NOTIFY, REF)); }, kQXNewPlayer,
      nullptr, P1, nullptr, NOTIFY, REF));
  t.push_back(H(
      "freePlayer", [] { return Vistaro_freePlayer(gTarget); }, kQXFreePlayer, nullptr, nullptr, nullptr, nullptr));
  // The clip goes in p1 although it is a handle as well; only the player decides the route and
  // fills obj.
  t.push_back(H(
      "bindClipToPlayer",
      [] { return uintptr_t(Vistaro_bindClipToPlayer(gTarget, P1, Sentinel<DrawFrameParams>(0x2220), NOTIFY, REF)); },
      kQXBindClipToPlayer, P1, P2, NOTIFY, REF, 1));
  // Checks both directions of bool: true must widen to the word 1 in p1, and the answer 0x100 must
  // narrow to true.
  t.push_back(H(
      "play", [] { return uintptr_t(Vistaro_play(gTarget, true)); }, kQXPlay, W(1), nullptr, nullptr, nullptr, 1));
  t.push_back(H(
      "pause", [] { return Vistaro_pause(gTarget); }, kQXPause, nullptr, nullptr, nullptr, nullptr));
  t.push_back(H(
      "beginScrub", [] { return Vistaro_beginScrub(gTarget); }, kQXBeginScrub, nullptr, nullptr, nullptr, nullptr));
  t.push_back(H(
      "endScrub", [] { return Vistaro_endScrub(gTarget); }, kQXEndScrub, nullptr, nullptr, nullptr, nullptr));
  t.push_back(H(
      "setNextFramePos", [] { return Vistaro_setNextFramePos(gTarget, Sentinel<const _QXTime64>(0x1110)); },
      kQXSetNextFramePos, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "getCurrentFramePos", [] { return Vistaro_getCurrentFramePos(gTarget, Sentinel<_QXPlayerPosition>(0x1110)); },
      kQXGetCurrentFramePos, P1, nullptr, nullptr, nullptr));
  // This and the next three state queries return bool, hence the expected 1 in place of kAnswer.
  t.push_back(H(
      "isPlaying", [] { return uintptr_t(Vistaro_isPlaying(gTarget)); }, kQXPlaying, nullptr, nullptr, nullptr, nullptr,
      1));
  t.push_back(H(
      "isStopped", [] { return uintptr_t(Vistaro_isStopped(gTarget)); }, kQXIsStopped, nullptr, nullptr, nullptr,
      nullptr, 1));
  t.push_back(H(
      "isPaused", [] { return uintptr_t(Vistaro_isPaused(gTarget)); }, kQXIsPaused, nullptr, nullptr, nullptr, nullptr,
      1));
  t.push_back(H(
      "isReadyToPlay", [] { return uintptr_t(Vistaro_isReadyToPlay(gTarget)); }, kQXReadyToPlay, nullptr, nullptr,
      nullptr, nullptr, 1));
  // The single extra argument belongs in p2 and p1 stays null, unlike the other one-argument
  // player functions, which use p1.
  t.push_back(H(
      "drawCurrentFrame", [] { return Vistaro_drawCurrentFrame(gTarget, P2); }, kQXDrawFrame, nullptr, P2, nullptr,
      nullptr));
  // The rate is returned by value from a local record that the hook fills. Its numerator is above
  // 2^32 (4294967296), so a 32-bit step on the way would change it.
  t.push_back(H(
      "getPlayRate", [] { return uintptr_t(Vistaro_getPlayRate(gTarget).numerator); }, kQXGetPlayRate, kLocal, nullptr,
      nullptr, nullptr, 10584000000,
      [](const Call& c) {
        *static_cast<_QXRate64*>(c.p1) = {10584000000, VISTARO_TICKS_PER_SECOND};
      }));
  t.push_back(H(
      "setPlayerOutputOptions",
      [] { return Vistaro_setPlayerOutputOptions(gTarget, Sentinel<_QXOutputOptions>(0x1110)); },
      kQXSetPlayerOutputOptions, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "setPlayerInOutPoint", [] { return Vistaro_setPlayerInOutPoint(gTarget, Sentinel<SetInOutPointParams>(0x1110)); },
      kQXSetPlayerInOutPoint, P1, nullptr, nullptr, nullptr));
  // A negative volume must be sign-extended: the int -1 becomes a word of all ones, not
  // 0x00000000FFFFFFFF.
  t.push_back(H(
      "setPlayerVolume", [] { return Vistaro_setPlayerVolume(gTarget, -1); }, kQXSetVolume, W(~uint64_t(0)), nullptr,
      nullptr, nullptr));
  t.push_back(H(
      "setHeadsUpDisplay", [] { return Vistaro_setHeadsUpDisplay(gTarget, true); }, kQXHeadsUpDisplay, W(1), nullptr,
      nullptr, nullptr));
  t.push_back(H(
      "getDisplayDescription", [] { return Vistaro_getDisplayDescription(gTarget); }, kQXGetDisplayDescription, nullptr,
      nullptr, nullptr, nullptr));
  t.push_back(H(
      "updateMatteColors", [] { return Vistaro_updateMatteColors(gTarget, Sentinel<const DrawFrameParams>(0x1110)); },
      kQXUpdateMatteColors, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "getPerformanceData", [] { return Vistaro_getPerformanceData(gTarget, Sentinel<QXPerformanceData>(0x1110)); },
      kQXGetPerformanceData, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "setPosterImage", [] { return Vistaro_setPosterImage(gTarget, Sentinel<const _QXGetFrameNotifyData>(0x1110)); },
      kQXSetPosterImage, P1, nullptr, nullptr, nullptr));
  // A false flag gives a zero word in p1, which looks the same as an unused slot. The rows for
  // play and setHeadsUpDisplay cover the true case.
  t.push_back(H(
      "enablePlayerViewUpdates", [] { return Vistaro_enablePlayerViewUpdates(gTarget, false); },
      kQXEnablePlayerViewUpdates, W(0), nullptr, nullptr, nullptr));
  // ---- clips, sequences and files
  t.push_back(G(
      "openFile", [] { return U(Vistaro_openFile(Sentinel<const uint16_t>(0x1110), NOTIFY, REF)); }, kQXOpenClip,
      nullptr, P1, nullptr, NOTIFY, REF));
  // Takes a handle but goes through the kept dispatcher, so this is a G row with kTarget in obj.
  // It therefore answers 0 when no dispatcher is kept, whatever the handle holds.
  t.push_back(G(
      "listenToProgress", [] { return Vistaro_listenToProgress(gTarget, NOTIFY, REF); }, kQXListenToProgress, kTarget,
      nullptr, nullptr, NOTIFY, REF));
  t.push_back(H(
      "closeClip", [] { return Vistaro_closeClip(gTarget); }, kQXCloseClip, nullptr, nullptr, nullptr, nullptr));
  t.push_back(H(
      "getSourceInfo", [] { return Vistaro_getSourceInfo(gTarget, Sentinel<QXSourceInfo>(0x1110)); }, kQXGetSourceInfo,
      P1, nullptr, nullptr, nullptr));
  // The identifier is the last parameter of the function yet goes in p1, ahead of the callback
  // slots.
  t.push_back(H(
      "getXMP", [] { return Vistaro_getXMP(gTarget, NOTIFY, REF, Sentinel<_QXGUID>(0x1110)); }, kQXGetXMP, P1, nullptr,
      NOTIFY, REF));
  // Here the options take p1, so the trailing identifier moves to p2, unlike in getXMP.
  t.push_back(H(
      "getFrame",
      [] {
        return Vistaro_getFrame(gTarget, Sentinel<const _QXGetFrameOptions>(0x1110), NOTIFY, REF,
                                Sentinel<_QXGUID>(0x2220));
      },
      kQXGetClipFrameData, P1, P2, NOTIFY, REF));
  t.push_back(H(
      "renderVideo",
      [] { return Vistaro_renderVideo(gTarget, Sentinel<const QXVideoRenderRequestInfo>(0x1110), NOTIFY, REF); },
      kQXRenderVideo, P1, nullptr, NOTIFY, REF));
  // Sends 41, as cancelOperation does; 35 has no function.
  t.push_back(H(
      "cancelVideoRender", [] { return Vistaro_cancelVideoRender(gTarget, Sentinel<_QXGUID>(0x1110)); },
      kQXCancelClipOperation, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "setClipOutputOptions",
      [] { return Vistaro_setClipOutputOptions(gTarget, Sentinel<const _QXOutputOptions>(0x1110)); },
      kQXSetClipOutputOptions, P1, nullptr, nullptr, nullptr));
  // Shares its selector and slots with cancelVideoRender, so the dispatcher cannot tell the two
  // apart.
  t.push_back(H(
      "cancelOperation", [] { return Vistaro_cancelOperation(gTarget, Sentinel<_QXGUID>(0x1110)); },
      kQXCancelClipOperation, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "fitClipToRect", [] { return Vistaro_fitClipToRect(gTarget, Sentinel<QXRect>(0x1110)); }, kQXFitClipToRect, P1,
      nullptr, nullptr, nullptr));
  // The unsigned value has its top bit set to show zero extension: the slot must hold 0x80000000,
  // where sign extension would give 0xFFFFFFFF80000000.
  t.push_back(H(
      "getClipPixelProperties",
      [] {
        return uintptr_t(Vistaro_getClipPixelProperties(gTarget, Sentinel<QXPixelProperties>(0x1110), 0x80000000u));
      },
      kQXGetClipPixelProperties, P1, W(0x80000000u), nullptr, nullptr));
  // The slots run against the parameter order: the trailing identifier goes in p1 and the
  // transition parameters in p2. The sentinels are assigned to match, 0x1110 to the identifier and
  // 0x2220 to the parameters.
  t.push_back(H(
      "getClipTransitions",
      [] {
        return Vistaro_getClipTransitions(gTarget, Sentinel<const QXTransitionParams>(0x2220), NOTIFY, REF,
                                          Sentinel<_QXGUID>(0x1110));
      },
      kQXTamusyncTransitions, P1, P2, NOTIFY, REF));
  // Another function that carries a handle in obj while using the kept dispatcher.
  t.push_back(G(
      "providePreparedMedia",
      [] { return Vistaro_providePreparedMedia(gTarget, Sentinel<QXVideoFrameInfo>(0x1110), P2); },
      kQXProvidePreparedMedia, kTarget, P1, P2, nullptr, nullptr));
  // No handle exists yet when a sequence is created, so this goes through the kept dispatcher with
  // obj null; newSequenceTrack and addClip then route through the sequence handle.
  t.push_back(G(
      "newSequence", [] { return U(Vistaro_newSequence(Sentinel<const _QXTime64>(0x1110))); }, kQXNewSequence, nullptr,
      P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "newSequenceTrack", [] { return U(Vistaro_newSequenceTrack(gTarget)); }, kQXNewSequenceTrack, nullptr, nullptr,
      nullptr, nullptr));
  t.push_back(H(
      "addClip", [] { return Vistaro_addClip(gTarget, P1, Sentinel<QXTrackClipInfo>(0x2220)); }, kQXAddClip, P1, P2,
      nullptr, nullptr));
  t.push_back(H(
      "freeSequence", [] { return Vistaro_freeSequence(gTarget); }, kQXFreeSequence, nullptr, nullptr, nullptr,
      nullptr));
  // The signed length -5 fills the upper half of the slot with ones, giving 0xFFFFFFFFFFFFFFFB.
  t.push_back(G(
      "createSequenceFromMemory",
      [] { return U(Vistaro_createSequenceFromMemory(Sentinel<char>(0x1110), -5, NOTIFY, REF)); },
      kQXOpenTamuFileFromMemory, nullptr, P1, W(0xFFFFFFFFFFFFFFFBull), NOTIFY, REF));
  // The length has the same low 32 bits as -5 but is unsigned, so the upper half must stay zero.
  // Together with the row above, this pins down which kind of extension each function uses.
  t.push_back(G(
      "provideSegmentDefinition",
      [] { return Vistaro_provideSegmentDefinition(gTarget, Sentinel<char>(0x1110), 0xFFFFFFFBu); },
      kQXProvideLayerTreeDefinition, kTarget, P1, W(0xFFFFFFFBull), nullptr, nullptr));
  // The length is signed again, so -5 is expected sign-extended as in createSequenceFromMemory.
  t.push_back(H(
      "executeTamuCommand", [] { return U(Vistaro_executeTamuCommand(gTarget, Sentinel<const char>(0x1110), -5)); },
      kQXExecuteTamuCommand, P1, W(0xFFFFFFFFFFFFFFFBull), nullptr, nullptr));
  // ---- render sessions
  t.push_back(G(
      "newRenderSession",
      [] {
        // The six callbacks get consecutive values, 0xA1 to 0xA6, so the hook can check the order
        // in which they are packed. The last one comes after REF in the parameter list but still
        // belongs in the packed record.
        return Vistaro_newRenderSession(
            Sentinel<const QXNewRenderSessionParams>(0x1110), reinterpret_cast<QXRenderProgressProc>(0xA1),
            reinterpret_cast<QXRenderFinishedProc>(0xA2), reinterpret_cast<QXRenderStatusProc>(0xA3),
            reinterpret_cast<QXRenderFrameRequestProc>(0xA4), reinterpret_cast<QXRenderCancelFrameRequestProc>(0xA5),
            REF, reinterpret_cast<QXRenderSessionCreatedProc>(0xA6));
      },
      kQXNewRenderSession, nullptr, P1, kLocal, nullptr, REF, kAnswer,
      [](const Call& c) {
        // Reads the local record as six pointer-sized words: word 0 must be 0xA1 and word 5 must
        // be 0xA6. Reordering the callbacks in the record would change what the dispatcher
        // receives.
        uintptr_t words[6];
        std::memcpy(words, c.p2, sizeof words);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(words[i], uintptr_t(0xA1 + i)) << "callback word " << i;
      }));
  t.push_back(H(
      "freeRenderSession", [] { return Vistaro_freeRenderSession(gTarget); }, kQXFreeRenderSession, nullptr, nullptr,
      nullptr, nullptr));
  t.push_back(H(
      "runRenderSession", [] { return Vistaro_runRenderSession(gTarget); }, kQXRunRenderSession, nullptr, nullptr,
      nullptr, nullptr));
  t.push_back(H(
      "cancelRenderSession", [] { return Vistaro_cancelRenderSession(gTarget); }, kQXCancelRenderSession, nullptr,
      nullptr, nullptr, nullptr));
  // Both slots point to local records. The frame and the request identifier share the one in p1,
  // and the status is passed by address in p2 rather than widened into the slot.
  t.push_back(H(
      "publishRenderedFrame", [] { return Vistaro_publishRenderedFrame(gTarget, P2, kGuid, kQXCancelled); },
      kQXPublishRenderedFrame, kLocal, kLocal, nullptr, nullptr, kAnswer,
      [](const Call& c) {
        // ExpectSlot can only tell that these addresses are not the host's; the checks here prove
        // what they point to.
        const QXPublishFrameParams* params = static_cast<const QXPublishFrameParams*>(c.p1);
        EXPECT_EQ(params->frame, P2);
        EXPECT_TRUE(QXGUID_EQ(&params->request, &kGuid));
        EXPECT_EQ(*static_cast<const QXStatusEnum*>(c.p2), kQXCancelled);
      }));
  // The time is passed by pointer in p1, and the result is announced through the callback pair.
  t.push_back(H(
      "getFrameDataForTest",
      [] { return Vistaro_getFrameDataForTest(gTarget, Sentinel<const _QXTime64>(0x1110), NOTIFY, REF); },
      kQXGetFrameDataForTest, P1, nullptr, NOTIFY, REF));
  // ---- video frames
  t.push_back(G(
      "makeVideoFrame", [] { return U(Vistaro_makeVideoFrame(Sentinel<const QXVideoFrameInfo>(0x1110))); },
      kQXMakeVideoFrame, nullptr, P1, nullptr, nullptr, nullptr));
  // Mapping works on an existing frame and so uses the frame's handle, while makeVideoFrame above
  // has none and uses the kept dispatcher.
  t.push_back(H(
      "mapVideoFrame", [] { return U(Vistaro_mapVideoFrame(gTarget, Sentinel<QXVideoFrameInfo>(0x1110))); },
      kQXMapVideoFrame, P1, nullptr, nullptr, nullptr));
  t.push_back(H(
      "freeVideoFrame", [] { return Vistaro_freeVideoFrame(gTarget); }, kQXFreeVideoFrame, nullptr, nullptr, nullptr,
      nullptr));
  // ---- time values
  t.push_back(G(
      "QXTime_Add", [] { return QXTime_Add(Sentinel<_QXTime64>(0x1110), Sentinel<const _QXTime64>(0x2220)); },
      kQXTime64Add, nullptr, P1, P2, nullptr, nullptr));
  // The time operations have no handle, so obj is null: the value to be changed goes in p1 and the
  // other operand in p2. Subtraction and division depend on that order.
  t.push_back(G(
      "QXTime_Subtract", [] { return QXTime_Subtract(Sentinel<_QXTime64>(0x1110), Sentinel<const _QXTime64>(0x2220)); },
      kQXTime64Subtract, nullptr, P1, P2, nullptr, nullptr));
  t.push_back(G(
      "QXTime_Multiply", [] { return QXTime_Multiply(Sentinel<_QXTime64>(0x1110), Sentinel<const _QXTime64>(0x2220)); },
      kQXTime64Multiply, nullptr, P1, P2, nullptr, nullptr));
  t.push_back(G(
      "QXTime_Divide", [] { return QXTime_Divide(Sentinel<_QXTime64>(0x1110), Sentinel<const _QXTime64>(0x2220)); },
      kQXTime64Divide, nullptr, P1, P2, nullptr, nullptr));
  // The destination comes first here too: the text buffer is in p1 and the time in p2, and
  // QXTime_Unarchive below has the two kinds exchanged.
  t.push_back(G(
      "QXTime_Archive", [] { return QXTime_Archive(Sentinel<char>(0x1110), Sentinel<const _QXTime64>(0x2220)); },
      kQXTime64Archive, nullptr, P1, P2, nullptr, nullptr));
  t.push_back(G(
      "QXTime_Unarchive", [] { return QXTime_Unarchive(Sentinel<_QXTime64>(0x1110), Sentinel<const char>(0x2220)); },
      kQXTime64Unarchive, nullptr, P1, P2, nullptr, nullptr));
  return t;
}

// Compares one slot with its expectation; a local record is any address
// that is none of the host's values.
void ExpectSlot(const char* slot, void* actual, void* expected) {
  // The address of a local record is not known in advance, so this only rules out null and the two
  // host values. Rows that use kLocal bring a hook to check or fill the contents.
  if (expected == kLocal) {
    EXPECT_NE(actual, nullptr) << slot << " holds a local record";
    EXPECT_NE(actual, P1) << slot;
    EXPECT_NE(actual, P2) << slot;
  } else if (expected == kTarget) {
    // Compared with the current gTarget, because the marker stands for whichever handle the row
    // was run with.
    EXPECT_EQ(actual, gTarget) << slot << " is the handle";
  } else {
    EXPECT_EQ(actual, expected) << slot;
  }
}

// Installs the recording dispatcher before each test and removes it afterwards. The kept
// dispatcher and the globals above outlive a test, so both ends reset them.
class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gInCall = nullptr;
    gTarget = &gLiveHandle;
    // A fatal check: if the fake were not kept, every G row would fail and hide the real cause.
    ASSERT_TRUE(Vistaro_initWrapped(&LoaderOfFake));
  }
  void TearDown() override {
    gInCall = nullptr;
    gTarget = &gLiveHandle;
    // Leaves no dispatcher behind for later tests in the same process. The return value is false
    // by design and is not checked.
    Vistaro_initWrapped(&LoaderOfNothing);
  }
};

TEST_F(ForwardingTest, EveryFunctionPlacesItsArgumentsInTheDispatcherSlots) {
  std::set<uint32_t> selectors;
  // The loop keeps the temporary table alive until its end, so the reference to each row stays
  // valid.
  for (const Case& c : Table()) {
    SCOPED_TRACE(c.name);
    gCalls.clear();
    // Must be set before the call, since Record runs the hook while the function is still
    // executing.
    gInCall = c.inCall;
    const uintptr_t result = c.call();
    // Fatal, because the next line reads the first element. It also catches a function that calls
    // the dispatcher twice.
    ASSERT_EQ(gCalls.size(), 1u) << "one dispatcher call";
    const Call& call = gCalls[0];
    EXPECT_EQ(call.route, c.route) << (c.route == kGlobal ? "through the kept dispatcher" : "through the handle");
    EXPECT_EQ(call.sel, c.sel) << "selector";
    ExpectSlot("obj", call.obj, c.obj);
    ExpectSlot("p1", call.p1, c.p1);
    ExpectSlot("p2", call.p2, c.p2);
    EXPECT_EQ(call.notify, c.notify) << "notify";
    EXPECT_EQ(call.refCon, c.refCon) << "refCon";
    EXPECT_EQ(result, c.result) << "result";
    // A set, so the two pairs of functions that share a selector count once each.
    selectors.insert(c.sel);
  }
  // Every selector with a command has a function, except 35, which only a
  // caller of the dispatcher reaches.
  std::set<uint32_t> expected;
  // Selectors 1, 20 and 35 are left out, and everything else below the count must have been sent
  // by some row. A selector added to the interface without a function and a row here makes the
  // comparison fail.
  for (uint32_t s = 0; s < VISTARO_SELECTOR_COUNT; ++s)
    if (s != 1 && s != 20 && s != kQXCancelVideoRender) expected.insert(s);
  EXPECT_EQ(selectors, expected);
  // The sum behind it: 82 rows, less one repeat of selector 0 (newSession and newHostSession) and
  // one of 41 (the two cancel functions), leaves 80.
  EXPECT_EQ(Table().size(), 82u) << "80 selectors, two of them with two functions";
}

TEST_F(ForwardingTest, WithoutDispatcherOrHandleNothingIsCalledAndTheAnswerIsZero) {
  // Built once and used with three set-ups, which works because the lambdas look up gTarget on
  // every call.
  const std::vector<Case> table = Table();
  // Only the first word is null. The second is filled, so a function that tested the wrong word
  // would take this handle for a usable one.
  BindingHeader emptyHandle = {nullptr, Sentinel(0x5550)};
  // No kept dispatcher: the global functions answer 0; the handle functions
  // still reach the dispatcher in their handle.
  ASSERT_FALSE(Vistaro_initWrapped(&LoaderOfNothing));
  for (const Case& c : table) {
    if (c.route != kGlobal) continue;
    SCOPED_TRACE(c.name);
    gCalls.clear();
    // This includes functions that return the contents of a local record, such as makeUniqueID and
    // the memory getters: no hook fills the record here, so it has to start out as zero.
    EXPECT_EQ(c.call(), 0u);
    EXPECT_TRUE(gCalls.empty());
  }
  // A null handle, or one whose first word is null: the handle functions
  // answer 0 without a call.
  ASSERT_TRUE(Vistaro_initWrapped(&LoaderOfFake));
  // The fake is kept again at this point, so a handle function that fell back to the kept
  // dispatcher would be caught by the recorded call.
  for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(&emptyHandle)}) {
    gTarget = handle;
    for (const Case& c : table) {
      // The G rows are skipped even if they carry a handle in obj: with a dispatcher kept, nothing
      // here says that they should answer 0.
      if (c.route != kHandle) continue;
      SCOPED_TRACE(std::string(c.name) + (handle ? " (handle without dispatcher)" : " (null handle)"));
      gCalls.clear();
      EXPECT_EQ(c.call(), 0u);
      EXPECT_TRUE(gCalls.empty());
    }
  }
}

// The selector numbers are the interface itself (a host may call the
// dispatcher directly, and stored numbers must not move): each function's
// number, written out as a literal rather than through the enumeration.
TEST_F(ForwardingTest, EveryFunctionSendsItsFixedSelectorNumber) {
  // Keyed by the row names of Table. Writing kQX constants here would defeat the purpose, since a
  // renumbered enumeration would then agree with itself. Two numbers appear twice: 0 for both
  // session functions and 41 for both cancel functions.
  const std::map<std::string, uint32_t> number = {{"newSession", 0},
                                                  {"newHostSession", 0},
                                                  {"shutdown", 31},
                                                  {"isCompatibleVersion", 73},
                                                  {"GetVersion", 74},
                                                  {"getAppInstalled", 75},
                                                  {"getSupportedFormats", 55},
                                                  {"getUnitTests", 54},
                                                  {"setMediaCacheFolder", 71},
                                                  {"getMediaCacheFolder", 72},
                                                  {"sniffIODevices", 57},
                                                  {"getZULFormatNames", 36},
                                                  {"getZULPresetNames", 37},
                                                  {"MemoryBalancerTimerProc", 2},
                                                  {"InitMemoryBalancer", 3},
                                                  {"MemoryBalancerSetApplicationState", 4},
                                                  {"MemoryBalancerGetMinimumMemoryToUseForOtherApplications", 5},
                                                  {"MemoryBalancerGetMemoryToUseForOtherApplications", 6},
                                                  {"MemoryBalancerSetMemoryToUseForOtherApplications", 7},
                                                  {"makeUniqueID", 8},
                                                  {"makeID", 9},
                                                  {"getIDString", 10},
                                                  {"newPlayer", 11},
                                                  {"freePlayer", 12},
                                                  {"bindClipToPlayer", 15},
                                                  {"play", 16},
                                                  {"pause", 17},
                                                  {"beginScrub", 18},
                                                  {"endScrub", 19},
                                                  {"setNextFramePos", 21},
                                                  {"getCurrentFramePos", 22},
                                                  {"isPlaying", 25},
                                                  {"isStopped", 26},
                                                  {"isPaused", 27},
                                                  {"isReadyToPlay", 28},
                                                  {"drawCurrentFrame", 29},
                                                  {"getPlayRate", 30},
                                                  {"setPlayerOutputOptions", 38},
                                                  {"setPlayerInOutPoint", 40},
                                                  {"setPlayerVolume", 43},
                                                  {"setHeadsUpDisplay", 44},
                                                  {"getDisplayDescription", 53},
                                                  {"updateMatteColors", 56},
                                                  {"getPerformanceData", 58},
                                                  {"setPosterImage", 59},
                                                  {"enablePlayerViewUpdates", 70},
                                                  {"openFile", 13},
                                                  {"listenToProgress", 14},
                                                  {"closeClip", 23},
                                                  {"getSourceInfo", 24},
                                                  {"getXMP", 32},
                                                  {"getFrame", 33},
                                                  {"renderVideo", 34},
                                                  {"cancelVideoRender", 41},
                                                  {"setClipOutputOptions", 39},
                                                  {"cancelOperation", 41},
                                                  {"fitClipToRect", 42},
                                                  {"getClipPixelProperties", 81},
                                                  {"getClipTransitions", 82},
                                                  {"providePreparedMedia", 76},
                                                  {"newSequence", 60},
                                                  {"newSequenceTrack", 61},
                                                  {"addClip", 62},
                                                  {"freeSequence", 63},
                                                  {"createSequenceFromMemory", 79},
                                                  {"provideSegmentDefinition", 78},
                                                  {"executeTamuCommand", 80},
                                                  {"newRenderSession", 45},
                                                  {"freeRenderSession", 46},
                                                  {"runRenderSession", 47},
                                                  {"cancelRenderSession", 48},
                                                  {"publishRenderedFrame", 49},
                                                  {"getFrameDataForTest", 77},
                                                  {"makeVideoFrame", 50},
                                                  {"mapVideoFrame", 51},
                                                  {"freeVideoFrame", 52},
                                                  {"QXTime_Add", 64},
                                                  {"QXTime_Subtract", 65},
                                                  {"QXTime_Multiply", 66},
                                                  {"QXTime_Divide", 67},
                                                  {"QXTime_Archive", 68},
                                                  {"QXTime_Unarchive", 69}};
  const std::vector<Case> table = Table();
  // Together with the lookup in the loop, this catches both gaps: a row without a number and, as
  // long as row names are unique, a number whose row is gone.
  ASSERT_EQ(number.size(), table.size());
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // Fatal, so that a missing name is reported as such before number.at would throw for it.
    ASSERT_EQ(number.count(c.name), 1u) << "a function of the table without a number here";
    gCalls.clear();
    // The hooks are needed in this test as well, because some rows return values that the
    // dispatcher is meant to write.
    gInCall = c.inCall;
    c.call();
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].sel, number.at(c.name));
  }
  // No row sends this selector, so its number has to be checked on the enumeration directly.
  EXPECT_EQ(uint32_t(kQXCancelVideoRender), 35u) << "reached only through the dispatcher";
}

// The function seen with another parameter type (through the generic
// function pointer type, which the compiler accepts without complaint).
template <typename To, typename From>
To As(From f) {
  // The caller names To and the compiler deduces From. The address stays the same; only the type
  // through which the function is called changes.
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

TEST_F(ForwardingTest, AnyNonzeroFlagByteReachesTheDispatcherAsOne) {
  // A caller built by another compiler may hand any nonzero byte for true;
  // call the functions the way such a caller does.
  auto play = As<bool (*)(void*, unsigned char)>(&Vistaro_play);
  // With unsigned char in place of bool, the byte arrives as given. Through the declared type, the
  // compiler would turn 0x80 into true before the call and the test would prove nothing.
  auto headsUp = As<uintptr_t (*)(void*, unsigned char)>(&Vistaro_setHeadsUpDisplay);
  auto viewUpdates = As<uintptr_t (*)(void*, unsigned char)>(&Vistaro_enablePlayerViewUpdates);
  auto sniff = As<uintptr_t (*)(QXNotifyProc, void*, unsigned char, unsigned char)>(&Vistaro_sniffIODevices);
  // The bytes 2, 0x80 and 0x10 have their lowest bit clear, so masking with 1 would turn them into
  // 0, while passing them on unchanged would put something other than 1 in the slot.
  play(gTarget, 2);
  headsUp(gTarget, 0x80);
  viewUpdates(gTarget, 0xFF);
  sniff(nullptr, nullptr, 0x10, 0);
  // The checks below go by position: play, headsUp and viewUpdates are calls 0 to 2, and sniff is
  // call 3.
  ASSERT_EQ(gCalls.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(gCalls[i].p1, W(1)) << "call " << i;
  EXPECT_EQ(gCalls[3].p1, W(1));
  // The zero flag must stay 0, which shows that the flags are converted one by one and not simply
  // set to 1.
  EXPECT_EQ(gCalls[3].p2, W(0));
}

}  // namespace
