// The clip renderers of the render sessions, over real clips opened through
// the scripted media link, and a sequence of such clips rendered end to end.
#include <gtest/gtest.h>

#include <cstring>

#include "base/KroffTypes.h"
#include "media/QXClip.h"
#include "model/QXStillFrame.h"
#include "render/ClipMixer.h"
#include "render/ClipRenderOptions.h"
#include "render/ClipRenderer.h"
#include "render/SequenceRenderSession.h"
#include "render/SessionTestSupport.h"
#include "render/TrackRenderSession.h"
#include "support/NotifyRecorder.h"
#include "tovmediatypes/VideoFrameHeader.h"

using namespace Vistarix;
using namespace rendertest;

namespace {

using Status = std::vector<QXStatusEnum>;

// Gives the render sessions a connected file server and records the messages they show, so the
// tests can drive clip renderers against scripted media.
class ClipRendererTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    mServer = GetFileServer();
    ASSERT_TRUE(mServer);
    // The lambda keeps its own reference to the server through this copy, so it does not depend on
    // the fixture's member.
    const corvane::FileServerPtr server = mServer;
    SetSessionFileServerFunction(
        [server](const FileServerRequest& request) { request(corvane::kConnectionStatus_OK, server); });
    // The function captures the fixture and may be called from another thread, hence the lock here
    // and in Messages().
    SetSessionMessageFunction([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mMessageMutex);
      mMessages.push_back(text);
    });
  }
  // The two session functions are replaced by empty ones first: one points into this fixture and
  // the other holds a reference to the server, which is released next, before the base class tears
  // down.
  void TearDown() override {
    SetSessionMessageFunction(SessionMessageFunction());
    SetSessionFileServerFunction(SessionFileServerFunction());
    mServer.reset();
    SessionFixture::TearDown();
  }

  // A clip opened on a scripted medium.
  boost::shared_ptr<QXClip> OpenClip(const std::u16string& path, bool video, bool audio) {
    // The medium has to be in the script under its path before OpenFile asks for it.
    corvane::testcontrol::SourceSpec spec;
    spec.hasVideo = video;
    spec.hasAudio = audio;
    spec.width = 320;
    spec.height = 240;
    spec.duration = corvane::RationalTime(60);
    corvane::testcontrol::GetScript().sources[path] = spec;
    const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &mOpened);
    clip->OpenFile(tovcore::filesupport::File(path));
    // The source arrives some time after OpenFile returns, so the loop lets pending work run until
    // it is there, for at most 100 rounds. A clip that did not open fails the expectation but is
    // still returned.
    for (int i = 0; i < 100 && !clip->GetSource(); ++i) Settle();
    EXPECT_TRUE(clip->GetSource());
    return clip;
  }
  // An entry of the clip that the media cache does not manage.
  static boost::shared_ptr<ClipEntry> EntryOf(const boost::shared_ptr<QXBaseSequence>& clip, uint32_t kind) {
    return ClipEntry::Create(clip, ClipRecord(0, 0, 2000).info.get(), LayerDefaults("layer"), kind);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mMessageMutex);
    return mMessages;
  }
  // The options are the same for each caller except for the quality, which lets a test vary that
  // one value.
  static corvane::AudioRenderOptions StereoAt(uint32_t quality) {
    corvane::AudioRenderOptions o;
    o.SetSampleRate(tovmediatypes::FrameRate(tovmediatypes::kFrameRate_Audio48000));
    o.SetAudioChannelLayout({100, 101});
    o.SetRenderQuality(quality);
    return o;
  }

  corvane::FileServerPtr mServer;
  Recorder mOpened;
  std::mutex mMessageMutex;
  std::vector<std::string> mMessages;
};

}  // namespace

TEST_F(ClipRendererTest, AnAudioRendererAsksTheLinkAtQualityThreeAtMost) {
  const auto clip = OpenClip(u"/song.wav", false, true);
  struct Row {
    uint32_t asked, passed;
  } rows[] = {{5, 3}, {3, 3}, {2, 2}};
  // What reaches the link is the smaller of the asked quality and 3: 5 is cut to 3, while 3 and 2
  // pass unchanged.
  for (const Row& r : rows) {
    const auto renderer = boost::make_shared<ClipAudioRenderer>(65536);
    renderer->CreateRenderer(EntryOf(clip, kQXClipEntryAudio), boost::shared_ptr<SequenceRenderSession>(),
                             boost::shared_ptr<TrackRenderSession>(), StereoAt(r.asked));
    ASSERT_TRUE(renderer->WaitForRendererReady(20000));
    const corvane::AudioRendererPtr link = renderer->GetAudioRender();
    ASSERT_TRUE(link);
    EXPECT_EQ(r.passed, link->GetOptions().GetRenderQuality()) << "asked " << r.asked;
    // The request size counts samples per channel: 65536 / 2 = 32768.
    EXPECT_EQ(32768u, link->GetRequestSize()) << "65536 floats of two channels";
  }
}

