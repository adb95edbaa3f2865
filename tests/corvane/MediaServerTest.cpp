// The media server program through the link: real files made with the
// ffmpeg program, opened, described and rendered into shared memory by the
// helper the link starts, and the helper's loss.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "support/MediaFixtures.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace fs = std::filesystem;
using corvane::testcontrol::GetScript;

namespace {

fs::path sMedia;

std::u16string Path(const char* name) { return tovcore::UTF8to16((sMedia / name).string()); }

// The grey the video fixture draws in frame n.
int ExpectedGrey(int n) { return n * 4; }

// The grey at the middle of a BGRA frame block (its blue and red agree).
int GreyOf(const processcoordination::BinaryReferencePtr& block) {
  const auto* h = static_cast<const tovmediatypes::VideoFrameHeader*>(block->MapIntoCurrentProcess());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(h) + h->PixelOffset() + 100 * h->rowBytes + 4 * 160;
  return std::abs(p[0] - p[2]) <= 2 ? p[0] : -1;
}

corvane::RationalTime InsideFrame(int n) { return corvane::RationalTime(n * 1000 + 500, 30000); }

}  // namespace

class MediaServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sMedia = fs::temp_directory_path() / ("vx-media-" + std::to_string(::getpid()));
    ASSERT_TRUE(MakeMediaSet(sMedia));
    // The set's picture with B-frames (which lossless coding never uses),
    // some of which no other frame refers to.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i \"color=c=black:s=320x240:r=30:d=2,format=gray,geq=lum='N*4'\" "
                  "-c:v libx264 -qp 4 -x264-params bframes=3:b-adapt=0 -g 30 -pix_fmt yuv420p",
                  sMedia / "bframes.mp4"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sMedia, ec);
  }
  void SetUp() override {
    corvane::testcontrol::Reset();
    GetScript().mediaLink = corvane::MediaLinkKind::kMediaServer;
    TrackedBlocks().clear();
    mServer = GetFileServer();
    ASSERT_TRUE(mServer);
  }
  void TearDown() override {
    mServer.reset();
    const std::vector<std::string> servers = corvane::testcontrol::GetCounters().mediaServerBlockPrefixes;
    corvane::testcontrol::Reset();
    EXPECT_TRUE(LeftBlocks().empty()) << "blocks left in /dev/shm";
    for (const std::string& prefix : servers) EXPECT_TRUE(WaitUntilNoneUnder(prefix)) << "blocks left by " << prefix;
  }
  void RendersEachFrameAsked(const char* file);
  corvane::FileServerPtr mServer;
};

TEST_F(MediaServerTest, OpensAndDescribesEachKindOfFile) {
  Opened movie = Open(mServer, Path("clip.mp4"));
  ASSERT_EQ(movie.status, 0) << tovcore::UTF16to8(movie.message);
  const corvane::SourceInfo& m = movie.source->GetSourceInfo();
  EXPECT_TRUE(m.mHasVideo);
  EXPECT_TRUE(m.mHasAudio);
  EXPECT_EQ(m.mFrameSize.width, 320);
  EXPECT_EQ(m.mFrameSize.height, 240);
  EXPECT_EQ(m.mFrameRate.GetTicks(), tovmediatypes::kTicksPerSecond / 30);
  EXPECT_EQ(m.mAudioSampleRate.GetTicks(), tovmediatypes::kFrameRate_Audio48000);
  EXPECT_NEAR(boost::rational_cast<double>(m.mDuration), 2.0, 0.05);
  EXPECT_EQ(m.mName, Path("clip.mp4"));
  EXPECT_NE(m.mMediaProducerDescription.find(u"h264"), std::u16string::npos);
  ASSERT_FALSE(m.mPixelFormatList.empty());
  EXPECT_EQ(m.mPixelFormatList.back(), tovmediatypes::kPixelFormat_BGRA_4444_8u);
  Answer<std::string> xmp;
  movie.source->RenderXMP(0, 2, [&](corvane::ConnectionStatus s, const std::string& t) { xmp.Set(s == 0 ? t : ""); });
  EXPECT_NE(xmp.Wait()->find("<dc:title>Fixture</dc:title>"), std::string::npos);

  struct Row {
    const char* name;
    int64_t sampleTicks;
    size_t channels;
  } sounds[] = {{"tone.wav", tovmediatypes::kFrameRate_Audio48000, 1},
                {"tone.flac", tovmediatypes::kFrameRate_Audio44100, 1}};
  for (const Row& r : sounds) {
    Opened o = Open(mServer, Path(r.name));
    ASSERT_EQ(o.status, 0) << r.name;
    EXPECT_FALSE(o.source->HasVideo()) << r.name;
    EXPECT_TRUE(o.source->HasAudio()) << r.name;
    EXPECT_EQ(o.source->GetAudioSampleRate().GetTicks(), r.sampleTicks) << r.name;
    EXPECT_EQ(o.source->GetAudioChannelLayout().size(), r.channels) << r.name;
    EXPECT_NEAR(boost::rational_cast<double>(o.source->GetDuration()), 1.0, 0.05) << r.name;
  }
}

