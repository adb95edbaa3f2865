// The music analysis beside aubio's beat tracker (aubiotrack) on the same
// file, in one run, each a child process that reads a 16-bit WAV from disk as
// it goes: wall and CPU seconds, and the peak resident memory of the process.
// The analysis runs on one task, as aubio does, and is fed as the clip's
// transition job feeds it (blocks of 1024 frames summed to mono).
//
//   bench_music_aubio [MINUTES]          10 by default
//   bench_music_aubio --analyse FILE     the analysis side alone (what the run times)
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "music/MusicLoops.h"
#include "music/MusicSignals.h"
#include "music/TamuSync.h"
#include "support/WavFile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;

// Reads the stereo 16-bit WAV that wavfile::Write makes (a 44-byte header)
// block by block and analyses it at "medium" on one task.
int Analyse(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return 1;
  const long long total = (fs::file_size(path) - 44) / 4;
  TamuSync sync;
  sync.InitForThreading(kRate);
  sync.SetAudioDurationInSamples(static_cast<int>(total));
  const long long blockSamples = 1024LL * sync.Hop();
  const int blocks = (sync.FrameCount() + 1023) / 1024;
  std::vector<int16_t> pcm;
  std::vector<float> mono;
  for (int b = 0; b < blocks; ++b) {
    const long long begin = b * blockSamples;
    const long long count = std::max(0LL, std::min<long long>(blockSamples + sync.priorFftSize, total - begin));
    pcm.resize(static_cast<size_t>(2 * count));
    std::fseek(f, 44 + begin * 4, SEEK_SET);
    const size_t got = std::fread(pcm.data(), 4, static_cast<size_t>(count), f);
    mono.assign(static_cast<size_t>(std::max<long long>(count, blockSamples + sync.fftSize)), 0.0f);
    for (size_t i = 0; i < got; ++i) mono[i] = (pcm[2 * i] + pcm[2 * i + 1]) / 32768.0f;
    musictest::AnalyseBlock(sync, mono.data(), b, 1);
  }
  std::fclose(f);
  std::vector<float> times, weights;
  sync.ProcessRequest("medium", {}, times, weights);
  std::printf("%zu transitions\n", times.size());
  return times.empty() ? 1 : 0;
}

struct Run {
  double wall = 0, cpu = 0, peakMB = 0;
  int status = -1;
};

// Runs the command as a child, its output to /dev/null, and measures it.
Run Measure(const std::vector<std::string>& argv) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.peakMB = usage.ru_maxrss / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--analyse") == 0) return Analyse(argv[2]);
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(minutes > 0 && minutes <= 120)) {
    std::fprintf(stderr, "usage: %s [MINUTES] | --analyse FILE\n", argv[0]);
    return 2;
  }
  musictest::LoopSpec spec;
  spec.pattern = musictest::DrumPattern::kRock;
  spec.bpm = 124.0;
  spec.rate = kRate;
  spec.seconds = minutes * 60.0;
  const fs::path file = fs::temp_directory_path() / ("vx-bench-aubio-" + std::to_string(getpid()) + ".wav");
  if (!wavfile::Write(file.string(), wavfile::Spread(musictest::MakeLoop(spec), 2, 0.5f), 2, kRate)) return 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  const Run ours = Measure({self, "--analyse", file.string()});
  const Run aubio = Measure({"aubiotrack", "-i", file.string()});
  std::error_code ec;
  fs::remove(file, ec);
  std::printf("%.0f minutes of 44.1 kHz stereo, one thread each\n", minutes);
  std::printf("%-22s %9s %9s %9s %7s\n", "", "wall s", "CPU s", "peak MB", "status");
  std::printf("%-22s %9.2f %9.2f %9.1f %7d\n", "music analysis", ours.wall, ours.cpu, ours.peakMB, ours.status);
  std::printf("%-22s %9.2f %9.2f %9.1f %7d\n", "aubiotrack", aubio.wall, aubio.cpu, aubio.peakMB, aubio.status);
  if (ours.cpu > 0 && aubio.peakMB > 0)
    std::printf("speed (aubio CPU / ours) %.2f, peak memory (ours / aubio) %.2f\n", aubio.cpu / ours.cpu,
                ours.peakMB / aubio.peakMB);
  return ours.status == 0 && aubio.status == 0 ? 0 : 1;
}
