/* The host's C interface to the Vistarix engine (link the static library
 * `vistaro`). Pure C, usable from C and C++.
 *
 * Use:
 *   1. Vistaro_init() once: it finds the framework "vistarix.framework" in
 *      the program's private frameworks folder (the folder "Frameworks" beside
 *      the folder of the executable, or VISTARIX_FRAMEWORKS_DIR), loads it and
 *      keeps its dispatcher. Vistaro_initWrapped() lets the host load it.
 *   2. Vistaro_newSession() or Vistaro_newHostSession(); later
 *      Vistaro_shutdown() with the handle they gave.
 *   3. Everything else in between.
 *
 * Every function except the loading functions, the five time comparisons and
 * QXGUID_EQ makes exactly one call to the engine's dispatcher and returns its
 * answer. No function checks its arguments: pass live handles and the
 * records each function names. Two cases answer 0 (false, a zero record)
 * without calling anything: before a successful Vistaro_init, and a null
 * handle (or a handle whose first word is null).
 *
 * The engine catches nothing either: an error that a command raises (a time
 * with a zero denominator handed to QXTime_Add, for instance) comes out of
 * the function as a C++ exception, which ends a C host.
 *
 * Handles (session, player, clip or sequence, track, video frame, render
 * session) are the addresses of BindingHeader records owned by the engine.
 * Results typed uintptr_t are the dispatcher's answer unchanged: 0 for
 * commands without an answer, all bits set when the engine does not know the
 * command. Answers that arrive later come through the notify callback with
 * the reference constant given beside it.
 *
 * Threads of the notifications. A notify callback runs on the thread that
 * produces the notification, and senders are not serialised: one callback
 * may be entered from several threads at once, and again before an earlier
 * call has returned. The record and what it points to are valid only during
 * the call. By sender kind (the record's senderKind):
 *   0 session: the media link's threads (server, file-server and encoder
 *     statuses, supported formats, encoder formats and presets, media cache
 *     folder, codec questions) and "Kroff render thread" (work the session
 *     posted, and the 30-second open time-out of a clip or sequence, status 4
 *     with a null binding); a message (status 3) may also come on the host's
 *     own thread, inside the call that causes it, as the first one does
 *     inside Vistaro_newSession.
 *   1 clip or sequence (also statuses 27 and 29, which ask the host and wait
 *     for its answer): "Tamu Sequence Thread", the media link's threads and
 *     the threads of a clip's background work (the music analysis). A
 *     sequence answers its metadata and single-frame requests on the host's
 *     thread before the call returns. No engine lock is held during these.
 *   2 player: the player framework's display and stream threads (play
 *     callback); the bind callback on "Tamu Sequence Thread" or on the thread
 *     that ended the binding. An exception thrown by a player's callback is
 *     swallowed.
 *   3 video frame result: "Kroff render thread" and the media link's threads.
 *   4 device description: the host's thread, inside Vistaro_sniffIODevices.
 * A render session's own callbacks come on "Kroff render thread" (the new
 * session's handle) and on the media link's threads (the encoder's progress,
 * finished and error reports, and its frame requests). */
