// A whole export against ffmpeg's own slideshow, in one run: a 60-second
// 1080p30 slideshow (the sample document's photo layer tree with its pan and
// zoom, fifteen 4-second segments of the four sample photos at 1920 x 1080,
// fade and move-in transitions of one second in turn, the global look, the
// music bed at 0.8) exported by the sample host with the preset
// "H.264 MP4 1080p30" (BM_EngineExport), and the same photos and length made
// by ffmpeg with zoompan and xfade into the same codecs, bit rates and x264
// speed (BM_FfmpegSlideshow). Each reports seconds of video per second of
// export (video_s_per_s) and the CPU seconds of all its processes (cpu_s);
// the ratio of the two rates is printed at the end.
//
//   bench_export_movie                  (makes its media in the build folder once)
//
// BM_FfmpegSlideshow runs, in the media folder (photos p of the segments in
// turn: beach, city, forest, sunset, beach, ...; the last lasts 4 s):
//   ffmpeg -y -i photos/beach.jpg ... -i photos/city.jpg -i music/bed.m4a -filter_complex
//     "[0:v]scale=1920:1080,zoompan=z='1+0.1*on/120':x='(iw-iw/zoom)/2+on*0.4':y='(ih-ih/zoom)/2':
//        d=150:s=1920x1080:fps=30,setsar=1,format=yuv420p[v0]; ... [14:v]...d=120...[v14];
//      [v0][v1]xfade=transition=fade:duration=1:offset=4[x1];
//      [x1][v2]xfade=transition=slideleft:duration=1:offset=8[x2]; ... [x13][v14]...offset=56[v];
//      [15:a]volume=0.8[a]"
//     -map [v] -map [a] -t 60 -c:v libx264 -preset veryfast -b:v 12M -g 60 -c:a aac -b:a 192k
//     -ar 48000 -ac 2 ffmpeg.mp4
// (the program prints the full command before it runs it).
//
// Where the engine's time goes (render, readback, transfer, encode) is read
// with perf over the same export, by thread: llvmpipe-N and
// "QXSurfaceRender" draw and read back, "Kroff frame maker" makes and faults
// in the frame blocks, "Kroff render thread" collects each frame's layer
// updates and waits for its surface, and in the encoder program the
// "Encoder job" threads wait for frames, convert them (swscale, four slice
// threads) and encode them (x264's own threads):
//   perf record -g -o export.perf -- build/bin/vistarix-host --export out.mp4
//     --preset 1080p30 build/bench-export-media/bench60.json        (one line)
//   perf report -i export.perf --sort comm,dso
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kSegments = 15;
constexpr double kSeconds = 60;
const char* const kPhotos[] = {"beach", "city", "forest", "sunset"};

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

fs::path Media() { return fs::path(VX_BUILD_DIR) / "bench-export-media"; }

// The media at 1080p and the 60-second document, made once.
bool MakeMedia() {
  const fs::path folder = Media();
  if (!fs::exists(folder / "made")) {
    const fs::path script = fs::path(VX_SOURCE_DIR) / "scripts" / "sample-media";
    if (std::system((Quoted(script) + " " + Quoted(folder) + " 1920x1080").c_str()) != 0) return false;
    std::ofstream(folder / "made") << "bench media\n";
  }
  std::ifstream in(fs::path(VX_SOURCE_DIR) / "tests" / "data" / "slideshow" / "show.json");
  nlohmann::json show = nlohmann::json::parse(in, nullptr, false);
  if (show.is_discarded()) return false;
  nlohmann::json segments = nlohmann::json::array();
  nlohmann::json points = nlohmann::json::array();
  for (int i = 0; i < kSegments; ++i) {
    nlohmann::json transition = i % 2 == 0
                                    ? nlohmann::json{{"type", "fade"}, {"subtype", "in"}, {"duration", 1.0}}
                                    : nlohmann::json{{"type", "moveIn"}, {"subtype", "fromRight"}, {"duration", 1.0}};
    segments.push_back({{"beginTime", 4.0 * i},
                        {"duration", 4.0},
                        {"layerTree", "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"},
                        {"parameters", {{"$photo", std::string("photos/") + kPhotos[i % 4] + ".jpg"}}},
                        {"transition", transition}});
    points.push_back(4.0 * i);
  }
  // The show lasts until the last transition point: the end is one too.
  points.push_back(4.0 * kSegments);
  show["bounds"] = {{"width", 1920}, {"height", 1080}};
  show["section"]["segments"] = segments;
  show["section"]["audio"]["transitionPoints"] = points;
  std::ofstream(folder / "bench60.json") << show.dump(2);
  return true;
}