TEST_F(MediaServerTest, MissingFileAndFileThatIsNotMediaAnswerOfflineWithCode1) {
  for (const char* name : {"missing.mp4", "notes.mp4"}) {
    Opened o = Open(mServer, Path(name));
    EXPECT_EQ(o.status, corvane::kConnectionStatus_Offline) << name;
    EXPECT_FALSE(o.source) << name;
    EXPECT_EQ(o.code, corvane::kOpenCode_Failed) << name;
    EXPECT_FALSE(o.message.empty()) << name;
  }
}

TEST_F(MediaServerTest, FrameAtATimeIsThatFrameInEveryOrder) {
  for (const char* file : {"clip.mp4", "bframes.mp4"}) {
    SCOPED_TRACE(file);
    RendersEachFrameAsked(file);
  }
}

void MediaServerTest::RendersEachFrameAsked(const char* file) {
  Opened o = Open(mServer, Path(file));
  ASSERT_TRUE(o.source);
  corvane::VideoRenderOptions options;
  options.SetPixelFormats({tovmediatypes::kPixelFormat_BGRA_4444_8u});
  corvane::VideoRendererPtr renderer = GetVideoRenderer(o.source, options);
  ASSERT_TRUE(renderer);
  // Forward one by one (each the frame the server works ahead on), a jump
  // ahead, back (a seek), the last frame and back from it; then at the very
  // start of each frame's time.
  const int inside[] = {0, 1, 2, 3, 20, 45, 10, 11, 59, 58, 59};
  const int atStart[] = {12, 13, 14, 30, 29};
  for (size_t i = 0; i < std::size(inside) + std::size(atStart); ++i) {
    const bool start = i >= std::size(inside);
    const int n = start ? atStart[i - std::size(inside)] : inside[i];
    Rendered r = RenderVideo(renderer, start ? corvane::RationalTime(n, 30) : InsideFrame(n));
    ASSERT_EQ(r.status, 0) << n;
    ASSERT_TRUE(r.block) << n;
    const auto* h = static_cast<const tovmediatypes::VideoFrameHeader*>(r.block->MapIntoCurrentProcess());
    ASSERT_EQ(h->boundsRight, 320);
    ASSERT_EQ(h->boundsBottom, 240);
    EXPECT_NEAR(GreyOf(r.block), ExpectedGrey(n), 2) << "frame " << n;
  }
}

// Frame blocks are written again once the engine has let them go: frames
// it still holds never change, however many it holds, and every later
// frame is the one asked for.
TEST_F(MediaServerTest, HeldFramesKeepTheirPicturesWhileReleasedBlocksAreWrittenAgain) {
  Opened o = Open(mServer, Path("clip.mp4"));
  ASSERT_TRUE(o.source);
  corvane::VideoRendererPtr renderer = GetVideoRenderer(o.source, corvane::VideoRenderOptions());
  ASSERT_TRUE(renderer);
  std::map<int, processcoordination::BinaryReferencePtr> held;
  auto render = [&](int n) {
    Rendered r = RenderVideo(renderer, InsideFrame(n));
    ASSERT_EQ(r.status, 0) << n;
    ASSERT_TRUE(r.block) << n;
    held[n] = r.block;
  };
  auto checkHeld = [&](const char* when) {
    for (const auto& [n, block] : held) EXPECT_NEAR(GreyOf(block), ExpectedGrey(n), 2) << when << ": frame " << n;
  };
  // More frames held at once than a pool keeps.
  const int many = int(processcoordination::BinaryDataPool::kMaxObjects) + 3;
  for (int n = 0; n < many; ++n) render(n);
  checkHeld("all held");
  // Every other one let go; then on forward, a seek back, and on again.
  for (int n = 0; n < many; n += 2) held.erase(n);
  for (int n : {many, many + 1, many + 2, 30, 31, 32, 4, 5, 6}) {
    render(n);
    checkHeld("after a later frame");
    held.erase(held.begin());  // the lowest frame held goes
  }
  held.clear();
  // Sequentially with each frame let go before the next: the steady state.
  for (int n = 40; n < 50; ++n) {
    render(n);
    checkHeld("one at a time");
    held.clear();
  }
}

// A block reached by a seek holds the samples of the same block reached by
// decoding on from the start, also when the medium's rate is resampled
// (44.1 kHz to 48 kHz), whose phase a seek must not shift.
TEST_F(MediaServerTest, AudioReachedByASeekIsTheSameAsDecodedOn) {
  for (const char* file : {"tone.flac", "clip.mp4"}) {
    SCOPED_TRACE(file);
    Opened o = Open(mServer, Path(file));
    ASSERT_TRUE(o.source);
    corvane::AudioRendererPtr onward = GetAudioRenderer(o.source, 48000, 2, 4800);
    corvane::AudioRendererPtr seeking = GetAudioRenderer(o.source, 48000, 2, 4800);
    ASSERT_TRUE(onward && seeking);
    Rendered decodedOn;
    for (int block = 0; block <= 7; ++block) decodedOn = RenderAudio(onward, corvane::RationalTime(block, 10));
    const Rendered sought = RenderAudio(seeking, corvane::RationalTime(7, 10));
    ASSERT_EQ(decodedOn.status, 0);
    ASSERT_EQ(sought.status, 0);
    ASSERT_EQ(decodedOn.block->Size(), sought.block->Size());
    const auto* a = static_cast<const float*>(decodedOn.block->MapIntoCurrentProcess());
    const auto* b = static_cast<const float*>(sought.block->MapIntoCurrentProcess());
    float worst = 0, loudest = 0;
    for (size_t i = 0; i < decodedOn.block->Size() / sizeof(float); ++i) {
      worst = std::max(worst, std::abs(a[i] - b[i]));
      loudest = std::max(loudest, std::abs(a[i]));
    }
    EXPECT_GT(loudest, 0.1f);
    EXPECT_LT(worst, 1e-4f);
  }
}

