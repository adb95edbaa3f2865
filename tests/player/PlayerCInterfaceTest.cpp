// A host drives a player through the engine's C interface only, the way the
// sample host does: a session, the realistic slideshow opened, bound to a
// player on a virtual view, played, paused, scrubbed, given in and out
// points, a volume and the heads-up display, a poster of a chosen time
// taken from the view, and everything freed again. The engine reads the
// photos itself and starts its media server for the video and the music.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "player/PlayerTestSupport.h"
#include "support/HostCalls.h"
#include "support/SlideshowMedia.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using playertest::Heards;

namespace {

constexpr int kViewWidth = 640, kViewHeight = 360;
constexpr int kLongWait = 60;  // seconds: the media server starts and the media loads first

// The pictures presented into the host's view.
struct View {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> pixels;  // B, G, R, A, top row first
  int32_t width = 0, height = 0, rowBytes = 0;
  static void Proc(void* refCon, const VistaroHostView*, const void* p, int32_t w, int32_t h, int32_t rb) {
    auto* self = static_cast<View*>(refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->pixels.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size_t(h) * size_t(rb));
    self->width = w, self->height = h, self->rowBytes = rb;
    self->changed.notify_all();
  }
  // R, G, B at (x, y) as fractions of the picture.
  slideshow::Colour AtLocked(double fx, double fy) const {
    const size_t at = size_t(fy * height) * size_t(rowBytes) + size_t(fx * width) * 4;
    return slideshow::Colour{pixels[at + 2], pixels[at + 1], pixels[at]};
  }
};

bool Near(const slideshow::Colour& a, const slideshow::Colour& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string Text(const slideshow::Colour& c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

class PlayerThroughTheCInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    mFolder = fs::temp_directory_path() / ("vx-cplayer-" + std::to_string(::getpid()));
    ASSERT_TRUE(slideshow::MakeSlideshow(mFolder));
    mQx = GetVistaroFunction();
    ASSERT_NE(mQx, nullptr);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }
  uintptr_t Global(uint32_t sel, void* p1 = nullptr, void* p2 = nullptr, Heards* heard = nullptr) {
    return mQx(sel, nullptr, p1, p2, heard ? &Heards::Proc : nullptr, heard);
  }
  // A row of an object, through the dispatcher its handle names, as the C
  // layer calls it.
  static uintptr_t On(uint32_t sel, void* handle, void* p1 = nullptr, void* p2 = nullptr, Heards* heard = nullptr) {
    return hostcalls::CallOn(sel, handle, p1, p2, heard ? &Heards::Proc : nullptr, heard);
  }
  static void* Word(intptr_t v) { return reinterpret_cast<void*>(v); }
  // The player's position, in seconds and frames.
  static _QXPlayerPosition Position(void* player) {
    _QXPlayerPosition p{};
    On(kQXGetCurrentFramePos, player, &p);
    return p;
  }
  // The statuses heard from the `from`th on.
  static std::vector<uint32_t> From(Heards& heard, size_t from) {
    const std::vector<uint32_t> all = heard.Statuses();
    return std::vector<uint32_t>(all.begin() + long(std::min(from, all.size())), all.end());
  }

  fs::path mFolder;
  VistaroFunction mQx = nullptr;
};

TEST_F(PlayerThroughTheCInterface, PlaysTheSlideshowAndShowsThePosterOfItsFirstPhoto) {
  QXHostInfo info{};
  info.applicationName = "player-test";
  info.version = info.internalVersion = "1.0";
  info.buildNumber = "1";
  Heards sessionHeard;
  void* session =
      reinterpret_cast<void*>(Global(kQXInitVistarix, Word(VISTARO_WRAPPER_API_VERSION), &info, &sessionHeard));
  ASSERT_NE(session, nullptr);

  Heards opened;
  const std::string path = (mFolder / "show.json").string();
  const std::vector<uint16_t> path16 = hostcalls::Path16(path);
  void* show = reinterpret_cast<void*>(Global(kQXOpenClip, const_cast<uint16_t*>(path16.data()), nullptr, &opened));
  ASSERT_NE(show, nullptr);
  ASSERT_TRUE(opened.WaitFor(kQXSuccess, 0, kLongWait)) << "the slideshow did not open";

  View view;
  hostcalls::VirtualView host(kViewWidth, kViewHeight, &View::Proc, &view);
  DrawFrameParams& params = host.params;
  Heards play, bind;
  void* player = reinterpret_cast<void*>(Global(kQXNewPlayer, &params, nullptr, &play));
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(On(kQXBindClipToPlayer, player, show, &params, &bind), 1u);
  ASSERT_TRUE(bind.WaitFor(kQXSuccess, 0, kLongWait)) << "the slideshow did not become ready to play";
  EXPECT_EQ(On(kQXReadyToPlay, player), 1u);

  // Play as soon as the bind is ready, with the heads-up display on and the
  // volume halved, then pause. The sessions' later readiness reports leave
  // the playing player alone.
  size_t from = play.Count();
  ASSERT_EQ(On(kQXPlay, player, Word(0)), 1u);
  On(kQXHeadsUpDisplay, player, Word(1));
  On(kQXSetVolume, player, Word(50));
  ASSERT_TRUE(play.WaitFor(kQXPlayStart, from, kLongWait));
  for (int frames = 0; frames < 3; ++frames) {
    const size_t next = play.Count();
    ASSERT_TRUE(play.WaitFor(kQXNextFrame, next, kLongWait)) << "frame " << frames;
  }
  EXPECT_EQ(On(kQXPlaying, player), 1u);
  from = play.Count();
  On(kQXPause, player);
  ASSERT_TRUE(play.WaitFor(kQXPlayStop, from, kLongWait));
  EXPECT_EQ(On(kQXPlaying, player), 0u);
  {
    // The stop carries the time of the last frame shown.
    const std::vector<playertest::Heard> all = play.All();
    const auto stop =
        std::find_if(all.begin(), all.end(), [](const playertest::Heard& h) { return h.status == kQXPlayStop; });
    const auto shown = std::find_if(std::make_reverse_iterator(stop), all.rend(),
                                    [](const playertest::Heard& h) { return h.status == kQXNextFrame; });
    ASSERT_NE(shown, all.rend());
    EXPECT_EQ(shown->time.numerator * stop->time.denominator, stop->time.numerator * shown->time.denominator);
  }

  // Scrub to half a second.
  from = play.Count();
  On(kQXBeginScrub, player);
  const _QXTime64 half{500, 1000};
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&half));
  On(kQXEndScrub, player);
  ASSERT_TRUE(play.WaitFor(kQXScrubStopped, from, kLongWait));
  const std::vector<uint32_t> scrub = From(play, from);
  EXPECT_LT(std::find(scrub.begin(), scrub.end(), kQXScrubStart),
            std::find(scrub.begin(), scrub.end(), kQXScrubStopped));
  EXPECT_EQ(Position(player).frameNumber, 15);

  // In and out points around the position move it to the in point.
  SetInOutPointParams range{};
  range.inPoint = _QXTime64{1, 1};
  range.outPoint = _QXTime64{3, 1};
  range.moveIntoRange = 1;
  On(kQXSetPlayerInOutPoint, player, &range);
  EXPECT_EQ(Position(player).frameNumber, 30);

  // The poster of 2 s, the heads-up display off: the first photo, past its
  // fade-in, zoomed a little and panned a little, under the warm look. The
  // points sit well inside its quadrants.
  On(kQXHeadsUpDisplay, player, Word(0));
  const _QXTime64 poster{2, 1};
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&poster));
  struct Point {
    const char* what;
    double x, y;
    slideshow::Quadrant quadrant;
  } points[] = {
      {"top left", 0.25, 0.25, slideshow::kTopLeft},
      {"top right", 0.75, 0.25, slideshow::kTopRight},
      {"bottom left", 0.25, 0.75, slideshow::kBottomLeft},
      {"bottom right", 0.75, 0.75, slideshow::kBottomRight},
  };
  auto expected = [](slideshow::Quadrant q) {
    slideshow::Colour c = slideshow::QuadrantColour(0, q);
    c.r = uint8_t(c.r + slideshow::kWarmRed);
    return c;
  };
  constexpr int kTolerance = 10;  // JPEG, the look's interpolation, the pan's filtering
  auto posterShown = [&] {
    if (view.width != kViewWidth || view.height != kViewHeight) return false;
    for (const Point& p : points)
      if (!Near(view.AtLocked(p.x, p.y), expected(p.quadrant), kTolerance)) return false;
    return true;
  };
  {
    std::unique_lock<std::mutex> lock(view.mutex);
    view.changed.wait_for(lock, std::chrono::seconds(kLongWait), posterShown);
    ASSERT_EQ(view.width, kViewWidth);
    ASSERT_EQ(view.height, kViewHeight);
    for (const Point& p : points)
      EXPECT_TRUE(Near(view.AtLocked(p.x, p.y), expected(p.quadrant), kTolerance))
          << p.what << ": " << Text(view.AtLocked(p.x, p.y)) << ", expected " << Text(expected(p.quadrant));
  }
  EXPECT_EQ(Position(player).frameNumber, 60);

  QXPerformanceData performance{};
  On(kQXGetPerformanceData, player, &performance);
  EXPECT_GE(performance.framesPresented, 3);

  // Unbound and bound again: once ready, a seek to 2 s holds, and play
  // starts from there.
  ASSERT_EQ(On(kQXBindClipToPlayer, player, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(Position(player).frameNumber, 0);
  Heards rebind;
  ASSERT_EQ(On(kQXBindClipToPlayer, player, show, &params, &rebind), 1u);
  ASSERT_TRUE(rebind.WaitFor(kQXSuccess, 0, kLongWait)) << "the slideshow did not become ready again";
  const _QXTime64 two{2, 1};
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&two));
  EXPECT_EQ(Position(player).frameNumber, 60);
  from = play.Count();
  ASSERT_EQ(On(kQXPlay, player, Word(0)), 1u);
  ASSERT_TRUE(play.WaitFor(kQXPlayStart, from, kLongWait));
  {
    const size_t next = play.Count();
    ASSERT_TRUE(play.WaitFor(kQXNextFrame, next, kLongWait));
  }
  EXPECT_GE(Position(player).frameNumber, 60) << "play did not start at the position sought";
  from = play.Count();
  On(kQXPause, player);
  ASSERT_TRUE(play.WaitFor(kQXPlayStop, from, kLongWait));

  // Times far outside the slideshow are its end: a position there, and an
  // out point there, which leaves the range to the end.
  QXSourceInfo source{};
  On(kQXGetSourceInfo, show, &source);
  const double length = double(source.duration.numerator) / double(source.duration.denominator);
  ASSERT_GT(length, 2.0);
  const _QXTime64 far{INT64_MAX / 2, 1};
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&far));
  const _QXPlayerPosition end = Position(player);
  EXPECT_NEAR(double(end.value) / double(end.timeScale), length, 0.05);
  SetInOutPointParams wide{};
  wide.inPoint = _QXTime64{-INT64_MAX / 2, 1};
  wide.outPoint = far;
  On(kQXSetPlayerInOutPoint, player, &wide);
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&two));
  from = play.Count();
  ASSERT_EQ(On(kQXPlay, player, Word(0)), 1u);
  ASSERT_TRUE(play.WaitFor(kQXPlayStart, from, kLongWait));
  for (int frames = 0; frames < 3; ++frames) {
    const size_t next = play.Count();
    ASSERT_TRUE(play.WaitFor(kQXNextFrame, next, kLongWait)) << "frame " << frames << " after the wide range";
  }
  EXPECT_EQ(On(kQXPlaying, player), 1u);
  // The zero and the unnormalisable denominator are refused.
  const _QXTime64 none{1, 0}, odd{INT64_MIN, -1};
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&none));
  On(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&odd));

  EXPECT_EQ(On(kQXFreePlayer, player), 0u);
  // Each bind was reported ready once, however many of its sessions said so.
  EXPECT_EQ(bind.Statuses(), std::vector<uint32_t>{kQXSuccess});
  EXPECT_EQ(rebind.Statuses(), std::vector<uint32_t>{kQXSuccess});
  // The freed handle is refused without being read through.
  EXPECT_EQ(mQx(kQXReadyToPlay, player, nullptr, nullptr, nullptr, nullptr), 0u);
  On(kQXCloseClip, show);
  On(kQXShutDownVistaro, session);
}

}  // namespace