TEST_F(ClipRendererTest, RenderersWithNothingToWaitForAreReadyAtOnce) {
  const auto silent = OpenClip(u"/silent.mov", true, false);
  // OpenFile is not called on this clip, so it has no source to ask for a renderer.
  const auto unopened = boost::make_shared<QXClip>(&Recorder::Proc, &mOpened);
  struct Row {
    const char* what;
    boost::shared_ptr<QXBaseSequence> clip;
    uint32_t kind;
    bool audio;
  } rows[] = {
      {"audio of a clip without audio", silent, kQXClipEntryAudio, true},
      {"audio of a clip without a source", unopened, kQXClipEntryAudio, true},
      {"video of a clip without a source", unopened, kQXClipEntryVideo, false},
      {"an animated layer", boost::shared_ptr<QXBaseSequence>(), kQXClipEntryAnimationOnly, false},
  };
  for (const Row& r : rows) {
    // Both kinds are checked through the base class, so the expectations below hold for audio and
    // video renderers alike.
    boost::shared_ptr<ClipRenderer> renderer;
    if (r.audio) {
      const auto a = boost::make_shared<ClipAudioRenderer>(65536);
      a->CreateRenderer(EntryOf(r.clip, r.kind), {}, {}, StereoAt(1));
      renderer = a;
    } else {
      const auto v = boost::make_shared<ClipVideoRenderer>(4);
      v->CreateRenderer(EntryOf(r.clip, r.kind), {}, {}, corvane::VideoRenderOptions());
      renderer = v;
    }
    // Readiness is checked straight after CreateRenderer, with no wait between. A renderer that
    // stayed unready here would hold up whoever waits for it, as no answer is on its way.
    EXPECT_TRUE(renderer->IsRenderReady()) << r.what;
    EXPECT_FALSE(renderer->GetAudioRender() || renderer->GetVideoRender(true) || renderer->GetVideoRender(false))
        << r.what;
    renderer->CancelRender(Guid::CreateUnique());  // nothing to cancel at
  }
}

TEST_F(ClipRendererTest, AStillClipIsReadyWithItsFrame) {
  const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &mOpened);
  QXVideoFrameInfo info{};
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, 16, 8};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  const auto still = QXStillFrame::Create(info);
  // The still frame is the clip's source here, so no medium is opened and no link renderer is
  // requested.
  clip->SetupStillSource(kQXSuccess, still);
  const auto renderer = boost::make_shared<ClipVideoRenderer>(4);
  renderer->CreateRenderer(EntryOf(clip, kQXClipEntryVideo), {}, {}, corvane::VideoRenderOptions());
  EXPECT_TRUE(renderer->IsRenderReady());
  EXPECT_TRUE(renderer->HasStillFrameRef());
  EXPECT_EQ(still, renderer->GetStillFrameRef());
  // The GUID is that of the still frame, so it stays the same from call to call; the second check
  // would fail if a new one were made each time.
  EXPECT_EQ(still->GetGuid(), renderer->GetGuid());
  EXPECT_EQ(still->GetGuid(), renderer->GetGuid()) << "the same on every call";
  EXPECT_FALSE(renderer->GetVideoRender(false));
}

