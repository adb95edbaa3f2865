// The player, its synchronizer, frame presentation and diagnostics on the
// real framework stand-in (manual audio device: the clock moves only when a
// test renders a block), a real surface drawing into a virtual view, and
// media whose framework player plays a ramp and solid red frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "display/QXDevice.h"
#include "os/HostViewTracker.h"
#include "player/QXPlayer.h"
#include "player/PlayerTestSupport.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovcore/Clock.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/MainThread.h"

using namespace Vistarix;
using playertest::Heard;
using playertest::Heards;
using playertest::TestMedia;

namespace {

// At 48000 samples a second and 30 frames a second this is exactly 1600 samples, so a block of
// whole frames leaves no fraction of a frame behind on the clock.
constexpr int64_t kSamplesPerFrame = 48000 / 30;

// The pictures the surface presents into the view.
struct Presented {
  std::mutex mutex;
  std::condition_variable changed;
  // The last picture, copied whole with its padding: rowBytes is the stride between rows and may
  // exceed width * 4, so offsets are computed from rowBytes.
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0, rowBytes = 0;
  int count = 0;
  // Runs on whichever thread presents. It copies h * rb bytes under the lock, so a test can read
  // the picture after the call has returned, and it finds its object through the refCon that SetUp
  // put into the view.
  static void Proc(void* refCon, const VistaroHostView*, const void* p, int32_t w, int32_t h, int32_t rb) {
    auto* self = static_cast<Presented*>(refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->pixels.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size_t(h) * rb);
    self->width = w, self->height = h, self->rowBytes = rb;
    ++self->count;
    self->changed.notify_all();
  }
  // The caller holds the mutex. Before the first picture the answer is 0, which no opaque colour
  // equals. In a 16 by 16 view the pixel read is (8, 8), at byte 8 * rowBytes + 32.
  uint32_t CentreLocked() const {
    uint32_t v = 0;
    if (!pixels.empty()) std::memcpy(&v, &pixels[size_t(height / 2) * rowBytes + size_t(width / 2) * 4], 4);
    return v;
  }
  // The B, G, R, A bytes at the centre of the picture, once one shows
  // `expected` there (or the last one, after a bounded wait).
  uint32_t CentreOnceItIs(uint32_t expected) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before the first wait, so a picture that has already arrived
    // returns at once. After a timeout the colour actually seen is returned, which lets the
    // caller's comparison print it.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return CentreLocked() == expected; });
    return CentreLocked();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
};

class PlayerTest : public ::testing::Test {
 protected:
  // The order counts: the framework is started before a player is made, and the audio device is
  // reset before it is switched to manual rendering. The view and the parameters are filled in
  // before the player receives them, and Init runs once a shared_ptr owns the player.
  void SetUp() override {
    ASSERT_TRUE(QXPlayer::InitializeTOVPlayer());
    tovaudiodevice::ResetCurrentDevice();
    device.SetManualRendering(true);
    QXDevice::glsupported = true;
    view.structSize = sizeof view;
    view.width = view.height = 16;
    view.backingScale = 1;
    view.isVisible = view.canDraw = 1;
    view.presentProc = &Presented::Proc;
    view.presentRefCon = &presented;
    params.view = &view;
    params.useOpenGL = 1;
    player = boost::make_shared<QXPlayer>(&params, &Heards::Proc, &play);
    player->Init();
    media = boost::make_shared<TestMedia>();
  }
  void TearDown() override {
    // As the host's free does: the view goes with the fixture, while a
    // display callback may still hold the player.
    player->Close();
    player.reset();
    media.reset();
    // Both references are dropped first, then the framework's main thread is waited on, and the
    // audio device is reset last, so work still queued there does not meet a device already reset
    // for the next test.
    for (int i = 0; i < 3; ++i) tovplayer::MainThread::WaitForAll();
    tovaudiodevice::ResetCurrentDevice();
  }
  // Binds the media and tells the player its renderers are ready, as the
  // sequence executor would.
  void BindReady() {
    // Usable once in a test, before anything else reports to `bind`, because the list must hold
    // exactly one success. That status is checked without waiting, so NotifyIfReady has to deliver
    // it before it returns.
    ASSERT_TRUE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
    media->mReady = true;
    player->NotifyIfReady(false);
    ASSERT_EQ(bind.Statuses(), std::vector<uint32_t>{kQXSuccess});
  }
  void PlayUntilStarted() {
    // The count is taken before Play, since the start notice may come from another thread before
    // the wait begins. A failed ASSERT in this helper leaves the helper, not the test that called
    // it.
    const size_t from = play.Count();
    ASSERT_TRUE(player->Play(false));
    ASSERT_TRUE(play.WaitFor(kQXPlayStart, from));
  }
  // Moves the clock by `frames` video frames and waits for the next-frame
  // notification of the last one.
  void Advance(int frames) {
    const size_t from = play.Count();
    // One block moves the clock for all the frames together: Advance(3) renders 4800 samples, a
    // tenth of a second.
    device.RenderBlock(frames * kSamplesPerFrame);
    ASSERT_TRUE(play.WaitFor(kQXNextFrame, from));
  }

