// The clip's renderers for the player on the scripted media link: the choice
// of render options for a display rectangle, one readiness notice per
// set-up however the answers race, what the player hears when the renderers
// cannot come, and the one-track sequence of a clip without video.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/rational.hpp>

#include "ClipTestPlayer.h"
#include "ClipTestSupport.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace {

using corvane::testcontrol::Fault;
using corvane::testcontrol::SourceSpec;
using tovmediatypes::PixelFormat;
using Vistarix::QXClip;
namespace tmt = tovmediatypes;

// The host's 40-byte drawing parameters; byte 18 asks for no extra halving.
struct DrawingParameters {
  // Zero-filled, so byte 18 is off until a test sets it. The alignment to 8 lets get() hand these
  // raw bytes over as the host's structure.
  alignas(8) uint8_t bytes[40] = {};
  ::DrawFrameParams* get() { return reinterpret_cast<::DrawFrameParams*>(bytes); }
};

// Runs on the scripted link, since LinkKind() is not overridden. The clips of one test share one
// recorder, so mCount is both the source of the next path and the number of open results to
// expect.
class ClipRenderers : public ClipFixture {
 protected:
  // A clip of the scripted link opened on `spec`.
  boost::shared_ptr<QXClip> Opened(const SourceSpec& spec) {
    // A path of its own for each clip, since the script finds its source by path: the first clip
    // gets "clipa.mov", the second "clipb.mov". One letter is added to 'a', so a test has 26
    // letters before the names leave the alphabet.
    const std::u16string path = u"/media/clip" + std::u16string(1, char16_t(u'a' + mCount++)) + u".mov";
    // The spec has to be in the script before OpenClip, because the open is answered from it.
    corvane::testcontrol::GetScript().sources[path] = spec;
    const auto clip = OpenClip(path, mRec);
    // mCount was already raised when the path was made, and the recorder keeps the notes of
    // earlier clips. The third clip therefore waits for three notes in total; waiting for one
    // would return at once.
    EXPECT_TRUE(mRec.WaitFor(mCount));
    Settle();
    EXPECT_TRUE(clip->GetSource());
    return clip;
  }
  Recorder mRec;
  size_t mCount = 0;
};

// CanHandleFormat is asked without any clip, so the answer rests on the format and the forced RGB
// flag alone. Forcing RGB replaces the accepted set instead of narrowing it: BGRA is drawn without
// the flag and refused with it, when ARGB is accepted.
TEST_F(ClipRenderers, TheDisplayDrawsTheTableFormatsAndPlanar420) {
  struct Row {
    const char* what;
    PixelFormat format;
    bool rgbForced;
    bool handled;
  } rows[] = {
      {"BGRA", tmt::kPixelFormat_BGRA_4444_8u, false, true},
      {"YUYV 709", tmt::kPixelFormat_YUYV_422_8u_709, false, true},
      {"VUYX", tmt::kPixelFormat_VUYX_4444_8u, false, true},
      {"planar 4:2:0 by frame", tmt::kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601, false, true},
      {"planar 4:2:0 by field, MPEG-4", tmt::kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709, false, true},
      {"32-bit float", tmt::kPixelFormat_BGRA_4444_32f, false, false},
      {"premultiplied", tmt::kPixelFormat_BGRP_4444_8u, false, false},
      {"the property word alone does not make a table format",
       PixelFormat(tmt::kPixelFormat_BGRA_4444_8u.name + 1, tmt::kPixelFormat_BGRA_4444_8u.properties), false, false},
      {"forced RGB: ARGB only", tmt::kPixelFormat_ARGB_4444_8u, true, true},
      {"forced RGB: not BGRA", tmt::kPixelFormat_BGRA_4444_8u, true, false},
  };
  for (const Row& r : rows) EXPECT_EQ(QXClip::CanHandleFormat(r.format, r.rgbForced), r.handled) << r.what;
}

