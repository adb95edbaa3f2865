// Preview playback of a 1080p30 slideshow through the player, as a host
// plays it through the C interface: photos of 1920 x 1440 with pan and zoom,
// cross-fades between them, a global look and a music bed, bound to a player
// on a 1920 x 1080 virtual view that hands every presented picture back, and
// played in real time for N seconds. Reported: frames presented and pictures
// shown per second, dropped frames, the CPU time per presented frame of the
// surface's render thread and of llvmpipe's rasteriser threads, and the
// longest time without a new picture (over the run, and in its first second).
//
// The peer, in the same program: the surface alone drawing trees of one and
// two 1080p still layers under a look, read back (BM_Surface, the display
// benchmark's), as fast as it can. A slideshow frame is such a tree: a photo
// layer in its segment's layer, two segments during a fade.
//   LP_NUM_THREADS=8 bench_player
//     --benchmark_filter='BM_(PlayerPlayback|Surface/layers:[12]/changing:0)'
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/HostCalls.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "support/TestImages.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kSegments = 16;  // of 4 s: 64 s of slideshow

// One photo segment's layer tree: the photo fills its segment, zooms in by
// a tenth and pans left over the segment's 4 s.
const char* const kLayerTree = R"("6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {
  "bounds": {"width": "$width", "height": "$height"},
  "position": {"x": "$centerX", "y": "$centerY"},
  "masksToBounds": true,
  "sublayers": [{
    "bounds": {"width": "$zoomWidth", "height": "$zoomHeight"},
    "position": {"x": "$centerX", "y": "$centerY"},
    "contentsGravityFill": true,
    "contents": {"type": "photo", "asset": "$photo"},
    "animations": [
      {"keyPath": "transform.scale", "fromValue": 1.0, "toValue": 1.1, "beginTime": 0.0, "duration": 4.0,
       "timingFunction": "easeInOut"},
      {"keyPath": "position.x", "fromValue": "$centerX", "toValue": 900, "beginTime": 0.0, "duration": 4.0,
       "timingFunction": "linear"}]
  }]
})";

// Writes the slideshow and its media into `folder`; false when something
// could not be made.
bool MakeShow(const fs::path& folder) {
  fs::create_directories(folder / "photos");
  const char* const names[] = {"beach", "city", "forest", "sunset"};
  for (int n = 0; n < 4; ++n) {
    const testimages::Bytes pixels = testimages::MakePixels(
        1920, 1440, 3, [n](int x, int y, int c) { return uint8_t((x / 8 + y / 6 * (c + 1) + 50 * n) & 0xFF); });
    testimages::WriteFile((folder / "photos" / (std::string(names[n]) + ".jpg")).string(),
                          testimages::EncodeJPEG(1920, 1440, 3, pixels, 90));
  }
  testimages::WriteFile((folder / "look.png").string(),
                        testimages::EncodePNG8(225, 15, 3, testimages::IdentityLookPixels()));
  if (!MakeMedia("-f lavfi -i sine=frequency=440:duration=70 -c:a aac", folder / "bed.m4a")) return false;
  std::ostringstream doc;
  doc << R"({"bounds": {"width": )" << kWidth << R"(, "height": )" << kHeight << R"(}, "zoomRate": 0.05,)"
      << R"("layertree_map": {)" << kLayerTree << R"(}, "section": {"look": "look.png",)"
      << R"("audio": {"volume": 0.8, "contents": {"type": "audio", "asset": "bed.m4a"}}, "segments": [)";
  for (int s = 0; s < kSegments; ++s)
    doc << (s ? "," : "") << R"({"beginTime": )" << 4 * s
        << R"(, "duration": 4.0, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23", "parameters": {"$photo": "photos/)"
        << names[s % 4] << R"(.jpg"}, "transition": {"type": "fade", "subtype": "inOut", "duration": 1.0}})";
  doc << "]}}";
  std::ofstream(folder / "show.json") << doc.str();
  return true;
}

// Counts the pictures presented into the view (the engine has read each
// back already; the count is the host's whole cost, so the figures are the
// engine's).
struct Pictures {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  long count = 0;
  std::vector<Clock::time_point> times;  // of every picture
  static void Proc(void* refCon, const VistaroHostView*, const void*, int32_t, int32_t, int32_t) {
    auto* self = static_cast<Pictures*>(refCon);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    self->times.push_back(now);
  }
  // The longest time without a new picture in [from, to), in seconds: from
  // the start to the first picture, between two pictures, and from the last
  // one to the end.
  double LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex);
    double longest = 0;
    Clock::time_point last = from;
    for (const Clock::time_point t : times) {
      if (t < from || t >= to) continue;
      longest = std::max(longest, std::chrono::duration<double>(t - last).count());
      last = t;
    }
    return std::max(longest, std::chrono::duration<double>(to - last).count());
  }
};

