// The sequence's render set-up: its render options, its player sessions and
// the readiness protocol with the bound player.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/KroffTypes.h"
#include "model/QXBoundPlayer.h"
#include "model/QXLayer.h"
#include "model/TestSequence.h"
#include "render/ClipRenderOptions.h"
#include "render/SequenceRenderSession.h"
#include "render/SessionTestSupport.h"

using namespace Vistarix;
using namespace rendertest;

namespace {

// A clip that only describes itself: audio, video and the half-width flag.
class DescribedClip : public TestSequence {
 public:
  // Both media flags are written straight into mSourceInfo, so no media file is needed. The third
  // flag is left out by tests that don't look at half width.
  DescribedClip(bool video, bool audio, bool halfWidth = false)
      : TestSequence(nullptr, nullptr, kQXClipKind), mHalf(halfWidth) {
    mSourceInfo.hasVideo = video;
    mSourceInfo.hasAudio = audio;
  }
  bool GetHorizontalHalfWidth() override { return mHalf; }
  const bool mHalf;
};

// Records what the sequence tells it (on the sequence executor).
class RecordingPlayer : public QXBoundPlayer {
 public:
  // Binding succeeds whatever the arguments, so a test can bind this player without a real clip,
  // drawing or callback.
  bool BindClipToPlayer(QXBaseSequence*, DrawFrameParams*, QXNotifyProc, void*) override { return true; }
  void ApplyNewVideoClipOptions() override {}
  void PlayNotify(QXStatusEnum, _QXTime64) override {}
  // Forced and unforced notices are counted apart, because the tests check which kind a given
  // report causes. The counters are atomic since the executor raises them while the test thread
  // reads them.
  void NotifyIfReady(bool force) override { (force ? mForced : mReady)++; }
  void BindNotify(QXStatusEnum status) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mBindStatuses.push_back(status);
  }
  bool SlowCPURendering() override { return false; }
  // Returns a copy made under the lock, so the caller can compare it while the executor may still
  // be appending.
  std::vector<QXStatusEnum> BindStatuses() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBindStatuses;
  }
  // Adds two separate atomic reads, not one snapshot, so call it after RunSequenceExecutor() when
  // an exact count matters.
  int Notices() const { return mReady + mForced; }
  std::atomic<int> mReady{0}, mForced{0};

 private:
  std::mutex mMutex;
  std::vector<QXStatusEnum> mBindStatuses;
};

// Waits until the sequence executor has run its tasks. Call it between a report to the sequence
// and a check on the player, or the check may run before the notice arrives. Without an executor
// it does nothing.
void RunSequenceExecutor() {
  if (const auto e = QXBaseSequence::GetSequenceExecutor()) e->WaitForAll();
}

class RenderSetupTest : public SessionFixture {
 protected:
  // The sequence describes a clip with this audio and video (the entry
  // itself renders nothing).
  void Describe(bool video, bool audio) {
    // The temporary ClipRecord owns the info that get() points to and lives until the end of this
    // statement. The entry starts at 0 and uses the clip's first 1000 ms.
    mSequence->CreateNewTrack("clip")->AddClipFromQXClip(boost::make_shared<DescribedClip>(video, audio),
                                                         ClipRecord(0, 0, 1000).info.get(), LayerDefaults("clip"), 0,
                                                         false);
  }
};

// A non-null pointer to no real object: it may be passed on and compared, but never dereferenced.
// Audio-only set-ups pass nullptr in its place.
DrawFrameParams* SomeDrawing() { return reinterpret_cast<DrawFrameParams*>(uintptr_t(0x10)); }

}  // namespace

