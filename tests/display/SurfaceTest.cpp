// The display surface on its render thread: the drop rule, readback, the
// layer-tree rules (opacity, hidden, picture sources), set-up, the view
// tracker, the reports to the owner, and the device description.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "DisplayTestSupport.h"
#include "display/QXSurface.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayerTransaction.h"
#include "os/HostViewTracker.h"
#include "model/QXStillFrame.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

using namespace vxtest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovcore::utility::Guid;
using namespace Vistarix;

namespace {

// A task that holds the render thread until opened. The task shares the
// state, so it may still be waking when the hold has gone.
class RenderThreadHold {
 public:
  // Returns only once the task is running on the render thread, so whatever is posted afterwards
  // queues behind it. Constructed on the render thread itself it would wait for ever, since the
  // task could not start.
  RenderThreadHold() : mState(std::make_shared<State>()) {
    const std::shared_ptr<State> state = mState;
    QXSurface::PostToRenderThreadForTesting([state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->held = true;
      state->changed.notify_all();
      // Waiting gives the mutex back, which lets the constructor see `held` and lets Open() get
      // in. The predicate keeps an early Open() from being lost and ignores spurious wake-ups.
      state->changed.wait(lock, [&state] { return state->open; });
    });
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->changed.wait(lock, [this] { return mState->held; });
  }
  // Leaving the scope releases the queue, also when a failed assertion returns early. A thread
  // blocked on the render thread must therefore be joined after the hold's scope, not inside it.
  ~RenderThreadHold() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->open = true;
    mState->changed.notify_all();
  }

 private:
  // Both flags are guarded by the mutex and go from false to true once: `held` is set by the task,
  // `open` by the holder.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, open = false;
  };
  std::shared_ptr<State> mState;
};

// Trace lines of one category, captured while the object lives.
class TraceCapture {
 public:
  // The sink captures `this`, so the object has to stay where it is until the destructor removes
  // the sink. Lines may come from the render thread while the test reads them, hence the lock.
  explicit TraceCapture(const std::string& spec) {
    tovcore::trace::Configure(spec);
    tovcore::trace::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mMutex);
      mLines.push_back(line);
    });
  }
  // The sink goes first, while the members it writes to still exist.
  ~TraceCapture() {
    tovcore::trace::SetSink({});
    tovcore::trace::Configure("");
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (const std::string& l : mLines) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mLines;
};

DrawFrameParams OffscreenParams() {
  // Value-initialised: the fields not set below are zero.
  DrawFrameParams p{};
  p.reserved0 = 40;
  p.useOpenGL = 1;
  return p;
}

// A still frame of w x h pixels of one premultiplied BGRA colour.
QXStillFramePtr SolidStill(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
  // The cast widens before the multiplication. A 4 x 8 still takes the header size plus 4 x 8 x 4
  // = 128 bytes.
  const uint32_t total = uint32_t(tovmediatypes::VideoFrameHeader::kSize + size_t(w) * h * 4);
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, total));
  // Rows are 4 * w bytes with no padding, which is why the loop can address pixel i at 4 * i from
  // the end of the header.
  WriteBGRAFrameHeader(*reinterpret_cast<tovmediatypes::VideoFrameHeader*>(buffer), total, w, h, 1, 1, 4 * w);
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = buffer + tovmediatypes::VideoFrameHeader::kSize + 4 * i;
    // The colour is stored as given, so a caller with alpha below 255 has to pass values already
    // scaled by it, none of them above alpha.
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
  return boost::make_shared<QXStillFrame>(buffer, Guid::CreateUnique());
}

// The centre is in the parent's coordinates: centre (2, 4) with size 4 x 8 covers x 0 to 4 and y 0
// to 8 of the parent.
QXLayerPtr Child(const std::string& name, float cx, float cy, float w, float h) {
  auto layer = boost::make_shared<QXLayer>(name, w, h);
  layer->mProperties.Property(kQXCenterX) = cx;
  layer->mProperties.Property(kQXCenterY) = cy;
  return layer;
}

