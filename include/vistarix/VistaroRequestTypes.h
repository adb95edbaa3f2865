/* The C records of a clip's or a sequence's frame and render requests; an
 * export's frame requests to the host use the render request as well. Pure
 * C, usable from C and C++. */
#ifndef VISTARIX_VISTARO_REQUEST_TYPES_H
#define VISTARIX_VISTARO_REQUEST_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One single-frame request, passed by value. */
typedef struct _QXGetFrameOptions {
  uint64_t reserved0; /* not read by the engine */
  _QXTime64 time;     /* the frame's time */
  int32_t width;      /* wanted size in pixels */
  int32_t height;
  uint32_t pixelSelector;
  uint8_t reserved1[4];
} _QXGetFrameOptions;

/* One frame asked for: of a clip or sequence (kQXRenderVideo), or of the
 * host by an export (its frame-request callback). */
typedef struct QXVideoRenderRequestInfo {
  _QXGUID session; /* in an export's frame requests, the render session's */
  _QXGUID request;
  _QXTime64 time;
  QXVideoRenderOptions options;
} QXVideoRenderRequestInfo;

/* A music-transition request (kQXTamusyncTransitions), passed by value. */
typedef struct QXTransitionParams {
  const char* pace;       /* NUL-terminated: "slow", "medium", "fast", "veryFast" or "veryVeryFast" */
  const float* params;    /* parameterCount floats, handed to the analysis */
  int32_t parameterCount; /* below 1: none; at most QX_MAX_TRANSITION_PARAMETERS are read */
} QXTransitionParams;
#define QX_MAX_TRANSITION_PARAMETERS 1024

/* One transition of a status-31 answer, whose data is an array of these
 * (its size a multiple of 20 bytes), valid only during the callback. */
typedef struct QXTransitionRecord {
  float time;               /* seconds */
  float popWeight;          /* 1 and above: a cut */
  float startTime;          /* start of the slide that begins here (s) */
  float slideLength;        /* its length (s); 0 for the last record */
  float transitionDuration; /* cross-fade (s); 0 for the first and last record */
} QXTransitionRecord;

#ifdef __cplusplus
} /* extern "C" */
#define VX_REQUEST_TYPES_ASSERT(c) static_assert(c, "record layout")
#else
#define VX_REQUEST_TYPES_ASSERT(c) _Static_assert(c, "record layout")
#endif

VX_REQUEST_TYPES_ASSERT(offsetof(_QXGetFrameOptions, time) == 8);
VX_REQUEST_TYPES_ASSERT(offsetof(_QXGetFrameOptions, pixelSelector) == 32);
VX_REQUEST_TYPES_ASSERT(sizeof(_QXGetFrameOptions) == 40);
VX_REQUEST_TYPES_ASSERT(offsetof(QXVideoRenderRequestInfo, time) == 32);
VX_REQUEST_TYPES_ASSERT(offsetof(QXVideoRenderRequestInfo, options) == 48);
VX_REQUEST_TYPES_ASSERT(sizeof(QXVideoRenderRequestInfo) == 88);
VX_REQUEST_TYPES_ASSERT(offsetof(QXTransitionParams, parameterCount) == 16);
VX_REQUEST_TYPES_ASSERT(sizeof(QXTransitionParams) == 24);
VX_REQUEST_TYPES_ASSERT(sizeof(QXTransitionRecord) == 20);
#undef VX_REQUEST_TYPES_ASSERT

#endif /* VISTARIX_VISTARO_REQUEST_TYPES_H */
