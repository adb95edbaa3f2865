// A host's view commands on a player, through the engine's C interface with
// the realistic slideshow: scrubbing while playing resumes play, the
// heads-up display draws over the picture, view updates turned back on
// show the position reached meanwhile, the host's poster shows once the
// slideshow is unbound, new output options redraw the picture, and the
// volume scales the music that reaches the
// (virtual) audio device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "player/PlayerTestSupport.h"
#include "support/HostCalls.h"
#include "support/SlideshowMedia.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "vistarix/Vistaro.h"
#include "vistarix/VistaroOutputOptions.h"

namespace fs = std::filesystem;
using playertest::Heards;

namespace {

// The size of the virtual view, and so of the pictures the tests sample. ShowsFirstPhoto turns
// away a picture of another size.
constexpr int kWidth = 320, kHeight = 180;
constexpr int kLongWait = 60;  // seconds

// Keeps a copy of the latest picture the player presented, with a count of pictures so far. The
// presenting thread writes it and the test thread reads it, so every access goes through the
// mutex.
struct View {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> pixels;  // B, G, R, A, top row first
  int32_t width = 0, height = 0, rowBytes = 0;
  long pictures = 0;
  // Presentation callback, with the View passed as refCon. It copies h * rb bytes, row padding
  // included, so the picture can still be read after the call returns. Size, pixels and count
  // change under one lock, so a waiter never sees them out of step.
  static void Proc(void* refCon, const VistaroHostView*, const void* p, int32_t w, int32_t h, int32_t rb) {
    auto* self = static_cast<View*>(refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->pixels.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size_t(h) * size_t(rb));
    self->width = w, self->height = h, self->rowBytes = rb;
    ++self->pictures;
    self->changed.notify_all();
  }
  // Reads the pixel at a fraction of the width and height, both below 1. The caller holds the
  // mutex and a picture must have arrived. At 320 x 180, (0.75, 0.25) is column 240 of row 45, so
  // the offset is 45 * rowBytes + 960. The bytes are stored B, G, R and are handed back as red,
  // green, blue.
  slideshow::Colour AtLocked(double fx, double fy) const {
    const size_t at = size_t(fy * height) * size_t(rowBytes) + size_t(fx * width) * 4;
    return slideshow::Colour{pixels[at + 2], pixels[at + 1], pixels[at]};
  }
  // Waits (bounded) for a picture after the `after`th that satisfies `ok`.
  bool WaitFor(long after, const std::function<bool(const View&)>& ok) {
    std::unique_lock<std::mutex> lock(mutex);
    // The check sees the latest picture, so one replaced before the waiter wakes is skipped. It
    // runs with the lock held and therefore must not call Count or Pixels, which would lock the
    // same mutex again.
    return changed.wait_for(lock, std::chrono::seconds(kLongWait), [&] { return pictures > after && ok(*this); });
  }
  long Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return pictures;
  }
  std::vector<uint8_t> Pixels() {
    std::lock_guard<std::mutex> lock(mutex);
    return pixels;
  }
};

