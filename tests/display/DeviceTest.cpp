// Display device set-up, the hardware check, the device description, frame
// readback, re-running set-up, and GL objects released off the render thread.
#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>

#include "DisplayTestSupport.h"
#include "base/SessionServices.h"
#include "os/HostViewTracker.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovcore/UTF.h"

using namespace vxtest;
using ::testing::HasSubstr;
using Vistarix::QXDevice;

namespace {

// Restores the process-wide switches a test may change.
class DeviceTest : public ::testing::Test {
 protected:
  // The flag is cleared by a failed hardware check or framebuffer set-up, and it outlives the
  // device that cleared it, so each test starts from true whatever ran before.
  void SetUp() override {
    QXDevice::glsupported = true;
    // The lambda captures the fixture, so TearDown has to replace it before `messages` is
    // destroyed.
    Vistarix::SetSessionMessageFunction([this](const std::string& m) { messages.push_back(m); });
  }
  void TearDown() override {
    Vistarix::SetSessionMessageFunction({});
    Vistarix::SetSessionBuildNumberFunction({});
    QXOpenGLDevice::SetIntegerQueryForTesting(nullptr);
    // A passed check is kept for the process. Without this reset, a pass won with faked limits
    // would stand for the tests that follow.
    QXOpenGLDevice::ResetHardwareCheckForTesting();
    tovaudiodevice::ResetCurrentDevice();
    QXDevice::glsupported = true;
    os::GLContext::ClearCurrent();
  }
  std::vector<std::string> messages;
};

// The query hook gets only the GL name and the output pointer, so a test hands its limits to
// FakeLimits through these globals.
GLint gFake3D = 0, gFakeTexture = 0;
// Limits other than the two faked ones come from the real driver, so a context must be current
// while this hook is installed.
void FakeLimits(GLenum name, GLint* v) {
  if (name == GL_MAX_3D_TEXTURE_SIZE)
    v[0] = gFake3D;
  else if (name == GL_MAX_TEXTURE_SIZE)
    v[0] = gFakeTexture;
  else
    glGetIntegerv(name, v);
}
void ThrowingQuery(GLenum, GLint*) { throw std::runtime_error("query failed"); }

}  // namespace

// Red 1, green 0.5 and blue 0 come back in the order B, G, R, A as 0, 128, 255, 255. Half of 255
// is 127.5, which may round either way, hence the tolerance of 1.
TEST_F(DeviceTest, OffscreenSetupBuildsEverythingAndReadsBackOpaqueBGRA) {
  auto device = MakeOffscreenDevice(8, 4);
  ASSERT_TRUE(device->IsGLInitialised()) << device->SetupError();
  EXPECT_TRUE(device->IsOffscreenDevice());
  EXPECT_TRUE(device->Lock());
  // GL never gives a program the name 0, so a nonzero name shows that each shader's program object
  // was created.
  for (int i = 0; i < Vistarix::kShaderCount; ++i) EXPECT_NE(device->Shaders()[i].GetProgram(), 0u) << i;
  BeginFrame(*device, 1.0f, 0.5f, 0.0f);
  std::vector<uint8_t> frame = EndFrame(*device);
  for (size_t i = 0; i < frame.size(); i += 4) {
    EXPECT_NEAR(frame[i + 0], 0, 1);
    EXPECT_NEAR(frame[i + 1], 128, 1);
    EXPECT_NEAR(frame[i + 2], 255, 1);
    ASSERT_EQ(frame[i + 3], 255);  // the offscreen buffer has no alpha channel
  }
  device->ShutdownDevice();
}

TEST_F(DeviceTest, ReadbackRespectsBufferSizeAndRowBytes) {
  auto device = MakeOffscreenDevice(4, 2);
  ASSERT_TRUE(device->IsGLInitialised());
  BeginFrame(*device, 1, 1, 1);
  // Row bytes of 6 pixels: the two pixels between rows stay untouched.
  std::vector<uint8_t> wide(6 * 4 * 2, 0x11);
  // Each row is 16 bytes of pixels in a stride of 24. Row 0 fills bytes 0 to 15, bytes 16 to 23
  // are the gap that must keep 0x11, and row 1 starts at byte 24.
  device->PostRenderCommand(wide.data(), wide.size(), 6 * 4);
  EXPECT_EQ(wide[0], 255);
  EXPECT_EQ(wide[4 * 4], 0x11);
  EXPECT_EQ(wide[6 * 4], 255);
  // Too small, or rows shorter than the frame: nothing is read.
  std::vector<uint8_t> small(4 * 4 * 2 - 1, 0x22);
  // The buffer is 31 bytes, one short of the 4 x 4 x 2 = 32 that the frame needs.
  device->PostRenderCommand(small.data(), small.size(), 16);
  EXPECT_EQ(small[0], 0x22);
  std::vector<uint8_t> narrow(64, 0x33);
  // Here 64 bytes would hold the whole frame, so only the stride of 8, below the 16 bytes of a
  // row, can cause the refusal.
  device->PostRenderCommand(narrow.data(), narrow.size(), 8);
  EXPECT_EQ(narrow[0], 0x33);
  device->ShutdownDevice();
}

