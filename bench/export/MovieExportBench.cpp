// A whole export against its encoder alone and against ffmpeg's own
// slideshow, side by side in one run: a 60-second 1080p30 slideshow (the
// sample document's photo layer tree with its pan and zoom, fifteen 4-second
// segments of the four sample photos at 1920 x 1080, fade and move-in
// transitions of one second in turn, the global warm look, the music bed at
// 0.8) exported by the sample host with the preset "H.264 MP4 1080p30"
// (BM_EngineExport); the encoder alone, ffmpeg's libx264 and AAC with the
// same settings encoding 60 s of the export's own 1080p BGRA frames (four
// seconds of them, decoded once from the engine's movie, looped) from a raw
// file (BM_EncoderAlone); and the same photos, look and length made by
// ffmpeg with zoompan, lut3d and xfade into the same codecs, bit rates and
// x264 speed, 4:2:0 throughout (BM_FfmpegSlideshow). Each reports seconds of
// video per second (video_s_per_s), the CPU seconds of its whole process tree
// (cpu_s, and cpu_s_per_video_s) and the sum of the peak memory of its
// processes (peak_MB), the engine's helpers included (bench/ProcessTree.h);
// every movie is checked to be yuv420p. The ratios are printed at the end.
//
//   bench_export_movie                  (makes its media in the build folder once)
//   bench_export_movie --benchmark_filter='BM_EngineExport/0|Encoder|Ffmpeg'   (the default engine only)
//
// BM_FfmpegSlideshow runs, in the media folder (photos p of the segments in
// turn: beach, city, forest, sunset, beach, ...; the last lasts 4 s; look.cube
// is looks/warm.png as a 15-point cube):
//   ffmpeg -y -i photos/beach.jpg ... -i photos/city.jpg -i music/bed.m4a -filter_complex
//     "[0:v]scale=1920:1080,lut3d=file=look.cube,format=yuv420p,zoompan=z='1+0.1*on/120':x='(iw-iw/zoom)/2+on*0.4':
//        y='(ih-ih/zoom)/2':d=150:s=1920x1080:fps=30,setsar=1,format=yuv420p[v0]; ... [14:v]...d=120...[v14];
//      [v0][v1]xfade=transition=slideleft:duration=1:offset=4[x1];
//      [x1][v2]xfade=transition=fade:duration=1:offset=8[x2]; ... offset=56,format=yuv420p[v];
//      [15:a]volume=0.8[a]"
//     -map [v] -map [a] -t 60 -c:v libx264 -preset veryfast -b:v 12M -g 60 -pix_fmt yuv420p -c:a aac
//     -b:a 192k -ar 48000 -ac 2 ffmpeg.mp4
// (the program prints the full commands before it runs them).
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
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProcessTree.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSegments = 15;
constexpr double kSeconds = 60;
const char* const kPhotos[] = {"beach", "city", "forest", "sunset"};

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

fs::path Media() { return fs::path(VX_BUILD_DIR) / "bench-export-media"; }

// The document's look for lut3d: the 225 x 15 table image (red along x
// within each block of 15, green by block, blue along y) read in order is
// the cube's order, red fastest.
bool MakeCube(const fs::path& png, const fs::path& cube) {
  const fs::path raw = cube.string() + ".rgb";
  if (std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + Quoted(png) +
                   " -f rawvideo -pix_fmt rgb24 " + Quoted(raw))
                      .c_str()) != 0)
    return false;
  std::ifstream in(raw, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != 15 * 15 * 15 * 3) return false;
  std::ofstream out(cube);
  out << "LUT_3D_SIZE 15\n";
  for (size_t i = 0; i < bytes.size(); i += 3)
    out << bytes[i] / 255.0 << ' ' << bytes[i + 1] / 255.0 << ' ' << bytes[i + 2] / 255.0 << '\n';
  return bool(out);
}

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
  return MakeCube(folder / "looks" / "warm.png", folder / "look.cube");
}

