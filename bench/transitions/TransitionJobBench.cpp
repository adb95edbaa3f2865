// Transitions of 5 minutes of 48 kHz stereo music: the time from asking a
// clip for its transitions to receiving them, through the real media server
// (decoding and the job's blocks, mono sums and analysis), beside the
// analysis alone on the same samples fed the same way in-process. The
// processor count the job sees sets its tasks (1 or 4).
//
// Counters: x_realtime (seconds of music per second), transitions.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "corvane/LinkTestControl.h"
#include "corvane/LinkTestSupport.h"
#include "media/QXClip.h"
#include "music/MusicLoops.h"
#include "music/MusicSignals.h"
#include "music/TamuSync.h"
#include "support/WavFile.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSeconds = 300.0;
constexpr int kRate = 48000;

musictest::LoopSpec Music() {
  musictest::LoopSpec spec;
  spec.pattern = musictest::DrumPattern::kSyncopated;
  spec.bpm = 118.0;
  spec.rate = kRate;
  spec.seconds = kSeconds;
  return spec;
}

// The stereo samples and their file, made once.
struct Fixture {
  std::vector<float> stereo;
  fs::path file;
  corvane::FileServerPtr server;
  tovcore::threads::AsyncThreadedExecutorPtr executor;

  Fixture() {
    const std::vector<float> mono = musictest::MakeLoop(Music());
    stereo = wavfile::Spread(mono, 2, 0.5f);
    // Channel 1 a little quieter, so the two are not the same.
    for (size_t i = 1; i < stereo.size(); i += 2) stereo[i] *= 0.8f;
    file = fs::temp_directory_path() / ("vx-bench-transitions-" + std::to_string(::getpid()) + ".wav");
    wavfile::Write(file.string(), stereo, 2, kRate);
    // The samples as the media server decodes them from 16 bits.
    for (float& v : stereo) v = float(std::lround(v * 32767.0f)) / 32767.0f;
    corvane::testcontrol::Reset();
    corvane::testcontrol::GetScript().mediaLink = corvane::MediaLinkKind::kMediaServer;
    executor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    Vistarix::SetSessionExecutorForTesting(executor);
    server = GetFileServer();
    const corvane::FileServerPtr s = server;
    Vistarix::SetSessionFileServerFunction(
        [s](const Vistarix::FileServerRequest& request) { request(corvane::kConnectionStatus_OK, s); });
    tovcore::threads::RegisterCurrentThreadAsMainThread();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};
Fixture& TheFixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// One answer of a clip.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  uint32_t status = 0;
  size_t records = 0;
  static void Proc(_QXResult* r, QXStatusEnum status) {
    auto* self = static_cast<Waiter*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->done = true;
    self->status = status;
    self->records = size_t(r->dataSize / 20);
    self->changed.notify_all();
  }
};

void BM_TransitionsThroughTheMediaServer(benchmark::State& state) {
  Fixture& f = TheFixture();
  tovcore::threads::SetCPUCountForTesting(int(state.range(0)));
  size_t transitions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Waiter open;
    const auto clip = boost::make_shared<Vistarix::QXClip>(&Waiter::Proc, &open);
    clip->OpenFile(tovcore::filesupport::File(tovcore::UTF8to16(f.file.string())));
    {
      std::unique_lock<std::mutex> lock(open.mutex);
      open.changed.wait(lock, [&] { return open.done; });
    }
    if (open.status != 0) {
      state.SkipWithError("the media server did not open the music");
      break;
    }
    Waiter answer;
    const QXTransitionParams params{"medium", nullptr, 0};
    state.ResumeTiming();
    clip->GetClipTransitions(params, &Waiter::Proc, &answer, nullptr);
    {
      std::unique_lock<std::mutex> lock(answer.mutex);
      answer.changed.wait(lock, [&] { return answer.done; });
    }
    state.PauseTiming();
    if (answer.status != 31) {
      state.SkipWithError("no transitions");
      break;
    }
    transitions = answer.records;
    clip->UnReference();
    state.ResumeTiming();
  }
  tovcore::threads::SetCPUCountForTesting(0);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["transitions"] = double(transitions);
}

// The analysis alone: the same blocks of the same samples, summed to mono and
// analysed on the same number of tasks, then the same calculation.
void BM_AnalysisAlone(benchmark::State& state) {
  Fixture& f = TheFixture();
  const int tasks = int(state.range(0));
  const long long total = static_cast<long long>(f.stereo.size() / 2);
  size_t transitions = 0;
  for (auto _ : state) {
    TamuSync sync;
    sync.InitForThreading(kRate);
    sync.SetAudioDurationInSamples(int(total));
    const int hop = sync.Hop();
    const long long blockSamples = 1024LL * hop;
    const int blocks = (sync.FrameCount() + 1023) / 1024;
    std::vector<float> mono;
    for (int b = 0; b < blocks; ++b) {
      const long long begin = b * blockSamples;
      const long long count = std::max(0LL, std::min<long long>(blockSamples + sync.priorFftSize, total - begin));
      mono.assign(std::max<long long>(count, blockSamples + sync.fftSize), 0.0f);
      for (long long i = 0; i < count; ++i) mono[i] = f.stereo[2 * (begin + i)] + f.stereo[2 * (begin + i) + 1];
      musictest::AnalyseBlock(sync, mono.data(), b, tasks);
    }
    std::vector<float> times, weights;
    sync.ProcessRequest("medium", {}, times, weights);
    transitions = times.size();
    benchmark::DoNotOptimize(times.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["transitions"] = double(transitions);
}

}  // namespace

BENCHMARK(BM_TransitionsThroughTheMediaServer)
    ->ArgName("cpus")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_AnalysisAlone)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
