/* Every record of the public headers, for the C and the C++ halves of the
 * header test. Pure C. */
#ifndef VX_TESTS_PUBLIC_RECORDS_H
#define VX_TESTS_PUBLIC_RECORDS_H

#include <stddef.h>

/* Every public header, together, in one translation unit. */
#include "vistarix/Vistaro.h"
#include "vistarix/VistaroHostInfo.h"
#include "vistarix/VistaroHostView.h"
#include "vistarix/VistaroModelTypes.h"
#include "vistarix/VistaroOutputOptions.h"
#include "vistarix/VistaroRenderSessionTypes.h"
#include "vistarix/VistaroRequestTypes.h"
#include "vistarix/VistaroSelectors.h"
#include "vistarix/VistaroSessionTypes.h"
#include "vistarix/VistaroTypes.h"

/* clang-format off */
#define VX_PUBLIC_RECORDS(X) \
  X(_QXGUID) X(_QXTime64) X(_QXRate64) X(QXRect) \
  X(_QXPixelAspectRatio) X(QXAudioChannelLayout) X(QXPixelProperties) X(QXSourceInfo) \
  X(QXVideoRenderOptions) X(QXVideoFrameInfo) X(BindingHeader) X(_QXResult) \
  X(_QXGetFrameNotifyData) X(QXCodecInvocationRecord) X(QXUnitTest) X(QXSourceTypePair) \
  X(QXSourceTypes) X(QXHostInfo) X(VistaroHostView) X(QXTransform3D) \
  X(QXColor) X(QXKeyframe) X(QXTrackClipInfo) X(_QXOutputOptions) \
  X(QXPublishFrameParams) X(QXRenderSessionCallbacks) X(QXNewRenderSessionParams) X(_QXGetFrameOptions) \
  X(QXVideoRenderRequestInfo) X(_QXMemoryBalancerApplicationState) X(QXZULFormatRecord) X(QXZULFormatBlock) \
  X(QXZULPresetRecord) X(QXZULPresetBlock)
/* clang-format on */

typedef struct VxRecordLayout {
  const char* name;
  size_t size;
  size_t align;
} VxRecordLayout;

#ifdef __cplusplus
extern "C" {
#endif
/* The layouts as the C compiler sees them (PublicHeaders.c). */
extern const VxRecordLayout kVxCRecordLayouts[];
extern const size_t kVxCRecordLayoutCount;
/* A host that fills the records a C host must fill, in C. */
int VxFillRecordsInC(_QXGetFrameOptions* frame, QXVideoRenderRequestInfo* render);
#ifdef __cplusplus
}
#endif

#endif