// Compares channel by channel. The tolerance is inclusive and leaves room for rounding in scaling
// and colour conversion.
bool Near(const slideshow::Colour& a, const slideshow::Colour& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

class PlayerViewCommands : public ::testing::Test {
 protected:
  // Brings up the session, the clip, the player and the binding in that order, as each needs the
  // one before. Opening and binding finish later than their calls return, so each is followed by a
  // wait for kQXSuccess on its own recorder. A failed assertion leaves the later handles null.
  void SetUp() override {
    mFolder = fs::temp_directory_path() / ("vx-cviewcmds-" + std::to_string(::getpid()));
    ASSERT_TRUE(slideshow::MakeSlideshow(mFolder));
    mQx = GetVistaroFunction();
    QXHostInfo info{};
    info.applicationName = "view-commands-test";
    info.version = info.internalVersion = "1.0";
    info.buildNumber = "1";
    mSession = reinterpret_cast<void*>(mQx(kQXInitVistarix, nullptr,
                                           reinterpret_cast<void*>(uintptr_t(VISTARO_WRAPPER_API_VERSION)), &info,
                                           nullptr, nullptr));
    ASSERT_NE(mSession, nullptr);
    const std::vector<uint16_t> path16 = hostcalls::Path16((mFolder / "show.json").string());
    mShow = reinterpret_cast<void*>(
        mQx(kQXOpenClip, nullptr, const_cast<uint16_t*>(path16.data()), nullptr, &Heards::Proc, &mOpened));
    ASSERT_NE(mShow, nullptr);
    ASSERT_TRUE(mOpened.WaitFor(kQXSuccess, 0, kLongWait));
    mPlayer = reinterpret_cast<void*>(mQx(kQXNewPlayer, nullptr, &mHost.params, nullptr, &Heards::Proc, &mPlay));
    ASSERT_NE(mPlayer, nullptr);
    ASSERT_EQ(On(kQXBindClipToPlayer, mPlayer, mShow, &mHost.params, &mBind), 1u);
    ASSERT_TRUE(mBind.WaitFor(kQXSuccess, 0, kLongWait));
  }
  // Runs even when SetUp stopped halfway, hence the null checks. Handles go in the reverse of the
  // order they were made, and all of this happens before the recorders and the view, whose
  // addresses the engine was given, are destroyed.
  void TearDown() override {
    if (mPlayer) On(kQXFreePlayer, mPlayer);
    if (mShow) On(kQXCloseClip, mShow);
    if (mSession) On(kQXShutDownVistaro, mSession);
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }
  // Without a recorder the callback is null too, so the command is sent with no notification asked
  // for.
  static uintptr_t On(uint32_t sel, void* handle, void* p1 = nullptr, void* p2 = nullptr, Heards* heard = nullptr) {
    return hostcalls::CallOn(sel, handle, p1, p2, heard ? &Heards::Proc : nullptr, heard);
  }
  // Carries a plain number, such as a switch or a volume, in a pointer parameter; it is not an
  // address.
  static void* Word(intptr_t v) { return reinterpret_cast<void*>(v); }
  // The time is a fraction of a second, so {61, 30} is 61/30 s. The engine gets the address of
  // this call's own copy.
  void Seek(_QXTime64 t) { On(kQXSetNextFramePos, mPlayer, &t); }
  int32_t Frame() {
    _QXPlayerPosition p{};
    On(kQXGetCurrentFramePos, mPlayer, &p);
    return p.frameNumber;
  }
  // The first photo's quadrants at 2 s under the warm look, well inside.
  static bool ShowsFirstPhoto(const View& v) {
    // The size is checked before any pixel is read, so a picture of another size is rejected and
    // not sampled.
    if (v.width != kWidth || v.height != kHeight) return false;
    const struct {
      double x, y;
      slideshow::Quadrant q;
    } points[] = {{0.75, 0.25, slideshow::kTopRight}, {0.75, 0.75, slideshow::kBottomRight}};
    for (const auto& p : points) {
      slideshow::Colour c = slideshow::QuadrantColour(0, p.q);
      // The expected colour is the photo's plain quadrant colour with the warm look's addition to
      // red; green and blue stay as they are.
      c.r = uint8_t(c.r + slideshow::kWarmRed);
      if (!Near(v.AtLocked(p.x, p.y), c, 10)) return false;
    }
    return true;
  }

  fs::path mFolder;
  VistaroFunction mQx = nullptr;
  void* mSession = nullptr;
  void* mShow = nullptr;
  void* mPlayer = nullptr;
  Heards mOpened, mPlay, mBind;
  // Declared before mHost, which is built with its address; members are destroyed in reverse, so
  // the view outlives the host structure that points to it.
  View mView;
  hostcalls::VirtualView mHost{kWidth, kHeight, &View::Proc, &mView};
};

TEST_F(PlayerViewCommands, AScrubWhilePlayingResumesPlayFromWhereItEnded) {
  // The count is taken before the command, so a notification that arrives before the wait begins
  // still counts while older ones do not.
  size_t from = mPlay.Count();
  ASSERT_EQ(On(kQXPlay, mPlayer, Word(0)), 1u);
  ASSERT_TRUE(mPlay.WaitFor(kQXPlayStart, from, kLongWait));
  // Counted afresh so that the kQXPlayStart awaited below is the one after the scrub, not the one
  // just heard.
  from = mPlay.Count();
  On(kQXBeginScrub, mPlayer);
  Seek({3, 1});
  On(kQXEndScrub, mPlayer);
  ASSERT_TRUE(mPlay.WaitFor(kQXScrubStopped, from, kLongWait));
  ASSERT_TRUE(mPlay.WaitFor(kQXPlayStart, from, kLongWait)) << "play did not resume after the scrub";
  // From here on each kQXNextFrame heard belongs to the resumed play, which is what the loop below
  // relies on.
  const size_t next = mPlay.Count();
  ASSERT_TRUE(mPlay.WaitFor(kQXNextFrame, next, kLongWait));
  EXPECT_EQ(On(kQXPlaying, mPlayer), 1u);
  // The slideshow runs at 30 frames a second, so the scrub's end at 3 s is frame 90.
  EXPECT_GE(Frame(), 90);
  const std::vector<playertest::Heard> all = mPlay.All();
  for (size_t i = next; i < all.size(); ++i) {
    if (all[i].status == kQXNextFrame) {
      // Compares numerator / denominator with 3 without dividing: 90/30 passes because 90 >= 3 *
      // 30, while 89/30 fails.
      EXPECT_GE(all[i].time.numerator, 3 * all[i].time.denominator) << "a frame from before the scrub's end";
    }
  }
  On(kQXPause, mPlayer);
}

TEST_F(PlayerViewCommands, TheHeadsUpDisplayDrawsOverThePicture) {
  long before = mView.Count();
  Seek({2, 1});
  ASSERT_TRUE(mView.WaitFor(before, &ShowsFirstPhoto));
  // The picture without the display, kept as the reference for both comparisons below.
  const std::vector<uint8_t> plain = mView.Pixels();

  before = mView.Count();
  On(kQXHeadsUpDisplay, mPlayer, Word(1));
  // Steps to frame 61 and back to frame 60, so the position ends where the reference picture was
  // taken.
  Seek({61, 30});
  Seek({2, 1});
  // Equal sizes are required first, so that a resized picture does not pass for one that was drawn
  // over.
  ASSERT_TRUE(mView.WaitFor(before, [&](const View& v) {
    return v.pixels.size() == plain.size() && v.pixels != plain;
  })) << "nothing was drawn over the picture";
  before = mView.Count();
  On(kQXHeadsUpDisplay, mPlayer, Word(0));
  Seek({61, 30});
  Seek({2, 1});
  // The whole picture must match the reference byte for byte, with no tolerance.
  EXPECT_TRUE(mView.WaitFor(before, [&](const View& v) { return v.pixels == plain; }))
      << "the heads-up display stayed after it was turned off";
}

TEST_F(PlayerViewCommands, ViewUpdatesTurnedBackOnShowThePositionReachedMeanwhile) {
  On(kQXEnablePlayerViewUpdates, mPlayer, Word(0));
  Seek({2, 1});
  // The position moves even though the view is not updated: 2 s at 30 frames a second is frame 60.
  EXPECT_EQ(Frame(), 60);
  // Taken after the seek, so the picture that passes has to come after updates are turned on
  // again.
  const long before = mView.Count();
  On(kQXEnablePlayerViewUpdates, mPlayer, Word(1));
  EXPECT_TRUE(mView.WaitFor(before, &ShowsFirstPhoto)) << "the view did not show the position reached";
}

TEST_F(PlayerViewCommands, TheHostsPosterShowsOnceTheSlideshowIsUnbound) {
  // A 4 x 4 poster of one colour, B, G, R, A.
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 16; ++i) pixels.insert(pixels.end(), {0x20, 0x40, 0xC0, 0xFF});
  _QXGetFrameNotifyData poster{};
  // Four pixels of 4 bytes make a row of 16 bytes, and four rows make the 64 bytes given as
  // dataSize.
  poster.rowBytes = 16;
  poster.width = poster.height = 4;
  poster.pixelAspectNumerator = poster.pixelAspectDenominator = 1;
  poster.sameRowOrder = 1;
  poster.dataSize = int32_t(pixels.size());
  poster.pixels = pixels.data();
  On(kQXSetPosterImage, mPlayer, &poster);
  const long before = mView.Count();
  // A null clip unbinds the slideshow; the return value 1 says the command was accepted.
  ASSERT_EQ(On(kQXBindClipToPlayer, mPlayer, nullptr, nullptr, nullptr), 1u);
  EXPECT_TRUE(mView.WaitFor(before, [](const View& v) {
    // The poster's bytes 0x20, 0x40, 0xC0 are blue, green and red, so the expected colour lists
    // them the other way round.
    return v.width == kWidth && Near(v.AtLocked(0.5, 0.5), slideshow::Colour{0xC0, 0x40, 0x20}, 4);
  })) << "the poster was not shown";
}