void SetBackground(QXLayer& layer, float r, float g, float b, float a = 1) {
  // The pointer leads into the layer's own properties. The order here is R, G, B, A from 0 to 1,
  // while the pixels read back are B, G, R, A bytes.
  float* c = layer.mProperties.BackgroundColor();
  c[0] = r, c[1] = g, c[2] = b, c[3] = a;
}

// Returns once `count` tasks are queued on (or running on) the render thread.
void WaitUntilQueued(size_t count) {
  while (QXSurface::RenderThreadPendingCountForTesting() < count) std::this_thread::yield();
}

QXRootLayerPtr Root(float w, float h) {
  auto root = boost::make_shared<QXRootLayer>("root", w, h);
  root->mFitToSurface = true;
  return root;
}

// An offscreen surface of w x h, set up, with a readback buffer of its size.
class SurfaceTest : public ::testing::Test {
 protected:
  // The bounds are set before the set-up and the readback buffer after it. With the buffer in
  // place each Draw waits for its pixels; tests that want frames to pile up take it away again.
  void SetUp() override {
    QXDevice::glsupported = true;
    surface.reset(new QXSurface(kQXDeviceOpenGL, &params));
    surface->SetSurfaceBounds(RectT<int>(0, 0, kSize, kSize));
    surface->SetupSurface(&params, [this](SurfaceChangedEnum kind, double t, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back({kind, t, text});
    });
    // 8 x 8 x 4 = 256 bytes. The surface is given the vector's address, so `pixels` must not be
    // resized while it is the readback buffer.
    pixels.assign(size_t(kSize) * kSize * 4, 0);
    surface->SetRenderReadbackBuffer(pixels.data(), pixels.size(), size_t(kSize) * 4);
  }
  // The surface goes here and not with the members: `reports` and `mutex` are declared after it
  // and would be destroyed first, while its callback still refers to them.
  void TearDown() override { surface.reset(); }

  // Draws a transaction of `root` and answers whether its pixels landed.
  bool Draw(const QXRootLayerPtr& root, const QXLayerTransactionPtr& tx = {}) {
    // A given transaction wins and `root` is then ignored. Without a readback buffer, true means
    // only that the frame was queued.
    return surface->RenderLayerTree(tx ? tx : QXLayerTransaction::Create(root), {}, false);
  }
  // The B, G, R, A bytes at (x, y counted from the top).
  const uint8_t* At(int x, int yTop) { return PixelAt(pixels, kSize, x, kSize - 1 - yTop); }

  struct Report {
    SurfaceChangedEnum kind;
    double time;
    std::string text;
  };
  static constexpr int kSize = 8;
  DrawFrameParams params = OffscreenParams();
  std::unique_ptr<QXSurface> surface;
  std::vector<uint8_t> pixels;
  std::mutex mutex;
  std::vector<Report> reports;
};

}  // namespace

TEST_F(SurfaceTest, ReadbackReturnsWithThePixelsAndASmallBufferGetsNone) {
  auto root = Root(kSize, kSize);
  SetBackground(*root, 1, 0, 0);
  ASSERT_TRUE(Draw(root));
  EXPECT_EQ(At(3, 3)[2], 255);
  EXPECT_EQ(At(3, 3)[1], 0);
  EXPECT_EQ(At(3, 3)[3], 255);

  // The picture needs 8 rows of 32 bytes, 256 in all, and this buffer has 255. The fill value 7
  // shows whether anything was written to it.
  std::vector<uint8_t> small(pixels.size() - 1, 7);
  surface->SetRenderReadbackBuffer(small.data(), small.size(), size_t(kSize) * 4);
  EXPECT_FALSE(Draw(root));
  EXPECT_EQ(small[0], 7);

  // Without a buffer the frame is only queued.
  surface->SetRenderReadbackBuffer(nullptr, 0, 0);
  EXPECT_TRUE(Draw(root));
  // Waits for the frame that was only queued, so that it is done before the test ends.
  surface->FlushTextureCache();
}

