// Frame geometry and its checks, upload of interlaced and planar frames, the
// texture cache's byte accounting and eviction.
#include <iterator>

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>

#include "DisplayTestSupport.h"
#include "tovcore/Trace.h"

using namespace vxtest;
using namespace tovmediatypes;
using tovcore::utility::Guid;
using Vistarix::ComputeVideoPlanes;
using Vistarix::QXVideoPlaneLayout;

// Row lengths round up to a multiple of 128: 720 gives 768 and the chroma width 360 gives 384.
// Luma takes 768 x 480 = 368640 bytes, where U starts; U takes 384 x 240 = 92160, where V starts
// after it. The header's row bytes are 0, so the layout comes from the size alone.
TEST(VideoPlanes, Planar420OffsetsFollowTheAlignedLayout) {
  Frame f = MakeFrame(kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601, 720, 480, 0, Planar420Bytes(720, 480));
  QXVideoPlaneLayout layout;
  ASSERT_TRUE(ComputeVideoPlanes(*f.header(), 1, Planar420Bytes(720, 480), layout, nullptr));
  ASSERT_EQ(layout.planes.size(), 3u);
  EXPECT_EQ(layout.planes[0].rowBytes, 768);
  EXPECT_EQ(layout.planes[1].offset, 368640u);
  EXPECT_EQ(layout.planes[2].offset, 368640u + 92160u);
  EXPECT_EQ(layout.planes[1].rowBytes, 384);
  EXPECT_EQ(layout.planes[1].width, 360);
  EXPECT_EQ(layout.planes[1].height, 240);

  // By field: Y, U, V, then the other field's U and V one chroma row further.
  Frame g = MakeFrame(kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709, 720, 480, 0, Planar420Bytes(720, 480));
  // The same layout object is used again and must be refilled, not added to: 5 planes are
  // expected, not 8.
  ASSERT_TRUE(ComputeVideoPlanes(*g.header(), 1, Planar420Bytes(720, 480), layout, nullptr));
  ASSERT_EQ(layout.planes.size(), 5u);
  EXPECT_EQ(layout.planes[1].offset, 368640u);
  EXPECT_EQ(layout.planes[3].offset, 368640u + 384u);
  EXPECT_EQ(layout.planes[4].offset, 368640u + 92160u + 384u);
  // Each field takes every second chroma row, so the step is 2 x 384 = 768 and the height 240 / 2
  // = 120. The other field starts one row of 384 bytes later.
  EXPECT_EQ(layout.planes[1].rowBytes, 768);
  EXPECT_EQ(layout.planes[1].height, 120);
}

TEST(VideoPlanes, InterlacedFramesUploadEveryOtherRow) {
  // The frame is made without pixel memory: the computation works from the header and the byte
  // count passed to it and must not read pixels.
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 1920, 1080, 7680, 0, /*fieldType=*/1);
  QXVideoPlaneLayout layout;
  ASSERT_TRUE(ComputeVideoPlanes(*f.header(), 1, size_t(7680) * 1080, layout, nullptr));
  EXPECT_EQ(layout.planes[0].height, 540);
  // Skipping every other row doubles the step, 2 x 7680 = 15360, and halves the rows, 1080 / 2 =
  // 540.
  EXPECT_EQ(layout.planes[0].rowBytes, 15360);
  EXPECT_EQ(layout.frameHeight, 540);
  // Down-sampled already, or a 4:2:0 frame-chroma format: every row.
  ASSERT_TRUE(ComputeVideoPlanes(*f.header(), 2, size_t(7680) * 1080, layout, nullptr));
  EXPECT_EQ(layout.planes[0].height, 1080);
}

