/* The C half of the header test: every public header compiled together as
 * C, the records' layouts as C sees them, and the two request records a C
 * host fills field by field. */
#include "PublicRecords.h"

#include <string.h>

#define VX_C_LAYOUT(T) {#T, sizeof(T), _Alignof(T)},
const VxRecordLayout kVxCRecordLayouts[] = {VX_PUBLIC_RECORDS(VX_C_LAYOUT)};
const size_t kVxCRecordLayoutCount = sizeof kVxCRecordLayouts / sizeof kVxCRecordLayouts[0];

int VxFillRecordsInC(_QXGetFrameOptions* frame, QXVideoRenderRequestInfo* render) {
  memset(frame, 0, sizeof *frame);
  frame->time.numerator = 3;
  frame->time.denominator = 2;
  frame->width = 640;
  frame->height = 360;
  frame->pixelSelector = 1;
  memset(render, 0, sizeof *render);
  render->session.data1 = 0x11111111u;
  render->request.data1 = 0x22222222u;
  render->time.numerator = 1;
  render->time.denominator = 30;
  render->options.width = 1920;
  render->options.height = 1080;
  return 0;
}