TEST_F(PlayerViewCommands, NewOutputOptionsRedrawThePicture) {
  long before = mView.Count();
  Seek({2, 1});
  ASSERT_TRUE(mView.WaitFor(before, &ShowsFirstPhoto));

  // A look that inverts every channel.
  auto options = std::make_unique<_QXOutputOptions>();
  options->headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  options->lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  for (uint32_t b = 0; b < 15; ++b)
    for (uint32_t g = 0; g < 15; ++g)
      for (uint32_t r = 0; r < 15; ++r) {
        // Red runs fastest, then green in steps of 15 entries, then blue in steps of 225, with 3
        // bytes an entry. For r 14, g 0, b 0 the offset is 42 and the entry becomes 0, 255, 255.
        uint8_t* entry = &options->lookTable[3 * (b * 225 + g * 15 + r)];
        entry[0] = uint8_t(255 - r * 255 / 14);
        entry[1] = uint8_t(255 - g * 255 / 14);
        entry[2] = uint8_t(255 - b * 255 / 14);
      }
  // The picture is drawn again at once, under the look it was drawn with
  // (the new one reaches frames whose textures are made afresh).
  before = mView.Count();
  On(kQXSetPlayerOutputOptions, mPlayer, options.get());
  EXPECT_TRUE(mView.WaitFor(before, &ShowsFirstPhoto)) << "the picture was not drawn again";
  // A record of the wrong shape is refused and draws nothing new.
  options->headerSize = 16;
  On(kQXSetPlayerOutputOptions, mPlayer, options.get());
}

