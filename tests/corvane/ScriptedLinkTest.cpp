// The scripted media link: sources from the script, synthetic frames and
// tone, and the per-call faults, answered on link threads only.
#include <cmath>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "corvane/FrameBlock.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Clock.h"
#include "tovmediatypes/DisplayPixelFormats.h"

using corvane::testcontrol::Fault;
using corvane::testcontrol::GetScript;
using tovmediatypes::VideoFrameHeader;

// Runs the scripted media link through its file server, sources and renderers and checks what
// comes back. The fixture puts one 640 by 360 source in the script, and each test then changes the
// script's faults or gate before the call they should affect. Answers arrive in callbacks on link
// threads, so tests park them in Answer objects and wait there before checking. The script is
// shared state outside the fixture, which is why it is reset before and after each test.
class ScriptedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::testcontrol::Reset();
    // Set after Reset, which would otherwise undo it, and before GetFileServer, so that the server
    // obtained below answers from the script.
    GetScript().mediaLink = corvane::MediaLinkKind::kScripted;
    corvane::testcontrol::SourceSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.producer = u"Test camera";
    spec.xmp = "<x/>";
    GetScript().sources[u"/media/clip.mov"] = spec;
    mServer = GetFileServer();
    ASSERT_TRUE(mServer);
  }
  void TearDown() override {
    corvane::testcontrol::Reset();
    // The time scale is set through a free function and not held by the fixture, so a changed
    // value would carry over into the next test.
    tovcore::clock::SetTimeScale(1.0);
  }
  corvane::FileServerPtr mServer;
};

TEST_F(ScriptedLinkTest, OpenAnswersAsScriptedOnALinkThread) {
  // The last two values of a Fault come back as the answer's code and message, while the status is
  // 1 for every refusal. Code 0 with status 1 is therefore still a failure, and callers must judge
  // by status, not by code.
  struct Row {
    const char* what;
    std::u16string path;
    Fault fault;
    corvane::ConnectionStatus status;
    int32_t code;
    std::u16string message;
  } rows[] = {
      {"known medium", u"/media/clip.mov", Fault(), 0, 0, u""},
      {"unknown path", u"/media/none.mov", Fault(), 1, corvane::kOpenCode_Failed, u"no such medium: /media/none.mov"},
      {"offline with code and message", u"/media/clip.mov", Fault{Fault::kOffline, 0, -1, 42, u"busy"}, 1, 42, u"busy"},
      {"offline with code 0", u"/media/clip.mov", Fault{Fault::kOffline, 0, -1, 0, u""}, 1, 0, u""},
      {"delayed, on the second thread", u"/media/clip.mov", Fault{Fault::kAnswer, 5, 1, 0, u""}, 0, 0, u""},
  };
  for (const Row& r : rows) {
    GetScript().open = r.fault;
    // Shared with the callback by value, so a late answer still has somewhere to land if a failed
    // assertion ends the test first.
    auto answer = std::make_shared<Answer<Opened>>();
    mServer->OpenFile(
        [answer](corvane::ConnectionStatus s, corvane::SourcePtr src, const std::u16string&, int32_t code,
                 const std::u16string& message) {
          answer->Set(Opened{s, src, code, message});
        },
        tovcore::filesupport::File(r.path));
    auto got = answer->Wait();
    ASSERT_TRUE(got) << r.what;
    EXPECT_NE(answer->Thread(), std::this_thread::get_id()) << r.what;
    EXPECT_EQ(got->status, r.status) << r.what;
    EXPECT_EQ(got->code, r.code) << r.what;
    EXPECT_EQ(got->message, r.message) << r.what;
    // A source is handed over exactly when the status is 0; a refused open gives null.
    EXPECT_EQ(bool(got->source), r.status == 0) << r.what;
  }
  // Kept out of the table because this fault leaves the call as an exception instead of reaching
  // the callback as a status.
  GetScript().open = Fault{Fault::kLinkError};
  EXPECT_THROW(Open(mServer, u"/media/clip.mov"), corvane::LinkError);
}

TEST_F(ScriptedLinkTest, NoAnswerAndHeldAnswers) {
  GetScript().open = Fault{Fault::kNoAnswer};
  auto never = std::make_shared<Answer<Opened>>();
  mServer->OpenFile(
      [never](corvane::ConnectionStatus s, corvane::SourcePtr, const std::u16string&, int32_t, const std::u16string&) {
        never->Set(Opened{s, nullptr, 0, u""});
      },
      tovcore::filesupport::File(u"/media/clip.mov"));
  // Has would also be false for an answer still on its way, so the link is waited for before the
  // absence is checked.
  corvane::testcontrol::WaitForLink();
  EXPECT_FALSE(never->Has());

  // A fault stays in the script until it is replaced. Left at kNoAnswer, the held request below
  // would never be answered and its Wait would fail.
  GetScript().open = Fault();
  corvane::testcontrol::SourceGate().Close();
  auto held = std::make_shared<Answer<Opened>>();
  mServer->OpenFile(
      [held](corvane::ConnectionStatus s, corvane::SourcePtr, const std::u16string&, int32_t, const std::u16string&) {
        held->Set(Opened{s, nullptr, 0, u""});
      },
      tovcore::filesupport::File(u"/media/clip.mov"));
  // Needs no wait: the gate was closed before the request was made, so the answer cannot have
  // passed it yet.
  EXPECT_FALSE(held->Has());
  corvane::testcontrol::SourceGate().Open();
  ASSERT_TRUE(held->Wait());
}

