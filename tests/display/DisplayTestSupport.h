// Helpers of the display tests: frames in memory, a set-up offscreen or
// view-backed device, and a one-layer draw with pixel readback.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "display/QXOpenGLDevice.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace vxtest {

using tovcore::geom::RectT;
using tovmediatypes::PixelFormat;
using tovmediatypes::VideoFrameHeader;
using Vistarix::QXDrawLayer;
using Vistarix::QXOpenGLDevice;

// A frame block: the 128-byte header, then `pixelBytes` of pixels.
struct Frame {
  std::vector<uint8_t> block;
  VideoFrameHeader* header() { return reinterpret_cast<VideoFrameHeader*>(block.data()); }
  uint8_t* pixels() { return block.data() + VideoFrameHeader::kSize; }
  const char* pixelsChar() { return reinterpret_cast<const char*>(pixels()); }
};

inline Frame MakeFrame(const PixelFormat& format, int width, int height, int rowBytes, size_t pixelBytes,
                       uint32_t fieldType = 0) {
  Frame f;
  f.block.assign(VideoFrameHeader::kSize + pixelBytes, 0);
  VideoFrameHeader* h = f.header();
  h->headerSize = VideoFrameHeader::kSize;
  h->version = VideoFrameHeader::kVersion;
  h->totalSize = uint32_t(f.block.size());
  h->formatName = format.name;
  h->formatProperties = format.properties;
  h->boundsRight = width;
  h->boundsBottom = height;
  h->fieldType = fieldType;
  h->field40 = 1;
  h->parNumerator = 1;
  h->parDenominator = 1;
  h->rowBytes = rowBytes;
  return f;
}

// The byte size of the aligned 4:2:0 layout of a width x height frame.
inline size_t Planar420Bytes(int w, int h) {
  const size_t yRow = size_t(w + 127) / 128 * 128, cRow = size_t(w / 2 + 127) / 128 * 128;
  const size_t h32 = size_t(h + 31) / 32 * 32;
  return h32 * yRow + 2 * cRow * h32 / 2;
}

// A look that maps each channel through `f` (inputs on the 15-point grid).
template <class F>
Vistarix::QXInterpolatorPtr MakeLook(F f) {
  auto record = boost::make_shared<_QXOutputOptions>();
  std::memset(record.get(), 0, sizeof(_QXOutputOptions));
  record->headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  record->lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  auto level = [](int i) { return uint8_t((i * 255 + 7) / 14); };
  for (int b = 0; b < 15; ++b)
    for (int g = 0; g < 15; ++g)
      for (int r = 0; r < 15; ++r) {
        uint8_t* e = record->lookTable + 3 * (b * 225 + g * 15 + r);
        e[0] = f(level(r)), e[1] = f(level(g)), e[2] = f(level(b));
      }
  return Vistarix::QXInterpolator::Create(record, {});
}
// The identity look.
inline Vistarix::QXInterpolatorPtr IdentityLook() { return Vistarix::QXInterpolator::Create({}, {}); }

inline Vistarix::DrawFrameParams ParamsForView(VistaroHostView* view) {
  Vistarix::DrawFrameParams p{};
  p.view = view;
  p.useOpenGL = 1;
  return p;
}

inline VistaroHostView MakeView(double w, double h) {
  VistaroHostView v{};
  v.structSize = sizeof v;
  v.width = w;
  v.height = h;
  v.backingScale = 1;
  v.isVisible = 1;
  v.canDraw = 1;
  return v;
}

// An offscreen device of w x h, set up on the calling thread.
inline boost::shared_ptr<QXOpenGLDevice> MakeOffscreenDevice(int w, int h) {
  auto device = boost::static_pointer_cast<QXOpenGLDevice>(
      Vistarix::QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, nullptr, false));
  device->SetBounds(RectT<int>(0, 0, w, h));
  device->DoAsynchronousSetupCall(Vistarix::DrawFrameParams{});
  return device;
}

// Begins a frame on `device` mapped for a root of the device's size.
inline QXDrawLayer BeginFrame(QXOpenGLDevice& device, float r = 0, float g = 0, float b = 0) {
  EXPECT_TRUE(device.PrepareThreadForWork());
  const RectT<int> bounds = device.GetSurfaceBounds();
  QXDrawLayer root = QXDrawLayer::OfSize(float(bounds.width), float(bounds.height));
  root.name = "root";
  RectT<int> viewport;
  device.SetupMappingToDevice(bounds, root, viewport);
  device.PreRenderCommand(r, g, b, false);
  return root;
}

// Ends a frame and answers its pixels (B, G, R, A; bottom row first).
inline std::vector<uint8_t> EndFrame(QXOpenGLDevice& device) {
  const RectT<int> bounds = device.GetSurfaceBounds();
  std::vector<uint8_t> out(size_t(bounds.width) * bounds.height * 4, 0);
  device.PostRenderCommand(out.data(), out.size(), size_t(bounds.width) * 4);
  return out;
}

// The layer target's pixels (B, G, R, A; bottom row first).
inline std::vector<uint8_t> ReadLayerTarget(QXOpenGLDevice& device) {
  const RectT<int> bounds = device.GetSurfaceBounds();
  std::vector<uint8_t> out(size_t(bounds.width) * bounds.height * 4, 0);
  glBindTexture(GL_TEXTURE_2D, device.LayerTargetTexture());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

struct DrawResult {
  std::vector<uint8_t> frame;   // the presented frame
  std::vector<uint8_t> target;  // the layer target after the frame was drawn into it
  bool drawn = false;
};

// Draws `frame` as the root layer's content, as the surface does, under
// `frameGuid` (a new GUID when none is given).
inline DrawResult DrawOneFrame(QXOpenGLDevice& device, Frame& frame, float opacity,
                               const Vistarix::QXInterpolatorPtr& look = Vistarix::QXInterpolatorPtr(),
                               bool cached = false, bool readTarget = true,
                               const tovcore::utility::Guid* frameGuid = nullptr) {
  DrawResult result;
  // The layer target holds the layer's own pixels (with their alpha) only
  // when the layer is composed through it.
  device.SetComposeThroughLayerTarget(readTarget);
  QXDrawLayer root = BeginFrame(device);
  device.PreLayerRender();
  device.SetLayerCoordinateMapping(root, root.width, root.height);
  device.PreComposeLayerAssetOnBackground();
  const tovcore::utility::Guid guid = frameGuid ? *frameGuid : tovcore::utility::Guid::CreateUnique();
  Vistarix::QXTextureContainerPtr c =
      device.UpdateVideoTexture(guid, frame.header(), 1, look, 0, frame.pixelsChar(), cached);
  if (c) {
    c->RenderFrameBuffer(c, root, frame.header(), guid, cached, opacity, root.width,
                         root.height);  // stills have mipmaps
    result.drawn = true;
  }
  if (readTarget) result.target = ReadLayerTarget(device);
  device.PostComposeLayerAssetOnBackground();
  device.PostLayerRender();
  result.frame = EndFrame(device);
  device.SetComposeThroughLayerTarget(false);
  return result;
}

// The B, G, R, A bytes of pixel (x, y) of a readback (y counted from the bottom).
inline const uint8_t* PixelAt(const std::vector<uint8_t>& pixels, int width, int x, int y) {
  return pixels.data() + (size_t(y) * width + x) * 4;
}

}  // namespace vxtest