// CPU seconds of this process's threads whose name starts with `prefix`.
double ThreadCpuSeconds(const std::string& prefix) {
  double ticks = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    ticks += utime + stime;
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

uintptr_t On(uint32_t sel, void* handle, void* p1 = nullptr, void* p2 = nullptr, Recorder* heard = nullptr) {
  return hostcalls::CallOn(sel, handle, p1, p2, heard ? &Recorder::Proc : nullptr, heard);
}

void BM_PlayerPlayback(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const fs::path folder = fs::temp_directory_path() / ("vx-playerbench-" + std::to_string(::getpid()));
  if (!MakeShow(folder)) {
    state.SkipWithError("the slideshow's media could not be made (is ffmpeg there?)");
    return;
  }
  const VistaroFunction qx = GetVistaroFunction();
  QXHostInfo info{};
  info.applicationName = "player-bench";
  info.version = info.internalVersion = "1.0";
  info.buildNumber = "1";
  Recorder sessionHeard;
  void* session = reinterpret_cast<void*>(qx(kQXInitVistarix, nullptr,
                                             reinterpret_cast<void*>(uintptr_t(VISTARO_WRAPPER_API_VERSION)), &info,
                                             &Recorder::Proc, &sessionHeard));
  double presented = 0, dropped = 0, shown = 0, renderCpu = 0, rasterCpu = 0, longestGap = 0, firstSecondGap = 0;
  for (auto _ : state) {
    Recorder opened, play, bind;
    const std::string path = (folder / "show.json").string();
    const std::vector<uint16_t> path16 = hostcalls::Path16(path);
    void* show = reinterpret_cast<void*>(
        qx(kQXOpenClip, nullptr, const_cast<uint16_t*>(path16.data()), nullptr, &Recorder::Proc, &opened));
    if (!show || !opened.WaitForStatus(kQXSuccess)) {
      state.SkipWithError("the slideshow did not open");
      break;
    }
    Pictures pictures;
    hostcalls::VirtualView view(kWidth, kHeight, &Pictures::Proc, &pictures);
    DrawFrameParams& params = view.params;
    void* player = reinterpret_cast<void*>(qx(kQXNewPlayer, nullptr, &params, nullptr, &Recorder::Proc, &play));
    if (!player || On(kQXBindClipToPlayer, player, show, &params, &bind) != 1 || !bind.WaitForStatus(kQXSuccess)) {
      state.SkipWithError("the slideshow did not become ready to play");
      if (player) On(kQXFreePlayer, player);
      On(kQXCloseClip, show);
      break;
    }
    long before;
    {
      std::lock_guard<std::mutex> lock(pictures.mutex);
      before = pictures.count;
    }
    const double render0 = ThreadCpuSeconds("QXSurfaceRender"), raster0 = ThreadCpuSeconds("llvmpipe");
    const Pictures::Clock::time_point started = Pictures::Clock::now();
    On(kQXPlay, player, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    On(kQXPause, player);
    const Pictures::Clock::time_point paused = Pictures::Clock::now();
    longestGap = std::max(longestGap, pictures.LongestGap(started, paused));
    firstSecondGap = std::max(firstSecondGap, pictures.LongestGap(started, started + std::chrono::seconds(1)));
    QXPerformanceData data{};
    On(kQXGetPerformanceData, player, &data);
    renderCpu += ThreadCpuSeconds("QXSurfaceRender") - render0;
    rasterCpu += ThreadCpuSeconds("llvmpipe") - raster0;
    presented += data.framesPresented;
    dropped += data.framesDropped;
    {
      std::lock_guard<std::mutex> lock(pictures.mutex);
      shown += double(pictures.count - before);
    }
    On(kQXFreePlayer, player);
    On(kQXCloseClip, show);
  }
  if (session) On(kQXShutDownVistaro, session);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  const double runs = double(state.iterations()), played = runs * seconds;
  if (runs == 0 || presented == 0) return;
  state.counters["presented_per_s"] = presented / played;
  state.counters["shown_per_s"] = shown / played;
  state.counters["dropped"] = dropped / runs;
  state.counters["render_thread_ms_per_frame"] = renderCpu / presented * 1e3;
  state.counters["llvmpipe_ms_per_frame"] = rasterCpu / presented * 1e3;
  // The longest time the view went without a new picture while playing,
  // and within the first second of play.
  state.counters["longest_gap_ms"] = longestGap * 1e3;
  state.counters["first_second_gap_ms"] = firstSecondGap * 1e3;
  const char* threads = std::getenv("LP_NUM_THREADS");
  state.SetLabel(std::string("LP_NUM_THREADS=") + (threads ? threads : "default"));
}

}  // namespace

BENCHMARK(BM_PlayerPlayback)
    ->ArgName("seconds")
    ->Arg(10)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_MAIN();
