// The host's C functions: each places its arguments into the dispatcher's
// slots with a fixed selector and makes one call, either through the kept
// dispatcher (global commands) or through the first word of the handle it
// acts on, which holds the same address.
#include <string.h>

#include <atomic>

#include "vistarix/Vistaro.h"

namespace vistaro {
namespace {

// The kept dispatcher. The host may initialise on one thread and call on
// another, so it is published with release and read with acquire.
std::atomic<VistaroFunction> sQxf{nullptr};

// A command without an object of its own. Without a dispatcher nothing is
// called and the answer is 0.
uintptr_t Global(VistaroSel sel, void* obj = nullptr, void* p1 = nullptr, void* p2 = nullptr,
                 QXNotifyProc notify = nullptr, void* refCon = nullptr) {
  // The pointer is read once into f, so the test and the call use the same value even if another
  // thread stores a new one in between.
  VistaroFunction f = sQxf.load(std::memory_order_acquire);
  return f ? f(sel, obj, p1, p2, notify, refCon) : 0;
}

// A command on a handle: the handle's first word is the dispatcher, and the
// handle itself is the object. A null handle, or one without a dispatcher,
// answers 0 without a call.
uintptr_t OnHandle(VistaroSel sel, void* handle, void* p1 = nullptr, void* p2 = nullptr, QXNotifyProc notify = nullptr,
                   void* refCon = nullptr) {
  if (!handle) return 0;
  // The handle's memory is read before any call is made, so it must still be readable here. Only
  // null is caught.
  void* word = static_cast<const BindingHeader*>(handle)->dispatcher;
  if (!word) return 0;
  // sQxf plays no part here, so a handle keeps reaching the dispatcher it was made with even after
  // a failed init has cleared the kept one.
  return reinterpret_cast<VistaroFunction>(word)(sel, handle, p1, p2, notify, refCon);
}

// A bool reaches the dispatcher as exactly 0 or 1. The byte is read as it was
// passed, so a caller that hands any nonzero byte for true still sends 1.
void* Flag(bool value) {
  // A compiler may assume that a bool holds 0 or 1 and drop the comparison below. The volatile
  // read of the raw byte prevents that, so a byte of 2 is sent as 1.
  const unsigned char byte = *reinterpret_cast<const volatile unsigned char*>(&value);
  return reinterpret_cast<void*>(uintptr_t(byte != 0));
}
// A signed 32-bit argument is sign-extended to the pointer width, an unsigned
// one zero-extended.
void* Signed(int32_t value) { return reinterpret_cast<void*>(intptr_t(value)); }
// With 64-bit pointers 0xFFFFFFFF arrives here as 0x00000000FFFFFFFF, while Signed(-1) sets all 64
// bits. The choice of helper therefore decides which number the dispatcher sees.
void* Unsigned(uint32_t value) { return reinterpret_cast<void*>(uintptr_t(value)); }

template <typename T>
void* Ptr(T* p) {
  // The slots are plain void*, so const is cast away here. Whether the pointee is only read
  // depends on the selector, not on the type.
  return const_cast<void*>(static_cast<const void*>(p));
}
template <typename F>
void* Proc(F f) {
  // Turning a function pointer into void* is not guaranteed by C++ itself but holds on POSIX
  // platforms. The receiver must cast it back to the exact function type before calling it.
  return reinterpret_cast<void*>(f);
}

// The whole word is tested, so an answer of 0x100, whose low byte is zero, still counts as true.
bool Answer(uintptr_t r) { return r != 0; }

}  // namespace
}  // namespace vistaro

using namespace vistaro;