// The ffmpeg slideshow of the same photos, length, codecs and rates.
std::string FfmpegCommand(const fs::path& out) {
  std::string inputs, graph, chain;
  for (int i = 0; i < kSegments; ++i) {
    inputs += " -i photos/" + std::string(kPhotos[i % 4]) + ".jpg";
    const int frames = i + 1 < kSegments ? 150 : 120;
    graph += "[" + std::to_string(i) +
             ":v]scale=1920:1080,zoompan=z='1+0.1*on/120':x='(iw-iw/zoom)/2+on*0.4':y='(ih-ih/zoom)/2':d=" +
             std::to_string(frames) + ":s=1920x1080:fps=30,setsar=1,format=yuv420p[v" + std::to_string(i) + "];";
  }
  std::string last = "v0";
  for (int i = 1; i < kSegments; ++i) {
    const std::string next = i + 1 < kSegments ? "x" + std::to_string(i) : "v";
    chain += "[" + last + "][v" + std::to_string(i) + "]xfade=transition=" + (i % 2 ? "slideleft" : "fade") +
             ":duration=1:offset=" + std::to_string(4 * i) + "[" + next + "];";
    last = next;
  }
  return "ffmpeg -hide_banner -loglevel error -nostdin -y" + inputs + " -i music/bed.m4a -filter_complex \"" + graph +
         chain + "[" + std::to_string(kSegments) +
         ":a]volume=0.8[a]\" -map '[v]' -map '[a]' -t 60 -c:v libx264 -preset veryfast -b:v 12M -g 60 "
         "-c:a aac -b:a 192k -ar 48000 -ac 2 " +
         Quoted(out);
}

double ChildCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double sEngineRate = 0, sFfmpegRate = 0;

// Runs `command` once per iteration in the media folder; the rate of video made.
void RunExport(benchmark::State& state, const std::string& command, const fs::path& out, double* rate) {
  if (!MakeMedia()) return state.SkipWithError("the media could not be made");
  const std::string line = "cd " + Quoted(Media()) + " && " + command;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    fs::remove(out);
    const double before = ChildCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(line.c_str());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ChildCpuSeconds() - before;
    if (status != 0 || !fs::exists(out)) return state.SkipWithError(("failed: " + line).c_str());
  }
  state.counters["video_s_per_s"] =
      benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["threads"] = double(std::thread::hardware_concurrency());
  *rate = kSeconds * double(state.iterations()) / wall;
}

void BM_EngineExport(benchmark::State& state) {
  const fs::path out = Media() / "engine.mp4";
  const fs::path host = fs::path(VX_BUILD_DIR) / "bin" / "vistarix-host";
  RunExport(state,
            Quoted(host) + " --wait 60 --export " + Quoted(out) + " --preset 1080p30 bench60.json > engine.log 2>&1",
            out, &sEngineRate);
}

void BM_FfmpegSlideshow(benchmark::State& state) {
  const fs::path out = Media() / "ffmpeg.mp4";
  const std::string command = FfmpegCommand(out);
  std::cout << "ffmpeg's slideshow: " << command << std::endl;
  RunExport(state, command, out, &sFfmpegRate);
}

BENCHMARK(BM_EngineExport)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FfmpegSlideshow)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (sEngineRate > 0 && sFfmpegRate > 0)
    std::printf("engine %.2f s of video a second, ffmpeg %.2f: ratio %.2f\n", sEngineRate, sFfmpegRate,
                sEngineRate / sFfmpegRate);
  return 0;
}