TEST_F(ClipRendererTest, AVideoRendererIsReadyWhenItsFullRendererIsThere) {
  const auto clip = OpenClip(u"/clip.mov", true, true);
  const auto renderer = boost::make_shared<ClipVideoRenderer>(4);
  // This asks the link for two renderers, a full one and a preview one, which are answered
  // separately.
  renderer->CreateRenderer(EntryOf(clip, kQXClipEntryVideo), {}, {}, corvane::VideoRenderOptions());
  ASSERT_TRUE(renderer->WaitForRendererReady(20000));
  // The wait above ends with the full renderer, so the preview's answer may still be under way.
  Settle();
  // The argument chooses the renderer: false gives the full one, true the preview.
  ASSERT_TRUE(renderer->GetVideoRender(false));
  ASSERT_TRUE(renderer->GetVideoRender(true));
  EXPECT_NE(renderer->GetVideoRender(false), renderer->GetVideoRender(true));
  EXPECT_NE(renderer->GetGuid(), renderer->GetGuid()) << "no still frame: a new GUID each time";

  // A preview renderer alone does not make the renderer ready; an offline
  // preview answer is shown, and the full renderer still makes it ready.
  const auto answers = boost::make_shared<ClipVideoRenderer>(4);
  const auto full = boost::make_shared<ManualVideoRenderer>();
  answers->VideoPreviewRenderReady(corvane::kConnectionStatus_OK, boost::make_shared<ManualVideoRenderer>());
  EXPECT_FALSE(answers->IsRenderReady());
  answers->VideoPreviewRenderReady(corvane::kConnectionStatus_Offline, corvane::VideoRendererPtr());
  // The list is compared as a whole, so the successful preview answer before it must have shown no
  // message.
  EXPECT_EQ(std::vector<std::string>{"ClipMixer::VideoRenderReady - Source OFFLINE!"}, Messages());
  answers->VideoRenderReady(corvane::kConnectionStatus_OK, full);
  EXPECT_TRUE(answers->IsRenderReady());
  EXPECT_EQ(full, answers->GetVideoRender(false));
}

TEST_F(ClipRendererTest, AnUnloadDropsTheRenderersAndTheirLateAnswers) {
  const auto clip = OpenClip(u"/clip.mov", true, true);
  const auto renderer = boost::make_shared<ClipVideoRenderer>(4);
  // With the gate closed the link's answers are held back, which puts the unload between the
  // request and its answers. Opening the gate and settling then lets the late answers arrive, and
  // they must not bring the renderer back.
  corvane::testcontrol::SourceGate().Close();
  renderer->CreateRenderer(EntryOf(clip, kQXClipEntryVideo), {}, {}, corvane::VideoRenderOptions());
  renderer->ClipLoaded(clip, QXClipMediaCache::kQXMediaCacheClipUnloaded, false);
  corvane::testcontrol::SourceGate().Open();
  Settle();
  EXPECT_FALSE(renderer->IsRenderReady()) << "the answers of the unloaded media are dropped";
  EXPECT_FALSE(renderer->GetVideoRender(false) || renderer->GetVideoRender(true));

  // A load asks the link again, so the same renderer object becomes ready a second time without
  // another CreateRenderer.
  renderer->ClipLoaded(clip, QXClipMediaCache::kQXMediaCacheClipLoaded, false);
  ASSERT_TRUE(renderer->WaitForRendererReady(20000));
  EXPECT_TRUE(renderer->GetVideoRender(false));
  // This unload comes when the renderer is already ready and must take that state back, unlike the
  // first one, which came before any answer.
  renderer->ClipLoaded(clip, QXClipMediaCache::kQXMediaCacheClipUnloaded, false);
  EXPECT_FALSE(renderer->IsRenderReady()) << "unloaded: fill tasks wait for the next load";
}

TEST_F(ClipRendererTest, AnOfflineAudioSourceIsShownAndNotWaitedFor) {
  const auto clip = OpenClip(u"/song.wav", false, true);
  // The fault is set after the clip has opened, so the clip has its source and it is the request
  // for the audio renderer that is answered offline.
  corvane::testcontrol::GetScript().audioRenderer = corvane::testcontrol::Fault(corvane::testcontrol::Fault::kOffline);
  const auto renderer = boost::make_shared<ClipAudioRenderer>(65536);
  renderer->CreateRenderer(EntryOf(clip, kQXClipEntryAudio), {}, {}, StereoAt(1));
  // An offline answer ends the wait too, though there is no renderer to use afterwards.
  ASSERT_TRUE(renderer->WaitForRendererReady(20000));
  EXPECT_FALSE(renderer->GetAudioRender());
  EXPECT_EQ(std::vector<std::string>{"ClipMixer::AudioRenderReady - Source OFFLINE!"}, Messages());
}