extern "C" {

// ---- loading ----

bool Vistaro_init(void) {
  VistaroFunction dispatcher = vistaroFunctionLocator();
  // The result is stored even when it is null, so a failed second init also drops a dispatcher
  // that an earlier one had kept.
  sQxf.store(dispatcher, std::memory_order_release);
  return dispatcher != nullptr;
}

// The loader receives the address of the locator and decides what to return, so it can supply a
// dispatcher of its own. A null loader counts as a failed load: null is stored and the answer is
// false.
bool Vistaro_initWrapped(VistaroLoaderProc loader) {
  VistaroFunction dispatcher = loader ? loader(&vistaroFunctionLocator) : nullptr;
  sQxf.store(dispatcher, std::memory_order_release);
  return dispatcher != nullptr;
}

bool Vistaro_isInited(void) { return sQxf.load(std::memory_order_acquire) != nullptr; }

// ---- session, version and formats ----

void* Vistaro_newSession(QXNotifyProc notify, void* refCon) {
  // The built-in host information, made afresh for every call.
  QXHostInfo info;
  // Members that are not set below reach the dispatcher as zero rather than as stack contents.
  memset(&info, 0, sizeof info);
  info.applicationName = "Solvane";
  info.version = "3.0";
  info.internalVersion = "3.0";
  info.buildNumber = "xx";
  // info lives in this stack frame, so its address is good only until the call returns. The
  // strings are literals and outlast it.
  return reinterpret_cast<void*>(
      Global(kQXInitVistarix, nullptr, Unsigned(VISTARO_WRAPPER_API_VERSION), &info, notify, refCon));
}

void* Vistaro_newHostSession(const QXHostInfo* info, QXNotifyProc notify, void* refCon) {
  // The caller's record is passed on as it is. A null info is sent as null and not replaced by the
  // built-in one.
  return reinterpret_cast<void*>(
      Global(kQXInitVistarix, nullptr, Unsigned(VISTARO_WRAPPER_API_VERSION), Ptr(info), notify, refCon));
}

// Only the session is addressed. sQxf keeps its value, so Vistaro_isInited still answers true
// afterwards and global commands are still sent.
uintptr_t Vistaro_shutdown(void* session) { return OnHandle(kQXShutDownVistaro, session); }

// False has two meanings: the dispatcher rejected the version, or none is loaded. Vistaro_isInited
// tells them apart.
bool Vistaro_isCompatibleVersion(void) {
  return Answer(Global(kQXIsCompatibleVersion, nullptr, Unsigned(VISTARO_WRAPPER_API_VERSION)));
}

uintptr_t Vistaro_GetVersion(void) { return Global(kQXGetVersion); }

uintptr_t Vistaro_getAppInstalled(void* first, void* second) {
  return Global(kQXGetAppInstalled, nullptr, first, second);
}

uintptr_t Vistaro_getSupportedFormats(void) { return Global(kQXGetSupportedFormats); }

const QXUnitTest* Vistaro_getUnitTests(void) { return reinterpret_cast<const QXUnitTest*>(Global(kQXGetUnitTests)); }

uintptr_t Vistaro_setMediaCacheFolder(const uint16_t* folder, QXNotifyProc notify, void* refCon) {
  return Global(kQXSetMediaCacheFolder, nullptr, Ptr(folder), nullptr, notify, refCon);
}

uintptr_t Vistaro_getMediaCacheFolder(QXNotifyProc notify, void* refCon) {
  return Global(kQXGetMediaCacheFolder, nullptr, nullptr, nullptr, notify, refCon);
}

uintptr_t Vistaro_sniffIODevices(QXNotifyProc notify, void* refCon, bool first, bool second) {
  // The flags come last in the C signature but travel in p1 and p2, while notify and refCon keep
  // their fixed slots.
  return Global(kQXSniffIODevices, nullptr, Flag(first), Flag(second), notify, refCon);
}

uintptr_t Vistaro_getZULFormatNames(QXNotifyProc notify, void* refCon) {
  return Global(kQXGetZULFormatNames, nullptr, nullptr, nullptr, notify, refCon);
}

uintptr_t Vistaro_getZULPresetNames(_QXGUID format, QXNotifyProc notify, void* refCon) {
  // A slot holds one pointer-sized word, so a GUID passed by value is sent as the address of a
  // local. That address ends with this call.
  _QXGUID copy = format;
  return Global(kQXGetZULPresetNames, nullptr, &copy, nullptr, notify, refCon);
}

// ---- memory balancer ----

uintptr_t Vistaro_MemoryBalancerTimerProc(int32_t value) { return Global(kQXMemoryBallancer, nullptr, Signed(value)); }

uintptr_t Vistaro_InitMemoryBalancer(char* name, QXMemoryBalancerProc callback) {
  // The callback travels as data in p2, not in the notify slot, because its type is not
  // QXNotifyProc.
  return Global(kQXInitMemoryBalancer, nullptr, name, Proc(callback));
}

uintptr_t Vistaro_MemoryBalancerSetApplicationState(const _QXMemoryBalancerApplicationState* state) {
  return Global(kQXMemoryBalancerSetApplicationState, nullptr, Ptr(state));
}

uint64_t Vistaro_MemoryBalancerGetMinimumMemoryToUseForOtherApplications(void) {
  // The amount comes back through memory, which keeps all 64 bits whatever the pointer width. The
  // dispatcher's own answer is dropped, and without a dispatcher the result stays 0.
  uint64_t amount = 0;
  Global(kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications, nullptr, &amount);
  return amount;
}

uint64_t Vistaro_MemoryBalancerGetMemoryToUseForOtherApplications(void) {
  // A result of 0 can be a real amount or mean that nothing was written, since the caller is not
  // told which.
  uint64_t amount = 0;
  Global(kQXMemoryBalancerGetMemoryToUseForOtherApplications, nullptr, &amount);
  return amount;
}

uintptr_t Vistaro_MemoryBalancerSetMemoryToUseForOtherApplications(const uint64_t* amount) {
  return Global(kQXMemoryBalancerSetMemoryToUseForOtherApplications, nullptr, Ptr(amount));
}

// ---- identifiers ----

_QXGUID Vistaro_makeUniqueID(void) {
  _QXGUID id;
  // Without a dispatcher nothing writes to id, so the caller gets a GUID of zero bytes instead of
  // an indeterminate one.
  memset(&id, 0, sizeof id);
  Global(kQXMakeUniqueID, nullptr, &id);
  return id;
}

_QXGUID Vistaro_makeID(const char* text) {
  _QXGUID id;
  memset(&id, 0, sizeof id);
  // The result goes in p1 and the source text in p2. The answer is dropped, so the caller can
  // notice a failure only by the GUID it gets back.
  Global(kQXMakeID, nullptr, &id, Ptr(text));
  return id;
}

uintptr_t Vistaro_getIDString(const _QXGUID* id, char* text) { return Global(kQXGetIDString, nullptr, Ptr(id), text); }

// ---- players ----

void* Vistaro_newPlayer(DrawFrameParams* params, QXNotifyProc notify, void* refCon) {
  // No player exists yet to supply a dispatcher, so the kept one is used. The pointer returned is
  // the handle for the player calls below, which read its first word.
  return reinterpret_cast<void*>(Global(kQXNewPlayer, nullptr, params, nullptr, notify, refCon));
}

uintptr_t Vistaro_freePlayer(void* player) { return OnHandle(kQXFreePlayer, player); }

bool Vistaro_bindClipToPlayer(void* player, void* media, DrawFrameParams* params, QXNotifyProc notify, void* refCon) {
  // False covers a null player as well as a refusal by the dispatcher.
  return Answer(OnHandle(kQXBindClipToPlayer, player, media, params, notify, refCon));
}

bool Vistaro_play(void* player, bool loop) { return Answer(OnHandle(kQXPlay, player, Flag(loop))); }
uintptr_t Vistaro_pause(void* player) { return OnHandle(kQXPause, player); }
uintptr_t Vistaro_beginScrub(void* player) { return OnHandle(kQXBeginScrub, player); }
uintptr_t Vistaro_endScrub(void* player) { return OnHandle(kQXEndScrub, player); }

uintptr_t Vistaro_setNextFramePos(void* player, const _QXTime64* position) {
  return OnHandle(kQXSetNextFramePos, player, Ptr(position));
}

uintptr_t Vistaro_getCurrentFramePos(void* player, _QXPlayerPosition* position) {
  // For a null player no call is made and position keeps its old contents, so a caller that can't
  // rule this out should set it beforehand.
  return OnHandle(kQXGetCurrentFramePos, player, position);
}

// A null player answers false to each of these four questions. Not playing therefore does not
// imply stopped or paused.
bool Vistaro_isPlaying(void* player) { return Answer(OnHandle(kQXPlaying, player)); }
bool Vistaro_isStopped(void* player) { return Answer(OnHandle(kQXIsStopped, player)); }
bool Vistaro_isPaused(void* player) { return Answer(OnHandle(kQXIsPaused, player)); }
bool Vistaro_isReadyToPlay(void* player) { return Answer(OnHandle(kQXReadyToPlay, player)); }

// The value goes in p2 and p1 is left null. Moving it to p1 would change what the dispatcher
// receives for this selector.
uintptr_t Vistaro_drawCurrentFrame(void* player, void* value) { return OnHandle(kQXDrawFrame, player, nullptr, value); }

_QXRate64 Vistaro_getPlayRate(void* player) {
  _QXRate64 rate;
  // For a null player the rate comes back as zero bytes, so test it before dividing by any part of
  // it.
  memset(&rate, 0, sizeof rate);
  OnHandle(kQXGetPlayRate, player, &rate);
  return rate;
}

uintptr_t Vistaro_setPlayerOutputOptions(void* player, _QXOutputOptions* options) {
  return OnHandle(kQXSetPlayerOutputOptions, player, options);
}

uintptr_t Vistaro_setPlayerInOutPoint(void* player, SetInOutPointParams* params) {
  return OnHandle(kQXSetPlayerInOutPoint, player, params);
}

uintptr_t Vistaro_setPlayerVolume(void* player, int32_t volume) {
  // A negative volume keeps its sign: -1 arrives as a word with all bits set.
  return OnHandle(kQXSetVolume, player, Signed(volume));
}

uintptr_t Vistaro_setHeadsUpDisplay(void* player, bool enable) {
  return OnHandle(kQXHeadsUpDisplay, player, Flag(enable));
}

uintptr_t Vistaro_getDisplayDescription(void* player) { return OnHandle(kQXGetDisplayDescription, player); }

uintptr_t Vistaro_updateMatteColors(void* player, const DrawFrameParams* params) {
  return OnHandle(kQXUpdateMatteColors, player, Ptr(params));
}

uintptr_t Vistaro_getPerformanceData(void* player, QXPerformanceData* data) {
  return OnHandle(kQXGetPerformanceData, player, data);
}

uintptr_t Vistaro_setPosterImage(void* player, const _QXGetFrameNotifyData* frame) {
  return OnHandle(kQXSetPosterImage, player, Ptr(frame));
}

uintptr_t Vistaro_enablePlayerViewUpdates(void* player, bool enable) {
  return OnHandle(kQXEnablePlayerViewUpdates, player, Flag(enable));
}

// ---- clips, sequences and files ----

void* Vistaro_openFile(const uint16_t* path, QXNotifyProc notify, void* refCon) {
  // Without a dispatcher the result is null and notify is not called, so a caller must not wait
  // for a notification after a null answer.
  return reinterpret_cast<void*>(Global(kQXOpenClip, nullptr, Ptr(path), nullptr, notify, refCon));
}

// Goes through the kept dispatcher with the clip as object.
uintptr_t Vistaro_listenToProgress(void* clip, QXNotifyProc notify, void* refCon) {
  // Unlike OnHandle, this does not test clip, so a null one still reaches the dispatcher.
  return Global(kQXListenToProgress, clip, nullptr, nullptr, notify, refCon);
}

uintptr_t Vistaro_closeClip(void* media) { return OnHandle(kQXCloseClip, media); }

// The answer does not show success: the tests expect 0 for a filled record, for a null info and
// for a closed clip alike. Clear info first and look at its fields.
uintptr_t Vistaro_getSourceInfo(void* media, QXSourceInfo* info) { return OnHandle(kQXGetSourceInfo, media, info); }

uintptr_t Vistaro_getXMP(void* media, QXNotifyProc notify, void* refCon, _QXGUID* request) {
  // request is the last C parameter but travels in p1. Vistaro_getFrame sends its own in p2,
  // because there the options take p1.
  return OnHandle(kQXGetXMP, media, request, nullptr, notify, refCon);
}

uintptr_t Vistaro_getFrame(void* media, const _QXGetFrameOptions* options, QXNotifyProc notify, void* refCon,
                           _QXGUID* request) {
  return OnHandle(kQXGetClipFrameData, media, Ptr(options), request, notify, refCon);
}

uintptr_t Vistaro_renderVideo(void* media, const QXVideoRenderRequestInfo* request, QXNotifyProc notify, void* refCon) {
  // No separate request id is returned, since the record carries one in its request field. The
  // address of that same GUID is what a later cancel passes.
  return OnHandle(kQXRenderVideo, media, Ptr(request), nullptr, notify, refCon);
}

// The same command as Vistaro_cancelOperation: the request is forgotten, its
// answer dropped. kQXCancelVideoRender is left to callers of the dispatcher.
uintptr_t Vistaro_cancelVideoRender(void* media, _QXGUID* request) {
  return OnHandle(kQXCancelClipOperation, media, request);
}

uintptr_t Vistaro_setClipOutputOptions(void* media, const _QXOutputOptions* options) {
  return OnHandle(kQXSetClipOutputOptions, media, Ptr(options));
}

uintptr_t Vistaro_cancelOperation(void* media, _QXGUID* request) {
  return OnHandle(kQXCancelClipOperation, media, request);
}

// The rectangle is changed in place. In the tests a 64 x 48 clip fitted into 0..200 by 48 gives
// left 68 and width 64, with (200 - 64) / 2 = 68 on either side.
uintptr_t Vistaro_fitClipToRect(void* media, QXRect* rect) { return OnHandle(kQXFitClipToRect, media, rect); }

intptr_t Vistaro_getClipPixelProperties(void* media, QXPixelProperties* properties, uint32_t capacity) {
  // Null properties with capacity 0 ask for the count, so a caller can size its array first: a
  // clip with two formats answers 2, and 1 when the capacity is 1. A capacity of 0x80000000 is
  // zero-extended, and the tests expect 0 for it.
  return intptr_t(OnHandle(kQXGetClipPixelProperties, media, properties, Unsigned(capacity)));
}

uintptr_t Vistaro_getClipTransitions(void* clip, const QXTransitionParams* params, QXNotifyProc notify, void* refCon,
                                     _QXGUID* request) {
  // request goes in p1 and the parameters in p2, the reverse of Vistaro_getFrame. Both are untyped
  // by then, so swapping them would compile without a warning.
  return OnHandle(kQXTamusyncTransitions, clip, request, Ptr(params), notify, refCon);
}

// Goes through the kept dispatcher with the clip as object.
uintptr_t Vistaro_providePreparedMedia(void* clip, QXVideoFrameInfo* info, void* pixels) {
  // clip is the handle that came with a kQXPrepareMedia notification. It can be answered once: the
  // tests find it unknown to the dispatcher afterwards, and a second call has no effect.
  return Global(kQXProvidePreparedMedia, clip, info, pixels);
}

void* Vistaro_newSequence(const _QXTime64* duration) {
  // The tests expect a null duration to mean 0/1, 7/2 to be kept as it is, and 7/0 to be refused
  // with a null result.
  return reinterpret_cast<void*>(Global(kQXNewSequence, nullptr, Ptr(duration)));
}

void* Vistaro_newSequenceTrack(void* sequence) {
  // The track returned is itself a handle, and Vistaro_addClip passes it as its object.
  return reinterpret_cast<void*>(OnHandle(kQXNewSequenceTrack, sequence));
}

uintptr_t Vistaro_addClip(void* track, void* clip, QXTrackClipInfo* info) {
  // The track is the object and the clip only an argument, so just the track is tested for null
  // here. The tests expect 0 both for an added clip and for a refused one.
  return OnHandle(kQXAddClip, track, clip, info);
}

uintptr_t Vistaro_freeSequence(void* sequence) { return OnHandle(kQXFreeSequence, sequence); }

void* Vistaro_createSequenceFromMemory(char* text, int32_t length, QXNotifyProc notify, void* refCon) {
  // length counts the bytes of text without a terminating zero, as the tests pass it. It is
  // signed, so a negative length stays negative in the slot.
  return reinterpret_cast<void*>(Global(kQXOpenTamuFileFromMemory, nullptr, text, Signed(length), notify, refCon));
}

// Goes through the kept dispatcher with the sequence as object.
uintptr_t Vistaro_provideSegmentDefinition(void* sequence, char* text, uint32_t length) {
  return Global(kQXProvideLayerTreeDefinition, sequence, text, Unsigned(length));
}

const char* Vistaro_executeTamuCommand(void* sequence, const char* text, int32_t length) {
  // A null sequence gives a null string, so test the answer before reading it.
  return reinterpret_cast<const char*>(OnHandle(kQXExecuteTamuCommand, sequence, Ptr(text), Signed(length)));
}

// ---- render sessions ----

uintptr_t Vistaro_newRenderSession(const QXNewRenderSessionParams* params, QXRenderProgressProc progress,
                                   QXRenderFinishedProc finished, QXRenderStatusProc status,
                                   QXRenderFrameRequestProc frameRequest,
                                   QXRenderCancelFrameRequestProc cancelFrameRequest, void* refCon,
                                   QXRenderSessionCreatedProc sessionCreated) {
  // The record is not zeroed, so each member must be assigned below. One added later and left out
  // here would reach the dispatcher with an indeterminate value.
  QXRenderSessionCallbacks callbacks;
  callbacks.progress = progress;
  callbacks.finished = finished;
  callbacks.status = status;
  callbacks.frameRequest = frameRequest;
  callbacks.cancelFrameRequest = cancelFrameRequest;
  callbacks.sessionCreated = sessionCreated;
  // The notify slot stays null because the callbacks travel in p2, while refCon keeps its usual
  // slot. The record is on the stack and must be copied by whoever needs it after this call.
  return Global(kQXNewRenderSession, nullptr, Ptr(params), &callbacks, nullptr, refCon);
}

uintptr_t Vistaro_freeRenderSession(void* session) { return OnHandle(kQXFreeRenderSession, session); }
uintptr_t Vistaro_runRenderSession(void* session) { return OnHandle(kQXRunRenderSession, session); }
uintptr_t Vistaro_cancelRenderSession(void* session) { return OnHandle(kQXCancelRenderSession, session); }

uintptr_t Vistaro_publishRenderedFrame(void* session, void* frame, _QXGUID request, QXStatusEnum status) {
  QXPublishFrameParams params;
  params.frame = frame;
  params.request = request;
  QXStatusEnum statusCopy = status;
  // The status is sent by address, not as a number in the slot. Both locals end when this returns.
  return OnHandle(kQXPublishRenderedFrame, session, &params, &statusCopy);
}

uintptr_t Vistaro_getFrameDataForTest(void* session, const _QXTime64* time, QXNotifyProc notify, void* refCon) {
  return OnHandle(kQXGetFrameDataForTest, session, Ptr(time), nullptr, notify, refCon);
}

// ---- video frames ----

void* Vistaro_makeVideoFrame(const QXVideoFrameInfo* info) {
  return reinterpret_cast<void*>(Global(kQXMakeVideoFrame, nullptr, Ptr(info)));
}

void* Vistaro_mapVideoFrame(void* frame, QXVideoFrameInfo* info) {
  // For a null frame the result is null and info is left unwritten.
  return reinterpret_cast<void*>(OnHandle(kQXMapVideoFrame, frame, info));
}

uintptr_t Vistaro_freeVideoFrame(void* frame) { return OnHandle(kQXFreeVideoFrame, frame); }

// ---- time values ----

uintptr_t QXTime_Add(_QXTime64* a, const _QXTime64* b) { return Global(kQXTime64Add, nullptr, a, Ptr(b)); }
// These four need the kept dispatcher, unlike the comparisons further down. Before a successful
// init they answer 0 and leave a unchanged.
uintptr_t QXTime_Subtract(_QXTime64* a, const _QXTime64* b) { return Global(kQXTime64Subtract, nullptr, a, Ptr(b)); }
uintptr_t QXTime_Multiply(_QXTime64* a, const _QXTime64* b) { return Global(kQXTime64Multiply, nullptr, a, Ptr(b)); }
uintptr_t QXTime_Divide(_QXTime64* a, const _QXTime64* b) { return Global(kQXTime64Divide, nullptr, a, Ptr(b)); }
uintptr_t QXTime_Archive(char* text, const _QXTime64* time) {
  // The destination comes first: text is in p1 here, while Vistaro's reverse call below has the
  // time there.
  return Global(kQXTime64Archive, nullptr, text, Ptr(time));
}
uintptr_t QXTime_Unarchive(_QXTime64* time, const char* text) {
  return Global(kQXTime64Unarchive, nullptr, time, Ptr(text));
}

}  // extern "C"