TEST_F(DeviceTest, OffscreenFramebufferFailureMakesTheDeviceUnusable) {
  // This asks for 1048576 pixels a side and counts on the GL implementation to refuse it. The
  // failure must show in the device, in the process-wide flag, in the error text and in the
  // session message.
  auto device = MakeOffscreenDevice(1 << 20, 1 << 20);
  EXPECT_FALSE(device->IsGLInitialised());
  EXPECT_FALSE(device->Lock());
  EXPECT_FALSE(QXDevice::glsupported);
  EXPECT_THAT(device->SetupError(), HasSubstr("offscreen framebuffer"));
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), HasSubstr("cannot draw"));
  device->ShutdownDevice();
}

TEST_F(DeviceTest, DeviceWithoutSetupDoesNotClaimToDraw) {
  // Created without parameters, the device counts as offscreen, but DoAsynchronousSetupCall is
  // never made. Lock and PrepareThreadForWork must then answer false, not fail in some harder way.
  auto device =
      boost::static_pointer_cast<QXOpenGLDevice>(QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, nullptr, false));
  EXPECT_TRUE(device->IsOffscreenDevice());
  EXPECT_FALSE(device->Lock());
  EXPECT_FALSE(device->PrepareThreadForWork());
}

TEST_F(DeviceTest, HardwareCheckThresholds) {
  auto context = os::GLContext::Create();
  ASSERT_TRUE(context && context->MakeCurrent());
  QXOpenGLDevice::SetIntegerQueryForTesting(&FakeLimits);
  // Both limits are inclusive: 16 and 1080 together pass, while 15 or 1079 alone is enough to
  // fail.
  const struct {
    GLint max3D, maxTexture;
    bool sufficient;
  } cases[] = {{16, 1080, true}, {15, 1080, false}, {16, 1079, false}, {2048, 16384, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max3D << " / " << c.maxTexture);
    gFake3D = c.max3D;
    gFakeTexture = c.maxTexture;
    // A pass is remembered, so without this reset the cases after the first would not be measured
    // at all.
    QXOpenGLDevice::ResetHardwareCheckForTesting();
    messages.clear();
    EXPECT_EQ(QXOpenGLDevice::glInitStatic(), c.sufficient);
    ASSERT_GE(messages.size(), 1u);
    // The "<" after the number makes the match cover the whole value, so that 16 is not found in a
    // longer number such as 160.
    EXPECT_THAT(messages[0], HasSubstr("<GL_MAX_3D_TEXTURE_SIZE>" + std::to_string(c.max3D) + "<"));
    if (c.sufficient) {
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_TRUE(QXOpenGLDevice::glInitStatic());  // passes once for the process
    } else {
      // The limits are reported first even when they are too low, and the refusal follows as a
      // second message.
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[1], "Video card not sufficent to support OGL.\n");
    }
  }
}

TEST_F(DeviceTest, HardwareCheckThatThrowsIsNotSufficient) {
  auto context = os::GLContext::Create();
  ASSERT_TRUE(context && context->MakeCurrent());
  QXOpenGLDevice::SetIntegerQueryForTesting(&ThrowingQuery);
  QXOpenGLDevice::ResetHardwareCheckForTesting();
  // The exception has to be caught inside the check and turned into false; one that escaped would
  // end the test here as a failure.
  EXPECT_FALSE(QXOpenGLDevice::glInitStatic());
  // Set-up of a device with that check clears glsupported.
  auto device = MakeOffscreenDevice(4, 4);
  EXPECT_FALSE(QXDevice::glsupported);
  device->ShutdownDevice();
}

TEST_F(DeviceTest, EncodeForXmlEscapesMarkupAndHighBytes) {
  EXPECT_EQ(Vistarix::EncodeForXml("Mesa <llvmpipe> & \"x\" 'y'"),
            u"Mesa &lt;llvmpipe&gt; &amp; &quot;x&quot; &apos;y&apos;");
  // Input is taken byte by byte, not as UTF-8: byte 0xE9 becomes its decimal value 233, and the
  // tab, a control character, becomes 9.
  EXPECT_EQ(Vistarix::EncodeForXml("caf\xE9\t"), u"caf&#233;&#9;");
  EXPECT_EQ(Vistarix::EncodeForXml(nullptr), u"");
}