#ifndef VISTARIX_VISTARO_H
#define VISTARIX_VISTARO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vistarix/VistaroHostInfo.h"
#include "vistarix/VistaroModelTypes.h"
#include "vistarix/VistaroOutputOptions.h"
#include "vistarix/VistaroPlayerTypes.h"
#include "vistarix/VistaroRenderSessionTypes.h"
#include "vistarix/VistaroRequestTypes.h"
#include "vistarix/VistaroSelectors.h"
#include "vistarix/VistaroSessionTypes.h"
#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The records these functions pass on are defined in the headers included
 * above (the player's in VistaroPlayerTypes.h). */

/* The API version these functions send: major 1, minor 8. */
#define VISTARO_WRAPPER_API_VERSION 0x10008u
/* The dispatcher's answer to a command the engine does not know. */
#define VISTARO_UNKNOWN_COMMAND_ANSWER UINTPTR_MAX

/* ---- loading the framework ---- */

/* Answers the engine's dispatcher from the framework in the private
 * frameworks folder, or null (with a line on stderr saying whether the
 * folder, the framework or its entry was missing). Loads the framework;
 * nothing ever unloads it. */
VistaroFunction vistaroFunctionLocator(void);

/* The host's own loader for Vistaro_initWrapped: called with the locator
 * above, it answers the dispatcher's address (or null). */
typedef VistaroFunction (*VistaroFunctionLocator)(void);
typedef VistaroFunction (*VistaroLoaderProc)(VistaroFunctionLocator locator);

/* Loads the framework and keeps its dispatcher. False when the folder, the
 * framework or its entry "GetVistaroFunction" is missing; a failing call
 * after a successful one leaves the interface uninitialised. */
bool Vistaro_init(void);
/* Calls `loader` with vistaroFunctionLocator and keeps what it answers
 * (null included). True when that is not null. */
bool Vistaro_initWrapped(VistaroLoaderProc loader);
/* True when a dispatcher is kept. */
bool Vistaro_isInited(void);

/* ---- session, version and formats ---- */

/* Starts (or counts) the engine session with the built-in host information
 * ("Solvane" "3.0"). The notify callback receives the session's
 * notifications. Answers the session handle, or null when the engine refuses
 * the API version. */
void* Vistaro_newSession(QXNotifyProc notify, void* refCon);
/* The same with the host's own information. */
void* Vistaro_newHostSession(const QXHostInfo* info, QXNotifyProc notify, void* refCon);
/* Releases one session reference; the last one ends the engine session. */
uintptr_t Vistaro_shutdown(void* session);
bool Vistaro_isCompatibleVersion(void);
/* The engine's API version (0x10008). */
uintptr_t Vistaro_GetVersion(void);
uintptr_t Vistaro_getAppInstalled(void* first, void* second);
/* The answer goes to the session's own callback (kQXSupportedFormats). */
uintptr_t Vistaro_getSupportedFormats(void);
/* The engine's unit-test table, ended by an entry with a null name. */
const QXUnitTest* Vistaro_getUnitTests(void);
uintptr_t Vistaro_setMediaCacheFolder(const uint16_t* folder, QXNotifyProc notify, void* refCon);
uintptr_t Vistaro_getMediaCacheFolder(QXNotifyProc notify, void* refCon);
uintptr_t Vistaro_sniffIODevices(QXNotifyProc notify, void* refCon, bool first, bool second);
uintptr_t Vistaro_getZULFormatNames(QXNotifyProc notify, void* refCon);
/* The format is copied: the host's record is not read after the call. */
uintptr_t Vistaro_getZULPresetNames(_QXGUID format, QXNotifyProc notify, void* refCon);

/* ---- memory balancer ---- */

uintptr_t Vistaro_MemoryBalancerTimerProc(int32_t value);
uintptr_t Vistaro_InitMemoryBalancer(char* name, QXMemoryBalancerProc callback);
uintptr_t Vistaro_MemoryBalancerSetApplicationState(const _QXMemoryBalancerApplicationState* state);
/* 0 when the engine wrote nothing. */
uint64_t Vistaro_MemoryBalancerGetMinimumMemoryToUseForOtherApplications(void);
uint64_t Vistaro_MemoryBalancerGetMemoryToUseForOtherApplications(void);
uintptr_t Vistaro_MemoryBalancerSetMemoryToUseForOtherApplications(const uint64_t* amount);

/* ---- identifiers ---- */

/* A new unique identifier (all zero when the engine wrote none). */
_QXGUID Vistaro_makeUniqueID(void);
/* Parses 36 characters of `text` (8-4-4-4-12, either case). */
_QXGUID Vistaro_makeID(const char* text);
/* Writes the 36-character text and a NUL: `text` holds at least 37 bytes. */
uintptr_t Vistaro_getIDString(const _QXGUID* id, char* text);

/* ---- players ---- */

void* Vistaro_newPlayer(DrawFrameParams* params, QXNotifyProc notify, void* refCon);
uintptr_t Vistaro_freePlayer(void* player);
/* `media` is a clip or sequence handle, or null to unbind. */
bool Vistaro_bindClipToPlayer(void* player, void* media, DrawFrameParams* params, QXNotifyProc notify, void* refCon);
bool Vistaro_play(void* player, bool loop);
uintptr_t Vistaro_pause(void* player);
uintptr_t Vistaro_beginScrub(void* player);
uintptr_t Vistaro_endScrub(void* player);
uintptr_t Vistaro_setNextFramePos(void* player, const _QXTime64* position);
uintptr_t Vistaro_getCurrentFramePos(void* player, _QXPlayerPosition* position);
bool Vistaro_isPlaying(void* player);
bool Vistaro_isStopped(void* player);
bool Vistaro_isPaused(void* player);
bool Vistaro_isReadyToPlay(void* player);
uintptr_t Vistaro_drawCurrentFrame(void* player, void* value);
/* The player's measured frame duration (all zero when the engine wrote none). */
_QXRate64 Vistaro_getPlayRate(void* player);
uintptr_t Vistaro_setPlayerOutputOptions(void* player, _QXOutputOptions* options);
uintptr_t Vistaro_setPlayerInOutPoint(void* player, SetInOutPointParams* params);
/* Volume in percent. */
uintptr_t Vistaro_setPlayerVolume(void* player, int32_t volume);
uintptr_t Vistaro_setHeadsUpDisplay(void* player, bool enable);
uintptr_t Vistaro_getDisplayDescription(void* player);
uintptr_t Vistaro_updateMatteColors(void* player, const DrawFrameParams* params);
uintptr_t Vistaro_getPerformanceData(void* player, QXPerformanceData* data);
/* A null frame clears the poster. */
uintptr_t Vistaro_setPosterImage(void* player, const _QXGetFrameNotifyData* frame);
uintptr_t Vistaro_enablePlayerViewUpdates(void* player, bool enable);

/* ---- clips, sequences and files ---- */

/* Opens a media file as a clip, or a slideshow document as a sequence (a
 * path ending in ".tamu" or ".json", exactly so: ".TAMU" opens a clip); the
 * outcome arrives through the notify callback. Answers the handle, which the
 * host later closes with Vistaro_closeClip. */
void* Vistaro_openFile(const uint16_t* path, QXNotifyProc notify, void* refCon);
uintptr_t Vistaro_listenToProgress(void* clip, QXNotifyProc notify, void* refCon);
uintptr_t Vistaro_closeClip(void* media);
/* Fills `info`. Its name has no terminating zero when it is 128 units long. */
uintptr_t Vistaro_getSourceInfo(void* media, QXSourceInfo* info);
uintptr_t Vistaro_getXMP(void* media, QXNotifyProc notify, void* refCon, _QXGUID* request);
uintptr_t Vistaro_getFrame(void* media, const _QXGetFrameOptions* options, QXNotifyProc notify, void* refCon,
                           _QXGUID* request);
uintptr_t Vistaro_renderVideo(void* media, const QXVideoRenderRequestInfo* request, QXNotifyProc notify, void* refCon);
/* Sends the same command as Vistaro_cancelOperation (kQXCancelClipOperation):
 * it forgets the request, so its answer never comes, and stops a clip's
 * frame render that the media link has already started. */
uintptr_t Vistaro_cancelVideoRender(void* media, _QXGUID* request);
uintptr_t Vistaro_setClipOutputOptions(void* media, const _QXOutputOptions* options);
uintptr_t Vistaro_cancelOperation(void* media, _QXGUID* request);
uintptr_t Vistaro_fitClipToRect(void* media, QXRect* rect);
/* Fills up to `capacity` records; answers how many. The engine reads the
 * capacity as a signed 32-bit count: keep it at most INT32_MAX. */
intptr_t Vistaro_getClipPixelProperties(void* media, QXPixelProperties* properties, uint32_t capacity);
/* Transitions that follow the clip's music, at the request's pace: once,
 * later, status 31 with an array of QXTransitionRecord (the first request
 * analyses the whole sound; later ones only recalculate), or status 1 (a
 * request while the first one runs is refused at once and `request` is not
 * written; an unknown pace; a clip without sound), 2 when the clip is closed
 * first, 4 when its source is offline. The job runs on the engine's own
 * threads: the host need not run anything for the answer to come. */
uintptr_t Vistaro_getClipTransitions(void* clip, const QXTransitionParams* params, QXNotifyProc notify, void* refCon,
                                     _QXGUID* request);
/* The host's answer to a kQXPrepareMedia question. */
uintptr_t Vistaro_providePreparedMedia(void* clip, QXVideoFrameInfo* info, void* pixels);
/* A null duration makes a sequence of duration 0; a duration with scale 0
 * makes none (null). */
void* Vistaro_newSequence(const _QXTime64* duration);
void* Vistaro_newSequenceTrack(void* sequence);
/* Adds the clip's sound to the track. A record with more than 128
 * keyframes, a zero scale or times out of range is refused. */
uintptr_t Vistaro_addClip(void* track, void* clip, QXTrackClipInfo* info);
uintptr_t Vistaro_freeSequence(void* sequence);
/* Reads a slideshow document from `text`: its first `length` bytes, or fewer
 * when a NUL comes first (a null text makes no sequence and answers 0). The
 * length is sent sign-extended and its low 32 bits are read as unsigned. The
 * outcome arrives through the notify callback: status 0 when read, 1 when
 * the text is no document the engine can read. A document in memory has no folder: its relative
 * paths resolve against the process's working directory. */
void* Vistaro_createSequenceFromMemory(char* text, int32_t length, QXNotifyProc notify, void* refCon);
/* Segment definitions: a JSON object of layer trees keyed by GUID text in
 * upper case 8-4-4-4-12, read from the first `length` bytes of `text` (fewer
 * when a NUL comes first; a null text is ignored). They replace
 * the sequence's definitions when the text parses and are kept otherwise;
 * documents read into the sequence afterwards name them. Answers 0. */
uintptr_t Vistaro_provideSegmentDefinition(void* sequence, char* text, uint32_t length);
/* `text` is NUL-terminated and read whole; `length` is passed on but not
 * read. Answers the command's constant answer text, { "status" :
 * "kQXSuccess" } or { "status" : "kQXFailure" }. A "look" member names an
 * image file as it stands: a relative path resolves against the process's
 * working directory. */
const char* Vistaro_executeTamuCommand(void* sequence, const char* text, int32_t length);

/* ---- render sessions (exports) ----
 *
 * What an export needs of the host (examples/vistarix-host.c, its export
 * step, is the worked example):
 *   1. Host information with a host server name and a non-empty table of
 *      source types (QXHostInfo.hostServerName, .sourceTypes) given to
 *      Vistaro_newHostSession: the engine then runs the link server the
 *      encoder pulls frames and audio from. Without them nothing exports.
 *   2. Vistaro_openFile and its success (status 0 from the clip or
 *      sequence) on the document's callback.
 *   3. Vistaro_getZULFormatNames: the encoder program starts; the formats
 *      come to this call's callback (status 18, a QXZULFormatBlock). An
 *      encoder that cannot be started or linked is reported on the
 *      session's callback instead (status 16; 17 for another version);
 *      a status-3 message on that callback just before it, and the
 *      engine's trace ("corvane" level 1), name the program that could not
 *      be started and the folder it looked in.
 *   4. Vistaro_getZULPresetNames for the chosen format (status 19, a
 *      QXZULPresetBlock, to this call's callback), or a preset file.
 *   5. Vistaro_newRenderSession with the format, the preset, the output
 *      path (absolute) and the document as video and audio media; the
 *      handle comes to `sessionCreated`. Then Vistaro_runRenderSession.
 *   6. `progress` reports the fraction done, then either `finished` (the
 *      file is complete) or `status` (the export failed or was cancelled,
 *      and no partial file is left) ends it; Vistaro_freeRenderSession. */

/* Creates a render session. It is made later: its handle reaches the host
 * through `sessionCreated`, the last argument. */
uintptr_t Vistaro_newRenderSession(const QXNewRenderSessionParams* params, QXRenderProgressProc progress,
                                   QXRenderFinishedProc finished, QXRenderStatusProc status,
                                   QXRenderFrameRequestProc frameRequest,
                                   QXRenderCancelFrameRequestProc cancelFrameRequest, void* refCon,
                                   QXRenderSessionCreatedProc sessionCreated);
uintptr_t Vistaro_freeRenderSession(void* session);
uintptr_t Vistaro_runRenderSession(void* session);
uintptr_t Vistaro_cancelRenderSession(void* session);
/* Answers a frame request with a video frame (null for none) and a status;
 * the request identifier is copied. */
uintptr_t Vistaro_publishRenderedFrame(void* session, void* frame, _QXGUID request, QXStatusEnum status);
uintptr_t Vistaro_getFrameDataForTest(void* session, const _QXTime64* time, QXNotifyProc notify, void* refCon);

/* ---- video frames ---- */

void* Vistaro_makeVideoFrame(const QXVideoFrameInfo* info);
/* Fills `info` and answers the address of the pixels, or null. */
void* Vistaro_mapVideoFrame(void* frame, QXVideoFrameInfo* info);
uintptr_t Vistaro_freeVideoFrame(void* frame);

/* ---- time values ---- */

/* a = a + b, a - b, a x b, a / b, normalised by the engine. A zero
 * denominator in a or b, or dividing by a zero time, raises the engine's
 * error (see above) and leaves a as it was. */
uintptr_t QXTime_Add(_QXTime64* a, const _QXTime64* b);
uintptr_t QXTime_Subtract(_QXTime64* a, const _QXTime64* b);
uintptr_t QXTime_Multiply(_QXTime64* a, const _QXTime64* b);
uintptr_t QXTime_Divide(_QXTime64* a, const _QXTime64* b);
/* Writes the 33-byte text form of `time` into `text`, without a NUL. */
uintptr_t QXTime_Archive(char* text, const _QXTime64* time);
/* Reads 33 bytes of text form into `time`, as read (not normalised); a text
 * that ends (NUL) before its 33 characters leaves `time` unchanged. */
uintptr_t QXTime_Unarchive(_QXTime64* time, const char* text);

/* Comparisons computed here, without the engine (usable before Vistaro_init).
 * Each time is taken as numerator / denominator in double precision; nothing
 * is normalised. So:
 *   - a zero denominator gives plus or minus infinity, and 0/0 not-a-number,
 *     which compares false in all five (QXTime_EQ of 0/0 with itself too);
 *   - times whose quotients round to the same double compare equal, and
 *     numerators or denominators beyond 2^53 lose precision: two different
 *     times may compare equal, and close times in the wrong order. Compare
 *     such times with QXTime_Subtract instead. */
bool QXTime_LT(const _QXTime64* a, const _QXTime64* b);
bool QXTime_GT(const _QXTime64* a, const _QXTime64* b);
bool QXTime_LE(const _QXTime64* a, const _QXTime64* b);
bool QXTime_GE(const _QXTime64* a, const _QXTime64* b);
bool QXTime_EQ(const _QXTime64* a, const _QXTime64* b);

/* True when all 16 bytes of the two identifiers are equal. */
bool QXGUID_EQ(const _QXGUID* a, const _QXGUID* b);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VISTARIX_VISTARO_H */