// The ffmpeg slideshow of the same photos, length, codecs and rates.
std::string FfmpegCommand(const fs::path& out) {
  std::string inputs, graph, chain;
  for (int i = 0; i < kSegments; ++i) {
    inputs += " -i photos/" + std::string(kPhotos[i % 4]) + ".jpg";
    const int frames = i + 1 < kSegments ? 150 : 120;
    // The look once a photo, before the pan and zoom, as the engine looks up
    // each layer's colours before it lays the layers together; then 4:2:0
    // through the pan and zoom of every branch. xfade takes no subsampled
    // format (Debian 12's ffmpeg 5.1): the cross-fades run in 4:4:4, and the
    // chain's end goes back to 4:2:0 once, so that the encoder gets 4:2:0 (a
    // format filter after every xfade would convert each frame 28 times).
    graph += "[" + std::to_string(i) +
             ":v]scale=1920:1080,lut3d=file=look.cube,format=yuv420p,zoompan=z='1+0.1*on/120':x='(iw-iw/zoom)/"
             "2+on*0.4':y='(ih-ih/"
             "zoom)/2':d=" +
             std::to_string(frames) + ":s=1920x1080:fps=30,setsar=1,format=yuv420p[v" + std::to_string(i) + "];";
  }
  std::string last = "v0";
  for (int i = 1; i < kSegments; ++i) {
    const std::string next = i + 1 < kSegments ? "x" + std::to_string(i) : "v";
    chain += "[" + last + "][v" + std::to_string(i) + "]xfade=transition=" + (i % 2 ? "slideleft" : "fade") +
             ":duration=1:offset=" + std::to_string(4 * i) + (i + 1 < kSegments ? "" : ",format=yuv420p") + "[" + next +
             "];";
    last = next;
  }
  return "ffmpeg -hide_banner -loglevel error -nostdin -y" + inputs + " -i music/bed.m4a -filter_complex \"" + graph +
         chain + "[" + std::to_string(kSegments) +
         ":a]volume=0.8[a]\" -map '[v]' -map '[a]' -t 60 -c:v libx264 -preset veryfast -b:v 12M -g 60 "
         "-pix_fmt yuv420p -c:a aac -b:a 192k -ar 48000 -ac 2 " +
         Quoted(out);
}

// The pixel format of the first video stream of `movie`.
std::string PixelFormatOf(const fs::path& movie) {
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 " + Quoted(movie);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Figures {
  double rate = 0, cpuPerVideoSecond = 0, peakMegabytes = 0;
};
Figures sEngine, sEncoder, sFfmpeg;

// Runs `command` once per iteration in the media folder, measured over its
// whole process tree; the movie it makes must be 4:2:0.
void RunExport(benchmark::State& state, const std::string& command, const fs::path& out, Figures* figures) {
  const std::string line = "cd " + Quoted(Media()) + " && " + command;
  double cpu = 0, wall = 0, peak = 0;
  for (auto _ : state) {
    fs::remove(out);
    const vxbench::TreeUsage usage = vxbench::RunTree(line);
    wall += usage.wallSeconds;
    cpu += usage.cpuSeconds;
    peak = std::max(peak, usage.peakMegabytes);
    state.SetIterationTime(usage.wallSeconds);
    if (!WIFEXITED(usage.status) || WEXITSTATUS(usage.status) != 0 || !fs::exists(out))
      return state.SkipWithError(("failed: " + line).c_str());
  }
  const std::string format = PixelFormatOf(out);
  if (format != "yuv420p") return state.SkipWithError(("encoded " + format + ", not yuv420p").c_str());
  const double n = double(state.iterations());
  state.counters["video_s_per_s"] = kSeconds * n / wall;
  state.counters["cpu_s"] = cpu / n;
  state.counters["cpu_s_per_video_s"] = cpu / n / kSeconds;
  state.counters["peak_MB"] = peak;
  state.counters["threads"] = double(std::thread::hardware_concurrency());
  *figures = Figures{kSeconds * n / wall, cpu / n / kSeconds, peak};
}

