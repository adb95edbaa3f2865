// A clip's whole transition job on ten minutes of 16-bit PCM (WAV at 44.1 and
// 22.05 kHz) beside the same music as AAC and beside ffmpeg decoding each file
// alone, in one run. Each job is the sample host asking for the transitions
// through the C interface (`vistarix-host --transitions FILE`: the engine's
// start, the clip's opening and the job), measured over its whole process
// tree, the media server included (bench/ProcessTree.h). Two pieces: the loop
// as it is, and the same loop with a two-second pause of digital silence every
// 30 s (a break, a gap between tracks), which a 16-bit file holds as exact
// zeros.
//
//   bench_transitions_pcm [MINUTES]     10 by default
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessTree.h"
#include "music/MusicLoops.h"
#include "support/MediaFixtures.h"
#include "support/WavFile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;

size_t CountTransitions(const fs::path& output) {
  std::ifstream in(output);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    n += line.find("transition ") != std::string::npos && line.find(" at ") != std::string::npos;
  return n;
}

void Print(const char* what, const vxbench::TreeUsage& u, double reference, const std::string& extra = "") {
  std::printf("%-34s %8.2f %8.2f %8.1f %9.2f %7d %s\n", what, u.wallSeconds, u.cpuSeconds, u.peakMegabytes,
              reference > 0 ? u.wallSeconds / reference : 0.0, u.status, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(minutes >= 1 && minutes <= 60)) {
    std::fprintf(stderr, "usage: %s [MINUTES]\n", argv[0]);
    return 2;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  const fs::path host = fs::path(self).parent_path() / "vistarix-host";
  const fs::path folder = fs::temp_directory_path() / ("vx-bench-pcm-" + std::to_string(getpid()));
  fs::create_directories(folder);

  // Both pieces are written first and their samples let go, so that no
  // command's tree is charged for them.
  const fs::path pieces[2] = {folder / "loop", folder / "paused"};
  const char* const names[2] = {"loop", "loop with pauses"};
  {
    musictest::LoopSpec spec;
    spec.pattern = musictest::DrumPattern::kRock;
    spec.bpm = 124.0;
    spec.rate = kRate;
    spec.seconds = minutes * 60.0;
    std::vector<float> mono = musictest::MakeLoop(spec);
    for (int p = 0; p < 2; ++p) {
      if (p == 1)
        for (size_t i = 0; i < mono.size(); ++i)
          if (std::fmod(double(i) / kRate, 30.0) >= 28.0) mono[i] = 0.0f;
      fs::create_directories(pieces[p]);
      const fs::path wav = pieces[p] / "music.wav";
      if (!wavfile::Write(wav.string(), wavfile::Spread(mono, 2, 0.5f), 2, kRate) ||
          !MakeMedia("-i '" + wav.string() + "' -ar 22050 -c:a pcm_s16le", pieces[p] / "music-22k.wav") ||
          !MakeMedia("-i '" + wav.string() + "' -c:a aac -b:a 160k", pieces[p] / "music.m4a")) {
        std::fprintf(stderr, "the music could not be made\n");
        return 1;
      }
    }
  }

  int failures = 0;
  std::printf("%.0f minutes of 44.1 kHz stereo music, each command's whole process tree\n", minutes);
  for (int p = 0; p < 2; ++p) {
    std::printf("\n%s\n%-34s %8s %8s %8s %9s %7s\n", names[p], "", "wall s", "CPU s", "peak MB", "/ffmpeg", "status");
    const struct {
      const char* label;
      fs::path file;
    } rows[] = {{"44.1 kHz WAV", pieces[p] / "music.wav"},
                {"22.05 kHz WAV", pieces[p] / "music-22k.wav"},
                {"AAC 160k", pieces[p] / "music.m4a"}};
    for (const auto& row : rows) {
      const vxbench::TreeUsage alone = vxbench::RunTree("ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" +
                                                        row.file.string() + "' -f null -");
      const fs::path out = folder / "transitions.txt";
      const vxbench::TreeUsage whole = vxbench::RunTree("'" + host.string() + "' --wait 300 --transitions '" +
                                                        row.file.string() + "' > '" + out.string() + "' 2>&1");
      const size_t transitions = CountTransitions(out);
      Print((std::string("ffmpeg decoding the ") + row.label).c_str(), alone, alone.wallSeconds);
      Print((std::string("transition job on the ") + row.label).c_str(), whole, alone.wallSeconds,
            std::to_string(transitions) + " transitions");
      failures += alone.status != 0 || whole.status != 0 || transitions == 0;
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return failures == 0 ? 0 : 1;
}
