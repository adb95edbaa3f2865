// What a host written against the C interface does by hand, for tests and
// benchmarks that drive the engine as one: a virtual view of its own whose
// presented pictures come to a callback, and a row of an object called
// through the dispatcher its handle names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vistarix/Vistaro.h"

namespace hostcalls {

// An offscreen view of `width` x `height` at scale 1, visible, drawn with
// OpenGL, and the drawing parameters that name it. Not copyable: the
// parameters point at the view.
struct VirtualView {
  VirtualView(int32_t width, int32_t height, VistaroHostViewPresentProc present, void* refCon) {
    view.structSize = sizeof view;
    view.width = width;
    view.height = height;
    view.backingScale = 1;
    view.isVisible = view.canDraw = 1;
    view.presentProc = present;
    view.presentRefCon = refCon;
    params.view = &view;
    params.useOpenGL = 1;
  }
  VirtualView(const VirtualView&) = delete;
  VirtualView& operator=(const VirtualView&) = delete;
  VistaroHostView view{};
  DrawFrameParams params{};
};

// A row of the object `handle`, through the dispatcher its header names, as
// the C layer calls it.
inline uintptr_t CallOn(uint32_t sel, void* handle, void* p1 = nullptr, void* p2 = nullptr,
                        QXNotifyProc notify = nullptr, void* refCon = nullptr) {
  const auto dispatcher = reinterpret_cast<VistaroFunction>(static_cast<BindingHeader*>(handle)->dispatcher);
  return dispatcher(sel, handle, p1, p2, notify, refCon);
}

// An ASCII path as the UTF-16 units the C interface takes, zero-terminated.
inline std::vector<uint16_t> Path16(const std::string& path) {
  return std::vector<uint16_t>(path.begin(), path.end() + 1);
}

}  // namespace hostcalls
