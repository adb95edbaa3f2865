// Sequential decoding of a 1080p30 H.264 file through the media server into
// 8-bit BGRA frames in shared memory, side by side with the ffmpeg program
// decoding the same file to nothing with the same thread count; and the
// latency of one frame request (the next frame, and a seek).
// Side by side on a shared machine: --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true.
//
//   bench_media [--benchmark_filter=...]   (needs the ffmpeg program)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "corvane/LinkTestSupport.h"  // tests/corvane: answers of the link threads
#include "tovcore/UTF.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 300;  // ten seconds

const fs::path& Movie() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("vx-bench-1080p-" + std::to_string(::getpid()) + ".mp4");
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 '" +
        p.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    std::atexit(
        [] { fs::remove(fs::temp_directory_path() / ("vx-bench-1080p-" + std::to_string(::getpid()) + ".mp4")); });
    return p;
  }();
  return path;
}

// A renderer of BGRA frames from a media server using `threads` decoder threads.
struct Session {
  corvane::FileServerPtr server;
  corvane::SourcePtr source;
  corvane::VideoRendererPtr renderer;
};

Session Start(int threads) {
  ::setenv("VISTARIX_MEDIASERVER_THREADS", std::to_string(threads).c_str(), 1);
  corvane::testcontrol::GetScript().mediaLink = corvane::MediaLinkKind::kMediaServer;
  Session s;
  s.server = GetFileServer();  // a new file server starts a new media server
  Opened o = Open(s.server, tovcore::UTF8to16(Movie().string()));
  s.source = o.source;
  if (!s.source) std::abort();
  corvane::VideoRenderOptions options;
  options.SetPixelFormats({tovmediatypes::kPixelFormat_BGRA_4444_8u});
  s.renderer = GetVideoRenderer(s.source, options);
  if (!s.renderer) std::abort();
  return s;
}

corvane::RationalTime FrameTime(int n) { return corvane::RationalTime(n, 30); }

void BM_MediaServerSequential(benchmark::State& state) {
  const int threads = int(state.range(0));
  Session s = Start(threads);
  int64_t frames = 0;
  for (auto _ : state) {
    for (int n = 0; n < kFrames; ++n) {
      Rendered r = RenderVideo(s.renderer, FrameTime(n));
      if (r.status != 0) state.SkipWithError("render failed");
      benchmark::DoNotOptimize(r.block);
    }
    frames += kFrames;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

void BM_FfmpegNullDecode(benchmark::State& state) {
  const int threads = int(state.range(0));
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -threads " + std::to_string(threads) +
                              " -i '" + Movie().string() + "' -f null -";
  int64_t frames = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    frames += kFrames;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

// One request of the next frame (decoding on from the last), asked at once
// after the previous answer or a frame's time (1/30 s) after it as a player
// asks; and one that seeks back to frame 100 (from its key frame at 60).
enum LatencyCase { kNextAtOnce, kNextPaced, kSeekBack };

void BM_OneFrameLatency(benchmark::State& state) {
  const auto which = LatencyCase(state.range(0));
  const int threads = int(state.range(1));
  Session s = Start(threads);
  int n = 0;
  // Each request's own time: on a shared machine the mean is the tail's.
  std::vector<double> ms;
  auto timed = [&](int frame) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(RenderVideo(s.renderer, FrameTime(frame)).block);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (auto _ : state) {
    if (which == kSeekBack) {
      state.PauseTiming();
      RenderVideo(s.renderer, FrameTime(200));
      state.ResumeTiming();
      timed(100);
    } else {
      if (which == kNextPaced) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(1000000 / 30));
        state.ResumeTiming();
      }
      timed(n);
      n = (n + 1) % kFrames;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.SetLabel(which == kSeekBack ? "seek back" : which == kNextPaced ? "next frame, paced" : "next frame");
  state.counters["threads"] = threads;
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  }
}

}  // namespace

BENCHMARK(BM_MediaServerSequential)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_FfmpegNullDecode)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneFrameLatency)
    ->ArgsProduct({{kNextAtOnce, kNextPaced, kSeekBack}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
