// A still frame's look on an offscreen device: applied once to a copy of
// the still's pixels when its textures are made and drawn by the program
// without the lookup, it gives the picture that the lookup in every frame's
// program gives, drawn one to one, enlarged between texels and reduced
// through the mipmaps, and under looks that mix the channels.
#include <cmath>
#include <cstdlib>
#include <functional>

#include <boost/make_shared.hpp>

#include "DisplayTestSupport.h"

using namespace vxtest;
using namespace tovmediatypes;

namespace {

constexpr int kWidth = 64, kHeight = 32;

// A look whose entry for grid levels (r, g, b) is fn(r, g, b) as R, G, B.
using LookFn = std::function<void(int r, int g, int b, uint8_t out[3])>;
Vistarix::QXInterpolatorPtr MakeMixingLook(const LookFn& fn) {
  auto record = boost::make_shared<_QXOutputOptions>();
  std::memset(record.get(), 0, sizeof(_QXOutputOptions));
  record->headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  record->lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  auto level = [](int i) { return (i * 255 + 7) / 14; };
  for (int b = 0; b < 15; ++b)
    for (int g = 0; g < 15; ++g)
      for (int r = 0; r < 15; ++r) fn(level(r), level(g), level(b), record->lookTable + 3 * (b * 225 + g * 15 + r));
  return Vistarix::QXInterpolator::Create(record, {});
}

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A photo-like still: smooth gradients under sharp-edged blocks.
Frame Photo() {
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, kWidth, kHeight, kWidth * 4, size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = f.pixels() + (size_t(y) * kWidth + x) * 4;
      const bool block = ((x / 5) + (y / 3)) % 4 == 0;
      p[0] = uint8_t(block ? 250 : x * 3);
      p[1] = uint8_t(block ? 20 : y * 7);
      p[2] = uint8_t(block ? 60 : 255 - x * 2 - y);
      p[3] = 255;
    }
  return f;
}

class StillLookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { device = MakeOffscreenDevice(kWidth, kHeight); }
  static void TearDownTestSuite() {
    device->ShutdownDevice();
    device.reset();
  }
  void SetUp() override { ASSERT_TRUE(device->IsGLInitialised()); }
  void TearDown() override { device->SetApplyStillLooksOnce(true); }

  // Draws the still as a cached frame under a new GUID, scaled by `scale`
  // about a centre `offset` pixels off the device's; the container after
  // the drawing, and the picture.
  static std::vector<uint8_t> Draw(Frame& still, const Vistarix::QXInterpolatorPtr& look, float scale, float offset,
                                   boost::shared_ptr<Vistarix::QXOGLTextureContainer>* made = nullptr) {
    device->FlushTextureCache();
    QXDrawLayer root = BeginFrame(*device);
    QXDrawLayer layer = QXDrawLayer::OfSize(root.width * scale, root.height * scale);
    layer.name = "photo";
    layer.centerX = root.width / 2 + offset;
    layer.centerY = root.height / 2 - offset;
    device->PreLayerRender();
    device->SetLayerCoordinateMapping(layer, root.width, root.height);
    device->PreComposeLayerAssetOnBackground();
    const tovcore::utility::Guid guid = tovcore::utility::Guid::CreateUnique();
    auto c = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(
        device->UpdateVideoTexture(guid, still.header(), 1, look, 0, still.pixelsChar(), true));
    EXPECT_TRUE(c);
    if (c) c->RenderFrameBuffer(c, layer, still.header(), guid, true, 1.0f, root.width, root.height);
    device->PostComposeLayerAssetOnBackground();
    device->PostLayerRender();
    if (made) *made = c;
    return EndFrame(*device);
  }
  static boost::shared_ptr<QXOpenGLDevice> device;
};
boost::shared_ptr<QXOpenGLDevice> StillLookTest::device;

}  // namespace