// The argument is the number of offscreen surfaces that draw at once
// (VISTARIX_EXPORT_SURFACES); 0 runs the engine's default, whose figures
// the ratios use.
void BM_EngineExport(benchmark::State& state) {
  if (!MakeMedia()) return state.SkipWithError("the media could not be made");
  const fs::path out = Media() / "engine.mp4";
  const fs::path host = fs::path(VX_BUILD_DIR) / "bin" / "vistarix-host";
  const int64_t surfaces = state.range(0);
  const std::string setting = surfaces > 0 ? "VISTARIX_EXPORT_SURFACES=" + std::to_string(surfaces) + " " : "";
  Figures figures;
  RunExport(state,
            setting + Quoted(host) + " --wait 60 --export " + Quoted(out) +
                " --preset 1080p30 bench60.json > engine.log 2>&1",
            out, &figures);
  if (surfaces == 0) sEngine = figures;
}

// Four seconds of the export's own frames (2 s to 6 s: a pan, a move-in and
// the next pan), decoded once from the engine's movie into raw BGRA.
constexpr int kLoopFrames = 120;
fs::path ExportFrames() {
  const fs::path raw = Media() / "export-frames.bgra";
  if (fs::exists(raw) && fs::file_size(raw) == size_t(kLoopFrames) * 1920 * 1080 * 4) return raw;
  const fs::path movie = Media() / "engine.mp4";
  if (!fs::exists(movie)) return {};
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -ss 2 -i " + Quoted(movie) +
                              " -frames:v " + std::to_string(kLoopFrames) + " -f rawvideo -pix_fmt bgra " + Quoted(raw);
  return std::system(command.c_str()) == 0 ? raw : fs::path();
}

void BM_EncoderAlone(benchmark::State& state) {
  if (!MakeMedia()) return state.SkipWithError("the media could not be made");
  const fs::path frames = ExportFrames();
  if (frames.empty()) return state.SkipWithError("no export frames: BM_EngineExport runs first");
  const fs::path out = Media() / "encoder.mp4";
  // The encoder program's settings: x264 veryfast at 12 Mb/s, a key frame
  // every 2 s, BGRA to 4:2:0 by a bilinear scaler; AAC at 192 kb/s.
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -stream_loop " +
      std::to_string(int(kSeconds) * 30 / kLoopFrames - 1) + " -i " + Quoted(frames) +
      " -i music/bed.m4a -map 0:v -map 1:a -t 60 -sws_flags bilinear -c:v libx264 -preset veryfast -b:v 12M -g 60 "
      "-pix_fmt yuv420p -c:a aac -b:a 192k -ar 48000 -ac 2 " +
      Quoted(out);
  std::cout << "the encoder alone: " << command << std::endl;
  RunExport(state, command, out, &sEncoder);
}

void BM_FfmpegSlideshow(benchmark::State& state) {
  if (!MakeMedia()) return state.SkipWithError("the media could not be made");
  const fs::path out = Media() / "ffmpeg.mp4";
  const std::string command = FfmpegCommand(out);
  std::cout << "ffmpeg's slideshow: " << command << std::endl;
  RunExport(state, command, out, &sFfmpeg);
}

BENCHMARK(BM_EngineExport)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EncoderAlone)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_FfmpegSlideshow)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (sEngine.rate > 0 && sEncoder.rate > 0)
    std::printf("the export at %.2f of its encoder alone (%.2f against %.2f s of video a second)\n",
                sEngine.rate / sEncoder.rate, sEngine.rate, sEncoder.rate);
  if (sEngine.rate > 0 && sFfmpeg.rate > 0) {
    std::printf("the export at %.2f of ffmpeg's slideshow (%.2f against %.2f s of video a second)\n",
                sEngine.rate / sFfmpeg.rate, sEngine.rate, sFfmpeg.rate);
    std::printf(
        "CPU s per video s: the export %.2f, ffmpeg %.2f (ratio %.2f); peak memory: the export %.0f MB, "
        "ffmpeg %.0f MB (ratio %.2f)\n",
        sEngine.cpuPerVideoSecond, sFfmpeg.cpuPerVideoSecond, sEngine.cpuPerVideoSecond / sFfmpeg.cpuPerVideoSecond,
        sEngine.peakMegabytes, sFfmpeg.peakMegabytes, sEngine.peakMegabytes / sFfmpeg.peakMegabytes);
  }
  return 0;
}
