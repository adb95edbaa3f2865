#include "display/QXOpenGLDevice.h"

namespace Vistarix {

void QXOpenGLDevice::RenderHeadsUpDisplay(const QXLayer&, const tovmediatypes::VideoFrameHeader*, int64_t, _QXRate64,
                                          int32_t, int64_t, bool, const PerformanceTimerResults*) {}

}  // namespace Vistarix