namespace {
// The order matters: the Begin call opens the configuration element and the End call closes it, so
// the graphics and platform parts must be written between them. No context is made current here
// beforehand.
std::string Description() {
  tovcore::oUTF16StringStream s;
  QXDevice::BeginGetDisplayDescription(s);
  QXOpenGLDevice::SniffOpenGLDeviceAndGetDescription(s);
  QXDevice::GetPlatformDescription(s, false, false);
  QXDevice::EndGetDisplayDescription(s);
  return tovcore::UTF16to8(s.str());
}
}  // namespace

TEST_F(DeviceTest, DescriptionListsAudioBuildAndGraphics) {
  const std::string text = Description();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this block.
  EXPECT_EQ(
      text.rfind("<configuration>\n<AudioDeviceName>Virtual Output</AudioDeviceName>\n"
                 "<AudioDeviceNumberOfChannels>2</AudioDeviceNumberOfChannels>\n"
                 "<AudioDeviceSampleRate>48000</AudioDeviceSampleRate>\n"
                 "<AudioDeviceIOBlockSize>512</AudioDeviceIOBlockSize>\n<Build>Uninitialized</Build>\n<GL_VENDOR>",
                 0),
      0u)
      << text;
  // A missing depth entry gives npos, the largest size_t, so the comparison with the stencil
  // position below fails for it too.
  const size_t depth = text.find("<GL_DEPTH_BITS>"), stencil = text.find("<GL_STENCIL_BITS>"),
               accum = text.find("<GL_ACCUM_RED_BITS>");
  ASSERT_NE(stencil, std::string::npos);
  EXPECT_LT(depth, stencil);
  EXPECT_LT(stencil, accum);
  // The stencil entry must appear once only.
  EXPECT_EQ(text.find("<GL_STENCIL_BITS>", stencil + 1), std::string::npos);
  EXPECT_THAT(text, HasSubstr("<GL_MAX_VIEWPORT_DIMS>"));
  const std::string tail = "<CoreImage>true</CoreImage>\n<OGLEnabled>true</OGLEnabled>\n</configuration>\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(DeviceTest, DescriptionEscapesTheAudioDeviceAndBuild) {
  // The name and the build number both carry markup, to show that each is escaped. The
  // whole-number rate is written without a decimal point.
  tovaudiodevice::SetCurrentDevice(
      tovaudiodevice::AudioDevicePtr(new tovaudiodevice::AudioDevice("Mic & <Line> \"1\"", 6, 44100.0f, 256)));
  Vistarix::SetSessionBuildNumberFunction([] { return std::u16string(u"12<3>"); });
  tovcore::oUTF16StringStream s;
  QXDevice::BeginGetDisplayDescription(s);
  EXPECT_EQ(tovcore::UTF16to8(s.str()),
            "<configuration>\n<AudioDeviceName>Mic &amp; &lt;Line&gt; &quot;1&quot;</AudioDeviceName>\n"
            "<AudioDeviceNumberOfChannels>6</AudioDeviceNumberOfChannels>\n"
            "<AudioDeviceSampleRate>44100</AudioDeviceSampleRate>\n"
            "<AudioDeviceIOBlockSize>256</AudioDeviceIOBlockSize>\n<Build>12&lt;3&gt;</Build>\n");
}

TEST_F(DeviceTest, DescriptionWithoutAudioDeviceAndWithoutGL) {
  // With no current device the channel, rate and block size elements are left out altogether, and
  // only the name remains, as "Not Available".
  tovaudiodevice::SetCurrentDevice({});
  QXDevice::glsupported = false;
  tovcore::oUTF16StringStream s;
  QXDevice::BeginGetDisplayDescription(s);
  QXDevice::GetPlatformDescription(s, true, true);
  EXPECT_EQ(tovcore::UTF16to8(s.str()),
            "<configuration>\n<AudioDeviceName>Not Available</AudioDeviceName>\n<Build>Uninitialized</Build>\n"
            "<CoreImage>true</CoreImage>\n<OGLEnabled>false</OGLEnabled>\n");
}

namespace {
struct Presented {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0, count = 0;
};
// The pixels are copied, row padding included, so the test can look at them after the call. `ref`
// is the view's presentRefCon.
void Present(void* ref, const VistaroHostView*, const void* p, int32_t w, int32_t h, int32_t rowBytes) {
  auto* out = static_cast<Presented*>(ref);
  out->width = w;
  out->height = h;
  out->pixels.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size_t(rowBytes) * h);
  ++out->count;
}
}  // namespace

