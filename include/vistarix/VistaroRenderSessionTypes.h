/* The C records of an export's render session: its parameters, the host's
 * callbacks and the host's answer to a frame request (the request itself is
 * a QXVideoRenderRequestInfo). Pure C, usable from C and C++. */
#ifndef VISTARIX_VISTARO_RENDER_SESSION_TYPES_H
#define VISTARIX_VISTARO_RENDER_SESSION_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "vistarix/VistaroRequestTypes.h"
#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host's answer to a frame request (kQXPublishRenderedFrame). */
typedef struct QXPublishFrameParams {
  void* frame;     /* a video frame handle (Vistaro_makeVideoFrame), or null for none */
  _QXGUID request; /* the frame request it answers */
} QXPublishFrameParams;

/* The data of the notification that answers a single offscreen frame of a
 * sequence export (kQXGetFrameDataForTest): the frame's
 * pixels, 4 bytes a pixel, bottom row first, valid during the callback. */
typedef struct QXFrameDataForTest {
  uint32_t rowBytes;
  uint32_t width;
  uint32_t height;
  uint32_t pixelAspectNumerator;   /* 1 */
  uint32_t pixelAspectDenominator; /* 1 */
  uint8_t sameRowOrder;            /* 0 */
  uint32_t dataSize;               /* height x row bytes */
  void* pixels;
  uint8_t reserved[16]; /* zero */
} QXFrameDataForTest;

/* The host's callbacks of a render session. The _QXGUID arguments are passed
 * by value; every call passes the reference constant given at creation. */
typedef void (*QXRenderProgressProc)(_QXGUID session, float progress, void* refCon);
typedef void (*QXRenderFinishedProc)(_QXGUID session, void* refCon);
typedef void (*QXRenderStatusProc)(_QXGUID session, QXStatusEnum status, void* refCon);
typedef void (*QXRenderFrameRequestProc)(QXVideoRenderRequestInfo request, void* refCon);
typedef void (*QXRenderCancelFrameRequestProc)(_QXGUID session, _QXGUID request, void* refCon);
/* Called once, with status 0, when the render session exists: the only way
 * the host learns the session's handle. */
typedef void (*QXRenderSessionCreatedProc)(int32_t status, void* session, void* refCon);

/* Six words, in this order. */
typedef struct QXRenderSessionCallbacks {
  QXRenderProgressProc progress;
  QXRenderFinishedProc finished;
  QXRenderStatusProc status;
  QXRenderFrameRequestProc frameRequest;
  QXRenderCancelFrameRequestProc cancelFrameRequest;
  QXRenderSessionCreatedProc sessionCreated;
} QXRenderSessionCallbacks;

/* The parameters of a new render session. Every text is a NUL-terminated
 * UTF-16 string; a null pointer stands for an empty one. */
typedef struct QXNewRenderSessionParams {
  QXSourceInfo source;        /* the exported source; its GUID becomes the session's */
  uint8_t useRange;           /* nonzero: only the source's work-in to work-out span */
  _QXGUID encoderFormat;      /* one of the formats listed with kQXZULFormatNames */
  _QXGUID preset;             /* one of the presets listed with kQXZULPresetNames */
  const uint16_t* presetFile; /* used instead of the preset when the file exists */
  void* videoMedia;           /* clip or sequence handle giving the pictures; null: the host renders them */
  void* audioMedia;           /* clip or sequence handle giving the audio; null: none */
  uint32_t outputOption;      /* handed unchanged to the encoder's output item */
  const uint16_t* projectName;
  const uint16_t* displayName;
  const uint16_t* projectFile;
  const uint16_t* outputFile;
} QXNewRenderSessionParams;

#ifdef __cplusplus
} /* extern "C" */
#define VX_RENDER_TYPES_ASSERT(c) static_assert(c, "record layout")
#else
#define VX_RENDER_TYPES_ASSERT(c) _Static_assert(c, "record layout")
#endif

VX_RENDER_TYPES_ASSERT(sizeof(QXPublishFrameParams) == 3 * sizeof(void*));
VX_RENDER_TYPES_ASSERT(sizeof(QXFrameDataForTest) == 56 || sizeof(void*) != 8);
VX_RENDER_TYPES_ASSERT(sizeof(QXRenderSessionCallbacks) == 6 * sizeof(void*));
VX_RENDER_TYPES_ASSERT(offsetof(QXRenderSessionCallbacks, sessionCreated) == 5 * sizeof(void*));
VX_RENDER_TYPES_ASSERT(offsetof(QXNewRenderSessionParams, useRange) == 552);
VX_RENDER_TYPES_ASSERT(offsetof(QXNewRenderSessionParams, encoderFormat) == 556);
VX_RENDER_TYPES_ASSERT(offsetof(QXNewRenderSessionParams, presetFile) == 592);
VX_RENDER_TYPES_ASSERT(offsetof(QXNewRenderSessionParams, outputOption) == 616);
VX_RENDER_TYPES_ASSERT(offsetof(QXNewRenderSessionParams, outputFile) == 648);
VX_RENDER_TYPES_ASSERT(sizeof(QXNewRenderSessionParams) == 656);
#undef VX_RENDER_TYPES_ASSERT

#endif /* VISTARIX_VISTARO_RENDER_SESSION_TYPES_H */