TEST_F(RenderSetupTest, RenderOptionsOfTheSequence) {
  // The argument selects the medium, true for audio and false for video. The casts also check the
  // concrete option type, and a wrong one would stop the test at the assertion below.
  const auto audio = boost::dynamic_pointer_cast<ClipAudioRenderOptions>(mSequence->GetRenderOptions(true));
  const auto video = boost::dynamic_pointer_cast<ClipVideoRenderOptions>(mSequence->GetRenderOptions(false));
  ASSERT_TRUE(audio && video);
  EXPECT_EQ(48000, audio->GetSampleRate());
  EXPECT_EQ(2, audio->GetNumChannels());
  EXPECT_EQ((std::vector<uint32_t>{100, 101}), audio->GetAudioChannelLayout());
  EXPECT_EQ(65536u, audio->GetDataRequestSize());
  EXPECT_EQ(1u, audio->GetOptions().GetRenderQuality());
  EXPECT_EQ(boost::rational<long long>(1, 30), video->GetOptions().GetTimeStep());
  EXPECT_EQ(30, video->GetSampleRate());
  EXPECT_EQ(1, video->GetNumChannels());
  EXPECT_EQ(4u, video->GetDataRequestSize());
  EXPECT_TRUE(video->GetAudioChannelLayout().empty());
  EXPECT_EQ(1u, video->GetOptions().GetRenderQuality());
  EXPECT_EQ((std::vector<tovmediatypes::PixelFormat>{tovmediatypes::kPixelFormat_BGRA_4444_8u}),
            video->GetOptions().GetPixelFormats());
  EXPECT_EQ((std::pair<int32_t, int32_t>(1, 1)), video->GetOptions().GetDownsampleFactor());

  // A sound-only sequence with the six channels of its clip, at 44.1 kHz.
  QXAudioChannelLayout six{};
  six.count = 6;
  for (uint32_t c = 0; c < 6; ++c) six.channels[c] = c + 1;
  // The rate is given as ticks per sample over ticks per second, so the sample rate is the second
  // number divided by the first.
  mSequence->SetSoundOnlyFormat(six, _QXRate64{tovmediatypes::kFrameRate_Audio44100, rendertest::kTPS});
  const auto surround = mSequence->GetRenderOptions(true);
  // Six channels were set, numbered 1 to 6, but the render options keep only the first two. The
  // request size stays the same as for the default format.
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), surround->GetAudioChannelLayout());
  EXPECT_EQ(65536u, surround->GetDataRequestSize());
  EXPECT_EQ(44100, surround->GetSampleRate());

  // The step is the length of a frame in seconds and the rate is its inverse, rounded to the
  // nearest whole number: 30000 / 1001 is about 29.97 and gives 30, where truncation would give
  // 29. A zero step has no inverse and must give 0.
  struct Row {
    const char* what;
    boost::rational<long long> step;
    long long rate;
  } rows[] = {{"30 frames a second", {1, 30}, 30},
              {"29.97 is 30, not 29", {1001, 30000}, 30},
              {"25", {1, 25}, 25},
              {"no time step", {0, 1}, 0}};
  for (const Row& r : rows) {
    corvane::VideoRenderOptions o;
    o.SetTimeStep(r.step);
    EXPECT_EQ(r.rate, mSequence->GetRenderOptions(o)->GetSampleRate()) << r.what;
  }
  corvane::AudioRenderOptions unset;
  EXPECT_EQ(0, mSequence->GetRenderOptions(unset)->GetSampleRate()) << "an unset sample duration";
}

