// The nine colour programs on real frames: each pixel format's readback
// against the matrix arithmetic, opacity, the look, and the 4:2:2 edge clamps.
#include <cmath>

#include <boost/make_shared.hpp>

#include "DisplayTestSupport.h"

using namespace vxtest;
using namespace tovmediatypes;
using Vistarix::GetColorMatrix;

namespace {

struct RGB {
  double r, g, b;
};

// The programs' arithmetic on 8-bit Y'CbCr.
RGB Convert(int y, int cb, int cr, bool bt709, bool fullRange) {
  const Vistarix::QXColorMatrix& m = GetColorMatrix(bt709, fullRange);
  const double v[3] = {y / 255.0 + m.bias[0], cb / 255.0 + m.bias[1], cr / 255.0 + m.bias[2]};
  auto dot = [&v](const float* row) { return row[0] * v[0] + row[1] * v[1] + row[2] * v[2]; };
  RGB c{dot(m.r), dot(m.g), dot(m.b)};
  // The look texture clamps at its edges; the 4:2:0 programs clamp themselves.
  c.r = std::min(std::max(c.r, 0.0), 1.0);
  c.g = std::min(std::max(c.g, 0.0), 1.0);
  c.b = std::min(std::max(c.b, 0.0), 1.0);
  return c;
}

void ExpectPixel(const uint8_t* bgra, const RGB& c, double scale, int tolerance, const char* what) {
  EXPECT_NEAR(bgra[2], c.r * 255 * scale, tolerance) << what << " red";
  EXPECT_NEAR(bgra[1], c.g * 255 * scale, tolerance) << what << " green";
  EXPECT_NEAR(bgra[0], c.b * 255 * scale, tolerance) << what << " blue";
}

class ShaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device = MakeOffscreenDevice(4, 4); }
  static void TearDownTestSuite() {
    device->ShutdownDevice();
    device.reset();
  }
  void SetUp() override { ASSERT_TRUE(device->IsGLInitialised()); }
  static boost::shared_ptr<QXOpenGLDevice> device;
};
boost::shared_ptr<QXOpenGLDevice> ShaderTest::device;

// A 4 x 4 frame of one Y'CbCr colour in the given format.
Frame UniformYUVFrame(const PixelFormat& f, int y, int cb, int cr) {
  const Vistarix::QXVideoFormatInfo info = Vistarix::LookupVideoFormat(f);
  if (info.planes > 1) {
    Frame fr = MakeFrame(f, 4, 4, 0, Planar420Bytes(4, 4));
    const size_t yRow = 128, h32 = 32, cRow = 128;
    std::memset(fr.pixels(), y, h32 * yRow);
    std::memset(fr.pixels() + h32 * yRow, cb, cRow * h32 / 2);
    std::memset(fr.pixels() + h32 * yRow + cRow * h32 / 2, cr, cRow * h32 / 2);
    return fr;
  }
  const int bpp = info.bytesPerTexel;
  Frame fr = MakeFrame(f, 4, 4, 4 * bpp, size_t(16 * bpp));
  for (int i = 0; i < 16; ++i) {
    uint8_t* p = fr.pixels() + i * bpp;
    if (info.program == Vistarix::kShaderVUYA || info.program == Vistarix::kShaderVUYX) {
      p[0] = uint8_t(cr), p[1] = uint8_t(cb), p[2] = uint8_t(y), p[3] = 255;
    } else if (info.program == Vistarix::kShaderUYVY) {
      p[0] = uint8_t(i % 2 ? cr : cb), p[1] = uint8_t(y);
    } else {
      p[0] = uint8_t(y), p[1] = uint8_t(i % 2 ? cr : cb);
    }
  }
  return fr;
}

}  // namespace