  // One instance serves the whole process, so its mode and device outlast a test. That is why the
  // fixture resets the device both before and after.
  tovplayer::AudioDeviceRenderer& device = tovplayer::AudioDeviceRenderer::Instance();
  // Members are destroyed in reverse order, so the view, the picture store and the callback
  // records declared here outlive the player and the media below them.
  VistaroHostView view{};
  Presented presented;
  DrawFrameParams params{};
  Heards play, bind;
  boost::shared_ptr<QXPlayer> player;
  boost::shared_ptr<TestMedia> media;
};

TEST_F(PlayerTest, BindReadinessPlayAndPauseNotifyInOrderAndTheViewShowsTheFrames) {
  // Before readiness a clip does not play; a bind makes no framework player.
  ASSERT_TRUE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
  EXPECT_TRUE(media->mSetupWithParams);
  // Play refuses while ReadyToPlay already answers true: the latter tells that media is bound, not
  // that a framework player exists. The framework player is made by NotifyIfReady below, once the
  // media is ready.
  EXPECT_FALSE(player->Play(false));
  EXPECT_TRUE(player->ReadyToPlay());
  media->mReady = true;
  player->NotifyIfReady(false);
  ASSERT_EQ(bind.Statuses(), std::vector<uint32_t>{kQXSuccess});
  EXPECT_EQ(media->mCreatePlayerCalls, 1);

  PlayUntilStarted();
  Advance(3);
  EXPECT_TRUE(player->GetPlayerPlaying());
  EXPECT_EQ(presented.CentreOnceItIs(media->mColour), media->mColour);

  const size_t from = play.Count();
  player->Pause();
  ASSERT_TRUE(play.WaitFor(kQXPlayStop, from));
  const std::vector<Heard> heard = play.All();
  // Pausing sends a next-frame notice and the stop, with the same time.
  size_t stop = heard.size();
  // Index heard.size() stands for "no stop found", and the ASSERT after the loop rejects it before
  // it is used as an index. Notices before `from` belong to playing and are left out.
  for (size_t i = from; i < heard.size(); ++i)
    if (heard[i].status == kQXPlayStop) stop = i;
  ASSERT_LT(stop, heard.size());
  bool sameTimeFrame = false;
  for (size_t i = from; i < stop; ++i)
    sameTimeFrame |= heard[i].status == kQXNextFrame && heard[i].time.numerator == heard[stop].time.numerator &&
                     heard[i].time.denominator == heard[stop].time.denominator;
  EXPECT_TRUE(sameTimeFrame);
  EXPECT_EQ(heard[stop].time.denominator, 30);  // the video stream's time scale
  // Three frames were rendered, 4800 samples at 48000 a second, which is 3/30 s. A stop at a lower
  // numerator would mean the clock or the reported time lagged behind.
  EXPECT_GE(heard[stop].time.numerator, 3);
  for (const Heard& h : heard) EXPECT_EQ(h.sender, player->GetBindingHeader());
  EXPECT_TRUE(player->GetPlayerIsStopped());
  EXPECT_TRUE(player->GetPlayerIsPaused());

  _QXPlayerPosition position{};
  player->GetCurrentFramePos(&position);
  // With a time scale of 30 and 30 frames a second, the numerator of the stop's time is itself the
  // frame number.
  EXPECT_EQ(position.frameNumber, heard[stop].time.numerator);
}

TEST_F(PlayerTest, LaterReadinessReportsOfOneBindKeepItsPlayingFrameworkPlayer) {
  BindReady();
  PlayUntilStarted();
  // Several renderers may report for one bind. Either value of the flag must leave the framework
  // player as it is; building a second one here would cut off the play in progress.
  player->NotifyIfReady(false);
  player->NotifyIfReady(true);
  EXPECT_EQ(media->mCreatePlayerCalls, 1);
  EXPECT_TRUE(player->GetPlayerPlaying());
  EXPECT_EQ(bind.Statuses(), std::vector<uint32_t>{kQXSuccess});

  // A new bind is reported once more; until then the earlier bind's
  // framework player does not start.
  ASSERT_TRUE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
  // The new bind ends the current play at once, although the media still has its mReady flag set:
  // what counts is the report made after this bind.
  EXPECT_FALSE(player->Play(false));
  EXPECT_FALSE(player->GetPlayerPlaying());
  player->NotifyIfReady(false);
  player->NotifyIfReady(false);
  EXPECT_EQ(media->mCreatePlayerCalls, 2);
  EXPECT_EQ(bind.Statuses(), (std::vector<uint32_t>{kQXSuccess, kQXSuccess}));
  EXPECT_TRUE(player->Play(false));
}

TEST_F(PlayerTest, AFreedPlayerLeavesTheHostViewAloneWhileAFrameCallbackStillHoldsIt) {
  // On the heap, unlike the fixture's view, so the test can free it while the player still exists.
  // The copy keeps presentRefCon, so its pictures are counted in the same `presented`.
  auto hostView = std::make_unique<VistaroHostView>(view);
  DrawFrameParams own = params;
  own.view = hostView.get();
  Heards heard;
  auto doomed = boost::make_shared<QXPlayer>(&own, &Heards::Proc, &heard);
  doomed->Init();
  ASSERT_TRUE(doomed->BindClipToPlayer(media.get(), &own, &Heards::Proc, &bind));
  media->mReady = true;
  doomed->NotifyIfReady(false);
  EXPECT_EQ(os::HostViewWatchCount(hostView.get()), 1u);

  // The first next-frame notice keeps the display thread, and with it the
  // player, until the host has freed both the player and its view.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, freed = false;
  // Called on the display thread. `held` lets just the first next-frame notice block; other
  // statuses and later frames pass through. Waiting releases the mutex, so the test thread can
  // take it to set `freed`.
  heard.OnHeard([&](uint32_t status) {
    std::unique_lock<std::mutex> lock(mutex);
    if (status != kQXNextFrame || held) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return freed; });
  });
  ASSERT_TRUE(doomed->Play(false));
  // Blocks rendered before the player has started move no clock of its.
  ASSERT_TRUE(heard.WaitFor(kQXPlayStart));
  device.RenderBlock(2 * kSamplesPerFrame);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  const boost::weak_ptr<QXPlayer> weak = doomed;
  // Close has to undo the player's hold on the view straight away, not in the destructor, because
  // the destructor runs later on the display thread when the view's memory is already gone.
  doomed->Close();
  EXPECT_EQ(os::HostViewWatchCount(hostView.get()), 0u);
  EXPECT_EQ(hostView->changedProc, nullptr);
  // Taken after Close and while the display thread is held, so this is the number of pictures that
  // must still stand at the end.
  const int shown = presented.Count();
  doomed.reset();
  EXPECT_FALSE(weak.expired()) << "the display thread holds the player";
  hostView.reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    freed = true;
  }
  changed.notify_all();
  // The display thread lets go of the player, which then goes there; more
  // frames come and draw nothing.
  device.RenderBlock(2 * kSamplesPerFrame);
  // The destructor gives no notice, so the weak pointer is polled, at one millisecond a step and
  // for 20000 steps at most.
  for (int i = 0; i < 20000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(presented.Count(), shown);
}

