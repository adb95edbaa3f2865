// The whole music analysis of 5 minutes of synthetic stereo drum music, fed
// as the clip transition job feeds it: blocks of 1024 frames summed to mono,
// analysed on one or four tasks, then the transition finding.
//
// Counters: x_realtime (seconds of audio per second of analysis), tables_MB
// (the analysis object's tables at the end), peak_rss_MB (the process's peak;
// run one case per process for a clean figure).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <thread>
#include <vector>

#include "music/MusicSignals.h"
#include "music/TamuSync.h"

namespace {

const double kPi = 3.14159265358979323846;

// Stateless drum music at 124 BPM: kick on beats 1 and 3, snare on 2 and 4,
// hi-hat on eighths, a bass note per bar from a four-chord loop. Channel 1 is
// panned a little differently from channel 0.
float DrumSample(long long index, int rate, int channel) {
  const double t = static_cast<double>(index) / rate;
  const double beat = 60.0 / 124.0;
  const double bar = 4 * beat;
  const double inBeat = std::fmod(t, beat);
  const long long beatIndex = static_cast<long long>(t / beat);
  const double inEighth = std::fmod(t, beat / 2);
  const double inBar = std::fmod(t, bar);
  const long long barIndex = static_cast<long long>(t / bar);
  double v = 0.0;
  if (beatIndex % 2 == 0) {
    const double phase = 2 * kPi * (50.0 * inBeat + 2.1 * (1.0 - std::exp(-inBeat / 0.03)));
    v += 0.8 * std::exp(-inBeat / 0.09) * std::sin(phase);
  } else {
    // Snare: a decaying tone with a deterministic noise-like partial mix.
    const double noise = std::sin(2 * kPi * 1733.0 * inBeat) *
                         std::sin(2 * kPi * 2911.0 * inBeat + 5.0 * std::sin(2 * kPi * 431.0 * inBeat));
    v += 0.5 * std::exp(-inBeat / 0.05) * (0.4 * std::sin(2 * kPi * 190.0 * inBeat) + noise);
  }
  v += 0.15 * std::exp(-inEighth / 0.01) * std::sin(2 * kPi * 7100.0 * inEighth);
  static const double kBass[4] = {65.41, 87.31, 98.00, 55.00};
  v += 0.3 * std::exp(-inBar / 0.9) * std::sin(2 * kPi * kBass[barIndex % 4] * inBar);
  return static_cast<float>(channel == 0 ? 0.9 * v : 0.7 * v);
}

double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

double TablesMB(const TamuSync& sync) {
  size_t bytes = 0;
  for (const auto* table : {&sync.bandSpectrogram, &sync.chromaSpectra})
    for (const auto& row : *table) bytes += row.capacity() * sizeof(float) + sizeof(row);
  for (const auto* curve : {&sync.lowSamples, &sync.onsetCurve, &sync.accentCurve, &sync.lowCurve})
    bytes += curve->capacity() * sizeof(float);
  return bytes / (1024.0 * 1024.0);
}

void BM_MusicAnalysis(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int tasks = static_cast<int>(state.range(1));
  const double seconds = 300.0;
  const long long total = static_cast<long long>(seconds * rate);
  double tables = 0.0;
  size_t transitions = 0;
  for (auto _ : state) {
    TamuSync sync;
    sync.InitForThreading(rate);
    sync.SetAudioDurationInSamples(static_cast<int>(total));
    const int hop = sync.Hop();
    const long long blockSamples = 1024LL * hop;
    const int blocks = (sync.FrameCount() + 1023) / 1024;
    std::vector<float> stereo;
    std::vector<float> mono;
    for (int b = 0; b < blocks; ++b) {
      // Rendering the audio stands for the media link and is not timed.
      state.PauseTiming();
      const long long begin = b * blockSamples;
      const long long count = std::max(0LL, std::min<long long>(blockSamples + sync.priorFftSize, total - begin));
      stereo.resize(2 * count);
      for (long long i = 0; i < count; ++i) {
        stereo[2 * i] = DrumSample(begin + i, rate, 0);
        stereo[2 * i + 1] = DrumSample(begin + i, rate, 1);
      }
      state.ResumeTiming();
      // The job's part: sum to mono and pad every frame's window with zeros.
      mono.assign(std::max<long long>(count, blockSamples + sync.fftSize), 0.0f);
      for (long long i = 0; i < count; ++i) mono[i] = stereo[2 * i] + stereo[2 * i + 1];
      musictest::AnalyseBlock(sync, mono.data(), b, tasks);
    }
    std::vector<float> times;
    std::vector<float> weights;
    sync.ProcessRequest("fast", {}, times, weights);
    transitions = times.size();
    tables = TablesMB(sync);
    benchmark::DoNotOptimize(times.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["tables_MB"] = tables;
  state.counters["peak_rss_MB"] = PeakRssMB();
  state.counters["transitions"] = static_cast<double>(transitions);
}

// The transition finding alone, on frames analysed beforehand, to separate
// the two costs.
void BM_PipelineOnly(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const double seconds = 300.0;
  const long long total = static_cast<long long>(seconds * rate);
  TamuSync sync;
  sync.InitForThreading(rate);
  sync.SetAudioDurationInSamples(static_cast<int>(total));
  const int hop = sync.Hop();
  std::vector<float> window(sync.WindowSamples());
  for (int f = 0; f < sync.FrameCount(); ++f) {
    for (int i = 0; i < sync.WindowSamples(); ++i)
      window[i] = (static_cast<long long>(f) * hop + i < total)
                      ? DrumSample(static_cast<long long>(f) * hop + i, rate, 0)
                      : 0.0f;
    sync.AddSTFTBin(f, window.data(), hop);
  }
  for (auto _ : state) {
    std::vector<float> times;
    std::vector<float> weights;
    sync.ProcessRequest(state.range(1) == 0 ? "fast" : "slow", {}, times, weights);
    benchmark::DoNotOptimize(times.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MusicAnalysis)
    ->ArgNames({"rate", "tasks"})
    ->Args({44100, 1})
    ->Args({44100, 4})
    ->Args({48000, 1})
    ->Args({48000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_PipelineOnly)
    ->ArgNames({"rate", "slow"})
    ->Args({44100, 0})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
