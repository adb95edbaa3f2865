// A surface that draws into a view gets its still frames ready before they
// show: the set-up warms the drawing up without presenting anything, and a
// still under a layer at zero opacity (a fade about to bring it in) is
// uploaded while it is invisible, so the frame that first shows it uploads
// nothing and shows it as one never uploaded ahead would be shown.
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "DisplayTestSupport.h"
#include "display/QXSurface.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayerTransaction.h"
#include "model/QXStillFrame.h"

using namespace vxtest;
using namespace Vistarix;
using tovcore::utility::Guid;

namespace {

constexpr int kSize = 8;

// A still of w x h pixels of one opaque BGRA colour.
QXStillFramePtr SolidStill(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  const uint32_t total = uint32_t(tovmediatypes::VideoFrameHeader::kSize + size_t(w) * h * 4);
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, total));
  WriteBGRAFrameHeader(*reinterpret_cast<tovmediatypes::VideoFrameHeader*>(buffer), total, w, h, 1, 1, 4 * w);
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = buffer + tovmediatypes::VideoFrameHeader::kSize + 4 * i;
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  }
  return boost::make_shared<QXStillFrame>(buffer, Guid::CreateUnique());
}

QXLayerPtr Layer(const std::string& name) {
  auto layer = boost::make_shared<QXLayer>(name, float(kSize), float(kSize));
  layer->mProperties.Property(kQXCenterX) = kSize / 2.0f;
  layer->mProperties.Property(kQXCenterY) = kSize / 2.0f;
  return layer;
}

// Returns once every task queued on the render thread before has run.
void WaitForRenderThread() {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  QXSurface::PostToRenderThreadForTesting([&done] { done.set_value(); });
  finished.wait();
}

// The pictures presented into the view (top row first).
struct Presented {
  std::mutex mutex;
  int count = 0;
  std::vector<uint8_t> last;
  static void Proc(void* refCon, const VistaroHostView*, const void* pixels, int32_t w, int32_t h, int32_t rowBytes) {
    auto* self = static_cast<Presented*>(refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    self->last.assign(size_t(w) * size_t(h) * 4, 0);
    for (int y = 0; y < h; ++y)
      std::memcpy(&self->last[size_t(y) * size_t(w) * 4], static_cast<const uint8_t*>(pixels) + size_t(y) * rowBytes,
                  size_t(w) * 4);
  }
};

// A surface set up on a view of kSize x kSize that hands its pictures back,
// or on an offscreen target of that size.
class StillPreparation : public ::testing::Test {
 protected:
  void Make(bool onView) {
    QXDevice::glsupported = true;
    view = MakeView(kSize, kSize);
    view.presentProc = &Presented::Proc;
    view.presentRefCon = &presented;
    DrawFrameParams params = ParamsForView(&view);
    if (!onView) {
      params = DrawFrameParams{};
      params.useOpenGL = 1;
    }
    surface.reset(new QXSurface(kQXDeviceOpenGL, &params));
    if (!onView) surface->SetSurfaceBounds(RectT<int>(0, 0, kSize, kSize));
    surface->SetupSurface(&params, {});
    WaitForRenderThread();
  }
  void TearDown() override { surface.reset(); }

  void Draw(const QXRootLayerPtr& root, const QXInterpolatorPtr& look = {}) {
    surface->RenderLayerTree(QXLayerTransaction::Create(root), look, false);
    WaitForRenderThread();
  }
  bool Cached(const QXStillFramePtr& still) { return surface->GetDevice()->TextureCache().Contains(still->GetGuid()); }

  VistaroHostView view{};
  Presented presented;
  std::unique_ptr<QXSurface> surface;
};

}  // namespace