TEST_F(DeviceTest, ViewDeviceDrawsIntoItsViewAndFollowsItsSize) {
  VistaroHostView view = MakeView(8, 4);
  view.backingScale = 2;
  Presented presented;
  view.presentProc = &Present;
  view.presentRefCon = &presented;
  Vistarix::DrawFrameParams params = ParamsForView(&view);
  auto device =
      boost::static_pointer_cast<QXOpenGLDevice>(QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, &params, false));
  device->DoSynchronousSetup(params);
  device->DoAsynchronousSetupCall(params);
  ASSERT_TRUE(device->IsGLInitialised());
  EXPECT_FALSE(device->IsOffscreenDevice());
  EXPECT_TRUE(device->Lock());
  // The surface is measured in backing pixels: 8 x 4 at a scale of 2 gives 16 x 8.
  EXPECT_EQ(device->GetSurfaceBounds(), RectT<int>(0, 0, 16, 8));
  BeginFrame(*device, 0, 0, 1);
  // A view's frame is ended here instead of with PostRenderCommand, and it must have been
  // presented exactly once by the time this returns.
  device->CleanupThreadAfterWork(false);
  ASSERT_EQ(presented.count, 1);
  EXPECT_EQ(presented.width, 16);
  EXPECT_EQ(presented.height, 8);
  EXPECT_EQ(presented.pixels[0], 255);  // blue

  // The host resizes the view: the next frame is drawn at the new size.
  view.width = 5;
  // The width is a plain field, so the device is told of the change through this call. The next
  // frame is then 5 x 2 = 10 pixels wide.
  VistaroHostView_NotifyChanged(&view);
  BeginFrame(*device, 0, 1, 0);
  device->CleanupThreadAfterWork(false);
  EXPECT_EQ(presented.width, 10);
  EXPECT_EQ(presented.pixels[1], 255);

  // A hidden view is not drawn.
  view.isVisible = 0;
  // No change is notified this time, so Lock has to find the cleared flag in the view itself.
  EXPECT_FALSE(device->Lock());
  device->ShutdownDevice();
}

TEST_F(DeviceTest, SetupAgainReleasesItsOwnObjectsAndKeepsDrawing) {
  VistaroHostView view = MakeView(4, 4);
  Presented presented;
  view.presentProc = &Present;
  view.presentRefCon = &presented;
  Vistarix::DrawFrameParams params = ParamsForView(&view);
  auto device =
      boost::static_pointer_cast<QXOpenGLDevice>(QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, &params, false));
  device->DoAsynchronousSetupCall(params);
  ASSERT_TRUE(device->IsGLInitialised());
  // Another device, whose objects must survive the first one's second set-up.
  auto other = MakeOffscreenDevice(4, 4);
  ASSERT_TRUE(other->IsGLInitialised());
  const GLuint otherProgram = other->Shaders()[Vistarix::kShaderBGRA].GetProgram();

  const os::GLContext* first = device->Context();
  device->DoAsynchronousSetupCall(params);
  ASSERT_TRUE(device->IsGLInitialised());
  // `first` is compared by address only and must not be dereferenced, as the second set-up
  // replaces that context.
  EXPECT_NE(device->Context(), first);
  BeginFrame(*device, 1, 0, 0);
  device->CleanupThreadAfterWork(false);
  ASSERT_GE(presented.count, 1);
  EXPECT_EQ(presented.pixels[2], 255);

  ASSERT_TRUE(other->PrepareThreadForWork());
  // GL names have meaning only within a context or its share group, and separate groups may use
  // the same numbers. Deleting the first device's objects under the wrong context could therefore
  // remove this program.
  EXPECT_TRUE(glIsProgram(otherProgram));
  Frame f = MakeFrame(tovmediatypes::kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  // Alpha becomes 200 along with the colours. The result is still expected near 200, so colour is
  // not scaled by alpha again; over black that would give about 157.
  std::memset(f.pixels(), 200, 64);
  DrawResult r = DrawOneFrame(*other, f, 1.0f);
  EXPECT_TRUE(r.drawn);
  EXPECT_NEAR(r.frame[0], 200, 2);
  device->ShutdownDevice();
  other->ShutdownDevice();
}