TEST_F(PlayerTest, FramesOfAnEarlierBindingAreNotDrawn) {
  BindReady();
  auto info = boost::make_shared<tovplayer::VideoFrameDisplayInfo>();
  info->mFrameData = boost::make_shared<playertest::SolidFrame>(16, 16, 0xFF00FF00u);
  info->mHeader = info->mFrameData->GetVideoFrameHeader();
  // The frame carries a freshly made identifier that matches no bind, so it must be dropped before
  // it is stored. The redraw check below shows this: it has no frame to repeat.
  player->DrawNextFrameFromSource(info, QXInterpolator::Create({}, {}), tovcore::utility::Guid::CreateUnique(), 0);
  EXPECT_FALSE(player->RedrawSameVideoFrame());

  // The real path draws, and a second bind leaves that frame behind.
  PlayUntilStarted();
  Advance(2);
  EXPECT_TRUE(player->RedrawSameVideoFrame());
  ASSERT_TRUE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
  // The bind alone makes the stored frame stale; neither a readiness report nor a new frame is
  // needed for that.
  EXPECT_FALSE(player->RedrawSameVideoFrame());
}

TEST_F(PlayerTest, HostTimesBecomeFrameworkSamples) {
  media->mDuration = boost::rational<long long>(1000001, 100000);  // 10.00001 s
  BindReady();
  const tovplayer::Player::Ptr fw = media->mFrameworkPlayer;
  ASSERT_TRUE(fw);
  // The default range truncates the duration.
  EXPECT_EQ(fw->GetStartTime(), 0);
  // 10.00001 s is 480000.48 samples, cut to 480000. The end time names the last sample that plays,
  // counted from 0, hence 479999.
  EXPECT_EQ(fw->GetEndTime(), 479999);

  // `first` is the in point in samples; `last` is the out point rounded up to a sample, less one,
  // but not below `first`. For 1.00001 s that is 48000.48, up to 48001, less one: 48000. The far
  // values would overflow 64 bits if simply multiplied by 48000, so they check that the conversion
  // limits them to the media.
  struct Range {
    const char* what;
    _QXTime64 in, out;
    int64_t first, last;
  } ranges[] = {
      {"1.5 s to 3 s", {3, 2}, {3, 1}, 72000, 143999},
      {"a fractional out sample is rounded up", {0, 1}, {100001, 100000}, 0, 48000},
      {"an empty range", {1, 1}, {1, 1}, 48000, 48000},
      {"an out point far past the end is the end", {0, 1}, {INT64_MAX / 2, 1}, 0, 479999},
      {"points far before the start are the start", {-INT64_MAX / 2, 1}, {-INT64_MAX / 2, 3}, 0, 0},
  };
  for (const Range& r : ranges) {
    player->GetSynchronizer()->SetInOutPoint(&r.in, &r.out);
    EXPECT_EQ(fw->GetLoopBackTime(), r.first) << r.what;
    EXPECT_EQ(fw->GetEndTime(), r.last) << r.what;
  }
  // Relies on the table's last row, which left both points at 0. A row with a real range added
  // after it would make Start succeed and this line fail.
  EXPECT_FALSE(player->GetSynchronizer()->Start(false, false)) << "in equals out";

  // A position may be 480000, one past the last sample, while a range ends at 479999. 1/100000 s
  // is 0.48 of a sample and becomes 1. The range in force is still the empty one at 0, so these
  // rows also show that seeking is not confined to the in and out points.
  struct Position {
    const char* what;
    _QXTime64 time;
    int64_t sample;
  } positions[] = {
      {"before the start", {-1, 2}, 0},
      {"rounded up", {1, 100000}, 1},
      {"two seconds", {2, 1}, 96000},
      {"far past the end", {INT64_MAX / 2, 1}, 480000},
      {"far before the start", {-INT64_MAX / 2, 1}, 0},
  };
  for (const Position& p : positions) {
    player->SetNextFramePos(&p.time);
    EXPECT_EQ(fw->GetPosition(), p.sample) << p.what;
  }

  // In and out points move a position outside them only when asked.
  fw->SetPosition(0);
  SetInOutPointParams range{{1, 1}, {3, 1}, 0, {}};
  player->SetPlayerInOutPoint(&range);
  EXPECT_EQ(fw->GetPosition(), 0);
  range.moveIntoRange = 1;
  player->SetPlayerInOutPoint(&range);
  EXPECT_EQ(fw->GetPosition(), 48000);
  EXPECT_EQ(fw->GetLoopBackTime(), 48000);
  EXPECT_EQ(fw->GetEndTime(), 143999);
}

