// Clips that render frames at once, each on a thread of its own, while a
// further clip runs transition jobs back to back, on the in-process scripted
// media link (so the engine's own work, not decoding, is what is timed);
// beside one clip rendering alone, with the same job beside it. A frame is
// what a player and an export ask of their clip: the readiness and the
// player's renderers with their options (kReadsPerFrame times, as a player
// polls them), and, with the second argument 1, one export frame through the
// link, waited for.
//
// Counters: fps (frames a second over all clips), fps_per_clip, and jobs
// (transition jobs finished during the run). The per-clip rate of four clips
// over that of one shows how much the clips hold each other up.
//
//   bench_clip_locks [--benchmark_repetitions=5
//                     --benchmark_enable_random_interleaving=true]
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "corvane/LinkTestControl.h"
#include "corvane/LinkTestSupport.h"
#include "media/QXClip.h"
#include "support/NotifyRecorder.h"
#include "tovcore/Threads.h"

namespace {

using corvane::testcontrol::SourceSpec;
using tovcore::utility::Guid;
using Vistarix::QXClip;

// Frames of each clip in one run: more when no frame goes over the link, so
// that a few transition jobs finish meanwhile either way.
constexpr int kReadFramesPerClip = 4000;
constexpr int kLinkFramesPerClip = 400;
constexpr int kReadsPerFrame = 50;

// The host's 40-byte drawing parameters, all zero.
struct DrawingParameters {
  alignas(8) uint8_t bytes[40] = {};
  ::DrawFrameParams* get() { return reinterpret_cast<::DrawFrameParams*>(bytes); }
};

struct Fixture {
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  corvane::FileServerPtr server;
  int opened = 0;
  const std::u16string tone = u"/media/bench-tone.wav";  // 20 s of sound, no picture

  Fixture() {
    corvane::testcontrol::Reset();
    corvane::testcontrol::GetScript().mediaLink = corvane::MediaLinkKind::kScripted;
    executor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    Vistarix::SetSessionExecutorForTesting(executor);
    server = GetFileServer();
    const corvane::FileServerPtr s = server;
    Vistarix::SetSessionFileServerFunction(
        [s](const Vistarix::FileServerRequest& request) { request(corvane::kConnectionStatus_OK, s); });
    tovcore::threads::RegisterCurrentThreadAsMainThread();
    SourceSpec sound;
    sound.hasVideo = false;
    sound.duration = boost::rational<long long>(20, 1);
    corvane::testcontrol::GetScript().sources[tone] = sound;
  }

  // A clip opened on a scripted source of its own.
  boost::shared_ptr<QXClip> Open(const SourceSpec& spec) {
    const int n = opened++;
    const std::u16string path = u"/media/bench-" + std::u16string(1, char16_t(u'a' + n % 26)) +
                                std::u16string(1, char16_t(u'a' + (n / 26) % 26)) + u".mov";
    corvane::testcontrol::GetScript().sources[path] = spec;
    Recorder open;
    const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &open);
    clip->OpenFile(tovcore::filesupport::File(path));
    if (!open.WaitFor(1) || open.Notes()[0].status != kQXSuccess) std::abort();
    corvane::testcontrol::WaitForLink();
    executor->WaitForAll();
    return clip;
  }
};
Fixture& TheFixture() {
  static Fixture* f = new Fixture;  // kept: link answers may come while the process exits
  return *f;
}

// One export frame's answer.
struct FrameWaiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  int32_t error = 0;
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return done; });
    done = false;
  }
};

// One clip's frames: the player's reads, then, when asked, an export frame.
int64_t RenderFrames(QXClip& clip, int frames, bool linkFrames, std::atomic<bool>& failed) {
  corvane::VideoRenderOptions options;
  options.SetBounds(320, 240);
  options.SetPixelFormats({tovmediatypes::kPixelFormat_BGRA_4444_8u});
  FrameWaiter waiter;
  int64_t sum = 0;
  for (int n = 0; n < frames; ++n) {
    for (int r = 0; r < kReadsPerFrame; ++r) {
      sum += clip.RendersReady();
      sum += bool(clip.GetVideoRenderer()) + bool(clip.GetPreviewRenderer()) + bool(clip.GetAudioRenderer());
    }
    if (!linkFrames) continue;
    clip.RenderVideo(Guid::CreateUnique(), boost::rational<long long>(n % 60, 30), options,
                     [&waiter](const Guid&, processcoordination::BinaryReferencePtr data, int32_t error) {
                       std::lock_guard<std::mutex> lock(waiter.mutex);
                       waiter.error = data ? error : -1;
                       waiter.done = true;
                       waiter.changed.notify_all();
                     });
    waiter.Wait();
    if (waiter.error != 0) failed = true;
  }
  return sum;
}

// Transition jobs one after the other, each on a clip opened for it (a
// clip's later requests would only recalculate), until told to stop.
class JobRunner {
 public:
  explicit JobRunner(const std::u16string& tone) : mTone(tone), mThread([this] { Run(); }) {}
  ~JobRunner() {
    mStop = true;
    mThread.join();
  }
  int Jobs() const { return mJobs; }

 private:
  void Run() {
    while (!mStop) {
      Recorder open;
      const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &open);
      clip->OpenFile(tovcore::filesupport::File(mTone));
      if (!open.WaitFor(1)) return;
      Recorder answer;
      const QXTransitionParams params{"medium", nullptr, 0};
      clip->GetClipTransitions(params, &Recorder::Proc, &answer, nullptr);
      if (!answer.WaitFor(1)) return;
      if (answer.Notes()[0].status == kQXTransitions) ++mJobs;
      clip->UnReference();
    }
  }
  const std::u16string mTone;
  std::atomic<bool> mStop{false};
  std::atomic<int> mJobs{0};
  std::thread mThread;
};

void BM_ClipsRenderingWhileAJobRuns(benchmark::State& state) {
  Fixture& f = TheFixture();
  const int clips = int(state.range(0));
  const bool linkFrames = state.range(1) != 0;
  const int perClip = linkFrames ? kLinkFramesPerClip : kReadFramesPerClip;
  SourceSpec spec;
  std::vector<boost::shared_ptr<QXClip>> rendering;
  DrawingParameters params;
  for (int i = 0; i < clips; ++i) {
    rendering.push_back(f.Open(spec));
    rendering.back()->SetupPlayerRenderers(params.get(), QXRect{0, 0, 320, 240}, boost::rational<long long>(0));
  }
  corvane::testcontrol::WaitForLink();
  f.executor->WaitForAll();

  std::atomic<bool> failed{false};
  int64_t frames = 0;
  int jobs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    JobRunner runner(f.tone);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    state.ResumeTiming();
    for (const auto& clip : rendering)
      threads.emplace_back([&, clip] {
        ++ready;
        while (!go) std::this_thread::yield();
        benchmark::DoNotOptimize(RenderFrames(*clip, perClip, linkFrames, failed));
      });
    while (ready < clips) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    frames += int64_t(clips) * perClip;
    state.PauseTiming();
    jobs += runner.Jobs();
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("an export frame failed");
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["fps_per_clip"] = benchmark::Counter(double(frames) / clips, benchmark::Counter::kIsRate);
  state.counters["jobs"] = jobs;
  for (const auto& clip : rendering) clip->UnReference();
}
BENCHMARK(BM_ClipsRenderingWhileAJobRuns)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"clips", "link_frames"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