TEST_F(DeviceTest, ContainerReleasedOffTheRenderThreadIsDeletedThere) {
  auto device = MakeOffscreenDevice(4, 4);
  ASSERT_TRUE(device->IsGLInitialised());
  VistaroHostView view = MakeView(4, 4);
  Vistarix::DrawFrameParams params = ParamsForView(&view);
  auto screen =
      boost::static_pointer_cast<QXOpenGLDevice>(QXDevice::Create(Vistarix::kQXDeviceOpenGL, false, &params, false));
  screen->DoAsynchronousSetupCall(params);
  ASSERT_TRUE(screen->PrepareThreadForWork());
  Frame f = MakeFrame(tovmediatypes::kPixelFormat_BGRA_4444_8u, 4, 4, 16, 64);
  const tovcore::utility::Guid guid = tovcore::utility::Guid::CreateUnique();
  Vistarix::QXTextureContainerPtr c = screen->UpdateVideoTexture(guid, f.header(), 1, {}, 0, f.pixelsChar(), true);
  ASSERT_TRUE(c);
  // The name is read now because the container is gone by the time the texture is checked.
  const GLuint name = boost::static_pointer_cast<Vistarix::QXOGLTextureContainer>(c)->mTextures.at(0).name;
  // The cache holds a reference as well; unless it is dropped, the reset on the other thread would
  // not be the last release.
  screen->FlushTextureCache();  // the caller still holds the container
  // That thread has no current context and cannot delete the texture, so the name must wait in the
  // reaper until PrepareThreadForWork runs on the render thread. Joining first keeps the count
  // below free of races.
  std::thread([&c] { c.reset(); }).join();
  EXPECT_EQ(screen->Reaper()->PendingCount(), 1u);
  ASSERT_TRUE(screen->PrepareThreadForWork());
  EXPECT_EQ(screen->Reaper()->PendingCount(), 0u);
  EXPECT_FALSE(glIsTexture(name));
  screen->ShutdownDevice();
  device->ShutdownDevice();
}

TEST(HostViewTracker, WatchersHearChangesUntilTheyStop) {
  VistaroHostView view = MakeView(1, 1);
  int a = 0, b = 0;
  const uint64_t ta = os::WatchHostView(&view, [&a](VistaroHostView*) { ++a; });
  const uint64_t tb = os::WatchHostView(&view, [&b](VistaroHostView*) { ++b; });
  VistaroHostView_NotifyChanged(&view);
  os::StopWatchingHostView(ta);
  VistaroHostView_NotifyChanged(&view);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  os::StopWatchingHostView(tb);
  // When the last watcher leaves, the hook in the view is taken out too, so the host's next
  // notification reaches nobody.
  EXPECT_EQ(view.changedProc, nullptr);
  VistaroHostView_NotifyChanged(&view);
  EXPECT_EQ(b, 2);
}

TEST_F(DeviceTest, ReadbackRowBytesThatOverflowAreRefused) {
  auto device = MakeOffscreenDevice(4, 2);
  ASSERT_TRUE(device->IsGLInitialised());
  BeginFrame(*device, 1, 1, 1);
  // 2 rows x rowBytes wraps around to 32768 in 64 bits.
  const size_t rowBytes = (size_t(1) << 63) + 16384;
  std::vector<uint8_t> buffer(32768, 0x44);
  // The wrapped product equals the buffer's size exactly, and the stride is longer than a row, so
  // a check that simply multiplies would accept this. The refusal must come from a test that
  // allows for overflow.
  device->PostRenderCommand(buffer.data(), buffer.size(), rowBytes);
  EXPECT_EQ(buffer[0], 0x44);
  EXPECT_EQ(buffer[16384], 0x44);
  device->ShutdownDevice();
}

TEST(BackingRect, HostValuesOutsideTheIntegerRangeAreHeld) {
  // A scale of 0 or infinity counts as 1, so 3.9 at scale 0 gives 3, with the fraction cut off. A
  // size that is not a number gives 0, and 1e300 stops at INT32_MAX.
  const struct {
    double w, h, scale;
    int32_t width, height;
  } cases[] = {{8, 4, 2, 16, 8},
               {-8, 4, 1, 8, 4},  // a flipped height or width keeps its size
               {1e300, 4, 1, INT32_MAX, 4},
               {std::nan(""), 3.9, 0, 0, 3},
               {5, 5, std::numeric_limits<double>::infinity(), 5, 5}};
  for (const auto& c : cases) {
    VistaroHostView view = MakeView(c.w, c.h);
    view.backingScale = c.scale;
    const os::BackingRect r = os::ComputeBackingRect(&view);
    EXPECT_EQ(r.width, c.width) << c.w;
    EXPECT_EQ(r.height, c.height) << c.h;
  }
}
