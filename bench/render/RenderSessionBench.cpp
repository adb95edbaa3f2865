// The render sessions' own cost, apart from decoding.
//
// Frames: a sequence of four 1920x1080 tracks, each a clip whose layer has
// opacity, centre and size keyframes, rendered span by span as the player
// asks for them (all tracks, one frame's samples at a time).
//   - BM_FourStillTracks: the clips are still frames, decoded once, so a
//     span costs only the engine's work (fan-out, keyframe evaluation,
//     fill tasks, completions); everything completes inside the request.
//   - BM_FourLinkTracks: the clips are media on the scripted media link,
//     which makes each 1080p frame when asked (shared memory and a fill);
//     the answers come back on the link threads and complete on the
//     session executor.
//   - BM_LinkFramesAlone: the same four renderers asked directly for the
//     same frames: the link's part of BM_FourLinkTracks.
// Audio: BM_MixFourStereoTracks mixes four stereo tracks whose volume is
// keyframed (ramps with eased curves) into one buffer, block by block, on
// one thread, and counts sample frames of every track mixed per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "corvane/LinkTestControl.h"
#include "corvane/LinkTestSupport.h"  // tests/corvane
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "model/QXTrack.h"
#include "model/ClipRenderOptions.h"
#include "render/ClipMixer.h"
#include "render/ClipRenderer.h"
#include "render/RenderTestSupport.h"  // tests/render
#include "render/SequenceRenderSession.h"
#include "render/TrackRenderSession.h"
#include "tovcore/Threads.h"

using namespace Vistarix;
using rendertest::ClipRecord;

namespace {

constexpr int kTracks = 4;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int64_t kFrameSamples = 1600;  // one frame at 30 fps and 48 kHz

// Ten seconds of keyframes on the layer: fade, move and grow.
ClipRecord KeyframedClip(int track) {
  ClipRecord r(0, 0, 60000);
  r.Key(kQXKeyframeOpacity, 0, 0.0f).Key(kQXKeyframeOpacity, 1000, 1.0f, false);
  r.Key(kQXKeyframeCenterX, 0, 100.0f * float(track)).Key(kQXKeyframeCenterX, 10000, 1800.0f, false);
  r.Key(kQXKeyframeCenterY, 0, 100.0f).Key(kQXKeyframeCenterY, 10000, 900.0f);
  r.Key(kQXKeyframeWidth, 0, float(kWidth)).Key(kQXKeyframeWidth, 10000, float(kWidth) * 1.2f, false);
  r.Key(kQXKeyframeHeight, 0, float(kHeight)).Key(kQXKeyframeHeight, 10000, float(kHeight) * 1.2f, false);
  return r;
}

// Waits for the final callback of one request.
class Done {
 public:
  RenderSpanRequest::Callback Callback() {
    return [this](RenderSpanRequest& r, QXRenderStatus status) {
      if (status == kQXRenderTrackDone) {
        mTracks.fetch_add(r.mHasData ? 1 : 0, std::memory_order_relaxed);
        return;
      }
      std::lock_guard<std::mutex> lock(mMutex);
      mTracks.fetch_add(r.mHasData ? 1 : 0, std::memory_order_relaxed);
      mFinished = true;
      mChanged.notify_all();
    };
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mFinished; });
    mFinished = false;
  }
  int64_t TracksWithData() const { return mTracks.load(); }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mFinished = false;
  std::atomic<int64_t> mTracks{0};
};

// The link, the session executor and the file server of every benchmark.
struct Environment {
  Environment() {
    corvane::testcontrol::Reset();
    corvane::testcontrol::GetScript().mediaLink = corvane::MediaLinkKind::kScripted;
    executor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    SetSessionExecutorForTesting(executor);
    server = GetFileServer();
    const corvane::FileServerPtr s = server;
    SetSessionFileServerFunction([s](const FileServerRequest& request) { request(corvane::kConnectionStatus_OK, s); });
  }
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  corvane::FileServerPtr server;
};

Environment& Env() {
  static Environment* env = new Environment;  // link threads may answer while the process exits
  return *env;
}

boost::shared_ptr<QXClip> StillClip() {
  QXVideoFrameInfo info{};
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, kWidth, kHeight};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  const auto clip = boost::make_shared<QXClip>(nullptr, nullptr);
  clip->SetupStillSource(kQXSuccess, QXStillFrame::Create(info));
  return clip;
}

boost::shared_ptr<QXClip> LinkClip(int track) {
  const std::u16string path = u"/bench/track" + std::u16string(1, char16_t(u'0' + track)) + u".mov";
  corvane::testcontrol::SourceSpec spec;
  spec.hasVideo = true;
  spec.hasAudio = false;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.duration = corvane::RationalTime(60);
  corvane::testcontrol::GetScript().sources[path] = spec;
  const auto clip = boost::make_shared<QXClip>(nullptr, nullptr);
  clip->OpenFile(tovcore::filesupport::File(path));
  for (int i = 0; i < 1000 && !clip->GetSource(); ++i) corvane::testcontrol::WaitForLink();
  return clip;
}

struct FourTracks {
  boost::shared_ptr<QXSequence> sequence;
  boost::shared_ptr<VideoSequenceRenderSession> session;
  bool ready = false;
};

