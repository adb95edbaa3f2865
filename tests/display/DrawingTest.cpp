// Layer drawing: the mapping of the root onto the device, layer coordinate
// systems, nested stencil clips and background composition.
#include "DisplayTestSupport.h"

using namespace vxtest;

namespace {

struct TestLayer {
  QXDrawLayer props;
  std::vector<TestLayer> children;
};

TestLayer Layer(float cx, float cy, float w, float h, bool clip, float r = 0, float g = 0, float b = 0, float a = 0) {
  TestLayer l;
  l.props = QXDrawLayer::OfSize(w, h);
  l.props.centerX = cx;
  l.props.centerY = cy;
  l.props.maskToBounds = clip;
  l.props.backgroundColor[0] = r, l.props.backgroundColor[1] = g, l.props.backgroundColor[2] = b;
  l.props.backgroundColor[3] = a;
  return l;
}

// Walks a layer as the surface does, composing each layer through the target.
void DrawLayer(QXOpenGLDevice& d, const TestLayer& l, float parentWidth, float parentHeight, float opacity) {
  d.PreLayerRender();
  d.SetLayerCoordinateMapping(l.props, parentWidth, parentHeight);
  if (l.props.maskToBounds) d.SetClipping(l.props);
  const float o = opacity * l.props.opacity;
  d.PreComposeLayerAssetOnBackground();
  if (l.props.backgroundColor[3] != 0) d.FillBackground(l.props, o);
  d.PostComposeLayerAssetOnBackground();
  for (const TestLayer& c : l.children) DrawLayer(d, c, l.props.width, l.props.height, o);
  if (l.props.maskToBounds) d.ResetClipping();
  d.PostLayerRender();
}

std::vector<uint8_t> DrawTree(QXOpenGLDevice& d, std::vector<TestLayer> children, float r = 0, float g = 0,
                              float b = 0) {
  QXDrawLayer rootProps = BeginFrame(d, r, g, b);
  TestLayer root;
  root.props = rootProps;
  root.props.maskToBounds = false;
  root.children = std::move(children);
  DrawLayer(d, root, rootProps.width, rootProps.height, 1.0f);
  EXPECT_EQ(d.ClipDepth(), 0u);
  return EndFrame(d);
}

// The red byte at (x, y counted from the top) of an 8 x 8 readback.
int RedAt(const std::vector<uint8_t>& frame, int x, int yTop) { return PixelAt(frame, 8, x, 7 - yTop)[2]; }

class DrawingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device = MakeOffscreenDevice(8, 8); }
  static void TearDownTestSuite() {
    device->ShutdownDevice();
    device.reset();
  }
  void SetUp() override { ASSERT_TRUE(device->IsGLInitialised()); }
  static boost::shared_ptr<QXOpenGLDevice> device;
};
boost::shared_ptr<QXOpenGLDevice> DrawingTest::device;

}  // namespace

TEST(Mapping, RootIsFittedOrFilledIntoTheDeviceRectangle) {
  auto device = MakeOffscreenDevice(1000, 1000);
  ASSERT_TRUE(device->PrepareThreadForWork());
  QXDrawLayer root = QXDrawLayer::OfSize(1280, 720);
  root.name = "root";
  const struct {
    bool fill, halfWidth;
    RectT<int> expected;
    float pixelWidth, pixelHeight;
  } cases[] = {{false, false, RectT<int>(0, 218, 1000, 562), 1000, 562.5f},
               {true, false, RectT<int>(-388, 0, 1777, 1000), 1777.7778f, 1000},
               {false, true, RectT<int>(-500, 218, 2000, 562), 2000, 562.5f}};
  for (const auto& c : cases) {
    root.contentsGravityFill = c.fill;
    root.horizontalHalfWidth = c.halfWidth;
    RectT<int> viewport;
    device->SetupMappingToDevice(RectT<int>(0, 0, 1000, 1000), root, viewport);
    EXPECT_EQ(viewport, c.expected) << viewport.x << "," << viewport.y << "," << viewport.width << ","
                                    << viewport.height;
    GLint gl[4];
    glGetIntegerv(GL_VIEWPORT, gl);
    EXPECT_EQ(RectT<int>(gl[0], gl[1], gl[2], gl[3]), c.expected);
    EXPECT_NEAR(device->ViewportPixelWidth(), c.pixelWidth, 0.01);
    EXPECT_NEAR(device->ViewportPixelHeight(), c.pixelHeight, 0.01);
  }
  // A root that is not scaled maps one unit to one pixel of the rectangle.
  root.scaledToSurface = false;
  RectT<int> viewport;
  device->SetupMappingToDevice(RectT<int>(10, 20, 300, 200), root, viewport);
  EXPECT_EQ(viewport, RectT<int>(10, 20, 300, 200));
  device->ShutdownDevice();
}

TEST_F(DrawingTest, ChildCentredOnHalfItsParentLiesOverItsParent) {
  TestLayer parent = Layer(4, 4, 4, 4, false);
  parent.children.push_back(Layer(2, 2, 4, 4, false, 1, 0, 0, 1));
  std::vector<uint8_t> frame = DrawTree(*device, {parent});
  for (int x = 0; x < 8; ++x) EXPECT_EQ(RedAt(frame, x, 4), (x >= 2 && x < 6) ? 255 : 0) << x;
  for (int y = 0; y < 8; ++y) EXPECT_EQ(RedAt(frame, 4, y), (y >= 2 && y < 6) ? 255 : 0) << y;
}

