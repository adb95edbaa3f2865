// How many still textures a device keeps over a long run of photos: an
// export's offscreen device lets go of stills it no longer draws, a
// player's keeps them within its budget for a seek back.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "DisplayTestSupport.h"

using namespace vxtest;
using namespace tovmediatypes;
using tovcore::utility::Guid;

namespace {

constexpr int kSide = 16;

Frame Solid(uint8_t b, uint8_t g, uint8_t r) {
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, kSide, kSide, kSide * 4, size_t(kSide) * kSide * 4);
  for (int i = 0; i < kSide * kSide; ++i) {
    uint8_t* p = f.pixels() + 4 * i;
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  }
  return f;
}

// The red level of the middle pixel.
uint8_t Red(const DrawResult& r) { return PixelAt(r.frame, kSide, kSide / 2, kSide / 2)[2]; }

}  // namespace

TEST(StillCache, AnOffscreenDeviceHoldsOnlyTheStillsOfItsRecentPictures) {
  auto offscreen = MakeOffscreenDevice(kSide, kSide);
  ASSERT_TRUE(offscreen->IsGLInitialised());
  VistaroHostView view = MakeView(kSide, kSide);
  const Vistarix::DrawFrameParams params = ParamsForView(&view);
  auto player = boost::static_pointer_cast<QXOpenGLDevice>(
      Vistarix::QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, &params, false));
  player->DoAsynchronousSetupCall(params);
  ASSERT_TRUE(player->IsGLInitialised());

  // 200 photos in turn, 4 pictures each, as a long export shows them; a
  // title still stays on every picture.
  constexpr int kPhotos = 200, kPicturesEach = 4;
  constexpr size_t kBound = QXOpenGLDevice::kIdleStillPictures / kPicturesEach + 3;
  const struct {
    QXOpenGLDevice* device;
    bool bounded;
  } cases[] = {{offscreen.get(), true}, {player.get(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounded ? "offscreen" : "player");
    QXOpenGLDevice& d = *c.device;
    ASSERT_TRUE(d.PrepareThreadForWork());
    Frame title = Solid(0, 0, 200);
    const Guid titleGuid = Guid::CreateUnique();
    DrawOneFrame(d, title, 1.0f, {}, true, false, &titleGuid);
    // The title's pixels change under its GUID: a title uploaded again
    // would show the new ones.
    title = Solid(0, 0, 50);
    Frame photo = Solid(0, 0, 120);
    const Guid first = Guid::CreateUnique();
    size_t most = 0;
    for (int i = 0; i < kPhotos; ++i) {
      const Guid g = i == 0 ? first : Guid::CreateUnique();
      for (int k = 0; k < kPicturesEach; ++k) {
        DrawOneFrame(d, photo, 1.0f, {}, true, false, &g);
        // The title is asked for within the same pictures (drawn over).
        Vistarix::QXTextureContainerPtr t =
            d.UpdateVideoTexture(titleGuid, title.header(), 1, {}, 0, title.pixelsChar(), true);
        ASSERT_TRUE(t);
        ASSERT_FALSE(t->ContentNeedsUpdate()) << "the title was let go while on show, photo " << i;
        most = std::max(most, d.TextureCache().Count());
      }
    }
    const size_t stillBytes = size_t(kSide) * kSide * 4;
    if (c.bounded) {
      EXPECT_LE(most, kBound);
      EXPECT_LE(d.TextureCache().Size(), kBound * stillBytes);
    } else {
      EXPECT_EQ(d.TextureCache().Count(), size_t(kPhotos) + 1);
    }
    // A photo that comes back after it was let go is drawn from its pixels.
    Frame back = Solid(0, 0, 230);
    const DrawResult r = DrawOneFrame(d, back, 1.0f, {}, true, false, &first);
    EXPECT_EQ(Red(r), c.bounded ? 230 : 120);
    d.ShutdownDevice();
  }
}