TEST_F(ShaderTest, EveryYUVFormatConvertsWithItsMatrix) {
  const struct {
    PixelFormat format;
    bool bt709, fullRange;
  } formats[] = {
      {kPixelFormat_VUYA_4444_8u, false, false},
      {kPixelFormat_VUYA_4444_8u_709, true, false},
      {kPixelFormat_VUYX_4444_8u, false, false},
      {kPixelFormat_UYVY_422_8u, false, false},
      {kPixelFormat_UYVY_422_8u_709, true, false},
      {kPixelFormat_YUYV_422_8u, false, false},
      {kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601, false, false},
      {kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange, true, true},
      {kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_601_FullRange, false, true},
      {kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709, true, false},
  };
  const int colours[][3] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {0, 128, 128}};
  for (const auto& f : formats) {
    const Vistarix::QXVideoFormatInfo info = Vistarix::LookupVideoFormat(f.format);
    EXPECT_EQ(info.bt709, f.bt709) << PixelFormatDisplayName(f.format);
    EXPECT_EQ(info.fullRange, f.fullRange) << PixelFormatDisplayName(f.format);
    for (const auto& c : colours) {
      SCOPED_TRACE(testing::Message() << PixelFormatDisplayName(f.format) << " Y'CbCr " << c[0] << "," << c[1] << ","
                                      << c[2]);
      Frame frame = UniformYUVFrame(f.format, c[0], c[1], c[2]);
      DrawResult r = DrawOneFrame(*device, frame, 1.0f);
      ASSERT_TRUE(r.drawn);
      const RGB expected = Convert(c[0], c[1], c[2], f.bt709, f.fullRange);
      ExpectPixel(PixelAt(r.frame, 4, 1, 1), expected, 1.0, 3, "frame");
      EXPECT_NEAR(PixelAt(r.target, 4, 1, 1)[3], 255, 1);
    }
  }
}

TEST_F(ShaderTest, EachMatrixGivesTheColourWorkedOutByHand) {
  // Y'CbCr (120, 100, 170): after the bias, video range gives
  // (120/255 - 0.0625, 100/255 - 0.5, 170/255 - 0.5) = (0.408088, -0.107843, 0.166667),
  // full range (0.470588, -0.107843, 0.166667). For BT.601 video range:
  //   R = 1.1643835 x 0.408088 + 1.5960274 x 0.166667 = 0.741176, 189.0 of 255;
  //   G = 0.475171 + 0.39176172 x 0.107843 - 0.81296873 x 0.166667 = 0.381925, 97.4;
  //   B = 0.475171 - 2.0172305 x 0.107843 = 0.257627, 65.7.
  // The other rows are worked out the same way from their coefficients.
  const struct {
    const char* what;
    PixelFormat format;
    double r, g, b;
  } rows[] = {
      {"BT.601 video range", kPixelFormat_VUYX_4444_8u, 189.0, 97.4, 65.7},
      {"BT.601 full range", kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601_FullRange, 179.4, 99.2, 71.5},
      {"BT.709 video range", kPixelFormat_VUYA_4444_8u_709, 197.4, 104.4, 63.1},
      {"BT.709 full range", kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange, 186.7, 105.3, 69.2},
  };
  for (const auto& row : rows) {
    Frame frame = UniformYUVFrame(row.format, 120, 100, 170);
    DrawResult r = DrawOneFrame(*device, frame, 1.0f);
    ASSERT_TRUE(r.drawn) << row.what;
    ExpectPixel(PixelAt(r.frame, 4, 1, 1), RGB{row.r / 255, row.g / 255, row.b / 255}, 1.0, 2, row.what);
  }
}