TEST(VideoPlanes, FramesThatDoNotFitAreRefused) {
  const PixelFormat bgra = kPixelFormat_BGRA_4444_8u;
  const PixelFormat planar = kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601;
  // 16 BGRA pixels need 64 bytes a row and 8 rows need 512, so 511 available bytes or a row of 60
  // must fail. The huge width needs 2^30 x 4 = 2^32 bytes a row, which becomes 0 in 32-bit
  // arithmetic and would then pass the row check. A planar frame of one row has no whole chroma
  // row.
  const struct {
    const char* what;
    PixelFormat format;
    int w, h, rowBytes;
    size_t available;
    bool ok;
  } cases[] = {
      {"exact fit", bgra, 16, 8, 64, 64 * 8, true},
      {"last row short by one byte", bgra, 16, 8, 64, 64 * 8 - 1, false},
      {"row bytes below the row", bgra, 16, 8, 60, 64 * 8, false},
      {"negative row bytes", bgra, 16, 8, -64, 64 * 8, false},
      {"zero width", bgra, 0, 8, 64, 64 * 8, false},
      {"negative height", bgra, 16, -8, 64, 64 * 8, false},
      {"huge width", bgra, 1 << 30, 1, 1 << 30, size_t(1) << 40, false},
      {"planar complete", planar, 64, 32, 0, Planar420Bytes(64, 32), true},
      // The V plane's last row ends at 6144 + 15 x 128 + 32; row padding after it need not be there.
      {"planar without row padding", planar, 64, 32, 0, 8096, true},
      {"planar truncated", planar, 64, 32, 0, 8095, false},
      {"planar of one row", planar, 64, 1, 0, Planar420Bytes(64, 1), false},
  };
  for (const auto& c : cases) {
    // No pixels are allocated, so `available` alone says how much memory the check may count on.
    Frame f = MakeFrame(c.format, c.w, c.h, c.rowBytes, 0);
    QXVideoPlaneLayout layout;
    std::string why;
    EXPECT_EQ(ComputeVideoPlanes(*f.header(), 1, c.available, layout, &why), c.ok) << c.what << ": " << why;
  }
}

namespace {

// Gives each test a device for a 16 x 16 view, with GL work done on the test's own thread.
// `params` refers to `view`, so both have to stay in place while the device lives.
class TextureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = MakeView(16, 16);
    params = ParamsForView(&view);
    device = boost::static_pointer_cast<QXOpenGLDevice>(
        Vistarix::QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, &params, false));
    // The order matters: the set-up call brings GL up, and only then can this thread be made ready
    // for GL work, which the tests' direct texture calls need.
    device->DoAsynchronousSetupCall(params);
    ASSERT_TRUE(device->IsGLInitialised());
    ASSERT_TRUE(device->PrepareThreadForWork());
  }
  void TearDown() override {
    // The device is shut down while it still exists and its view is still there; releasing the
    // pointer alone would leave that to the destructor.
    device->ShutdownDevice();
    device.reset();
    tovcore::trace::SetSink({});
    tovcore::trace::Configure("");
  }
  Vistarix::QXTextureContainerPtr Cached(Frame& f, const Guid& g, const Vistarix::QXInterpolatorPtr& look = {}) {
    // The last argument chooses the GUID cache; false takes the path for video frames, which does
    // not enter it. The look counts only when the GUID is not cached yet.
    return device->UpdateVideoTexture(g, f.header(), 1, look, 0, f.pixelsChar(), true);
  }
  VistaroHostView view;
  Vistarix::DrawFrameParams params;
  boost::shared_ptr<QXOpenGLDevice> device;
};

}  // namespace