TEST_F(DrawingTest, RotationTurnsAboutTheLayersCentre) {
  TestLayer bar = Layer(4, 4, 8, 2, false, 1, 0, 0, 1);
  bar.props.angle = 90;
  std::vector<uint8_t> frame = DrawTree(*device, {bar});
  EXPECT_EQ(RedAt(frame, 3, 0), 255);
  EXPECT_EQ(RedAt(frame, 4, 7), 255);
  EXPECT_EQ(RedAt(frame, 0, 3), 0);
  EXPECT_EQ(RedAt(frame, 7, 4), 0);
}

TEST_F(DrawingTest, NestedClipsIntersectAndResetCompletely) {
  // A: the left half; B inside A: the top half, reaching outside A; C: everything.
  TestLayer a = Layer(2, 4, 4, 8, true);
  TestLayer b = Layer(2, 2, 8, 4, true);
  b.children.push_back(Layer(4, 2, 16, 16, false, 1, 0, 0, 1));
  a.children.push_back(b);
  std::vector<uint8_t> frame = DrawTree(*device, {a});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(RedAt(frame, x, y), (x < 4 && y < 4) ? 255 : 0) << x << "," << y;

  // After both clips are reset a later layer draws everywhere.
  frame = DrawTree(*device, {a, Layer(4, 4, 8, 8, false, 1, 0, 0, 1)});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(RedAt(frame, x, y), 255) << x << "," << y;
}

// The offscreen target clears only its colour between frames: the clips of
// one frame must leave no stencil behind in the next, and the picture read
// back stays opaque.
TEST_F(DrawingTest, TheClipsOfAFrameLeaveNothingInTheNextAndThePictureStaysOpaque) {
  auto clipped = [](float cx, float w, int levels) {
    // `levels` nested clips of the same column, the innermost holding a red fill of everything.
    TestLayer inner = Layer(4, 4, 16, 16, false, 1, 0, 0, 1);
    for (int i = 0; i < levels; ++i) {
      TestLayer clip = Layer(i == levels - 1 ? cx : w / 2, 4, w, 8, true);
      clip.children.push_back(inner);
      inner = clip;
    }
    return inner;
  };
  struct Row {
    const char* what;
    TestLayer first, second;
    int from, to;  // the red columns of the second frame
  } rows[] = {
      {"the left half, then the right half", clipped(2, 4, 1), clipped(6, 4, 1), 4, 8},
      {"two levels over the right half, then one over the left quarter", clipped(6, 4, 2), clipped(1, 2, 1), 0, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    DrawTree(*device, {r.first});
    const std::vector<uint8_t> frame = DrawTree(*device, {r.second});
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(RedAt(frame, x, y), x >= r.from && x < r.to ? 255 : 0) << x << "," << y;
        EXPECT_EQ(PixelAt(frame, 8, x, y)[3], 255) << x << "," << y;
      }
  }
}

TEST_F(DrawingTest, ClipsDeeperThanEightDoNotDisturbTheOuterOnes) {
  // The left half clips a chain of ten more clipped layers; the two deepest
  // are beyond the stencil's eight bits. Inside the chain a small clipped
  // layer holds a fill of everything; after the chain a sibling fills everything.
  TestLayer a = Layer(2, 4, 4, 8, true);
  TestLayer chain = Layer(2, 4, 4, 8, true);
  TestLayer* deepest = &chain;
  for (int i = 0; i < 9; ++i) {
    deepest->children.push_back(Layer(2, 4, 4, 8, true));
    deepest = &deepest->children.back();
  }
  deepest->children.push_back(Layer(2, 4, 16, 16, false, 1, 0, 0, 1));
  a.children.push_back(chain);
  TestLayer after = Layer(2, 4, 16, 16, false, 0, 1, 0, 1);
  a.children.push_back(after);
  std::vector<uint8_t> frame = DrawTree(*device, {a});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = PixelAt(frame, 8, x, 7 - y);
      EXPECT_EQ(p[1], x < 4 ? 255 : 0) << x << "," << y;  // the sibling, clipped by A alone
      EXPECT_EQ(p[2], 0) << x << "," << y;                // covered by the sibling where drawn
    }
  // Without the sibling, the deep fill shows within the left half only.
  a.children.pop_back();
  frame = DrawTree(*device, {a});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(RedAt(frame, x, y), x < 4 ? 255 : 0) << x << "," << y;
}

TEST_F(DrawingTest, BackgroundIsPremultipliedAndComposedOverTheFrame) {
  TestLayer l = Layer(4, 4, 8, 8, false, 1.0f, 0.4f, 0.0f, 0.5f);
  l.props.opacity = 0.5f;
  for (bool throughTarget : {true, false}) {
    SCOPED_TRACE(throughTarget ? "through the layer target" : "straight into the frame");
    device->SetComposeThroughLayerTarget(throughTarget);
    std::vector<uint8_t> frame = DrawTree(*device, {l}, 1, 1, 1);
    const uint8_t* p = PixelAt(frame, 8, 3, 3);
    EXPECT_NEAR(p[2], (1.0 * 0.25 + 0.75) * 255, 1.5);
    EXPECT_NEAR(p[1], (0.4 * 0.25 + 0.75) * 255, 1.5);
    EXPECT_NEAR(p[0], (0.0 * 0.25 + 0.75) * 255, 1.5);
    if (!throughTarget) continue;
    // The target holds the premultiplied fill, alpha 0.25.
    const std::vector<uint8_t> target = ReadLayerTarget(*device);
    const uint8_t* t = PixelAt(target, 8, 3, 3);
    EXPECT_NEAR(t[2], 0.25 * 255, 1.5);
    EXPECT_NEAR(t[3], 0.25 * 255, 1.5);
  }
  device->SetComposeThroughLayerTarget(false);
}