FourTracks MakeFourTracks(bool still) {
  Env();
  FourTracks f;
  f.sequence = QXSequence::Create(boost::rational<long long>(60), nullptr, nullptr);
  for (int t = 0; t < kTracks; ++t) {
    const auto clip = still ? StillClip() : LinkClip(t);
    if (!clip->GetStillFrame() && !clip->GetSource()) return f;
    const std::string name = "layer" + std::to_string(t);
    f.sequence->CreateNewTrack(name)->AddClipFromQXClip(clip, KeyframedClip(t).info.get(),
                                                        rendertest::LayerDefaults(name.c_str(), kWidth, kHeight),
                                                        kQXClipEntryVideo, false);
  }
  f.session = f.sequence->CreatePlayerVideoRenderSession([](QXStatusEnum) {}, f.sequence->GetRenderOptions(false));
  if (!f.session || f.session->GetTrackCount() != kTracks) return f;
  for (int t = 0; t < kTracks; ++t)
    if (!f.session->GetTrack(t)->GetClipMixers()[0]->GetRendererRef()->WaitForRendererReady(20000)) return f;
  corvane::testcontrol::WaitForLink();
  Env().executor->WaitForAll();
  f.ready = true;
  return f;
}

void RenderFrames(benchmark::State& state, bool still) {
  FourTracks f = MakeFourTracks(still);
  if (!f.ready) return state.SkipWithError("the four tracks did not get ready");
  Done done;
  int64_t frame = 0;
  for (auto _ : state) {
    RenderSpanRequest r;
    r.mAllTracks = true;
    r.mStartSample = (frame % 300) * kFrameSamples;
    r.mEndSample = r.mStartSample + kFrameSamples;
    r.mGuid = tovcore::utility::Guid::CreateUnique();
    r.mCallback = done.Callback();
    f.session->RequestSpanData(r);
    done.Wait();
    ++frame;
  }
  state.counters["tracks_with_frames"] =
      benchmark::Counter(double(done.TracksWithData()) / double(std::max<int64_t>(frame, 1)));
  state.SetItemsProcessed(frame);
}

void BM_FourStillTracks(benchmark::State& state) { RenderFrames(state, true); }
void BM_FourLinkTracks(benchmark::State& state) { RenderFrames(state, false); }

void BM_LinkFramesAlone(benchmark::State& state) {
  FourTracks f = MakeFourTracks(false);
  if (!f.ready) return state.SkipWithError("the four tracks did not get ready");
  std::vector<corvane::VideoRendererPtr> renderers;
  for (int t = 0; t < kTracks; ++t)
    renderers.push_back(f.session->GetTrack(t)->GetClipMixers()[0]->GetRendererRef()->GetVideoRender(true));
  std::mutex mutex;
  std::condition_variable changed;
  int answered = 0;
  int64_t frame = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answered = 0;
    }
    const corvane::RationalTime time((frame % 300), 30);
    for (const auto& renderer : renderers)
      renderer->RenderVideo(
          [&](const tovcore::utility::Guid&, processcoordination::BinaryReferencePtr, int32_t) {
            std::lock_guard<std::mutex> lock(mutex);
            ++answered;
            changed.notify_all();
          },
          tovcore::utility::Guid::CreateUnique(), time);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return answered == kTracks; });
    ++frame;
  }
  state.SetItemsProcessed(frame);
}

void BM_MixFourStereoTracks(benchmark::State& state) {
  Env();
  const int64_t block = state.range(0);
  const auto sequence = QXSequence::Create(boost::rational<long long>(600), nullptr, nullptr);
  for (int t = 0; t < kTracks; ++t) {
    ClipRecord r(0, 0, 120000);
    // A ramp every two seconds, eased on every other one, so blocks see
    // ramps, constant stretches and segment boundaries.
    for (int k = 0; k <= 60; ++k) r.Volume(k * 2000, (k + t) % 2 ? 0.25f : 1.0f, k % 2 == 0, 0.1f, 0.9f);
    sequence->CreateNewTrack("music" + std::to_string(t))
        ->AddClipFromQXClip(boost::shared_ptr<QXBaseSequence>(), r.info.get(), rendertest::LayerDefaults("music"),
                            kQXClipEntryAudio, false);
  }
  const auto options = sequence->GetRenderOptions(true);
  const auto session = sequence->CreateAudioRenderSession([](QXStatusEnum) {}, options, false,
                                                          options ? options->GetDataRequestSize() : 0);
  if (!session || session->GetTrackCount() != kTracks) return state.SkipWithError("no audio session");
  rendertest::Planar src(2, block, 0.5f), dest(2, block);
  const int64_t limit = 48000 * 110;
  int64_t position = 0, blocks = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTracks; ++t) session->MixBuffer(t, position, block, dest.get(), src.get());
    benchmark::DoNotOptimize(dest.get()[0][0]);
    position += block;
    if (position > limit) position = 0;
    ++blocks;
  }
  // Sample frames of one track (both channels) mixed per second.
  state.SetItemsProcessed(blocks * block * kTracks);
}

}  // namespace

BENCHMARK(BM_FourStillTracks)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourLinkTracks)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkFramesAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixFourStereoTracks)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