TEST_F(TextureTest, CacheCountsBytesAndEvictsTheLeastRecentlyUsed) {
  // One frame serves all the GUIDs. The cache goes by GUID, so the same pixels are counted anew
  // for each: 1920 x 1080 x 4 = 8294400 bytes.
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 1920, 1080, 7680, size_t(7680) * 1080);
  auto& cache = device->TextureCache();
  std::vector<Guid> guids;
  for (int i = 0; i < 16; ++i) {
    guids.push_back(Guid::CreateUnique());
    // Sixteen entries fit the budget, 132710400 bytes in all; the seventeenth added below forces
    // one out.
    ASSERT_TRUE(Cached(f, guids.back()));
  }
  EXPECT_EQ(cache.Size(), 16u * 8294400u);
  EXPECT_EQ(cache.Count(), 16u);
  // Using the first again makes the second the least recently used.
  Cached(f, guids[0]);
  guids.push_back(Guid::CreateUnique());
  Cached(f, guids.back());
  EXPECT_EQ(cache.Count(), 16u);
  // Had the hit not refreshed its place, the first entry would have been the one to go.
  EXPECT_FALSE(cache.Contains(guids[1]));
  EXPECT_TRUE(cache.Contains(guids[0]));
  EXPECT_EQ(cache.Size(), 16u * 8294400u);

  // With a look each frame accounts its lookup texture too.
  device->FlushTextureCache();
  EXPECT_EQ(cache.Size(), 0u);
  auto look = IdentityLook();
  Vistarix::QXTextureContainerPtr c = Cached(f, Guid::CreateUnique(), look);
  // The container's own size and the cache's total must agree, or the total would drift as entries
  // come and go.
  EXPECT_EQ(Vistarix::SizeCalculation(c), 8294400u + 16384u);
  EXPECT_EQ(cache.Size(), 8294400u + 16384u);
}

TEST_F(TextureTest, CacheHitKeepsTheOldLookUntilFlushed) {
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 16, 16, 64, 64 * 16);
  auto lookA = IdentityLook();
  // The two looks have equal contents but are separate objects, so the pointer comparisons below
  // tell which one the container holds.
  auto lookB = IdentityLook();
  const Guid g = Guid::CreateUnique();
  auto first = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(Cached(f, g, lookA));
  // The GUID alone is the key: asking with another look returns the old container, look included.
  // A caller that changes the look has to flush first.
  auto second = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(Cached(f, g, lookB));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->mInterpolator, lookA);
  device->FlushTextureCache();
  auto third = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(Cached(f, g, lookB));
  EXPECT_EQ(third->mInterpolator, lookB);
}

TEST_F(TextureTest, CacheHitBeforeTheFirstDrawUploadsTheNewCallersPixels) {
  // The first caller makes the container but never draws it, and its frame
  // goes; the next caller of the same GUID draws from its own pixels.
  auto solid = [](uint8_t b, uint8_t g, uint8_t r) {
    Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 16, 16, 64, 64 * 16);
    for (int i = 0; i < 256; ++i) {
      uint8_t* p = f.pixels() + 4 * i;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
    return f;
  };
  const Guid g = Guid::CreateUnique();
  {
    // This frame is gone at the end of the scope. A container that kept pointing at its pixels
    // would later upload from freed memory.
    Frame first = solid(0, 0, 255);
    ASSERT_TRUE(Cached(first, g));
  }
  Frame second = solid(255, 0, 0);
  // Passing the same GUID makes this a cache hit on the container that was never drawn. Blue at
  // the centre shows that the second frame's pixels were used, red would mean the first one's.
  DrawResult r = DrawOneFrame(*device, second, 1.0f, {}, true, false, &g);
  ASSERT_TRUE(r.drawn);
  const uint8_t* p = PixelAt(r.frame, 16, 8, 8);
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[2], 0);
  // Once uploaded, a hit draws the textures and reads no caller's pixels.
  auto c = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(Cached(second, g));
  EXPECT_FALSE(c->ContentNeedsUpdate());
  // After the upload the container keeps no plane pointers, so the caller's frame may go while the
  // entry stays cached.
  EXPECT_TRUE(c->mPlanes.empty());
}

