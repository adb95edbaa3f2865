// A slideshow document rendered end to end, as an export renders it: the
// document is read into a sequence, its player sessions are made, each
// media entry's clip is opened on the media link and reported loaded to
// the clip renderers that wait for it (as the media cache reports a load),
// and a frame and a span of audio are asked for, the fill tasks waiting for
// the full renderers. Once through the scripted media link and once through
// the real media server over a movie and a WAV made with ffmpeg.
#include <cmath>
#include <filesystem>

#include "documents/DocumentTestSupport.h"
#include "media/QXClip.h"
#include "media/QXClipMediaCache.h"
#include "render/ClipMixer.h"
#include "render/ClipRenderOptions.h"
#include "render/ClipRenderer.h"
#include "render/SequenceRenderSession.h"
#include "render/SessionTestSupport.h"
#include "render/TrackRenderSession.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/VideoFrameHeader.h"

using namespace Vistarix;
using namespace rendertest;
namespace fs = std::filesystem;

namespace {

// One segment of two seconds showing clip.mp4 full frame, fading in over
// its first second, over a bed of tone.wav at half volume.
const char* const kShow = R"({
  "bounds": {"width": 320, "height": 240},
  "layertree_map": {
    "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D": {
      "bounds": {"width": 320, "height": 240},
      "position": {"x": 160, "y": 120},
      "sublayers": [{
        "bounds": {"width": 320, "height": 240},
        "position": {"x": 160, "y": 120},
        "contents": {"type": "video", "asset": "$clip"},
        "animations": [{"keyPath": "opacity", "fromValue": 0, "toValue": 1, "beginTime": 0, "duration": 1,
                        "timingFunction": "linear"}]
      }]
    }
  },
  "section": {
    "audio": {"volume": 0.5, "contents": {"type": "audio", "asset": "tone.wav"}},
    "segments": [{"beginTime": 0, "duration": 2, "layerTree": "1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D",
                  "parameters": {"$clip": "clip.mp4"}}]
  }
})";

fs::path sMedia;

class DocumentRender : public SessionFixture, public ::testing::WithParamInterface<corvane::MediaLinkKind> {
 protected:
  static void SetUpTestSuite() {
    sMedia = fs::temp_directory_path() / ("vx-docrender-" + std::to_string(::getpid()));
    ASSERT_TRUE(MakeMediaSet(sMedia));
    std::ofstream(sMedia / "show.json") << kShow;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sMedia, ec);
  }
  void SetUp() override {
    SessionFixture::SetUp();
    auto& script = corvane::testcontrol::GetScript();
    script.mediaLink = GetParam();
    // The scripted link knows the two files by their full paths.
    corvane::testcontrol::SourceSpec movie;
    movie.hasVideo = movie.hasAudio = true;
    movie.width = 320;
    movie.height = 240;
    movie.duration = corvane::RationalTime(2);
    script.sources[Path("clip.mp4")] = movie;
    corvane::testcontrol::SourceSpec tone;
    tone.hasAudio = true;
    tone.duration = corvane::RationalTime(1);
    script.sources[Path("tone.wav")] = tone;

    mServer = GetFileServer();
    ASSERT_TRUE(mServer);
    const corvane::FileServerPtr server = mServer;
    SetSessionFileServerFunction(
        [server](const FileServerRequest& request) { request(corvane::kConnectionStatus_OK, server); });
    mSequence = doctest::ReadFile((sMedia / "show.json").string(), &mHost);
    ASSERT_EQ(mHost.Statuses(), std::vector<QXStatusEnum>{kQXSuccess});
  }
  void TearDown() override {
    Settle();
    mClips.clear();
    SetSessionFileServerFunction(SessionFileServerFunction());
    mServer.reset();
    SessionFixture::TearDown();
  }
  static std::u16string Path(const char* name) { return tovcore::UTF8to16((sMedia / name).string()); }

  // The index of the session's track whose clip entry has all the kind
  // bits; -1 when none has.
  static int TrackWith(const SequenceRenderSession& session, uint32_t kind) {
    for (size_t i = 0; i < session.GetTrackCount(); ++i)
      for (const auto& m : session.GetTrack(int(i))->GetClipMixers())
        if ((m->GetClipEntryRef()->mKind & kind) == kind) return int(i);
    return -1;
  }

  // Opens the clip of every managed entry of the session's tracks and
  // reports it loaded to the entry's renderer; false when a clip did not open.
  bool LoadMedia(const SequenceRenderSession& session) {
    const auto cache = QXClipMediaCache::Of(*mSequence);
    if (!cache) return false;
    const auto audioOptions = boost::dynamic_pointer_cast<ClipAudioRenderOptions>(mSequence->GetRenderOptions(true));
    for (size_t i = 0; i < session.GetTrackCount(); ++i)
      for (const auto& mixer : session.GetTrack(int(i))->GetClipMixers()) {
        const auto& entry = mixer->GetClipEntryRef();
        const auto media = entry->mManagedContent ? cache->GetEntry(entry->mMediaGuid) : nullptr;
        if (!media || media->mFile.IsEmpty()) continue;
        const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &mOpened);
        clip->OpenFile(media->mFile);
        // The clip's open notification is its first.
        if (!mOpened.WaitFor(mClips.size() + 1) || !clip->GetSource()) {
          ADD_FAILURE() << media->mFile.GetFullPathUTF8() << " did not open: status " << mOpened.Notes().back().status
                        << " " << mOpened.Notes().back().Text();
          return false;
        }
        mClips.push_back(clip);
        const auto loaded = QXClipMediaCache::kQXMediaCacheClipLoaded;
        if (const auto video = boost::dynamic_pointer_cast<ClipVideoRenderer>(mixer->GetRendererRef()))
          video->ClipLoaded(clip, loaded, false);
        else if (const auto audio = boost::dynamic_pointer_cast<ClipAudioRenderer>(mixer->GetRendererRef()))
          audio->ClipLoaded(clip, loaded, audioOptions->GetOptions());
      }
    return true;
  }

  corvane::FileServerPtr mServer;
  doctest::Host mHost;
  Recorder mOpened;
  std::vector<boost::shared_ptr<QXClip>> mClips;
};