// The rows spell out one rule: the initial media must be loaded, audio must be ready if the
// sequence has any, and video must be ready if it has any, unless the bound player is audio-only.
TEST_F(RenderSetupTest, RendersReadyTable) {
  struct Row {
    const char* what;
    // The rows fill these flags by position, so a new flag must be added at the same place in
    // every row.
    bool initialLoaded, bound, audioOnly, hasVideo, videoReady, hasAudio, audioReady, expected;
  } rows[] = {
      {"everything ready", true, true, false, true, true, true, true, true},
      {"initial media not loaded", false, true, false, true, true, true, true, false},
      {"video not ready", true, true, false, true, false, true, true, false},
      {"audio not ready", true, true, false, true, true, true, false, false},
      {"an audio-only player ignores video", true, true, true, true, false, true, true, true},
      {"no player: video is wanted", true, false, false, true, false, true, true, false},
      {"no video: its mark does not count", true, true, false, false, false, true, true, true},
      {"no audio: its mark does not count", true, false, false, true, true, false, false, true},
      {"neither medium: ready once loaded", true, false, false, false, false, false, false, true},
      {"neither medium, not loaded", false, false, false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    // Marks stay on a sequence once set, so each row starts from a fresh one.
    mSequence = QXSequence::Create(boost::rational<long long>(10), nullptr, nullptr);
    Describe(r.hasVideo, r.hasAudio);
    // Only the false case is set: a fresh sequence already counts its initial media as loaded,
    // which the first row relies on.
    if (!r.initialLoaded) mSequence->SetInitialMediaLoaded(false);
    const auto player = boost::make_shared<RecordingPlayer>();
    if (r.bound) mSequence->BindPlayer(player);
    // An audio-only player sets up its audio session only, which is ready
    // at once (the entry renders nothing).
    if (r.audioOnly) mSequence->SetupPlayerRenderers(nullptr, QXRect{0, 0, 0, 0}, 0);
    if (r.videoReady) mSequence->VideoRenderSessionReady(kQXSuccess);
    // For an audio-only player the mark must come from the set-up itself, so the test doesn't
    // report it here.
    if (r.audioReady && !r.audioOnly) mSequence->AudioRenderSessionReady(kQXSuccess);
    EXPECT_EQ(r.expected, mSequence->RendersReady()) << r.what;
    mSequence->BindPlayer(boost::shared_ptr<QXBoundPlayer>());
    mSequence->UnReference();
  }
}

TEST_F(RenderSetupTest, ThePlayerIsToldWhenEverythingIsReady) {
  Describe(true, true);
  mSequence->SetInitialMediaLoaded(false);
  EXPECT_FALSE(mSequence->GetPlayerVideoRenderSession()) << "before any set-up";
  // Callbacks without a player only set their marks.
  mSequence->VideoRenderSessionReady(kQXSuccess);
  mSequence->AudioRenderSessionReady(kQXSuccess);

  const auto player = boost::make_shared<RecordingPlayer>();
  mSequence->BindPlayer(player);
  mSequence->SetupPlayerRenderers(SomeDrawing(), QXRect{0, 0, 640, 360}, boost::rational<long long>(3, 2));
  ASSERT_TRUE(mSequence->GetPlayerVideoRenderSession());
  ASSERT_TRUE(mSequence->GetPlayerAudioRenderSession());
  EXPECT_EQ(65536u, mSequence->GetRenderOptions(true)->GetDataRequestSize());
  RunSequenceExecutor();
  // Both sessions exist by now, so the missing initial load alone holds the notice back.
  EXPECT_EQ(0, player->Notices()) << "the initial media are not loaded yet";

  // A failed first window reaches the bind callback; the sequence is not ready.
  mSequence->InitialCacheLoadComplete(kQXFailure);
  RunSequenceExecutor();
  EXPECT_EQ(std::vector<QXStatusEnum>{kQXFailure}, player->BindStatuses());
  EXPECT_EQ(0, player->Notices());

  // A failed load is not final: a later success still completes the readiness and sends one
  // unforced notice.
  mSequence->InitialCacheLoadComplete(kQXSuccess);
  RunSequenceExecutor();
  EXPECT_EQ(1, player->mReady.load());
  EXPECT_EQ(0, player->mForced.load());

  // A failed session is not taken for a ready one.
  mSequence->VideoRenderSessionReady(kQXFailure);
  RunSequenceExecutor();
  EXPECT_FALSE(mSequence->RendersReady());
  // One failure is from the initial load and one from the video session. The success reported
  // between them added no bind status.
  EXPECT_EQ((std::vector<QXStatusEnum>{kQXFailure, kQXFailure}), player->BindStatuses());
  // A successful still frame sets the video mark again after the failure, which makes the sequence
  // ready and brings the second unforced notice.
  mSequence->StillFrameReadyNotification(kQXSuccess);
  RunSequenceExecutor();
  EXPECT_TRUE(mSequence->RendersReady());
  EXPECT_EQ(2, player->mReady.load());

  // The audio session's report makes the player act without asking again.
  mSequence->AudioRenderSessionReady(kQXSuccess);
  RunSequenceExecutor();
  EXPECT_EQ(1, player->mForced.load());
  mSequence->BindPlayer(boost::shared_ptr<QXBoundPlayer>());
}

TEST_F(RenderSetupTest, AnAudioOnlyPlayerGetsNoVideoSession) {
  Describe(true, true);
  const auto player = boost::make_shared<RecordingPlayer>();
  mSequence->BindPlayer(player);
  mSequence->SetupPlayerRenderers(nullptr, QXRect{0, 0, 0, 0}, 0);
  EXPECT_FALSE(mSequence->GetPlayerVideoRenderSession());
  EXPECT_TRUE(mSequence->GetPlayerAudioRenderSession());
  RunSequenceExecutor();
  // The test reports nothing itself, so this forced notice comes from the audio session becoming
  // ready during set-up.
  EXPECT_EQ(1, player->mForced.load()) << "audio session and initial load ready; video not wanted";
  EXPECT_TRUE(mSequence->RendersReady());
}

// Three threads each deliver one of the three conditions for readiness. Whichever comes last must
// see the other two marks; if two reports each missed the other's mark, no notice would be sent
// and the player would wait forever.
TEST_F(RenderSetupTest, ConcurrentReportsNeverLoseTheReadyNotice) {
  for (int i = 0; i < 200; ++i) {
    mSequence = QXSequence::Create(boost::rational<long long>(10), nullptr, nullptr);
    Describe(true, true);
    // Without this the load would already count as done, and only two reports would be racing.
    mSequence->SetInitialMediaLoaded(false);
    const auto player = boost::make_shared<RecordingPlayer>();
    mSequence->BindPlayer(player);
    std::atomic<int> arrived{0};
    auto together = [&](auto report) {
      // The report is captured by value because the parameter is gone once this lambda returns.
      // The counter is captured by reference, which holds because the threads are joined within
      // the round.
      return std::thread([&, report] {
        // Each thread counts itself in and spins until all three have arrived, so the reports
        // start as close together as possible.
        ++arrived;
        while (arrived.load() < 3) std::this_thread::yield();
        report();
      });
    };
    const auto seq = mSequence;
    std::thread a = together([seq] { seq->VideoRenderSessionReady(kQXSuccess); });
    std::thread b = together([seq] { seq->AudioRenderSessionReady(kQXSuccess); });
    std::thread c = together([seq] { seq->InitialCacheLoadComplete(kQXSuccess); });
    a.join();
    b.join();
    c.join();
    RunSequenceExecutor();
    // The number of notices depends on how the threads interleave, so the check asks for at least
    // one and not for an exact count.
    ASSERT_GE(player->Notices(), 1) << "round " << i;
    mSequence->BindPlayer(boost::shared_ptr<QXBoundPlayer>());
  }
}

TEST_F(RenderSetupTest, ALoadedClipsHalfWidthReachesItsLayersVideoResults) {
  // The layer "root" exists in every sequence; "nowhere" does not.
  const auto half = boost::make_shared<DescribedClip>(true, false, true);
  // An unknown layer name is passed over, and asking for its flag afterwards still gives false.
  mSequence->PropagateClipPropertyToLayerProperty("nowhere", half);
  EXPECT_FALSE(mSequence->GetLayerHorizontalHalfWidth("nowhere"));
  mSequence->PropagateClipPropertyToLayerProperty("root", half);
  EXPECT_TRUE(mSequence->GetLayerHorizontalHalfWidth("root"));
  EXPECT_FALSE(mSequence->GetRootSceneGraph()->mProperties.mHorizontalHalfWidth)
      << "the shown tree is not written from the cache's thread";

  // A video track whose entry draws the layer "root" carries the flag.
  mSequence->CreateNewTrack("t")->AddClipFromQXClip(boost::shared_ptr<QXBaseSequence>(),
                                                    ClipRecord(0, 0, 1000).info.get(), LayerDefaults("root"),
                                                    kQXClipEntryAnimationOnly, false);
  // The session is created after the flag has reached the layer, and its entry is tied to that
  // layer by the name "root" alone, as it has no clip.
  const auto session =
      mSequence->CreateVideoRenderSession(QXSequence::RenderStatusCallback(), mSequence->GetRenderOptions(false));
  ASSERT_TRUE(session);
  Calls calls;
  RenderSpanRequest request = VideoFrame(0);
  request.mCallback = calls.Callback();
  session->RequestSpanData(request);
  // There is no wait before this check, so the answer must have come by the time RequestSpanData
  // returns. It is an assertion because the next line reads the first call.
  ASSERT_EQ(1u, calls.Count());
  EXPECT_TRUE(calls.Get()[0].record.mLayerProperties.mHorizontalHalfWidth);
}