TEST_F(SurfaceTest, ThreeQueuedFramesDrawOnlyTheLast) {
  // A frame with a readback is not dropped, so the drop rule shows only without a buffer.
  surface->SetRenderReadbackBuffer(nullptr, 0, 0);
  surface->FlushTextureCache();  // the set-up has run
  TraceCapture trace("QXSurface:6");
  const int32_t before = surface->FramesRendered();
  {
    // Holding the render thread makes all three frames wait together; otherwise each could be
    // drawn before the next arrives.
    RenderThreadHold hold;
    for (int i = 0; i < 3; ++i) {
      auto tx = QXLayerTransaction::Create(Root(kSize, kSize));
      // The numbers 100 to 102 let the trace tell which frame was drawn.
      tx->mFrameNumber = 100 + i;
      surface->RenderLayerTree(tx, {}, false);
    }
  }
  surface->FlushTextureCache();
  // Dropped frames count as rendered too: three requests add 3 although one is drawn.
  EXPECT_EQ(surface->FramesRendered(), before + 3);
  // The first frame finds two requests behind it and drops, the second finds one and drops, the
  // third finds none and draws. So each of these two lines appears once.
  EXPECT_EQ(trace.Count(" RenderLayerTreeInThread: Drop frame OutstandRenderRequestsCount: 2"), 1);
  EXPECT_EQ(trace.Count(" RenderLayerTreeInThread: Drop frame OutstandRenderRequestsCount: 1"), 1);
  EXPECT_EQ(trace.Count("**DisplayRootLayerTreeAction:DrawFrameBuffer:[frame], (w, h) [102]"), 1);
  // Without the frame number in the text this also rules out a draw of frame 100 or 101.
  EXPECT_EQ(trace.Count("**DisplayRootLayerTreeAction"), 1);
}

TEST_F(SurfaceTest, AReadbackIsNeverDroppedForANewerFrame) {
  // Another thread's frame queued behind the readback does not take its place.
  std::thread exporter;
  bool landed = false;
  auto root = Root(kSize, kSize);
  SetBackground(*root, 0, 1, 0);
  {
    // The exporter is declared outside this scope because it can finish only after the hold opens;
    // joining it inside would deadlock.
    RenderThreadHold hold;
    exporter = std::thread([&] { landed = Draw(root); });
    // The readback must be in the queue before the buffer is taken away, or the exporter's frame
    // would be posted without one and `landed` would prove nothing.
    WaitUntilQueued(2);  // the hold and the readback
    // The waiting readback keeps the buffer it was posted with: its green still lands in `pixels`
    // although the surface now has no buffer.
    surface->SetRenderReadbackBuffer(nullptr, 0, 0);
    EXPECT_TRUE(Draw(Root(kSize, kSize)));
  }
  exporter.join();
  // The join orders the exporter's write of `landed` and of the pixels before these reads, so no
  // lock is needed.
  EXPECT_TRUE(landed);
  EXPECT_EQ(At(0, 0)[1], 255);
  surface->FlushTextureCache();
}

TEST_F(SurfaceTest, OpacityMultipliesDownTheTreeAndZeroSkipsASubtree) {
  auto root = Root(kSize, kSize);
  // Left half: opacity 0.5 holding a white child of opacity 0.5, drawn at 0.25.
  auto half = Child("half", 2, 4, 4, 8);
  half->mProperties.Property(kQXOpacity) = 0.5f;
  // Its centre is relative to `half`, so it covers that layer exactly.
  auto quarter = Child("quarter", 2, 4, 4, 8);
  quarter->mProperties.Property(kQXOpacity) = 0.5f;
  SetBackground(*quarter, 1, 1, 1);
  half->AddChild(quarter);
  // Right half: opacity 0 holding an opaque red child: neither is drawn.
  auto none = Child("none", 6, 4, 4, 8);
  none->mProperties.Property(kQXOpacity) = 0;
  // Relative to `none` this covers x 0 to 4, which is x 4 to 8 of the surface. If the zero opacity
  // were not passed on, the red would show at (6, 4).
  auto red = Child("red", 2, 4, 4, 8);
  SetBackground(*red, 1, 0, 0);
  none->AddChild(red);
  root->AddChild(half);
  root->AddChild(none);
  ASSERT_TRUE(Draw(root));
  // 0.5 x 0.5 x 255 = 63.75, which rounds to 64. The tolerance of 1 leaves room for rounding at
  // each step.
  EXPECT_NEAR(At(1, 4)[0], 64, 1);
  EXPECT_NEAR(At(1, 4)[2], 64, 1);
  EXPECT_EQ(At(6, 4)[2], 0);
}