TEST_F(MediaServerTest, AudioAtATimeIsTheTone) {
  Opened o = Open(mServer, Path("tone.wav"));
  ASSERT_TRUE(o.source);
  corvane::AudioRendererPtr renderer = GetAudioRenderer(o.source, 48000, 2, 4800);
  ASSERT_TRUE(renderer);
  // The lavfi tone: amplitude 1/8, sample i = sin(2 pi 440 i / 48000).
  for (int start : {0, 4800, 24000, 2400}) {
    Rendered r = RenderAudio(renderer, corvane::RationalTime(start, 48000));
    ASSERT_EQ(r.status, 0) << start;
    ASSERT_EQ(r.block->Size(), 4800u * 2 * 4);
    const auto* f = static_cast<const float*>(r.block->MapIntoCurrentProcess());
    for (int i = 0; i < 4800; i += 7) {
      const double expected = std::sin(2 * M_PI * 440.0 * (start + i) / 48000.0) / 8;
      ASSERT_NEAR(f[2 * i], expected, 2e-3) << "sample " << start + i;
      ASSERT_NEAR(f[2 * i + 1], expected, 2e-3) << "sample " << start + i;
    }
  }
  // Past the end: silence.
  Rendered tail = RenderAudio(renderer, corvane::RationalTime(3));
  ASSERT_EQ(tail.status, 0);
  const auto* f = static_cast<const float*>(tail.block->MapIntoCurrentProcess());
  for (int i = 0; i < 4800 * 2; ++i) ASSERT_EQ(f[i], 0.0f);
}

// A killed helper is started again by the next call that needs it: the
// source is opened there again, and its renderers render on, the same
// frames and sound as before. When no helper can be started again, the
// render fails with the link's status.
TEST_F(MediaServerTest, AKilledHelperIsStartedAgainAndItsRenderersRenderOn) {
  Opened o = Open(mServer, Path("clip.mp4"));
  ASSERT_TRUE(o.source);
  corvane::VideoRendererPtr video = GetVideoRenderer(o.source, corvane::VideoRenderOptions());
  corvane::AudioRendererPtr audio = GetAudioRenderer(o.source, 48000, 2, 4800);
  ASSERT_TRUE(video);
  ASSERT_TRUE(audio);
  const Rendered before = RenderAudio(audio, corvane::RationalTime(1, 2));
  ASSERT_EQ(before.status, 0);
  ASSERT_EQ(RenderVideo(video, InsideFrame(3)).status, 0);
  const std::vector<pid_t> first = HelperChildren("vistarix-mediaserver");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);

  const Rendered frame = RenderVideo(video, InsideFrame(20));
  ASSERT_EQ(frame.status, 0);
  ASSERT_TRUE(frame.block);
  EXPECT_EQ(GreyOf(frame.block), ExpectedGrey(20));
  const Rendered again = RenderAudio(audio, corvane::RationalTime(1, 2));
  ASSERT_EQ(again.status, 0);
  ASSERT_TRUE(again.block && before.block);
  ASSERT_EQ(again.block->Size(), before.block->Size());
  EXPECT_EQ(std::memcmp(again.block->MapIntoCurrentProcess(), before.block->MapIntoCurrentProcess(),
                        size_t(before.block->Size())),
            0);
  const std::vector<pid_t> second = HelperChildren("vistarix-mediaserver");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  // No helper to start: the render fails.
  GetScript().mediaServerProgram = "vistarix-no-such-helper";
  ASSERT_EQ(::kill(second[0], SIGKILL), 0);
  const Rendered lost = RenderVideo(video, InsideFrame(5));
  EXPECT_NE(lost.status, 0);
  EXPECT_FALSE(lost.block);
}

TEST_F(MediaServerTest, MissingHelperAnswersOfflineUnavailable) {
  GetScript().mediaServerProgram = "vistarix-no-such-helper";
  mServer = GetFileServer();
  Opened o = Open(mServer, Path("clip.mp4"));
  EXPECT_EQ(o.status, corvane::kConnectionStatus_Offline);
  EXPECT_EQ(o.code, corvane::kOpenCode_Unavailable);
  EXPECT_NE(o.message.find(u"missing"), std::u16string::npos) << tovcore::UTF16to8(o.message);
}