TEST_P(DocumentRender, AFrameAndMixedAudioOfTheDocument) {
  const auto video = mSequence->CreatePlayerVideoRenderSession([](QXStatusEnum) {}, mSequence->GetRenderOptions(false));
  const auto audio =
      mSequence->CreatePlayerAudioRenderSession([](QXStatusEnum) {}, mSequence->GetRenderOptions(true), true);
  ASSERT_TRUE(video && audio);
  ASSERT_TRUE(LoadMedia(*video));
  ASSERT_TRUE(LoadMedia(*audio));

  // Frame 15 (0.5 s) as an export asks for it: all tracks, waiting for the
  // full renderers.
  Calls frames;
  // The document's sample grid is its own (44.1 kHz).
  const int64_t rate = video->GetAudioSampleRatePerSecond();
  ASSERT_GT(rate, 0);
  RenderSpanRequest frame = VideoFrame(0);
  frame.mStartSample = 15 * rate / 30;
  frame.mEndSample = 16 * rate / 30;
  frame.mSkipWait = false;
  frame.mCallback = frames.Callback();
  video->RequestSpanData(frame);
  // The engine's own wait for a renderer (20 s) runs at full length: the
  // media server's renderers come from a helper that a loaded machine may
  // start slowly.
  ASSERT_TRUE(frames.WaitFor(1, 60));
  const std::vector<Call> calls = [&] {
    for (int i = 0; i < 200; ++i) {
      const auto got = frames.Get();
      if (got.back().status != kQXRenderTrackDone) return got;
      frames.WaitFor(got.size() + 1, 1);
    }
    return frames.Get();
  }();
  ASSERT_EQ(kQXRenderDone, calls.back().status);
  const int movieTrack = TrackWith(*video, kQXClipEntryVideo);
  ASSERT_GE(movieTrack, 0);
  const std::string movieLayer = video->GetTrack(movieTrack)->GetName();
  const Call* shown = nullptr;
  for (const Call& c : calls)
    if (c.record.mLayerProperties.mName == movieLayer) shown = &c;
  ASSERT_TRUE(shown) << "the movie's layer is among the updates with data";
  ASSERT_TRUE(shown->record.mHasData);
  const QXLayerProperties& layer = shown->record.mLayerProperties;
  EXPECT_NEAR(0.5f, layer.Property(kQXOpacity), 0.02f) << "halfway through the fade-in";
  ASSERT_TRUE(layer.mBinaryData && layer.mBinaryData->Size() > tovmediatypes::VideoFrameHeader::kSize);
  const auto* base = static_cast<const uint8_t*>(layer.mBinaryData->MapIntoCurrentProcess());
  ASSERT_TRUE(base);
  const uint8_t* pixels = base + tovmediatypes::VideoFrameHeader::kSize;
  if (GetParam() == corvane::MediaLinkKind::kScripted) {
    EXPECT_EQ(15u, corvane::testcontrol::ReadSyntheticStamp(pixels).frameNumber);
  } else {
    // The movie's luma is 4 x its frame number: grey 60 in frame 15.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(60, int(pixels[c]), 3) << "channel " << c;
  }
  layer.mBinaryData->UnmapFromCurrentProcess(const_cast<uint8_t*>(base));

  // 1000 samples from 0.5 s of the bed, then mixed at its half volume.
  const int bedTrack = [&] {
    for (size_t i = 0; i < audio->GetTrackCount(); ++i) {
      const auto& mixers = audio->GetTrack(int(i))->GetClipMixers();
      if (!mixers.empty() && mixers[0]->GetClipEntryRef()->mKind == kQXClipEntryAudio) return int(i);
    }
    return -1;
  }();
  ASSERT_GE(bedTrack, 0);
  Planar rendered(2, 1000), mixed(2, 1000);
  Calls sound;
  RenderSpanRequest span;
  span.mTrackIndex = bedTrack;
  span.mStartSample = rate / 2;
  span.mEndSample = rate / 2 + 1000;
  span.mBuffers = rendered.get();
  span.mSkipWait = false;
  span.mGuid = tovcore::utility::Guid::CreateUnique();
  span.mCallback = sound.Callback();
  audio->RequestSpanData(span);
  ASSERT_TRUE(sound.WaitFor(1));
  ASSERT_TRUE(sound.Get()[0].record.mHasData);
  double energy = 0;
  for (float s : rendered.data[0]) energy += double(s) * s;
  EXPECT_GT(std::sqrt(energy / 1000), 0.01) << "the bed sounds";
  audio->MixBuffer(bedTrack, rate / 2, 1000, mixed.get(), rendered.get());
  for (int i = 0; i < 1000; i += 7) EXPECT_NEAR(0.5f * rendered.data[0][i], mixed.data[0][i], 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Links, DocumentRender,
                         ::testing::Values(corvane::MediaLinkKind::kScripted, corvane::MediaLinkKind::kMediaServer),
                         [](const ::testing::TestParamInfo<corvane::MediaLinkKind>& info) {
                           return info.param == corvane::MediaLinkKind::kScripted ? "Scripted" : "MediaServer";
                         });

}  // namespace