namespace {
// A time as a double: numerator and denominator each rounded to the nearest
// double, then divided. Nothing is normalised or tested.
double Seconds(const _QXTime64* t) { return double(t->numerator) / double(t->denominator); }
}  // namespace

extern "C" {

// Not-a-number compares false with every operator, as these must.
bool QXTime_LT(const _QXTime64* a, const _QXTime64* b) { return Seconds(a) < Seconds(b); }
// The comparisons are worked out here and need no dispatcher. Both pointers are read without a
// test, so neither may be null.
bool QXTime_GT(const _QXTime64* a, const _QXTime64* b) { return Seconds(a) > Seconds(b); }
// 0/0 is not-a-number, so such a time is not even less than or equal to itself.
bool QXTime_LE(const _QXTime64* a, const _QXTime64* b) { return Seconds(a) <= Seconds(b); }
bool QXTime_GE(const _QXTime64* a, const _QXTime64* b) { return Seconds(a) >= Seconds(b); }
// Values are compared, not fields: 1/2 equals 2/4. Rounding can also merge close times, as
// 9007199254740993/1 becomes 9007199254740992 and equals it. 1/0 and 2/0 are both infinity and
// compare equal.
bool QXTime_EQ(const _QXTime64* a, const _QXTime64* b) { return Seconds(a) == Seconds(b); }

// The raw bytes are compared, which is right only while _QXGUID has no padding. Neither pointer
// may be null.
bool QXGUID_EQ(const _QXGUID* a, const _QXGUID* b) { return memcmp(a, b, sizeof(_QXGUID)) == 0; }

}  // extern "C"
