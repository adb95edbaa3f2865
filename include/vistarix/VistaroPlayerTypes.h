/* The records of the player commands: drawing parameters, position, in and
 * out points, performance figures and the frame profile. Pure C, usable from
 * C and C++. */
#ifndef VISTARIX_VISTARO_PLAYER_TYPES_H
#define VISTARIX_VISTARO_PLAYER_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vistarix/VistaroHostView.h"
#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A player's drawing parameters (40 bytes), copied whole by the engine. */
typedef struct DrawFrameParams {
  uint32_t reserved0;
  uint32_t matteColor;          /* 0x00BBGGRR; not used for drawing */
  struct VistaroHostView* view; /* where the player draws; null: offscreen */
  uint8_t useOpenGL;            /* 1: the OpenGL device */
  uint8_t noDisplay;            /* non-zero: no picture, audio only */
  uint8_t renderFlag;           /* non-zero: a clip's video is not halved for the preview */
  uint8_t reserved[21];
} DrawFrameParams;

/* kQXSetPlayerInOutPoint: the range to play; with moveIntoRange, a position
 * outside it moves to its nearer end. */
typedef struct SetInOutPointParams {
  _QXTime64 inPoint;
  _QXTime64 outPoint;
  uint8_t moveIntoRange;
  uint8_t reserved[7];
} SetInOutPointParams;

/* kQXGetCurrentFramePos: the player's time and frame. */
typedef struct _QXPlayerPosition {
  int64_t value;
  int64_t timeScale;
  int32_t frameNumber;
  int32_t reserved;
} _QXPlayerPosition;

/* The timing of one displayed frame. Stamps are nanoseconds from the first
 * stamp of the first record reported; a stamp that was not taken is 0. */
#define QX_PROFILE_STAMPS 10
typedef struct QXProfileFrameStruct {
  int64_t frameNumber;
  int32_t reserved;
  int32_t numPoints; /* 4 */
  int64_t stamps[QX_PROFILE_STAMPS];
  const char* labels[QX_PROFILE_STAMPS]; /* "kProfileNewFrame", "kProfileRender", "kProfileNotify", "kProfileDone" */
} QXProfileFrameStruct;

/* A frame the player's video stream could not show in time (24 bytes). */
typedef struct QXDroppedFrameRecord {
  int64_t frameNumber;
  float framesPerSecond;
  double latency; /* seconds */
} QXDroppedFrameRecord;

typedef void (*QXDroppedFrameProc)(void* refCon, QXDroppedFrameRecord record);
typedef void (*QXProfileFrameProc)(bool last, void* refCon, QXProfileFrameStruct record);

/* kQXGetPerformanceData: the engine writes the two counts and calls the
 * callbacks the host set. */
typedef struct QXPerformanceData {
  int32_t framesPresented; /* since the last start */
  int32_t framesDropped;   /* -1 while playing (not read) */
  uint64_t reserved;
  QXDroppedFrameProc droppedFrameProc;
  QXProfileFrameProc profileProc;
  void* refCon;
} QXPerformanceData;

#ifdef __cplusplus
} /* extern "C" */
#define VX_PLAYER_RECORD_ASSERT static_assert
#else
#define VX_PLAYER_RECORD_ASSERT _Static_assert
#endif
VX_PLAYER_RECORD_ASSERT(sizeof(DrawFrameParams) == 40, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(DrawFrameParams, view) == 8, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(DrawFrameParams, useOpenGL) == 16, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(SetInOutPointParams, moveIntoRange) == 32, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(_QXPlayerPosition, frameNumber) == 16, "record layout");
VX_PLAYER_RECORD_ASSERT(sizeof(QXProfileFrameStruct) == 176, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(QXProfileFrameStruct, labels) == 96, "record layout");
VX_PLAYER_RECORD_ASSERT(sizeof(QXDroppedFrameRecord) == 24, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(QXPerformanceData, droppedFrameProc) == 16, "record layout");
VX_PLAYER_RECORD_ASSERT(offsetof(QXPerformanceData, refCon) == 32, "record layout");
#undef VX_PLAYER_RECORD_ASSERT

#endif /* VISTARIX_VISTARO_PLAYER_TYPES_H */