TEST_F(ClipRendererTest, ASequenceOfClipsRendersFramesAndMixedAudio) {
  // A video clip at 0 s and a song at 0 s with its volume at half.
  const auto movie = OpenClip(u"/movie.mov", true, false);
  const auto song = OpenClip(u"/song.wav", false, true);
  ClipRecord half(0, 0, 10000);
  half.Volume(0, 0.5f);
  // The order of creation gives the track indices used below: the picture is track 0 and the music
  // track 1.
  mSequence->CreateNewTrack("picture")->AddClipFromQXClip(movie, ClipRecord(0, 0, 10000).info.get(),
                                                          LayerDefaults("picture", 320, 240), kQXClipEntryVideo, false);
  mSequence->CreateNewTrack("music")->AddClipFromQXClip(song, half.info.get(), LayerDefaults("music"),
                                                        kQXClipEntryAudio, false);
  EXPECT_EQ(320, mSequence->GetWidth());
  Status videoStatus, audioStatus;
  // The callbacks write into local vectors by reference. The statuses are compared below without
  // any wait, so each session has to report by the time its create call returns.
  const auto video = mSequence->CreatePlayerVideoRenderSession([&](QXStatusEnum s) { videoStatus.push_back(s); },
                                                               mSequence->GetRenderOptions(false));
  const auto audio = mSequence->CreatePlayerAudioRenderSession([&](QXStatusEnum s) { audioStatus.push_back(s); },
                                                               mSequence->GetRenderOptions(true), true);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(Status{kQXSuccess}, videoStatus);
  EXPECT_EQ(Status{kQXSuccess}, audioStatus);
  EXPECT_EQ(video, mSequence->GetPlayerVideoRenderSession());
  EXPECT_EQ(48000, audio->GetAudioSampleRatePerSecond());

  // Frame 45 (1.5 s), as the player asks for it (preview, no wait) once
  // the clip's renderers are there.
  const auto renderer = video->GetTrack(0)->GetClipMixers()[0]->GetRendererRef();
  // The frame request does not wait for renderers, so they must be ready beforehand for the frame
  // to carry data. The settling after it gives the preview renderer, which this wait does not
  // cover, time to arrive.
  ASSERT_TRUE(renderer->WaitForRendererReady(20000));
  Settle();
  Calls frames;
  RenderSpanRequest frame = VideoFrame(45);
  frame.mCallback = frames.Callback();
  video->RequestSpanData(frame);
  ASSERT_TRUE(frames.WaitFor(1));
  const Call shown = frames.Get()[0];
  EXPECT_EQ(kQXRenderDone, shown.status);
  ASSERT_TRUE(shown.record.mHasData);
  EXPECT_EQ("picture", shown.record.mLayerProperties.mName);
  const auto& block = shown.record.mLayerProperties.mBinaryData;
  // The pixels follow a header of kSize bytes in the block, so the block must be larger than that
  // before the stamp is read behind it.
  ASSERT_TRUE(block && block->Size() > tovmediatypes::VideoFrameHeader::kSize);
  const auto* base = static_cast<const uint8_t*>(block->MapIntoCurrentProcess());
  const corvane::testcontrol::SyntheticStamp stamp =
      corvane::testcontrol::ReadSyntheticStamp(base + tovmediatypes::VideoFrameHeader::kSize);
  // The stamp carries the frame number and its time as a fraction: frame 45 at 30 frames a second
  // is 3/2 s.
  EXPECT_EQ(45u, stamp.frameNumber);
  EXPECT_EQ(3, stamp.numerator);
  EXPECT_EQ(2, stamp.denominator);
  // The mapping is undone with the pointer that mapping returned, not with the offset one used for
  // the stamp.
  block->UnmapFromCurrentProcess(const_cast<uint8_t*>(base));

  // 1000 samples of the music track at 1 s, then mixed at half volume.
  Planar rendered(2, 1000), mixed(2, 1000);
  Calls sound;
  RenderSpanRequest span;
  span.mTrackIndex = 1;  // the music track
  // The end is exclusive: 49000 - 48000 = 1000 samples, just what the planar buffers hold for each
  // channel.
  span.mStartSample = 48000;
  span.mEndSample = 49000;
  span.mBuffers = rendered.get();
  span.mCallback = sound.Callback();
  audio->RequestSpanData(span);
  ASSERT_TRUE(sound.WaitFor(1));
  ASSERT_TRUE(sound.Get()[0].record.mHasData);
  // Rendering and mixing are separate steps: the rendered samples are the source here, and the mix
  // adds them into a buffer of zeros.
  audio->MixBuffer(1, 48000, 1000, mixed.get(), rendered.get());
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 1000; i += 37) {
      // The clip starts at 0 s with an in point of 0, so a sample's place on the time line is also
      // its place in the medium.
      const float tone = corvane::testcontrol::ScriptedToneSample(uint64_t(48000 + i), uint32_t(c), 48000);
      // The rendered samples must equal the tone itself, as the volume key takes effect in
      // MixBuffer and not in the request. A tone sample of 0.4 is 0.4 in the rendered buffer and
      // 0.2 in the mixed one.
      ASSERT_EQ(tone, rendered.data[size_t(c)][size_t(i)]) << c << " " << i;
      ASSERT_FLOAT_EQ(0.5f * tone, mixed.data[size_t(c)][size_t(i)]) << c << " " << i;
    }
  mSequence->UnReference();
}