TEST_F(ScriptedLinkTest, SourceDescribesItsSpec) {
  Opened o = Open(mServer, u"/media/clip.mov");
  ASSERT_TRUE(o.source);
  const corvane::Source& s = *o.source;
  EXPECT_TRUE(s.HasVideo());
  EXPECT_TRUE(s.HasAudio());
  EXPECT_EQ(s.GetFrameSize().width, 640);
  EXPECT_EQ(s.GetFrameSize().height, 360);
  EXPECT_EQ(s.GetName(), u"/media/clip.mov");
  EXPECT_EQ(s.GetSourceInfo().mMediaProducerDescription, u"Test camera");
  // SetUp gives no duration, sample rate or channels, so these are the values a source has when
  // its spec leaves them alone.
  EXPECT_EQ(s.GetDuration(), corvane::RationalTime(2));
  EXPECT_EQ(s.GetAudioSampleRate().GetTicks(), tovmediatypes::kFrameRate_Audio48000);
  EXPECT_EQ(s.GetAudioChannelLayout().size(), 2u);
  Answer<std::string> xmp;
  // A failed status is turned into "?", so text delivered along with an error cannot pass for the
  // expected XMP.
  o.source->RenderXMP(0, 1, [&](corvane::ConnectionStatus st, const std::string& t) { xmp.Set(st == 0 ? t : "?"); });
  EXPECT_EQ(*xmp.Wait(), "<x/>");
}

TEST_F(ScriptedLinkTest, FramesCarryTheirNumberTimeSizeAndFormat) {
  Opened o = Open(mServer, u"/media/clip.mov");
  ASSERT_TRUE(o.source);
  using namespace tovmediatypes;
  // Bounds of 0 by 0 keep the source's size; other bounds are taken as they are, without keeping
  // its shape, and then divided by the downsample factors. So 320 by 200 with {2, 2} gives 160 by
  // 100, not 160 by 90, and {1, 2} halves only the height, 360 to 180. An empty format list gives
  // 8-bit BGRA, and a format the link cannot make is passed over for the next.
  struct Row {
    const char* what;
    std::vector<PixelFormat> formats;
    std::pair<int, int> bounds, downsample;
    PixelFormat format;
    int width, height;
  } rows[] = {
      {"defaults", {}, {0, 0}, {1, 1}, kPixelFormat_BGRA_4444_8u, 640, 360},
      {"bounds and downsample", {kPixelFormat_BGRA_4444_8u}, {320, 200}, {2, 2}, kPixelFormat_BGRA_4444_8u, 160, 100},
      {"UYVY", {kPixelFormat_UYVY_422_8u_709}, {0, 0}, {1, 1}, kPixelFormat_UYVY_422_8u_709, 640, 360},
      {"planar after one it cannot make",
       {kPixelFormat_BGRA_4444_32f, kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709},
       {0, 0},
       {1, 2},
       kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709,
       640,
       180},
  };
  for (const Row& r : rows) {
    corvane::VideoRenderOptions options;
    options.SetPixelFormats(r.formats);
    options.SetBounds(r.bounds.first, r.bounds.second);
    options.SetDownsampleFactor(r.downsample.first, r.downsample.second);
    corvane::VideoRendererPtr renderer = GetVideoRenderer(o.source, options);
    ASSERT_TRUE(renderer) << r.what;
    const corvane::RationalTime time(7, 10);  // frame 21 at 30 frames a second
    Rendered f = RenderVideo(renderer, time);
    ASSERT_EQ(f.status, 0) << r.what;
    ASSERT_TRUE(f.block) << r.what;
    const auto* h = static_cast<const VideoFrameHeader*>(f.block->MapIntoCurrentProcess());
    corvane::FrameLayout layout;
    ASSERT_TRUE(corvane::ComputeFrameLayout(r.format, r.width, r.height, layout));
    EXPECT_EQ(f.block->Size(), corvane::FrameBlockBytes(layout)) << r.what;
    EXPECT_EQ(h->version, 6u) << r.what;
    EXPECT_EQ(h->formatName, r.format.name) << r.what;
    EXPECT_EQ(h->boundsRight, r.width) << r.what;
    EXPECT_EQ(h->boundsBottom, r.height) << r.what;
    // The pixels start 128 bytes into the block, after the header, and the stamp is read from
    // there. It keeps the requested time as the fraction 7/10 beside the frame number, 7/10 * 30 =
    // 21.
    const auto stamp = corvane::testcontrol::ReadSyntheticStamp(reinterpret_cast<const uint8_t*>(h) + 128);
    EXPECT_EQ(stamp.frameNumber, 21u) << r.what;
    EXPECT_EQ(stamp.numerator, 7) << r.what;
    EXPECT_EQ(stamp.denominator, 10) << r.what;
  }
}

