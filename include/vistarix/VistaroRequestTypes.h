/* The C records of a clip's or a sequence's frame and render requests. Pure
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

/* One video render request. */
typedef struct QXVideoRenderRequestInfo {
  _QXGUID sessionGuid; /* in an export's frame requests, the render session's */
  _QXGUID requestGuid;
  _QXTime64 time;
  QXVideoRenderOptions options;
} QXVideoRenderRequestInfo;

#ifdef __cplusplus
} /* extern "C" */
static_assert(offsetof(_QXGetFrameOptions, time) == 8, "record layout");
static_assert(offsetof(_QXGetFrameOptions, pixelSelector) == 32, "record layout");
static_assert(sizeof(_QXGetFrameOptions) == 40, "record layout");
static_assert(offsetof(QXVideoRenderRequestInfo, time) == 32, "record layout");
static_assert(sizeof(QXVideoRenderRequestInfo) == 88, "record layout");
#endif

#endif /* VISTARIX_VISTARO_REQUEST_TYPES_H */