TEST_F(ShaderTest, LookIsSampledAtTheCellCentresOfItsGrid) {
  // The look squares each component on its 15-point grid: level(i) =
  // (255 i + 7) / 14, entry = level^2 / 255 (integer arithmetic). A component
  // c reaches the texture at c x 0.875 + 0.03125, that is between grid points
  // k and k + 1 at k + t = 14 c, and reads entry(k) + (entry(k + 1) - entry(k)) t:
  //   red 100:  14 x 100/255 = 5.490, entries 32 (level 91) and 46 (level 109): 38.9;
  //   green 180: 9.882, entries 105 (level 164) and 129 (level 182): 126.2;
  //   blue 60:  3.294, entries 11 (level 55) and 20 (level 73): 13.6.
  // Without the scale and offset (coordinate c) red would read 42.8 and green 150.4.
  auto look = MakeLook([](uint8_t v) { return uint8_t(int(v) * int(v) / 255); });
  Frame bgra = MakeFrame(kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  for (int i = 0; i < 16; ++i) {
    uint8_t* p = bgra.pixels() + 4 * i;
    p[0] = 60, p[1] = 180, p[2] = 100, p[3] = 255;
  }
  DrawResult r = DrawOneFrame(*device, bgra, 1.0f, look);
  ASSERT_TRUE(r.drawn);
  ExpectPixel(PixelAt(r.frame, 4, 2, 2), RGB{38.9 / 255, 126.2 / 255, 13.6 / 255}, 1.0, 1, "squared look");
}

TEST_F(ShaderTest, BlackPointsOfVideoAndFullRange) {
  Frame video = UniformYUVFrame(kPixelFormat_VUYX_4444_8u, 16, 128, 128);
  DrawResult r = DrawOneFrame(*device, video, 1.0f);
  ExpectPixel(PixelAt(r.frame, 4, 2, 2), RGB{0, 0, 0}, 1.0, 1, "video range");
  Frame full = UniformYUVFrame(kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601_FullRange, 0, 128, 128);
  r = DrawOneFrame(*device, full, 1.0f);
  ExpectPixel(PixelAt(r.frame, 4, 2, 2), RGB{0, 0, 0}, 1.0, 1, "full range");
}

TEST_F(ShaderTest, PackedRGBFormatsAndOpacityHalvesEveryComponent) {
  Frame bgra = MakeFrame(kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  Frame argb = MakeFrame(kPixelFormat_ARGB_4444_8u, 4, 4, 16, 64);
  Frame unknown = MakeFrame(PixelFormat(FourCC("zzzz"), 0x40002), 4, 4, 16, 64);
  for (int i = 0; i < 16; ++i) {
    const uint8_t b = 50, g = 100, rr = 200, a = 255;
    uint8_t* p = bgra.pixels() + 4 * i;
    p[0] = b, p[1] = g, p[2] = rr, p[3] = a;
    std::memcpy(unknown.pixels() + 4 * i, p, 4);
    uint8_t* q = argb.pixels() + 4 * i;
    q[0] = a, q[1] = rr, q[2] = g, q[3] = b;
  }
  for (Frame* f : {&bgra, &argb, &unknown}) {
    for (float opacity : {1.0f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << PixelFormatDisplayName(PixelFormat(f->header()->formatName, 0)) << " opacity "
                                      << opacity);
      DrawResult r = DrawOneFrame(*device, *f, opacity);
      ASSERT_TRUE(r.drawn);
      const uint8_t* t = PixelAt(r.target, 4, 0, 0);
      EXPECT_NEAR(t[0], 50 * opacity, 2);
      EXPECT_NEAR(t[1], 100 * opacity, 2);
      EXPECT_NEAR(t[2], 200 * opacity, 2);
      EXPECT_NEAR(t[3], 255 * opacity, 1);
      // Composed over black: the premultiplied colour itself.
      EXPECT_NEAR(PixelAt(r.frame, 4, 3, 3)[2], 200 * opacity, 2);
    }
  }
}

TEST_F(ShaderTest, PackedRowsBottomUpAndYUVRowsTopDown) {
  // First stored row distinct: BGRA draws it at the bottom, 4:2:0 at the top.
  Frame bgra = MakeFrame(kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  std::memset(bgra.pixels(), 0, 64);
  for (int x = 0; x < 4; ++x) bgra.pixels()[x * 4 + 2] = 255, bgra.pixels()[x * 4 + 3] = 255;
  DrawResult r = DrawOneFrame(*device, bgra, 1.0f);
  EXPECT_EQ(PixelAt(r.frame, 4, 0, 0)[2], 255);  // bottom row
  EXPECT_EQ(PixelAt(r.frame, 4, 0, 3)[2], 0);

  Frame yuv = UniformYUVFrame(kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601_FullRange, 0, 128, 128);
  std::memset(yuv.pixels(), 255, 4);  // first luma row white
  r = DrawOneFrame(*device, yuv, 1.0f);
  EXPECT_NEAR(PixelAt(r.frame, 4, 0, 3)[1], 255, 2);  // top row
  EXPECT_NEAR(PixelAt(r.frame, 4, 0, 0)[1], 0, 2);
}

TEST_F(ShaderTest, LookTableIsAppliedAndAFrameWithoutOneShowsItsColours) {
  Frame bgra = MakeFrame(kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  for (int i = 0; i < 16; ++i) {
    uint8_t* p = bgra.pixels() + 4 * i;
    p[0] = 0, p[1] = 255, p[2] = 255, p[3] = 255;  // yellow
  }
  // A look that inverts every component.
  auto look = MakeLook([](uint8_t v) { return uint8_t(255 - v); });
  DrawResult r = DrawOneFrame(*device, bgra, 1.0f, look);
  const uint8_t* p = PixelAt(r.frame, 4, 1, 1);
  EXPECT_NEAR(p[0], 255, 2);
  EXPECT_NEAR(p[1], 0, 2);
  EXPECT_NEAR(p[2], 0, 2);
  EXPECT_FALSE(look->IsDirty());

  r = DrawOneFrame(*device, bgra, 1.0f);
  p = PixelAt(r.frame, 4, 1, 1);
  EXPECT_NEAR(p[0], 0, 2);
  EXPECT_NEAR(p[1], 255, 2);
  EXPECT_NEAR(p[2], 255, 2);
}

TEST_F(ShaderTest, PackedChromaClampsToTheLastPairOfARow) {
  // UYVY, 4 pixels a row: pairs (U0 Y0 V0 Y1) (U1 Y2 V1 Y3) with distinct values.
  const int Y[4] = {60, 100, 140, 180}, U[2] = {70, 200}, V[2] = {90, 30};
  Frame f = MakeFrame(kPixelFormat_UYVY_422_8u, 4, 4, 8, 32);
  for (int row = 0; row < 4; ++row) {
    uint8_t* p = f.pixels() + row * 8;
    for (int pair = 0; pair < 2; ++pair) {
      p[pair * 4 + 0] = uint8_t(U[pair]);
      p[pair * 4 + 1] = uint8_t(Y[pair * 2]);
      p[pair * 4 + 2] = uint8_t(V[pair]);
      p[pair * 4 + 3] = uint8_t(Y[pair * 2 + 1]);
    }
  }
  DrawResult r = DrawOneFrame(*device, f, 1.0f);
  // Pixel x is sampled at x + 0.5: blend = fract((x + 0.5) / 2), pair start floor((x + 0.5) / 2).
  for (int x = 0; x < 4; ++x) {
    const double blend = std::fmod((x + 0.5) * 0.5, 1.0);
    const int pair = int((x + 0.5) * 0.5);
    const int next = std::min(pair + 1, 1);  // the clamp: never past the last pair
    const double y = Y[pair * 2] + (Y[pair * 2 + 1] - Y[pair * 2]) * blend;
    const double u = U[pair] + (U[next] - U[pair]) * blend;
    const double v = V[pair] + (V[next] - V[pair]) * blend;
    SCOPED_TRACE(x);
    ExpectPixel(PixelAt(r.frame, 4, x, 2),
                Convert(int(std::lround(y)), int(std::lround(u)), int(std::lround(v)), false, false), 1.0, 4, "uyvy");
  }
}

TEST_F(ShaderTest, TeardownAndSetupGiveNineNewPrograms) {
  Vistarix::VideoShaderStruct shaders;
  ASSERT_TRUE(device->PrepareThreadForWork());
  ASSERT_TRUE(QXOpenGLDevice::SetUpShaders(shaders));
  QXOpenGLDevice::TearDownShaders(shaders);
  for (int i = 0; i < Vistarix::kShaderCount; ++i) EXPECT_EQ(shaders[i].GetProgram(), 0u);
  ASSERT_TRUE(QXOpenGLDevice::SetUpShaders(shaders));
  for (int i = 0; i < Vistarix::kShaderCount; ++i) {
    EXPECT_NE(shaders[i].GetProgram(), 0u);
    EXPECT_EQ(shaders[i].mUniformLocations.count("srcAlpha"), 1u);
  }
  EXPECT_EQ(shaders[0].mUniformLocations["srcAlpha"], -1);  // the plain copy has no opacity
  EXPECT_NE(shaders[1].mUniformLocations["srcAlpha"], -1);
  QXOpenGLDevice::TearDownShaders(shaders);
}

TEST_F(ShaderTest, FieldChromaTakesOddRowsFromTheOtherField) {
  // 4 x 4 frame with chroma by field: chroma row 0 (first field) grey, chroma
  // row 1 (second field) red-shifted. Rows 0 and 2 take the first, 1 and 3 the second.
  const PixelFormat f = kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_601_FullRange;
  Frame frame = MakeFrame(f, 4, 4, 0, Planar420Bytes(4, 4));
  const size_t yRow = 128, h32 = 32, cRow = 128;
  uint8_t* u = frame.pixels() + h32 * yRow;
  uint8_t* v = u + cRow * h32 / 2;
  std::memset(frame.pixels(), 128, h32 * yRow);
  std::memset(u, 128, cRow * h32 / 2);
  std::memset(v, 128, cRow * h32 / 2);
  std::memset(v + cRow, 220, 2);  // second field's Cr
  DrawResult r = DrawOneFrame(*device, frame, 1.0f);
  ASSERT_TRUE(r.drawn);
  const RGB grey = Convert(128, 128, 128, false, true), red = Convert(128, 128, 220, false, true);
  for (int rowFromTop = 0; rowFromTop < 4; ++rowFromTop) {
    SCOPED_TRACE(rowFromTop);
    ExpectPixel(PixelAt(r.frame, 4, 1, 3 - rowFromTop), rowFromTop % 2 ? red : grey, 1.0, 3, "field chroma");
  }
}

TEST_F(ShaderTest, TwoFramesSharingALookEachUploadIt) {
  // The look's dirty mark is cleared by the first container that uploads it;
  // a second container made before that must still load its own table.
  // Stills look their look up in the program here, as a view's device does.
  device->SetApplyStillLooksOnce(false);
  auto look = MakeLook([](uint8_t v) { return uint8_t(255 - v); });
  Frame bgra = MakeFrame(kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  for (int i = 0; i < 16; ++i) {
    uint8_t* p = bgra.pixels() + 4 * i;
    p[0] = 0, p[1] = 255, p[2] = 255, p[3] = 255;  // yellow, inverted to blue
  }
  const tovcore::utility::Guid gx = tovcore::utility::Guid::CreateUnique(), gy = tovcore::utility::Guid::CreateUnique();
  ASSERT_TRUE(device->PrepareThreadForWork());
  Vistarix::QXTextureContainerPtr x =
      device->CreateVideoTexture(gx, bgra.header(), 1, look, 0, bgra.pixelsChar(), true);
  Vistarix::QXTextureContainerPtr y =
      device->CreateVideoTexture(gy, bgra.header(), 1, look, 0, bgra.pixelsChar(), true);
  ASSERT_TRUE(x && y);
  for (auto* c : {&x, &y}) {
    QXDrawLayer root = BeginFrame(*device);
    device->PreLayerRender();
    device->SetLayerCoordinateMapping(root, root.width, root.height);
    device->PreComposeLayerAssetOnBackground();
    (*c)->RenderFrameBuffer(*c, root, bgra.header(), c == &x ? gx : gy, false, 1.0f, root.width, root.height);
    device->PostComposeLayerAssetOnBackground();
    device->PostLayerRender();
    const std::vector<uint8_t> frame = EndFrame(*device);
    SCOPED_TRACE(c == &x ? "first" : "second");
    const uint8_t* p = PixelAt(frame, 4, 1, 1);
    EXPECT_NEAR(p[0], 255, 2);
    EXPECT_NEAR(p[1], 0, 2);
    EXPECT_NEAR(p[2], 0, 2);
  }
  device->SetApplyStillLooksOnce(true);
}

TEST_F(ShaderTest, AnIdentityLookIsDrawnWithoutTheLookup) {
  Frame bgra = MakeFrame(kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  for (int i = 0; i < 16; ++i) {
    uint8_t* p = bgra.pixels() + 4 * i;
    p[0] = 17, p[1] = 130, p[2] = 201, p[3] = 255;  // off the look's grid
  }
  const struct {
    const char* what;
    Vistarix::QXInterpolatorPtr look;
    bool lookup;
  } rows[] = {
      {"no look", {}, false},
      {"identity look", IdentityLook(), false},
      {"a look", MakeLook([](uint8_t v) { return uint8_t(255 - v); }), true},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(device->PrepareThreadForWork());
    auto c = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(device->UpdateVideoTexture(
        tovcore::utility::Guid::CreateUnique(), bgra.header(), 1, row.look, 0, bgra.pixelsChar(), false));
    const auto& programs = row.lookup ? device->Shaders() : device->ShadersWithoutLook();
    EXPECT_EQ(c->mProgramState.GetProgram(), programs[Vistarix::kShaderBGRA].GetProgram()) << row.what;
    if (row.lookup) continue;
    DrawResult r = DrawOneFrame(*device, bgra, 1.0f, row.look);
    const uint8_t* p = PixelAt(r.frame, 4, 1, 1);
    EXPECT_EQ(p[0], 17) << row.what;  // exactly: no 8-bit grid in between
    EXPECT_EQ(p[1], 130) << row.what;
    EXPECT_EQ(p[2], 201) << row.what;
  }
  EXPECT_NE(device->ShadersWithoutLook()[Vistarix::kShaderBGRA].GetProgram(),
            device->Shaders()[Vistarix::kShaderBGRA].GetProgram());
}
