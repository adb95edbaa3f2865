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
#undef VX_REQUEST_TYPES_ASSERT

#endif /* VISTARIX_VISTARO_REQUEST_TYPES_H */