TEST_F(StillLookTest, ALookAppliedOnceGivesThePictureOfTheLookInTheProgram) {
  const struct {
    const char* what;
    Vistarix::QXInterpolatorPtr look;
  } looks[] = {
      {"warm (red raised, blue lowered)", MakeMixingLook([](int r, int g, int b, uint8_t out[3]) {
         out[0] = Clamp(r + 40), out[1] = Clamp(g + 5), out[2] = Clamp(b - 30);
       })},
      {"red and blue swapped", MakeMixingLook([](int r, int g, int b, uint8_t out[3]) {
         out[0] = uint8_t(b), out[1] = uint8_t(g), out[2] = uint8_t(r);
       })},
      {"a curve mixing the channels", MakeMixingLook([](int r, int g, int b, uint8_t out[3]) {
         out[0] = Clamp(int(255 * std::pow(r / 255.0, 0.6)));
         out[1] = Clamp((r + 2 * g + b) / 4);
         out[2] = Clamp(255 - b / 2 - g / 4);
       })},
  };
  // Drawn one to one on the texels, every pixel is the look's colour of its
  // texel both ways round: they differ by the rounding of the 8-bit table
  // against the copy's, a level or two. Off the texels, enlarged or reduced
  // through the mipmaps, the programs blend neighbours: the lookup of a
  // blend and the blend of lookups part where a sharp edge meets a bend of
  // the look (the clamp of the warm look between a 250 block and a dark
  // pixel: 25 levels on a few pixels), and agree within a level on average
  // (a PSNR above 45 dB, far above what tells a wrong picture).
  const struct {
    const char* what;
    float scale, offset;
    int most;
    double mean;
  } scales[] = {{"one to one", 1.0f, 0.0f, 2, 0.5},
                {"a third of a pixel off", 1.0f, 0.33f, 32, 1.0},
                {"enlarged 1.37 times", 1.37f, 0.33f, 32, 1.0},
                {"reduced to 0.45", 0.45f, 0.33f, 32, 1.0}};
  Frame still = Photo();
  for (const auto& l : looks) {
    for (const auto& s : scales) {
      SCOPED_TRACE(std::string(l.what) + ", " + s.what);
      device->SetApplyStillLooksOnce(false);
      const std::vector<uint8_t> everyFrame = Draw(still, l.look, s.scale, s.offset);
      device->SetApplyStillLooksOnce(true);
      boost::shared_ptr<Vistarix::QXOGLTextureContainer> c;
      const std::vector<uint8_t> once = Draw(still, l.look, s.scale, s.offset, &c);
      ASSERT_TRUE(c);
      // Drawn by the program without the lookup, from pixels of its own it
      // let go once they were uploaded.
      EXPECT_EQ(device->ShadersWithoutLook()[Vistarix::kShaderBGRA].GetProgram(), c->mProgramState.GetProgram());
      EXPECT_EQ(0u, c->mLookupTexture);
      EXPECT_TRUE(c->mOwnPixels.empty());
      ASSERT_EQ(everyFrame.size(), once.size());
      int most = 0;
      double sum = 0;
      size_t count = 0;
      for (size_t i = 0; i < once.size(); i += 4)
        for (int ch = 0; ch < 3; ++ch) {
          const int d = std::abs(int(once[i + ch]) - int(everyFrame[i + ch]));
          most = std::max(most, d);
          sum += d;
          ++count;
        }
      EXPECT_LE(most, s.most);
      EXPECT_LE(sum / double(count), s.mean);
    }
  }
}

TEST_F(StillLookTest, AVideoFrameAndAnIdentityLookKeepTheirPrograms) {
  Frame still = Photo();
  auto look = MakeMixingLook(
      [](int r, int g, int b, uint8_t out[3]) { out[0] = uint8_t(b), out[1] = uint8_t(g), out[2] = uint8_t(r); });
  ASSERT_TRUE(device->PrepareThreadForWork());
  // A video frame changes every picture: it keeps the lookup in the program.
  auto video = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(device->UpdateVideoTexture(
      tovcore::utility::Guid::CreateUnique(), still.header(), 1, look, 0, still.pixelsChar(), false));
  ASSERT_TRUE(video);
  EXPECT_EQ(device->Shaders()[Vistarix::kShaderBGRA].GetProgram(), video->mProgramState.GetProgram());
  EXPECT_TRUE(video->mOwnPixels.empty());
  // An identity look copies nothing.
  auto identity = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(device->UpdateVideoTexture(
      tovcore::utility::Guid::CreateUnique(), still.header(), 1, IdentityLook(), 0, still.pixelsChar(), true));
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->mOwnPixels.empty());
  EXPECT_EQ(device->ShadersWithoutLook()[Vistarix::kShaderBGRA].GetProgram(), identity->mProgramState.GetProgram());
  device->FlushTextureCache();
}