TEST_F(SurfaceTest, HiddenChildSkipsItsSubtreeAndAHiddenRootIsDrawn) {
  auto root = Root(kSize, kSize);
  SetBackground(*root, 0, 0, 1);
  // The flag has no effect on the root: its background is still expected below.
  root->mProperties.mHidden = true;
  auto hidden = Child("hidden", 4, 4, 8, 8);
  hidden->mProperties.mHidden = true;
  SetBackground(*hidden, 1, 0, 0);
  // Not hidden itself and as large as the surface, so green would appear if the walk skipped only
  // the parent's own drawing.
  auto inner = Child("inner", 4, 4, 8, 8);
  SetBackground(*inner, 0, 1, 0);
  hidden->AddChild(inner);
  root->AddChild(hidden);
  ASSERT_TRUE(Draw(root));
  EXPECT_EQ(At(4, 4)[0], 255);  // the root's blue, nothing over it
  EXPECT_EQ(At(4, 4)[1], 0);
  EXPECT_EQ(At(4, 4)[2], 0);
}

TEST_F(SurfaceTest, PictureComesFromTheUpdateOrElseTheLayersStillFrame) {
  auto root = Root(kSize, kSize);
  auto left = Child("left", 2, 4, 4, 8);
  // No update names this layer, so its own still frame is what gets drawn.
  left->mStillFrameRef = SolidStill(4, 8, 0, 0, 255);  // red
  auto right = Child("right", 6, 4, 4, 8);
  right->mStillFrameRef = SolidStill(4, 8, 0, 0, 255);
  // Green lies under a red still frame. Reading green without red at (6, 4) therefore shows that
  // the still frame was left out.
  SetBackground(*right, 0, 1, 0);
  root->AddChild(left);
  root->AddChild(right);
  auto tx = QXLayerTransaction::Create(root);
  // The update of "right" carries a header without pixels (total size 128):
  // it draws its background only, not the layer's still frame.
  auto update = boost::make_shared<QXLayerPropertyUpdate>();
  QXLayerProperties p = right->mProperties;
  update->SetLayerProperties(p);
  ASSERT_TRUE(update->GetHeader());
  EXPECT_EQ(update->GetHeader()->totalSize, 128u);
  // The update is tied to the layer by its name, so the string has to match the one given to
  // Child().
  tx->AddUpdate("right", update);
  ASSERT_TRUE(Draw(root, tx));
  EXPECT_EQ(At(1, 4)[2], 255);
  EXPECT_EQ(At(6, 4)[1], 255);
  EXPECT_EQ(At(6, 4)[2], 0);
}

