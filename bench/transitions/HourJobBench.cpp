// A clip's whole transition job on an hour of AAC music, through the real
// media server, beside ffmpeg decoding the same file alone, in one run: wall
// seconds of each, CPU seconds of the whole process tree (this process and
// its media server, ffmpeg as a child), and this process's resident memory
// once the job has answered and its analysis is kept for recalculation.
//
//   bench_transitions_hour [MINUTES]     60 by default
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "corvane/LinkTestControl.h"
#include "corvane/LinkTestSupport.h"
#include "media/QXClip.h"
#include "music/MusicLoops.h"
#include "support/MediaFixtures.h"
#include "support/WavFile.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;

namespace {

// Turns an asynchronous result into something a thread can block on. The request carries the
// Waiter's address as its refCon, so the object must outlive the callback. Nothing resets done, so
// every request needs a Waiter of its own.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  uint32_t status = 0;
  size_t records = 0;
  static void Proc(_QXResult* r, QXStatusEnum status) {
    auto* self = static_cast<Waiter*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    // Only the first call counts; a later one for the same request leaves the stored status and
    // record count alone.
    if (self->done) return;
    self->done = true;
    self->status = status;
    // Just the count is kept, not the data, at 20 bytes a record: a dataSize of 240 gives 12.
    self->records = size_t(r->dataSize / 20);
    self->changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers an answer that came before the wait began; it then returns at
    // once.
    changed.wait(lock, [&] { return done; });
  }
};

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// CPU seconds a living process has used (from /proc).
double ProcessCPU(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or a closing parenthesis, so fields are counted
  // from the last one. A process that is gone leaves the line empty, and the result is 0.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after the name starts with field 3, the state, which is why i starts at 3; user and
  // system time are fields 14 and 15, in clock ticks. At 100 ticks a second, 200 + 50 ticks come
  // out as 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS is given in kB, so 524288 becomes 512.0. The offset 6 skips the label, and atof passes
// over the blanks and stops at the unit. Without such a line the result is 0.
double ResidentMB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// Sums the helpers alive at this moment. A difference between two calls is meaningful only while
// the same helpers keep running, since one that exits takes its time out of the sum.
double HelpersCPU() {
  double cpu = 0;
  for (const pid_t pid : HelperChildren("vistarix-mediaserver")) cpu += ProcessCPU(pid);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  // Written as a negated range so that NaN is refused too; text that is not a number reads as 0
  // and fails as well. One minute exactly is also refused.
  if (!(minutes > 1 && minutes <= 180)) {
    std::fprintf(stderr, "usage: %s [MINUTES]\n", argv[0]);
    return 2;
  }
  // A minute of drums and bass, looped to the length and encoded once.
  const fs::path folder = fs::temp_directory_path() / ("vx-bench-hour-" + std::to_string(getpid()));
  fs::create_directories(folder);
  musictest::LoopSpec spec;
  spec.bpm = 120.0;
  spec.rate = 44100;
  spec.seconds = 60.0;
  const fs::path minute = folder / "minute.wav", music = folder / "music.m4a";
  // The loop option counts repeats after the first pass, so 60 minutes ask for 59. A fraction is
  // cut off: 2.5 gives one repeat, two minutes of music.
  if (!wavfile::Write(minute.string(), wavfile::Spread(musictest::MakeLoop(spec), 2, 0.5f), 2, 44100) ||
      !MakeMedia(
          "-stream_loop " + std::to_string(int(minutes) - 1) + " -i '" + minute.string() + "' -c:a aac -b:a 160k",
          music)) {
    std::fprintf(stderr, "the music could not be made\n");
    return 1;
  }

  // ffmpeg decoding the file alone: its CPU is what the children used
  // during the call (the encoding's child was reaped before).
  auto childrenCPU = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return Seconds(u.ru_utime) + Seconds(u.ru_stime);
  };
  const double childrenBefore = childrenCPU();
  const auto decodeStart = std::chrono::steady_clock::now();
  const std::string decode =
      "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" + music.string() + "' -f null - ";
  // The call returns once the shell has ended, having waited for ffmpeg, so the decoder's time is
  // in the children's total when it is read below. A failure does not end the run; the status is
  // printed beside the figures.
  const int decoded = std::system(decode.c_str());
  const double decodeWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - decodeStart).count();
  const double decodeCPU = childrenCPU() - childrenBefore;

  corvane::testcontrol::Reset();
  corvane::testcontrol::GetScript().mediaLink = corvane::MediaLinkKind::kMediaServer;
  const auto executor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
  Vistarix::SetSessionExecutorForTesting(executor);
  const corvane::FileServerPtr server = GetFileServer();
  // The lambda holds its own reference to the server and answers each request immediately with
  // that same one.
  Vistarix::SetSessionFileServerFunction(
      [server](const Vistarix::FileServerRequest& request) { request(corvane::kConnectionStatus_OK, server); });
  tovcore::threads::RegisterCurrentThreadAsMainThread();

  Waiter open;
  const auto clip = boost::make_shared<Vistarix::QXClip>(&Waiter::Proc, &open);
  clip->OpenFile(tovcore::filesupport::File(tovcore::UTF8to16(music.string())));
  open.Wait();
  if (open.status != 0) {
    std::fprintf(stderr, "the media server did not open the music\n");
    return 1;
  }
  // Taken after the clip has opened, so the cost of opening is not charged to the job.
  const double cpuBefore = SelfCPU() + HelpersCPU();
  const double residentBefore = ResidentMB(getpid());
  Waiter answer;
  const QXTransitionParams params{"medium", nullptr, 0};
  const auto jobStart = std::chrono::steady_clock::now();
  clip->GetClipTransitions(params, &Waiter::Proc, &answer, nullptr);
  answer.Wait();
  const double jobWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - jobStart).count();
  const double jobCPU = SelfCPU() + HelpersCPU() - cpuBefore;
  // Read while the clip is still referenced, so what it keeps after answering is included;
  // releasing it first could lower the figure.
  const double resident = ResidentMB(getpid());
  double helperResident = 0;
  for (const pid_t pid : HelperChildren("vistarix-mediaserver")) helperResident += ResidentMB(pid);

  std::printf("%.0f minutes of 44.1 kHz stereo AAC\n", minutes);
  std::printf("ffmpeg decoding alone (1 thread): %.2f s wall, %.2f s CPU (status %d)\n", decodeWall, decodeCPU,
              decoded);
  std::printf("transition job: %.2f s wall, %.2f s CPU (engine and media server), status %u, %zu transitions\n",
              jobWall, jobCPU, answer.status, answer.records);
  // Below 1 the job was cheaper than the plain decode: 12 s of CPU against ffmpeg's 10 s prints
  // 1.20.
  std::printf("job / ffmpeg: wall %.2f, CPU %.2f\n", jobWall / decodeWall, jobCPU / decodeCPU);
  std::printf("resident after the job: engine process %.1f MB (%.1f MB before it), media server %.1f MB\n", resident,
              residentBefore, helperResident);
  clip->UnReference();
  std::error_code ec;
  fs::remove_all(folder, ec);
  // _exit skips static destructors and does not flush stdio, so without this flush the report
  // could be lost when the output is a pipe or a file. The exit code is 0 only for an answer
  // status of 31.
  std::fflush(stdout);
  _exit(answer.status == 31 ? 0 : 1);
}