// Each row opens a fresh clip and checks two sets of options from one call. The preview normally
// has twice the normal factor on both axes; in the rows for a 720 wide source and for byte 18 the
// two are equal, and wide planar 4:2:0 doubles across only.
TEST_F(ClipRenderers, RenderOptionsForADisplayRectangle) {
  const PixelFormat bgra = tmt::kPixelFormat_BGRA_4444_8u;
  const PixelFormat planar = tmt::kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601;
  struct Row {
    const char* what;
    int width, height;
    std::vector<PixelFormat> natives;
    std::u16string producer;
    int rectWidth, rectHeight;
    bool flag18, rgbForced;
    // Pairs are horizontal, then vertical. Bounds are the source size divided by the factor and
    // rounded down: in the rows with the limit of 16, 1920 / 200 is 9.6, the normal factor is 8
    // (240 x 135) and the preview's is 16, where 1080 / 16 = 67.5 becomes 67.
    std::pair<int, int> previewFactor, previewBounds, normalFactor, normalBounds;
    std::vector<PixelFormat> previewFormats;  // empty: not checked
    // In the rows where this is true the normal bounds are already 960 wide although the normal
    // factor stays 1, 1. The halving is told by this flag and not by the factor.
    bool halfWidth;
  } rows[] = {
      {"1080p in a quarter: d 2, the preview halved again",
       1920,
       1080,
       {bgra},
       u"",
       480,
       270,
       false,
       false,
       {4, 4},
       {480, 270},
       {2, 2},
       {960, 540},
       {bgra, bgra},
       false},
      {"a small rectangle stops at the limit of 4",
       1920,
       1080,
       {bgra},
       u"",
       200,
       100,
       false,
       false,
       {4, 4},
       {480, 270},
       {2, 2},
       {960, 540},
       {},
       false},
      {"the importer's limit of 16",
       1920,
       1080,
       {bgra},
       u"ImporterRED",
       200,
       100,
       false,
       false,
       {16, 16},
       {120, 67},
       {8, 8},
       {240, 135},
       {},
       false},
      {"the importer's other name",
       1920,
       1080,
       {bgra},
       u"Importer RED",
       200,
       100,
       false,
       false,
       {16, 16},
       {120, 67},
       {8, 8},
       {240, 135},
       {},
       false},
      {"720 wide: no extra halving",
       720,
       480,
       {bgra},
       u"",
       180,
       120,
       false,
       false,
       {2, 2},
       {360, 240},
       {2, 2},
       {360, 240},
       {},
       false},
      {"byte 18 of the drawing parameters: no extra halving",
       1920,
       1080,
       {bgra},
       u"",
       480,
       270,
       true,
       false,
       {2, 2},
       {960, 540},
       {2, 2},
       {960, 540},
       {},
       false},
      {"a second native format the display cannot draw",
       1920,
       1080,
       {tmt::kPixelFormat_VUYA_4444_8u, tmt::kPixelFormat_BGRA_4444_32f},
       u"",
       1920,
       1080,
       false,
       false,
       {2, 2},
       {960, 540},
       {1, 1},
       {1920, 1080},
       {bgra, bgra},
       false},
      {"a displayable packed YUV format",
       1920,
       1080,
       {tmt::kPixelFormat_VUYA_4444_8u},
       u"",
       1920,
       1080,
       false,
       false,
       {2, 2},
       {960, 540},
       {1, 1},
       {1920, 1080},
       {tmt::kPixelFormat_VUYA_4444_8u, bgra},
       false},
      {"wide planar 4:2:0 is halved horizontally only",
       1920,
       1080,
       {planar},
       u"",
       1920,
       1080,
       false,
       false,
       {2, 1},
       {960, 1080},
       {1, 1},
       {960, 1080},
       {},
       true},
      {"planar 4:2:0 with forced RGB",
       1920,
       1080,
       {planar},
       u"",
       1920,
       1080,
       false,
       true,
       {2, 1},
       {960, 1080},
       {1, 1},
       {960, 1080},
       {bgra},
       true},
      {"forced RGB on packed formats: the power-of-two choice",
       1920,
       1080,
       {bgra},
       u"",
       480,
       270,
       false,
       true,
       {4, 4},
       {480, 270},
       {2, 2},
       {960, 540},
       {bgra},
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SourceSpec spec;
    spec.width = r.width;
    spec.height = r.height;
    spec.nativeFormats = r.natives;
    spec.producer = r.producer;
    const auto clip = Opened(spec);
    DrawingParameters params;
    // Set in both directions, though the buffer is new for each row, so the flag is exactly what
    // the row says.
    params.bytes[18] = r.flag18 ? 1 : 0;
    corvane::VideoRenderOptions normal, preview;
    clip->CreatePlayerVideoRenderOptions(QXRect{0, 0, r.rectWidth, r.rectHeight}, tmt::kRenderQuality_Max, r.rgbForced,
                                         params.get(), normal, preview);
    EXPECT_EQ(preview.GetDownsampleFactor(), r.previewFactor);
    EXPECT_EQ(preview.GetBounds(), r.previewBounds);
    EXPECT_EQ(normal.GetDownsampleFactor(), r.normalFactor);
    EXPECT_EQ(normal.GetBounds(), r.normalBounds);
    if (!r.previewFormats.empty()) {
      EXPECT_EQ(preview.GetPixelFormats(), r.previewFormats);
    }
    // The normal options ask for BGRA alone in every row, whatever the native formats are. Only
    // the preview may carry a native format, as in the VUYA row, where BGRA follows it as the
    // second choice.
    EXPECT_EQ(normal.GetPixelFormats(), std::vector<PixelFormat>{bgra});
    EXPECT_EQ(normal.GetRenderQuality(), 1u);
    EXPECT_EQ(preview.GetRenderQuality(), 1u);
    EXPECT_EQ(normal.GetFieldType(), 0);
    // The clip's own factors are those of the preview, not of the normal options: in the first row
    // they are 4 and 4 while the normal factor is 2.
    EXPECT_EQ(clip->GetXDownSampleFactor(), r.previewFactor.first);
    EXPECT_EQ(clip->GetYDownSampleFactor(), r.previewFactor.second);
    EXPECT_EQ(clip->GetHorizontalHalfWidth(), r.halfWidth);
    if (r.halfWidth) {
      // Another choice for the same clip no longer halves: the flag goes.
      params.bytes[18] = 1;
      // Forced RGB is off here even for the row that had it on. The call overwrites normal and
      // preview, so the row's own values must be checked before this point.
      clip->CreatePlayerVideoRenderOptions(QXRect{0, 0, r.rectWidth, r.rectHeight}, tmt::kRenderQuality_Max, false,
                                           params.get(), normal, preview);
      EXPECT_FALSE(clip->GetHorizontalHalfWidth());
    }
  }
}

// Two clips on equal sources are set up side by side, then one of them again, to show that
// renderers and readiness belong to the clip and are not shared between clips.
TEST_F(ClipRenderers, EachClipKeepsItsOwnRenderersAndReadiness) {
  const auto a = Opened(SourceSpec());
  const auto b = Opened(SourceSpec());
  const auto playerA = boost::make_shared<ClipTestPlayer>();
  const auto playerB = boost::make_shared<ClipTestPlayer>();
  // The players are bound before the set-up, because the readiness notice goes to the player bound
  // to the clip.
  a->BindPlayer(playerA);
  b->BindPlayer(playerB);
  DrawingParameters params;
  a->SetupPlayerRenderers(params.get(), QXRect{0, 0, 160, 120}, boost::rational<long long>(0));
  b->SetupPlayerRenderers(params.get(), QXRect{0, 0, 320, 240}, boost::rational<long long>(0));
  Settle();
  ASSERT_TRUE(a->RendersReady());
  ASSERT_TRUE(b->RendersReady());
  // A's renderers are kept here so that the later checks can compare the objects themselves.
  // Comparing readiness alone would miss a renderer that was silently replaced.
  const corvane::VideoRendererPtr video = a->GetVideoRenderer(), preview = a->GetPreviewRenderer();
  const corvane::AudioRendererPtr audio = a->GetAudioRenderer();
  ASSERT_TRUE(video && preview && audio);
  EXPECT_NE(video, b->GetVideoRenderer());

  // B set up again, its answers held: B is not ready and has no renderers,
  // A keeps its own and stays ready.
  corvane::testcontrol::SourceGate().Close();
  // The set-up drops B's old renderers at once, before any new answer. With the gate closed no
  // answer can slip in, so the checks that follow do not depend on timing.
  b->SetupPlayerRenderers(params.get(), QXRect{0, 0, 320, 240}, boost::rational<long long>(0));
  EXPECT_FALSE(b->RendersReady());
  EXPECT_FALSE(b->GetVideoRenderer());
  EXPECT_TRUE(a->RendersReady());
  EXPECT_EQ(a->GetVideoRenderer(), video);
  EXPECT_EQ(a->GetPreviewRenderer(), preview);
  EXPECT_EQ(a->GetAudioRenderer(), audio);
  corvane::testcontrol::SourceGate().Open();
  Settle();
  EXPECT_TRUE(b->RendersReady());
  EXPECT_EQ(playerA->mReadyNotices, 1);
  // One notice for each of B's two set-ups. A was set up once and stays at one, so B's second
  // round was not told to A's player.
  EXPECT_EQ(playerB->mReadyNotices, 2);
  EXPECT_EQ(a->GetVideoRenderer(), video);
}

TEST_F(ClipRenderers, TwoVideoAnswersAtOnceGiveOneReadinessNotice) {
  SourceSpec spec;
  // Without sound only the normal and the preview renderer are asked for, so readiness hangs on
  // exactly the two answers that race.
  spec.hasAudio = false;
  const auto clip = Opened(spec);
  const auto player = boost::make_shared<ClipTestPlayer>();
  clip->BindPlayer(player);
  DrawingParameters params;
  // The two renderer answers wait at the gate, each on its own link thread,
  // and then run at once.
  for (int round = 1; round <= 20; ++round) {
    // Closed before the set-up, or an answer could arrive before the check that the clip is not
    // ready yet.
    corvane::testcontrol::SourceGate().Close();
    clip->SetupPlayerRenderers(params.get(), QXRect{0, 0, 160, 120}, boost::rational<long long>(0));
    EXPECT_FALSE(clip->RendersReady());
    corvane::testcontrol::SourceGate().Open();
    Settle();
    ASSERT_EQ(player->mReadyNotices, round);
    EXPECT_TRUE(clip->RendersReady());
    EXPECT_TRUE(clip->GetVideoRenderer());
    EXPECT_TRUE(clip->GetPreviewRenderer());
    EXPECT_FALSE(clip->GetAudioRenderer());
  }
  // A player that shows no picture needs no video renderer; the audio one
  // comes.
  SourceSpec sound;
  const auto other = Opened(sound);
  const auto listener = boost::make_shared<ClipTestPlayer>();
  other->BindPlayer(listener);
  // The null drawing parameters stand for a player without a picture. The start time of 1/2 s is
  // not zero, so the check on the audio renderer shows that it was passed on.
  other->SetupPlayerRenderers(nullptr, QXRect{0, 0, 160, 120}, boost::rational<long long>(1, 2));
  Settle();
  EXPECT_EQ(listener->mReadyNotices, 1);
  EXPECT_FALSE(other->GetVideoRenderer());
  ASSERT_TRUE(other->GetAudioRenderer());
  EXPECT_EQ(other->GetAudioRenderer()->GetStartTime(), boost::rational<long long>(1, 2));
  EXPECT_EQ(other->GetAudioRenderer()->GetChannelCount(), 2u);
  // A video renderer that was not asked for is not a failure, so the player gets no status.
  EXPECT_TRUE(listener->PlayStatuses().empty());
}

// In each row one kind of renderer request fails and the other is answered. In all four the player
// hears kQXOffline and no readiness notice; only a source that is offline also gives a session
// message, a failed link gives none.
TEST_F(ClipRenderers, RenderersThatCannotComeAreToldToThePlayer) {
  struct Row {
    const char* what;
    Fault::Kind video, audio;
    // In order and complete. The video message comes twice because the normal and the preview
    // renderer are requested separately; audio is one request and gives one message.
    std::vector<std::string> messages;
  } rows[] = {
      {"the source is offline for video",
       Fault::kOffline,
       Fault::kAnswer,
       {"RendererOpenedVideo Source - Source OFFLINE!", "RendererOpenedVideo Source - Source OFFLINE!"}},
      {"the source is offline for audio", Fault::kAnswer, Fault::kOffline, {"RendererOpenedAudio - Source OFFLINE!"}},
      {"the link fails while the video renderers are asked for", Fault::kLinkError, Fault::kAnswer, {}},
      {"the link fails while the audio renderer is asked for", Fault::kAnswer, Fault::kLinkError, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Messages come on link threads, and one already on its way may arrive
    // after the function is replaced: each row's record is shared with the
    // function and read under its lock.
    struct Shown {
      std::mutex mutex;
      std::vector<std::string> texts;
    };
    const auto shown = std::make_shared<Shown>();
    // The function holds its own share of the record, so a late message still writes to memory
    // that exists after the row has ended.
    Vistarix::SetSessionMessageFunction([shown](const std::string& text) {
      std::lock_guard<std::mutex> lock(shown->mutex);
      shown->texts.push_back(text);
    });
    const auto messages = [shown] {
      std::lock_guard<std::mutex> lock(shown->mutex);
      return shown->texts;
    };
    const auto clip = Opened(SourceSpec());
    const auto player = boost::make_shared<ClipTestPlayer>();
    clip->BindPlayer(player);
    // Set after the clip is open, so that the row's fault meets the renderer requests and not the
    // opening.
    corvane::testcontrol::GetScript().videoRenderer = Fault(r.video);
    corvane::testcontrol::GetScript().audioRenderer = Fault(r.audio);
    DrawingParameters params;
    clip->SetupPlayerRenderers(params.get(), QXRect{0, 0, 320, 240}, boost::rational<long long>(0));
    Settle();
    // Every message the row expects has been sent once the player heard of
    // the failure; wait for the last of them to be delivered.
    for (int i = 0; i < 1000 && messages().size() < r.messages.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above ends as soon as the expected number is reached, and at once for rows that
    // expect none. This gives a surplus message time to arrive before the comparison.
    Settle();
    // Taken out before the checks, since a failed ASSERT leaves the test at once and would leave
    // the function installed.
    Vistarix::SetSessionMessageFunction(Vistarix::SessionMessageFunction());
    EXPECT_FALSE(clip->RendersReady());
    EXPECT_EQ(player->mReadyNotices, 0);
    ASSERT_FALSE(player->PlayStatuses().empty());
    // Only the first status is compared, because more than one may come when both video requests
    // fail.
    EXPECT_EQ(player->PlayStatuses()[0], kQXOffline);
    EXPECT_EQ(messages(), r.messages);
    // The script outlives the row, so the faults are cleared before the next clip is opened.
    corvane::testcontrol::GetScript().videoRenderer = Fault();
    corvane::testcontrol::GetScript().audioRenderer = Fault();
  }
}

TEST_F(ClipRenderers, AClipWithoutVideoPlaysThroughAOneTrackSequence) {
  SourceSpec spec;
  spec.hasVideo = false;
  // About 3.3332 s, chosen off the 1/48000 s grid so that rounding shows: cutting the fraction off
  // would give 159994 steps instead of the 159995 expected below.
  spec.duration = boost::rational<long long>(100000, 30001);
  // Differs from the 48000 of the sequence's time grid, so the test can tell the two apart: the
  // duration is in steps of 1/48000 s while the source info still reports 44100.
  spec.sampleTicks = tmt::kFrameRate_Audio44100;
  spec.channels = {tmt::kAudioChannel_Left};
  // Watches the clip without keeping it alive. The strong pointers live in the inner block, so
  // after it only a leftover reference inside the program could hold the clip.
  boost::weak_ptr<QXClip> watch;
  {
    const auto clip = Opened(spec);
    watch = clip;
    const auto player = boost::make_shared<ClipTestPlayer>();
    clip->BindPlayer(player);
    DrawingParameters params;
    clip->SetupPlayerRenderers(params.get(), QXRect{0, 0, 320, 240}, boost::rational<long long>(0));
    Settle();
    // Drawing parameters were given, yet the clip has no video, so the audio answer alone makes it
    // ready.
    EXPECT_EQ(player->mReadyNotices, 1);
    const auto sequence = clip->GetSoundOnlySequence();
    ASSERT_TRUE(sequence);
    ASSERT_EQ(sequence->GetTrackCount(), 1u);
    const auto track = sequence->GetTracks()[0];
    EXPECT_EQ(track->GetName(), "0");
    ASSERT_EQ(track->GetClipEntryCount(), 1u);
    const auto entry = track->GetClipEntries().begin()->second;
    // The entry holds this very clip and not a copy, which is one half of the cycle that the close
    // has to break.
    EXPECT_EQ(entry->mClip.get(), clip.get());
    EXPECT_EQ(entry->mKind, uint32_t(Vistarix::kQXClipEntryAudio));
    // The duration on the grid of 1/48000 s: 100000 / 30001 s x 48000 = 159994.67.
    EXPECT_EQ(sequence->GetDuration(), boost::rational<long long>(159995, 48000));
    QXSourceInfo info;
    sequence->GetSourceInfo(info);
    EXPECT_FALSE(info.hasVideo);
    EXPECT_EQ(info.audioSampleRate.numerator, tmt::kFrameRate_Audio44100);
    EXPECT_EQ(info.frameRect.right, 0);
    // The sequence holds the clip and the clip the sequence: the host's
    // close lets both go.
    clip->UnReference();
    EXPECT_FALSE(clip->GetSoundOnlySequence());
  }
  // Work still queued on the link threads or the sequence executor may hold the clip for a moment,
  // so it is finished before the pointer is checked.
  Settle();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