TEST_F(SurfaceTest, NothingHappensBeforeTheFirstSetup) {
  QXSurface fresh(kQXDeviceOpenGL, &params);
  EXPECT_FALSE(fresh.IsSetup());
  // Refused outright: the call returns false and the frame count stays at 0, so nothing was
  // queued.
  EXPECT_FALSE(fresh.RenderLayerTree(QXLayerTransaction::Create(Root(4, 4)), {}, false));
  EXPECT_EQ(fresh.FramesRendered(), 0);
  // The surface has been given no owner callback yet, so these calls have nobody to report to and
  // must simply return.
  fresh.SendUIEvent({{"a", "1"}});
  fresh.AnimationTimerSignaled(1.5);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SurfaceTest, SetupKeepsTheDeviceForTheSameParametersOnly) {
  const QXDevicePtr first = surface->GetDevice();
  // The same parameters keep the device, but the callback is replaced by an empty one.
  surface->SetupSurface(&params, {});
  EXPECT_EQ(surface->GetDevice(), first);
  EXPECT_EQ(surface->FramesRendered(), 0);

  // The views are declared before `onScreen`, so at the end of the test the surface goes first and
  // gives up its watch while the view still exists.
  VistaroHostView view = MakeView(8, 8), other = MakeView(8, 8);
  DrawFrameParams withView = ParamsForView(&view), withOther = ParamsForView(&other);
  QXSurface onScreen(kQXDeviceOpenGL, &withView);
  EXPECT_TRUE(onScreen.HasViewTracker());
  // The constructor already watches the view; SetupSurface is not needed for that.
  EXPECT_EQ(os::HostViewWatchCount(&view), 1u);
  const QXDevicePtr screenDevice = onScreen.GetDevice();
  onScreen.SetupSurface(&withView, {});
  EXPECT_EQ(onScreen.GetDevice(), screenDevice);
  // A repeated set-up must not add a second watch, or each view change would be reported twice.
  EXPECT_EQ(os::HostViewWatchCount(&view), 1u);
  // Another view means another device, and the watch moves along: the count for the old view falls
  // to 0 and the new one gets 1.
  onScreen.SetupSurface(&withOther, {});
  EXPECT_NE(onScreen.GetDevice(), screenDevice);
  EXPECT_EQ(os::HostViewWatchCount(&view), 0u);
  EXPECT_EQ(os::HostViewWatchCount(&other), 1u);
}

TEST_F(SurfaceTest, ViewChangesReachTheOwnerWhileTheViewIsShown) {
  VistaroHostView view = MakeView(8, 8);
  DrawFrameParams withView = ParamsForView(&view);
  int changes = 0;
  {
    QXSurface onScreen(kQXDeviceOpenGL, &withView);
    VistaroHostView_NotifyChanged(&view);  // before set-up: no callback yet
    onScreen.SetupSurface(&withView, [&changes](SurfaceChangedEnum kind, double t, const std::string& text) {
      EXPECT_EQ(kind, kQXSurfaceViewChanged);
      EXPECT_EQ(t, 0.0);
      EXPECT_TRUE(text.empty());
      ++changes;
    });
    VistaroHostView_NotifyChanged(&view);
    // The count is checked straight after the notification, so the callback has to run inside that
    // call.
    EXPECT_EQ(changes, 1);
    view.isVisible = 0;  // the view or an ancestor hidden
    VistaroHostView_NotifyChanged(&view);
    EXPECT_EQ(changes, 1);
    // Shown again, so that the silence checked below comes from the surface being gone and not
    // from the hidden view.
    view.isVisible = 1;
  }
  VistaroHostView_NotifyChanged(&view);  // the surface has gone
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(os::HostViewWatchCount(&view), 0u);
}

TEST_F(SurfaceTest, ASurfaceMayGoFromInsideItsOwnViewChangeCallback) {
  VistaroHostView view = MakeView(8, 8);
  DrawFrameParams withView = ParamsForView(&view);
  auto onScreen = std::make_unique<QXSurface>(kQXDeviceOpenGL, &withView);
  // The callback destroys the surface that is calling it, and with it the watch being served.
  // After the callback returns, neither the surface nor the notifying loop may touch what has
  // gone.
  onScreen->SetupSurface(&withView, [&onScreen](SurfaceChangedEnum, double, const std::string&) { onScreen.reset(); });
  VistaroHostView_NotifyChanged(&view);
  EXPECT_FALSE(onScreen);
  EXPECT_EQ(os::HostViewWatchCount(&view), 0u);
}

