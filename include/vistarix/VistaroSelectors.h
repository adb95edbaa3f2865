/* The command selectors of the engine's dispatcher, and its entry. */
#ifndef VISTARIX_VISTARO_SELECTORS_H
#define VISTARIX_VISTARO_SELECTORS_H

#include <stdint.h>

#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numbers the commands a host sends to the engine, which all pass through one function pointer. A
   host gets that pointer from GetVistaroFunction, then calls it with one of these values as `sel`,
   the handle in `obj` and the arguments in `p1` and `p2`. The numbers are part of the binary
   interface, so each is written out: a host built with the old values would reach another command
   if one were renumbered. */
typedef enum VistaroSel {
  kQXInitVistarix = 0,
  /* 1 carries no command */
  kQXMemoryBallancer = 2,
  kQXInitMemoryBalancer = 3,
  kQXMemoryBalancerSetApplicationState = 4,
  kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications = 5,
  kQXMemoryBalancerGetMemoryToUseForOtherApplications = 6,
  kQXMemoryBalancerSetMemoryToUseForOtherApplications = 7,
  kQXMakeUniqueID = 8,
  kQXMakeID = 9,
  kQXGetIDString = 10,
  kQXNewPlayer = 11,
  kQXFreePlayer = 12,
  kQXOpenClip = 13,
  kQXListenToProgress = 14,
  kQXBindClipToPlayer = 15,
  kQXPlay = 16,
  kQXPause = 17,
  kQXBeginScrub = 18,
  kQXEndScrub = 19,
  /* 20 carries no command */
  kQXSetNextFramePos = 21,
  kQXGetCurrentFramePos = 22,
  kQXCloseClip = 23,
  kQXGetSourceInfo = 24,
  kQXPlaying = 25,
  kQXIsStopped = 26,
  kQXIsPaused = 27,
  kQXReadyToPlay = 28,
  kQXDrawFrame = 29,
  kQXGetPlayRate = 30,
  kQXShutDownVistaro = 31,
  kQXGetXMP = 32,
  kQXGetClipFrameData = 33,
  kQXRenderVideo = 34,
  kQXCancelVideoRender = 35,
  /* Answered with status kQXZULFormatNames (18), not with this number; a record's formatID then
     goes to kQXGetZULPresetNames. */
  kQXGetZULFormatNames = 36,
  kQXGetZULPresetNames = 37,
  kQXSetPlayerOutputOptions = 38,
  kQXSetClipOutputOptions = 39,
  kQXSetPlayerInOutPoint = 40,
  kQXCancelClipOperation = 41,
  kQXFitClipToRect = 42,
  kQXSetVolume = 43,
  kQXHeadsUpDisplay = 44,
  /* The new handle reaches the host only through the sessionCreated callback, so keep it there for
     the commands that follow. */
  kQXNewRenderSession = 45,
  kQXFreeRenderSession = 46,
  kQXRunRenderSession = 47,
  kQXCancelRenderSession = 48,
  /* The GUID in QXPublishFrameParams ties the frame to the frameRequest call it answers. */
  kQXPublishRenderedFrame = 49,
  kQXMakeVideoFrame = 50,
  kQXMapVideoFrame = 51,
  kQXFreeVideoFrame = 52,
  kQXGetDisplayDescription = 53,
  kQXGetUnitTests = 54,
  kQXGetSupportedFormats = 55,
  kQXUpdateMatteColors = 56,
  kQXSniffIODevices = 57,
  kQXGetPerformanceData = 58,
  kQXSetPosterImage = 59,
  kQXNewSequence = 60,
  kQXNewSequenceTrack = 61,
  kQXAddClip = 62,
  kQXFreeSequence = 63,
  kQXTime64Add = 64,
  kQXTime64Subtract = 65,
  kQXTime64Multiply = 66,
  kQXTime64Divide = 67,
  kQXTime64Archive = 68,
  kQXTime64Unarchive = 69,
  kQXEnablePlayerViewUpdates = 70,
  kQXSetMediaCacheFolder = 71,
  kQXGetMediaCacheFolder = 72,
  kQXIsCompatibleVersion = 73,
  kQXGetVersion = 74,
  kQXGetAppInstalled = 75,
  kQXProvidePreparedMedia = 76,
  kQXGetFrameDataForTest = 77,
  kQXProvideLayerTreeDefinition = 78,
  kQXOpenTamuFileFromMemory = 79,
  kQXExecuteTamuCommand = 80,
  kQXGetClipPixelProperties = 81,
  /* Answered with status 31; dataSize / 20 gives the number of transitions, so 60 bytes hold 3. */
  kQXTamusyncTransitions = 82
} VistaroSel;

/* One past the highest selector (82 + 1), not the number of commands: 1 and 20 are gaps, which
   leaves 81. Raise it when a selector is added at the end. */
#define VISTARO_SELECTOR_COUNT 83

/* The dispatcher: selector, object handle, two parameters, notify callback
 * and reference constant; answers a pointer-sized value (all bits set for
 * an unknown selector). */
typedef uintptr_t (*VistaroFunction)(uint32_t sel, void* obj, void* p1, void* p2, QXNotifyProc notify, void* refCon);

#if defined(__GNUC__)
/* Keeps the entry exported even when the library is built with hidden visibility as the default. */
#define VISTARIX_EXPORT __attribute__((visibility("default")))
#else
#define VISTARIX_EXPORT
#endif

/* The engine's one exported entry: returns the dispatcher. */
VISTARIX_EXPORT VistaroFunction GetVistaroFunction(void);

#ifdef __cplusplus
}
#endif

#endif /* VISTARIX_VISTARO_SELECTORS_H */