TEST_F(StillPreparation, SettingUpAViewPresentsNothingAndKeepsNoTextures) {
  Make(true);
  ASSERT_TRUE(surface->GetDevice()->Lock()) << "the view's device did not set up";
  EXPECT_EQ(presented.count, 0);
  EXPECT_EQ(surface->GetDevice()->TextureCache().Count(), 0u);
  auto* device = dynamic_cast<QXOpenGLDevice*>(surface->GetDevice().get());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->VideoTextureCount(), 0u);
  // The first picture is the frame's own: the warm-up left nothing in it.
  auto root = boost::make_shared<QXRootLayer>("root", float(kSize), float(kSize));
  root->mFitToSurface = true;
  float* c = root->mProperties.BackgroundColor();
  c[0] = 0, c[1] = 0, c[2] = 1, c[3] = 1;
  Draw(root);
  std::lock_guard<std::mutex> lock(presented.mutex);
  ASSERT_EQ(presented.count, 1);
  for (size_t i = 0; i < presented.last.size(); i += 4) {
    ASSERT_EQ(presented.last[i], 255) << "pixel " << i / 4;  // blue
    ASSERT_EQ(presented.last[i + 1], 0);
    ASSERT_EQ(presented.last[i + 2], 0);
  }
}

TEST_F(StillPreparation, AStillUnderAnInvisibleLayerIsUploadedBeforeItShows) {
  struct Row {
    const char* what;
    bool onView, hidden;
    bool uploadedAhead;
  } rows[] = {
      {"a fade on a view", true, false, true},
      {"a hidden layer on a view", true, true, false},
      {"an export's offscreen target", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Make(row.onView);
    auto root = boost::make_shared<QXRootLayer>("root", float(kSize), float(kSize));
    root->mFitToSurface = true;
    auto fade = Layer("fade");
    fade->mProperties.Property(kQXOpacity) = 0;
    auto photo = Layer("photo");
    photo->mProperties.mHidden = row.hidden;
    const QXStillFramePtr still = SolidStill(kSize, kSize, 0, 0, 255);  // red
    photo->mStillFrameRef = still;
    fade->AddChild(photo);
    root->AddChild(fade);
    Draw(root);
    EXPECT_EQ(Cached(still), row.uploadedAhead);
    TearDown();
  }
}

TEST_F(StillPreparation, OneStillAPictureIsUploadedAheadAndShowsUnderItsLook) {
  Make(true);
  auto root = boost::make_shared<QXRootLayer>("root", float(kSize), float(kSize));
  root->mFitToSurface = true;
  auto fade = Layer("fade");
  fade->mProperties.Property(kQXOpacity) = 0;
  const QXStillFramePtr first = SolidStill(kSize, kSize, 0, 0, 255), second = SolidStill(kSize, kSize, 0, 255, 0);
  auto a = Layer("a"), b = Layer("b");
  a->mStillFrameRef = first;
  b->mStillFrameRef = second;
  fade->AddChild(a);
  fade->AddChild(b);
  root->AddChild(fade);
  // A look that turns every channel over: red shows as cyan.
  const QXInterpolatorPtr look = MakeLook([](uint8_t v) { return uint8_t(255 - v); });
  Draw(root, look);
  EXPECT_TRUE(Cached(first));
  EXPECT_FALSE(Cached(second)) << "a picture uploads one still ahead, not every one it holds";
  Draw(root, look);
  EXPECT_TRUE(Cached(second));
  {
    std::lock_guard<std::mutex> lock(presented.mutex);
    presented.count = 0;
  }

  // The fade shows its first still (the second one off), from the textures
  // made ahead and under the look they were made with.
  b->mProperties.mHidden = true;
  fade->mProperties.Property(kQXOpacity) = 1;
  Draw(root, look);
  std::lock_guard<std::mutex> lock(presented.mutex);
  ASSERT_EQ(presented.count, 1);
  const uint8_t* centre = &presented.last[(size_t(kSize / 2) * kSize + kSize / 2) * 4];
  EXPECT_NEAR(centre[0], 255, 2);  // blue
  EXPECT_NEAR(centre[1], 255, 2);  // green
  EXPECT_NEAR(centre[2], 0, 2);    // red
}