TEST_F(TextureTest, VideoFramesReuseTexturesAcrossPicturesButNotWithinOne) {
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 16, 16, 64, 64 * 16);
  // A new GUID for each call, so a texture that comes back is reused for its fitting size and not
  // because the frame was recognised.
  auto video = [this](Frame& frame) {
    return boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(
        device->UpdateVideoTexture(Guid::CreateUnique(), frame.header(), 1, {}, 0, frame.pixelsChar(), false));
  };
  auto a = video(f);
  const GLuint name = a->mTextures.at(0).name;
  BeginFrame(*device);  // the next picture: the same textures are refilled
  auto b = video(f);
  EXPECT_EQ(a, b);
  // The GL name shows that the texture itself was kept, not just the container around it.
  EXPECT_EQ(b->mTextures.at(0).name, name);
  // Reused textures still hold the previous picture, so the container has to ask for an upload.
  EXPECT_TRUE(b->ContentNeedsUpdate());
  // A second frame of the same picture does not wait for the first one's drawing.
  auto c = video(f);
  // `b` has not been drawn yet in this picture; refilling its texture now would make both layers
  // show the later frame.
  EXPECT_NE(c, b);
  EXPECT_EQ(device->VideoTextureCount(), 2u);
  BeginFrame(*device);
  Frame g = MakeFrame(kPixelFormat_BGRA_4444_8u, 8, 16, 32, 32 * 16);
  auto d = video(g);
  EXPECT_EQ(d->mTextures.at(0).width, 8);
  // The 8 x 16 frame takes over one of the two existing containers with a texture of its own size,
  // so the number does not grow when the frame size changes.
  EXPECT_EQ(device->VideoTextureCount(), 2u);
  EXPECT_EQ(device->TextureCache().Count(), 0u);  // uncached frames never enter the cache
}

TEST_F(TextureTest, AnUnchangedFrameIsNotUploadedAgainOnAnyDevice) {
  // The frame's pixels change under the same GUID: what is drawn shows
  // whether they were uploaded again.
  auto offscreen = MakeOffscreenDevice(16, 16);
  for (QXOpenGLDevice* d : {device.get(), offscreen.get()}) {
    // Stills and video frames take different paths, the GUID cache and the reused video textures,
    // and both have to recognise a frame they already hold.
    for (bool still : {true, false}) {
      SCOPED_TRACE(testing::Message() << (d == device.get() ? "view" : "offscreen") << (still ? " still" : " video"));
      Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 16, 16, 64, 64 * 16);
      auto fill = [&f](uint8_t b, uint8_t r) {
        for (int i = 0; i < 256; ++i) {
          uint8_t* p = f.pixels() + 4 * i;
          p[0] = b, p[1] = 0, p[2] = r, p[3] = 255;
        }
      };
      const Guid g = Guid::CreateUnique();
      fill(0, 255);
      DrawResult r = DrawOneFrame(*d, f, 1.0f, {}, still, false, &g);
      EXPECT_EQ(PixelAt(r.frame, 16, 8, 8)[2], 255);
      // Changing pixels under an unchanged GUID is done only to make a second upload visible: red
      // must stay, blue would mean the pixels were read again.
      fill(255, 0);
      r = DrawOneFrame(*d, f, 1.0f, {}, still, false, &g);
      EXPECT_EQ(PixelAt(r.frame, 16, 8, 8)[2], 255) << "uploaded again";
      const Guid next = Guid::CreateUnique();
      // The same memory under a new GUID counts as a new frame, so the blue now appears.
      r = DrawOneFrame(*d, f, 1.0f, {}, still, false, &next);
      EXPECT_EQ(PixelAt(r.frame, 16, 8, 8)[0], 255) << "a new frame";
      // A frame without a GUID has no identity: it is always uploaded.
      const Guid none;
      fill(0, 255);
      // Drawn twice with an empty GUID. If that were taken as an identity, the second draw would
      // still show red.
      r = DrawOneFrame(*d, f, 1.0f, {}, still, false, &none);
      fill(255, 0);
      r = DrawOneFrame(*d, f, 1.0f, {}, still, false, &none);
      EXPECT_EQ(PixelAt(r.frame, 16, 8, 8)[0], 255) << "no GUID";
    }
  }
  offscreen->ShutdownDevice();
  // The offscreen device has been working on this thread too, so the fixture's own device is made
  // ready again before TearDown shuts it down.
  ASSERT_TRUE(device->PrepareThreadForWork());
}