TEST_F(SurfaceTest, UIEventsAndTimerTicksReachTheOwner) {
  // Given as b, a and expected as a, b: the text follows key order. It also needs the quotes and
  // the newline escaped.
  surface->SendUIEvent({{"b", "2"}, {"a", "say \"hi\"\n"}});
  surface->SendUIEvent({});
  surface->AnimationTimerSignaled(2.5);
  // Read without a wait, because the owner is called before SendUIEvent and AnimationTimerSignaled
  // return. The order of the calls is the order of the reports.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, kQXSurfaceUIEvent);
  EXPECT_EQ(reports[0].text, "{ \"a\":\"say \\\"hi\\\"\\n\",\n\"b\":\"2\"}");
  EXPECT_EQ(reports[0].time, 0.0);
  EXPECT_EQ(reports[1].text, "{ }");
  EXPECT_EQ(reports[2].kind, kQXSurfaceAnimationTimer);
  EXPECT_EQ(reports[2].time, 2.5);
  EXPECT_TRUE(reports[2].text.empty());
}

TEST(Surface, FitToSizeFitsOrFills) {
  const struct {
    const char* what;
    double sw, sh, dw, dh;
    bool fill;
    double w, h;
  } rows[] = {
      {"fit wide into square", 200, 100, 400, 400, false, 400, 200},
      {"fill wide into square", 200, 100, 400, 400, true, 800, 400},
      {"fit tall into square", 100, 200, 400, 400, false, 200, 400},
      {"equal scales", 100, 100, 300, 300, false, 300, 300},
  };
  for (const auto& r : rows) {
    double w = 0, h = 0;
    // One scale serves both sides, so the shape is kept. For 200 x 100 into 400 x 400 the scales
    // are 2 and 4: fitting takes the smaller and gives 400 x 200, filling takes the larger and
    // gives 800 x 400, wider than the target.
    QXSurface::FitToSize(r.sw, r.sh, r.dw, r.dh, r.fill, w, h);
    EXPECT_EQ(w, r.w) << r.what;
    EXPECT_EQ(h, r.h) << r.what;
  }
}

namespace {
struct Delivered {
  std::thread::id thread;
  QXStatusEnum status = kQXSuccess;
  int32_t senderKind = 0;
  void* refCon = nullptr;
  std::string text;
};
// The callback is a plain function and cannot capture, so its findings go through this global. It
// needs no lock as long as the callback runs on the calling thread, which the test checks.
Delivered gDelivered;
void CatchDescription(_QXResult* r, QXStatusEnum status) {
  gDelivered.thread = std::this_thread::get_id();
  gDelivered.status = status;
  gDelivered.senderKind = r->senderKind;
  gDelivered.refCon = r->refCon;
  // Copied by its stated size, so the text needs no terminating zero.
  gDelivered.text.assign(static_cast<const char*>(r->data), r->dataSize);
  // Calling back into the surface from the callback does not deadlock.
  QXSurface::PostToRenderThreadForTesting([] {});
}
}  // namespace

TEST_F(SurfaceTest, DeviceDescriptionArrivesOnTheCallingThreadWithStatus11) {
  int refCon = 0;
  // The callback has run by the time this returns, and the checks below rely on that. The address
  // of `refCon` serves as a token that must come back unchanged.
  QXSurface::SniffDevices(&CatchDescription, &refCon, true, false);
  EXPECT_EQ(gDelivered.thread, std::this_thread::get_id());
  EXPECT_EQ(gDelivered.status, kQXDisplayDescription);
  EXPECT_EQ(gDelivered.senderKind, 4);
  EXPECT_EQ(gDelivered.refCon, &refCon);
  EXPECT_THAT(gDelivered.text, StartsWith("<configuration>\n"));
  EXPECT_THAT(gDelivered.text, HasSubstr("<Build>"));
  EXPECT_THAT(gDelivered.text, HasSubstr("<GL_RENDERER>"));
  EXPECT_THAT(gDelivered.text, HasSubstr("<CoreImage>true</CoreImage>\n<OGLEnabled>true</OGLEnabled>\n"));
  EXPECT_THAT(gDelivered.text, ::testing::EndsWith("</configuration>\n"));
}