TEST(PlayRateMeter, OneSecondWindowsGiveTheFrameDurationInTicks) {
  PlayRateMeter meter;
  meter.Start();
  meter.CountFrame(1000);  // opens the window
  EXPECT_EQ(meter.GetRate().numerator, 0);
  // Frame 29 lies 966666666 ns after the window opened, still short of a second, so no rate is
  // given yet.
  for (int i = 1; i <= 29; ++i) meter.CountFrame(1000 + uint64_t(i) * 1000000000 / 30);
  EXPECT_EQ(meter.GetRate().numerator, 0) << "less than a second counted";
  meter.CountFrame(1000 + 1000000000);
  // The frame that opens the window is not counted, so 30 frames fall in the second: 254016000000
  // / 30 = 8467200000 ticks a frame. The denominator is the number of ticks in a second.
  EXPECT_EQ(meter.GetRate().numerator, 8467200000);
  EXPECT_EQ(meter.GetRate().denominator, 254016000000);
  meter.Stop();
  EXPECT_EQ(meter.GetRate().numerator, 0);
}

TEST(PlayerPresentation, PixelAspectRatioWidensOrNarrowsTheWidth) {
  struct Row {
    const char* what;
    int32_t w, h;
    uint32_t num, den;
    int32_t width;
  } rows[] = {
      {"10:11", 720, 480, 10, 11, 654},
      {"16:15", 720, 576, 16, 15, 768},
      {"0:0 counts as square", 720, 576, 0, 0, 720},
      {"a zero denominator counts as square", 720, 576, 4, 0, 720},
  };
  // The width is scaled by num / den and cut to a whole number: 720 * 10 / 11 = 654.5 gives 654,
  // and 720 * 16 / 15 gives 768. The height stays as it is in each row.
  for (const Row& r : rows) {
    tovmediatypes::VideoFrameHeader header{};
    header.boundsRight = r.w;
    header.boundsBottom = r.h;
    header.parNumerator = r.num;
    header.parDenominator = r.den;
    int32_t w = 0, h = 0;
    QXPlayer::GetPixelAspectRatioCorrectionDimensions(header, w, h);
    EXPECT_EQ(w, r.width) << r.what;
    EXPECT_EQ(h, r.h) << r.what;
  }
}