TEST_F(TextureTest, AFrameThatDoesNotFitIsNotUploadedAndIsTraced) {
  std::vector<std::string> lines;
  tovcore::trace::Configure("QXSurface:3");
  tovcore::trace::SetSink([&lines](const std::string& l) { lines.push_back(l); });
  // The header claims 64 rows of 64 bytes, the block holds 10 rows.
  Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, 16, 64, 64, 64 * 10);
  // The header asks for 64 x 64 = 4096 bytes and 640 are there. Both the cached and the video path
  // must refuse, leave no cache entry and trace one line each.
  EXPECT_FALSE(device->UpdateVideoTexture(Guid::CreateUnique(), f.header(), 1, {}, 0, f.pixelsChar(), true));
  EXPECT_FALSE(device->UpdateVideoTexture(Guid::CreateUnique(), f.header(), 1, {}, 0, f.pixelsChar(), false));
  EXPECT_EQ(device->TextureCache().Count(), 0u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("not uploaded"));
  // A header whose size field is smaller than the header itself.
  f.header()->totalSize = 12;
  // Taking the header's size from 12 in unsigned arithmetic would wrap to a huge byte count and
  // let every frame pass, so this case needs its own check.
  EXPECT_FALSE(device->UpdateVideoTexture(Guid::CreateUnique(), f.header(), 1, {}, 0, f.pixelsChar(), false));
}

TEST(QXLRUCache, EntryLargerThanTheBudgetEvictsEverythingAndStays) {
  Vistarix::QXLRUCache<int, int> cache(100);
  // The key is also the value and the size, so the entries read as their own byte counts: 30 + 40
  // + 20 = 90 of 100.
  auto size = [](const int& v) { return size_t(v); };
  auto make = [](const int& k) { return k; };
  for (int k : {30, 40, 20}) cache.CachedCreate(k, make, size);
  EXPECT_EQ(cache.Size(), 90u);
  // A hit must not call the factory, but it does make 30 the most recently used, which leaves 40
  // as the oldest.
  cache.CachedCreate(
      30, [](const int&) -> int { throw std::logic_error("a hit creates nothing"); }, size);
  // 90 + 25 = 115 is over 100, and dropping 40 brings it to 75, so one eviction is enough.
  cache.CachedCreate(25, make, size);  // evicts 40, the least recently used
  std::vector<int> keys;
  cache.Keys(std::back_inserter(keys));
  // Keys come out from the least to the most recently used.
  EXPECT_EQ(keys, (std::vector<int>{20, 30, 25}));
  // Even an empty cache could not fit 150 into 100. The new entry is kept all the same, so the
  // size may exceed the budget while a single entry is held.
  cache.CachedCreate(150, make, size);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Size(), 150u);
}

TEST(TextureFilter, AStillSamplesItsMipmapsOnlyWhenDrawnSmallerThanItIs) {
  auto device = MakeOffscreenDevice(8, 8);
  ASSERT_TRUE(device->IsGLInitialised());
  // The target is 8 x 8, so a still of 8 is drawn one to one, one of 4 is doubled and one of 32 is
  // shrunk to a quarter.
  const struct {
    const char* what;
    int size;
    bool mipmaps;
  } rows[] = {{"drawn at its size", 8, false}, {"magnified", 4, false}, {"minified", 32, true}};
  for (const auto& row : rows) {
    Frame f = MakeFrame(kPixelFormat_BGRA_4444_8u, row.size, row.size, row.size * 4, size_t(row.size) * row.size * 4);
    const Guid g = Guid::CreateUnique();
    DrawResult r = DrawOneFrame(*device, f, 1.0f, {}, true, false, &g);
    ASSERT_TRUE(r.drawn) << row.what;
    // CachedCreate serves as a plain lookup here: the factory throws, so the test fails if the
    // drawn still was not in the cache.
    auto c = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(device->TextureCache().CachedCreate(
        g, [](const Guid&) -> Vistarix::QXTextureContainerPtr { throw std::logic_error("cached"); },
        &Vistarix::SizeCalculation));
    // Mipmaps are made for a still of any size; whether they are sampled is settled by the size it
    // is drawn at.
    EXPECT_TRUE(c->mMipmapped) << row.what;
    EXPECT_EQ(c->mSamplingMipmaps, row.mipmaps) << row.what;
  }
  device->ShutdownDevice();
}