TEST_F(SurfaceTest, WaitingOperationsOnTheRenderThreadDoNotWaitForThemselves) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  QXSurface* s = surface.get();
  std::string name;
  char osName[32] = {0};
  // The locals are captured by reference, so the test must not leave before the task has finished
  // with them; the wait on `done` ensures that.
  QXSurface::PostToRenderThreadForTesting([&, s] {
    name = tovcore::threads::GetCurrentThreadName();
    pthread_getname_np(pthread_self(), osName, sizeof osName);
    // Called from the render thread, these two must do their work in place. Queueing it and
    // waiting would block the only thread that could run it.
    s->FlushTextureCache();
    s->ShutdownDevice();
    // Notifying with the lock held keeps the test from waking, returning and destroying `cv` while
    // the task is still using it.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(name, "QXSurfaceRenderThread");
  // Linux limits a thread name to 15 characters and a terminating zero, so the 21-character name
  // is cut for the system while the library's own lookup gives it whole.
  EXPECT_STREQ(osName, "QXSurfaceRender");  // the first 15 characters
}

TEST_F(SurfaceTest, OneSurfaceWaitingForItsReadbackDoesNotHoldUpAnother) {
  // This surface has no readback buffer, so its frames return as soon as they are queued.
  QXSurface other(kQXDeviceOpenGL, &params);
  other.SetSurfaceBounds(RectT<int>(0, 0, 4, 4));
  other.SetupSurface(&params, {});
  std::thread exporter;
  {
    RenderThreadHold hold;
    exporter = std::thread([this] { Draw(Root(kSize, kSize)); });
    WaitUntilQueued(2);  // the hold and the readback, whose caller now waits
    // Posting for the other surface returns while the exporter waits (were
    // the post lock held across the wait, this would block until the hold opens).
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(other.RenderLayerTree(QXLayerTransaction::Create(Root(4, 4)), {}, false));
  }
  exporter.join();
  // Lets the frames queued for `other` finish before it is destroyed.
  other.FlushTextureCache();
}

TEST_F(SurfaceTest, LayersDrawnStraightGiveThePictureOfTheLayerTarget) {
  // Backgrounds, frames with alpha, fill, opacity down the tree and nested clips.
  auto root = Root(kSize, kSize);
  SetBackground(*root, 0.2f, 0.3f, 0.4f);
  // Covers x 0 to 6 and y 1 to 7 of the root, leaving a border where only the root's background
  // shows.
  auto outer = Child("outer", 3, 4, 6, 6);
  outer->mProperties.Property(kQXOpacity) = 0.8f;
  outer->mProperties.mMaskToBounds = true;
  SetBackground(*outer, 1, 0.5f, 0, 0.5f);
  outer->mStillFrameRef = SolidStill(4, 2, 0, 100, 200, 200);  // premultiplied, alpha 200
  // Covers x 2 to 8 of `outer`, which is 6 wide, so the mask cuts off its last two columns. Its
  // opacity down the tree is 0.8 x 0.6 = 0.48.
  auto inner = Child("inner", 5, 3, 6, 4);
  inner->mProperties.Property(kQXOpacity) = 0.6f;
  inner->mProperties.mContentsGravityFill = true;
  inner->mStillFrameRef = SolidStill(2, 2, 120, 60, 0, 160);
  SetBackground(*inner, 0, 0, 1, 0.75f);
  outer->AddChild(inner);
  root->AddChild(outer);
  // The cast holds because the fixture creates its surface with kQXDeviceOpenGL.
  auto device = boost::static_pointer_cast<QXOpenGLDevice>(surface->GetDevice());
  device->SetComposeThroughLayerTarget(true);
  ASSERT_TRUE(Draw(root));
  // A copy, since the second Draw writes into the same buffer. Each Draw waits for its pixels, so
  // no frame is under way when the mode is switched.
  const std::vector<uint8_t> throughTarget = pixels;
  device->SetComposeThroughLayerTarget(false);
  ASSERT_TRUE(Draw(root));
  // The two ways may round at different steps, so a difference of 2 per byte is accepted.
  for (size_t i = 0; i < pixels.size(); ++i) EXPECT_NEAR(pixels[i], throughTarget[i], 2) << "byte " << i;
  EXPECT_NE(pixels, std::vector<uint8_t>(pixels.size(), pixels[0]));  // something was drawn
}