// A poster record of three one-pixel rows A, B, C.
struct PosterRows {
  // Three different values, so a reversed, shifted or repeated row shows up in the comparison.
  uint32_t rows[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
  // The record points into this object rather than holding a copy, so the object must outlive its
  // use. A full picture takes 3 rows of 4 bytes, 12 in all, and dataSize may claim less.
  _QXGetFrameNotifyData Record(uint8_t sameRowOrder, int32_t dataSize) {
    _QXGetFrameNotifyData r{};
    r.rowBytes = 4, r.width = 1, r.height = 3;
    r.pixelAspectNumerator = r.pixelAspectDenominator = 1;
    r.sameRowOrder = sameRowOrder;
    r.dataSize = dataSize;
    r.pixels = rows;
    return r;
  }
};

std::vector<uint32_t> PosterPixels(const QXLayerTransactionPtr& t) {
  const QXLayerPropertyUpdatePtr update = t->FindUpdate("root");
  std::vector<uint32_t> out(3);
  std::memcpy(out.data(), update->GetBaseAddress(), 12);
  return out;
}

TEST(PlayerPresentation, PostersReadOnlyTheRowsTheRecordHolds) {
  PosterRows p;
  const std::vector<uint32_t> reversed{p.rows[2], p.rows[1], p.rows[0]}, kept{p.rows[0], p.rows[1], p.rows[2]},
      zero(3, 0);
  // It is all or nothing: 8 bytes would hold two whole rows, yet the picture stays zero. The size
  // of -1 guards the comparison's sign, since as an unsigned number it would pass for a huge
  // block.
  struct Row {
    const char* what;
    uint8_t sameRowOrder;
    int32_t dataSize;
    std::vector<uint32_t> pixels;
  } rows[] = {
      {"rows reversed", 0, 12, reversed},
      {"rows kept", 1, 12, kept},
      {"too small a block, reversed", 0, 11, zero},
      {"too small a block, kept", 1, 8, zero},
      {"a negative size", 1, -1, zero},
  };
  for (const Row& r : rows) {
    const QXLayerTransactionPtr t = QXPlayer::CreateStillFrame(p.Record(r.sameRowOrder, r.dataSize));
    EXPECT_EQ(PosterPixels(t), r.pixels) << r.what;
    // Half of the height of 3. The layer keeps the record's geometry even when its pixels were
    // refused.
    EXPECT_EQ(t->mRootLayer->mProperties.Property(kQXCenterY), 1.5f) << r.what;
  }
}

TEST_F(PlayerTest, ThePosterShowsUntilTheFirstFrameAndAfterEachBind) {
  PosterRows p;
  _QXGetFrameNotifyData record = p.Record(1, 12);
  player->SetPosterImage(&record);
  EXPECT_TRUE(player->DisplayPosterFrame());
  EXPECT_FALSE(player->RedrawSameVideoFrame());
  BindReady();
  PlayUntilStarted();
  Advance(1);
  EXPECT_FALSE(player->DisplayPosterFrame()) << "a frame was presented";
  EXPECT_TRUE(player->RedrawSameVideoFrame());
  // Null media is a valid request that unbinds, so the answer is true. The poster itself survives
  // binds and unbinds until it is replaced by null below.
  ASSERT_TRUE(player->BindClipToPlayer(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(player->ReadyToPlay());
  EXPECT_TRUE(player->DisplayPosterFrame()) << "the unbind forgot the frame";
  player->SetPosterImage(nullptr);
  EXPECT_FALSE(player->DisplayPosterFrame());
}

TEST_F(PlayerTest, PerformanceDataBeforeReadinessWhilePlayingAndPaused) {
  struct Seen {
    int dropped = 0, profiles = 0, lasts = 0;
    // The stamps start at -1 to tell "no record seen" from a real 0. `unrecorded` gathers the
    // later stamps by OR, so a single nonzero one in any record remains visible.
    int64_t firstStamp0 = -1, firstStamp1 = -1, unrecorded = 0;
  };
  // The lambdas capture nothing, so that they convert to plain function pointers; their counts
  // travel through refCon.
  auto dropped = [](void* refCon, QXDroppedFrameRecord) { ++static_cast<Seen*>(refCon)->dropped; };
  auto profile = [](bool last, void* refCon, QXProfileFrameStruct r) {
    Seen& s = *static_cast<Seen*>(refCon);
    if (s.profiles++ == 0) s.firstStamp0 = r.stamps[0], s.firstStamp1 = r.stamps[1];
    s.lasts += last;
    for (int i = 4; i < QX_PROFILE_STAMPS; ++i) s.unrecorded |= r.stamps[i];
    EXPECT_STREQ(r.labels[0], "kProfileNewFrame");
    EXPECT_EQ(r.labels[4], nullptr);
  };
  auto read = [&](Seen& seen) {
    QXPerformanceData d{};
    d.droppedFrameProc = dropped;
    d.profileProc = profile;
    d.refCon = &seen;
    player->GetPerformanceData(&d);
    return d;
  };

  Seen before;
  QXPerformanceData d = read(before);
  EXPECT_EQ(d.framesPresented, 0);
  // -1 means the number of dropped frames is not known, which holds before a framework player
  // exists and again while one is playing. It becomes a real count after the pause.
  EXPECT_EQ(d.framesDropped, -1);
  EXPECT_EQ(before.profiles, 0);

  BindReady();
  // Every shown frame measures the output latency onto the video stream,
  // whatever kind of stream it is.
  const tovplayer::PlaybackStream::Ptr video = media->mFrameworkPlayer->GetVideoPlaybackStream();
  ASSERT_TRUE(video);
  // A value no measurement gives, so that a latency of 0 or more later proves that showing frames
  // wrote it.
  video->SetOutputLatency(-1);
  PlayUntilStarted();
  Advance(3);
  // A frame's record is pushed after its notice: the notice of a later
  // frame comes once the first one's record is in.
  Advance(1);
  EXPECT_GE(video->GetOutputLatency(), 0);
  Seen playing;
  d = read(playing);
  EXPECT_EQ(d.framesDropped, -1) << "not read while playing";
  EXPECT_GE(d.framesPresented, 1);
  // The display thread may add records after the report was taken.
  EXPECT_GE(playing.profiles, 1);
  // The report was taken first and the history is counted afterwards, so the count may have grown
  // in between; equality would fail at random.
  EXPECT_LE(size_t(playing.profiles), player->GetProfileCount());
  EXPECT_EQ(playing.lasts, 1);
  EXPECT_EQ(playing.firstStamp0, 0);
  EXPECT_GE(playing.firstStamp1, 0);
  EXPECT_EQ(playing.unrecorded, 0) << "stamps that were never taken are 0";

  const size_t from = play.Count();
  player->Pause();
  ASSERT_TRUE(play.WaitFor(kQXPlayStop, from));
  Seen paused;
  d = read(paused);
  EXPECT_EQ(d.framesDropped, 0);
  EXPECT_EQ(paused.dropped, 0);
}

TEST_F(PlayerTest, ProfileHistoryIsBounded) {
  // Frames 0 to kMaxProfileHistory + 4 are pushed, five more than fit. Frames 0 to 4 are dropped,
  // which leaves frame 5 at index 0.
  for (size_t i = 0; i < QXPlayer::kMaxProfileHistory + 5; ++i) {
    player->SetCurrentProfileFrameNumber(int64_t(i));
    player->PushCurrentProfileStruct();
  }
  EXPECT_EQ(player->GetProfileCount(), QXPlayer::kMaxProfileHistory);
  EXPECT_EQ(player->GetProfileData(0).frameNumber, 5) << "the oldest records go first";
}

TEST_F(PlayerTest, FailuresReachTheBindCallbackWhichMayCallThePlayerBack) {
  // A bind callback that plays on the same thread: the failure arrives
  // outside the draw mutex.
  std::atomic<int> replayed{0};
  bind.OnHeard([&](uint32_t status) {
    // Adds 1 for the call and another 1 if the nested Play succeeds, so a total of 1 means one
    // failure notice whose Play was refused. If the notice were sent with the draw mutex held,
    // this call could block on it.
    if (status == kQXFailure) replayed += 1 + int(player->Play(true));
  });
  media->mThrowOnSetup = true;
  EXPECT_FALSE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
  EXPECT_EQ(bind.Statuses(), std::vector<uint32_t>{kQXFailure});
  EXPECT_EQ(replayed.load(), 1);

  // Media that builds no framework player is not reported ready.
  media->mThrowOnSetup = false;
  media->mNoPlayer = true;
  ASSERT_TRUE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
  media->mReady = true;
  player->NotifyIfReady(false);
  // The bind itself was accepted, since setup no longer throws; the second failure comes from
  // NotifyIfReady, which finds the media ready but gets no framework player from it.
  EXPECT_EQ(bind.Statuses(), (std::vector<uint32_t>{kQXFailure, kQXFailure}));
  EXPECT_FALSE(player->Play(false));
  EXPECT_FALSE(player->GetPlayerPlaying());

  // Invalid media changes nothing and tells nobody.
  media->mValid = false;
  EXPECT_FALSE(player->BindClipToPlayer(media.get(), &params, &Heards::Proc, &bind));
  EXPECT_EQ(bind.Count(), 2u);
}

TEST_F(PlayerTest, ACallbackThatThrowsIsDroppedAndTheNextNoticeStillComes) {
  auto thrower = [](_QXResult* r, QXStatusEnum s) {
    // The status is recorded before the throw, so the list shows that the callback ran. Two binds
    // are needed because each one reports readiness once, and an exception escaping NotifyIfReady
    // would fail the test.
    Heards::Proc(r, s);
    throw std::runtime_error("host callback");
  };
  media->mReady = true;
  for (int binds = 0; binds < 2; ++binds) {
    ASSERT_TRUE(player->BindClipToPlayer(media.get(), &params, thrower, &bind));
    player->NotifyIfReady(false);
  }
  EXPECT_EQ(bind.Statuses(), (std::vector<uint32_t>{kQXSuccess, kQXSuccess}));
}

TEST_F(PlayerTest, AFrameworkErrorStopsPlayAndReachesThePlayCallback) {
  BindReady();
  // No output device to start: every start of the framework player fails.
  device.SetManualRendering(false);
  tovaudiodevice::SetCurrentDevice(tovaudiodevice::AudioDevicePtr());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const size_t from = play.Count();
    // Play answers true because the request was accepted; the failed start is reported afterwards
    // through the play callback. The second attempt shows that one error does not block later
    // starts.
    EXPECT_TRUE(player->Play(false));
    ASSERT_TRUE(play.WaitFor(kQXPlayerError, from)) << "attempt " << attempt;
    EXPECT_FALSE(player->GetPlayerPlaying());
    // The framework player stays: the host may start it again.
    EXPECT_EQ(media->mCreatePlayerCalls, 1);
  }
  for (const playertest::Heard& h : play.All()) {
    if (h.status == kQXPlayerError) {
      EXPECT_EQ(h.sender, player->GetBindingHeader());
    }
  }
  // The device is shared by the whole process, so manual rendering is put back before the fixture
  // is torn down.
  device.SetManualRendering(true);
}

TEST_F(PlayerTest, ASequenceNotReadyAnswersPlayWithoutPlaying) {
  const auto sequence = boost::make_shared<TestMedia>(kQXSequenceKind);
  ASSERT_TRUE(player->BindClipToPlayer(sequence.get(), &params, &Heards::Proc, &bind));
  // Unlike a clip, which answers false before readiness, a sequence accepts the call without
  // starting anything or making a framework player. The loop request still reaches the
  // synchronizer.
  EXPECT_TRUE(player->Play(true));
  EXPECT_FALSE(player->GetPlayerPlaying());
  EXPECT_EQ(sequence->mCreatePlayerCalls, 0);
  EXPECT_TRUE(player->GetSynchronizer()->GetLoop());
}

TEST_F(PlayerTest, APlayerWithoutDisplayHasNoSurfaceAndPlaysAudioOnly) {
  DrawFrameParams none{};
  none.noDisplay = 1;
  const auto audioOnly = boost::make_shared<QXPlayer>(&none, &Heards::Proc, &play);
  audioOnly->Init();
  EXPECT_FALSE(audioOnly->GetSurface());
  // There is no surface to draw the display on, so the call has to cope with that and return.
  audioOnly->EnableHeadsUpDisplay(true);
  ASSERT_TRUE(audioOnly->BindClipToPlayer(media.get(), nullptr, &Heards::Proc, &bind));
  EXPECT_FALSE(media->mSetupWithParams);
  EXPECT_TRUE(audioOnly->AudioOnly());
  media->mReady = true;
  audioOnly->NotifyIfReady(false);
  ASSERT_TRUE(media->mFrameworkPlayer);
  EXPECT_FALSE(media->mFrameworkPlayer->GetVideoPlaybackStream());
}

// ---- the framework's start-up ----

std::atomic<int> sStarts{0};
// Plain functions with a counter at namespace scope, because the initializer is passed as a
// function pointer and cannot carry state.
bool CountingStart() {
  ++sStarts;
  return true;
}
bool FailingStart() { return false; }

TEST(PlayerFramework, StartsAgainAfterATerminateAndReportsAFailedStart) {
  QXPlayer::SetFrameworkInitializerForTesting(&CountingStart);
  sStarts = 0;
  EXPECT_TRUE(QXPlayer::InitializeTOVPlayer());
  EXPECT_TRUE(QXPlayer::InitializeTOVPlayer());
  // The second call found the framework running and did not start it again. Terminate clears that
  // state, which is why the next call counts a second start.
  EXPECT_EQ(sStarts.load(), 1);
  QXPlayer::Terminate();
  EXPECT_TRUE(QXPlayer::InitializeTOVPlayer());
  EXPECT_EQ(sStarts.load(), 2) << "a terminated framework is started again";

  QXPlayer::SetFrameworkInitializerForTesting(&FailingStart);
  // The framework was running a moment ago and was not terminated, so installing an initializer
  // must itself force a new start; otherwise this would answer true.
  EXPECT_FALSE(QXPlayer::InitializeTOVPlayer());
  // Null brings back the real initializer, and the last call leaves the process with a running
  // framework.
  QXPlayer::SetFrameworkInitializerForTesting(nullptr);
  EXPECT_TRUE(QXPlayer::InitializeTOVPlayer());
}

}  // namespace
