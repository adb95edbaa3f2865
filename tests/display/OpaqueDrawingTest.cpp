// Layers laid over a coloured background on an offscreen device: an opaque
// frame at full opacity is drawn without blending, which must give the
// pixels "over" gives, and everything else still blends.
#include <vector>

#include <gtest/gtest.h>

#include "DisplayTestSupport.h"

using namespace vxtest;
using namespace tovmediatypes;
using tovcore::utility::Guid;

namespace {

constexpr int kSide = 16;

// A frame of one premultiplied B, G, R, A colour.
Frame Solid(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, kSide, kSide, kSide * 4, size_t(kSide) * kSide * 4);
  for (int i = 0; i < kSide * kSide; ++i) {
    uint8_t* p = f.pixels() + 4 * i;
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
  return f;
}

struct Layer {
  Frame frame;
  float opacity;
  bool still;
};

// One picture: the layers drawn in order over a green background; answers the middle pixel.
std::vector<uint8_t> Draw(QXOpenGLDevice& device, std::vector<Layer>& layers) {
  QXDrawLayer root = BeginFrame(device, 0, 1, 0);
  device.PreLayerRender();
  device.SetLayerCoordinateMapping(root, root.width, root.height);
  for (Layer& l : layers) {
    device.PreComposeLayerAssetOnBackground();
    const Guid g = Guid::CreateUnique();
    Vistarix::QXTextureContainerPtr c =
        device.UpdateVideoTexture(g, l.frame.header(), 1, {}, 0, l.frame.pixelsChar(), l.still);
    EXPECT_TRUE(c);
    if (c) c->RenderFrameBuffer(c, root, l.frame.header(), g, l.still, l.opacity, root.width, root.height);
    device.PostComposeLayerAssetOnBackground();
  }
  device.PostLayerRender();
  const std::vector<uint8_t> frame = EndFrame(device);
  const uint8_t* p = PixelAt(frame, kSide, kSide / 2, kSide / 2);
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(OpaqueDrawing, EveryLayerGivesThePictureOfOver) {
  auto device = MakeOffscreenDevice(kSide, kSide);
  ASSERT_TRUE(device->IsGLInitialised());
  // Expected: premultiplied over, src + dst x (1 - src alpha), by hand.
  const struct {
    const char* what;
    std::vector<Layer> layers;
    int b, g, r;
  } cases[] = {
      {"an opaque still", {{Solid(0, 0, 200, 255), 1.0f, true}}, 0, 0, 200},
      {"an opaque still at half opacity", {{Solid(0, 0, 200, 255), 0.5f, true}}, 0, 128, 100},
      {"a translucent still", {{Solid(0, 0, 100, 128), 1.0f, true}}, 0, 127, 100},
      {"a translucent video frame", {{Solid(0, 0, 100, 128), 1.0f, false}}, 0, 127, 100},
      {"an opaque video frame", {{Solid(200, 0, 0, 255), 1.0f, false}}, 200, 0, 0},
      // The layer after an unblended one blends again: a transparent still
      // leaves the opaque one below it as it was.
      {"a transparent still over an opaque one",
       {{Solid(0, 0, 200, 255), 1.0f, true}, {Solid(0, 0, 0, 0), 1.0f, true}},
       0,
       0,
       200},
      {"a translucent still over an opaque one",
       {{Solid(200, 0, 0, 255), 1.0f, true}, {Solid(0, 0, 100, 128), 1.0f, true}},
       100,
       0,
       100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Layer> layers = c.layers;
    for (bool throughTarget : {false, true}) {
      SCOPED_TRACE(throughTarget ? "through the layer target" : "straight");
      device->SetComposeThroughLayerTarget(throughTarget);
      const std::vector<uint8_t> p = Draw(*device, layers);
      EXPECT_NEAR(p[0], c.b, 1);
      EXPECT_NEAR(p[1], c.g, 1);
      EXPECT_NEAR(p[2], c.r, 1);
      EXPECT_EQ(p[3], 255);
    }
  }
  device->ShutdownDevice();
}