TEST_F(ScriptedLinkTest, RenderFaultsAndCancel) {
  Opened o = Open(mServer, u"/media/clip.mov");
  ASSERT_TRUE(o.source);
  corvane::VideoRendererPtr renderer = GetVideoRenderer(o.source, corvane::VideoRenderOptions());
  ASSERT_TRUE(renderer);
  // Unlike an open, a render has no separate code in its answer: the fault's code 7 arrives as the
  // status itself.
  GetScript().renderVideo = Fault{Fault::kOffline, 0, -1, 7};
  EXPECT_EQ(RenderVideo(renderer, 0).status, 7);
  GetScript().renderVideo = Fault{Fault::kLinkError};
  EXPECT_THROW(RenderVideo(renderer, 0), corvane::LinkError);

  // Two renders held at the gate answer at once on the two link threads.
  GetScript().renderVideo = Fault();
  corvane::testcontrol::SourceGate().Close();
  auto a = std::make_shared<Answer<Rendered>>();
  auto b = std::make_shared<Answer<Rendered>>();
  // Kept in a variable because the cancel must name the same request; the other two renders need
  // no known identifier.
  const tovcore::utility::Guid cancelled = tovcore::utility::Guid::CreateUnique();
  renderer->RenderVideo(
      [a](auto& g, auto blk, int32_t s) {
        a->Set(Rendered{g, blk, s});
      },
      tovcore::utility::Guid::CreateUnique(), 0);
  renderer->RenderVideo(
      [b](auto& g, auto blk, int32_t s) {
        b->Set(Rendered{g, blk, s});
      },
      tovcore::utility::Guid::CreateUnique(), 0);
  auto c = std::make_shared<Answer<Rendered>>();
  renderer->RenderVideo([c](auto& g, auto blk, int32_t s) { c->Set(Rendered{g, blk, s}); }, cancelled, 0);
  // Must come before the gate opens. Afterwards the render could already have been answered, and
  // the check on c would depend on timing.
  renderer->CancelVideoRender(cancelled);
  corvane::testcontrol::SourceGate().Open();
  ASSERT_TRUE(a->Wait());
  ASSERT_TRUE(b->Wait());
  corvane::testcontrol::WaitForLink();
  EXPECT_NE(a->Thread(), b->Thread());
  EXPECT_FALSE(c->Has()) << "a cancelled render is not answered";

  // Indexing with a new path adds a default source, here with its video switched off. It still
  // opens normally; only asking for a video renderer gives null.
  GetScript().sources[u"/media/still-less.wav"].hasVideo = false;
  Opened sound = Open(mServer, u"/media/still-less.wav");
  ASSERT_TRUE(sound.source);
  EXPECT_FALSE(GetVideoRenderer(sound.source, corvane::VideoRenderOptions())) << "no video, no renderer";
}

TEST_F(ScriptedLinkTest, AudioIsTheToneAtTheRequestedRateAndLayout) {
  Opened o = Open(mServer, u"/media/clip.mov");
  ASSERT_TRUE(o.source);
  // Asks for 44100 although the source reports 48000, so the check below fails if the source's own
  // rate is used.
  corvane::AudioRendererPtr renderer = GetAudioRenderer(o.source, 44100, 2, 1024);
  ASSERT_TRUE(renderer);
  Rendered r = RenderAudio(renderer, corvane::RationalTime(1, 2));
  ASSERT_EQ(r.status, 0);
  // 1024 sample frames of 2 channels at 4 bytes a float, 8192 bytes, with no header counted in
  // front, unlike a video block.
  ASSERT_EQ(r.block->Size(), 1024u * 2 * 4);
  const auto* f = static_cast<const float*>(r.block->MapIntoCurrentProcess());
  // Samples are interleaved by channel, and half a second at 44100 starts at sample 22050. So f[0]
  // and f[1] are both channels of sample 22050, and f[2] is channel 0 of 22051.
  for (uint32_t i = 0; i < 1024; ++i)
    for (uint32_t c = 0; c < 2; ++c)
      ASSERT_FLOAT_EQ(f[i * 2 + c], corvane::testcontrol::ScriptedToneSample(22050 + i, c, 44100)) << i;
  EXPECT_FALSE(GetAudioRenderer(o.source, 44100, 0, 1024)) << "no channels, no renderer";
}