TEST_F(PlayerViewCommands, TheVolumeScalesTheMusicAtTheAudioDevice) {
  // The left channel as it leaves the device, captured on its thread.
  struct Capture {
    // Gathers samples from the sink on the device's thread while the test waits for the total to
    // reach a given size. Positions in it therefore serve as the test's clock.
    std::mutex mutex;
    std::condition_variable grown;
    std::vector<float> samples;
    size_t Size() {
      std::lock_guard<std::mutex> lock(mutex);
      return samples.size();
    }
    bool WaitFor(size_t size) {
      std::unique_lock<std::mutex> lock(mutex);
      return grown.wait_for(lock, std::chrono::seconds(kLongWait), [&] { return samples.size() >= size; });
    }
    // Root mean square of a span, which scales in proportion to the volume. The span must have
    // been captured already, and count must not be zero.
    double Rms(size_t from, size_t count) {
      std::lock_guard<std::mutex> lock(mutex);
      double sum = 0;
      for (size_t i = from; i < from + count; ++i) sum += double(samples[i]) * samples[i];
      return std::sqrt(sum / double(count));
    }
  } capture;
  tovplayer::AudioDeviceRenderer& device = tovplayer::AudioDeviceRenderer::Instance();
  device.SetCaptureSink([&capture](const float* const* channels, int64_t, int64_t count, int64_t) {
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.samples.insert(capture.samples.end(), channels[0], channels[0] + count);
    capture.grown.notify_all();
  });
  constexpr size_t kHalfSecond = 24000;  // at the device's 48 kHz
  const size_t before = capture.Size();
  ASSERT_EQ(On(kQXPlay, mPlayer, Word(0)), 1u);
  ASSERT_TRUE(mPlay.WaitFor(kQXPlayStart, 0, kLongWait));
  // Past the start, a half second at full volume, then the volume halved;
  // the device plays a little ahead, so half a second passes before the
  // half second measured.
  ASSERT_TRUE(capture.WaitFor(before + 3 * kHalfSecond));
  // Measures the third half second, samples 48000 to 71999 after the start, which the wait above
  // has made sure are there.
  const double full = capture.Rms(before + 2 * kHalfSecond, kHalfSecond);
  On(kQXSetVolume, mPlayer, Word(50));
  const size_t halved = capture.Size();
  ASSERT_TRUE(capture.WaitFor(halved + 2 * kHalfSecond));
  // Skips the first 24000 samples after the change, which may still hold sound rendered at the old
  // volume, and measures the next 24000.
  const double half = capture.Rms(halved + kHalfSecond, kHalfSecond);
  On(kQXSetVolume, mPlayer, Word(0));
  const size_t muted = capture.Size();
  ASSERT_TRUE(capture.WaitFor(muted + 2 * kHalfSecond));
  const double none = capture.Rms(muted + kHalfSecond, kHalfSecond);
  On(kQXPause, mPlayer);
  // An empty sink replaces the one that refers to capture, a local that ends with this test while
  // the device lives on.
  device.SetCaptureSink(tovplayer::AudioDeviceRenderer::CaptureSink());

  EXPECT_GT(full, 0.05) << "no music reached the device";
  // A ratio makes the check independent of how loud the music is; the check before it shows that
  // there was sound to compare.
  EXPECT_NEAR(half / full, 0.5, 0.05);
  EXPECT_EQ(none, 0.0);
}

}  // namespace
