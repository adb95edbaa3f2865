// Runs a shell command and measures its whole process tree: the command, its
// children, and the helper programs it starts, also those that leave their
// parent's tree (a helper whose parent exits first is handed to this process,
// which makes itself the tree's subreaper). CPU seconds are those of every
// process of the tree (the kernel adds each reaped process's times to its
// reaper's children's times); peak memory is the sum over the processes of
// each one's own peak resident size (VmHWM, sampled every 50 ms while the
// tree runs, and the exact figure of each process this one reaps itself).
//
// For benchmarks whose peer is a whole program: call it from one thread at a
// time, in a process that starts no other children meanwhile.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vxbench {

struct TreeUsage {
  int status = -1;           // the command's wait status
  double wallSeconds = 0;    // until the command ended (not its lingering helpers)
  double cpuSeconds = 0;     // user + system of every process of the tree
  double peakMegabytes = 0;  // the sum of each process's own peak resident size
  int processes = 0;         // processes seen
};

namespace detail {

inline double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

inline double ChildrenCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// Parent pid and start time (clock ticks since boot) of `pid`; false when it is gone.
inline bool ReadStat(const std::string& pid, long& parent, unsigned long long& start) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state(0) ppid(1) ... starttime(19).
  if (fields.size() < 20) return false;
  parent = std::atol(fields[1].c_str());
  start = std::strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

inline long PeakKilobytes(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The processes of the tree under `root` (this process's descendants),
// their peaks kept by pid and start time.
class Sampler {
 public:
  void Sample() {
    std::map<long, long> parents;
    std::map<long, unsigned long long> starts;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      long parent = 0;
      unsigned long long start = 0;
      if (ReadStat(name, parent, start))
        parents[std::atol(name.c_str())] = parent, starts[std::atol(name.c_str())] = start;
    }
    const long self = long(::getpid());
    for (const auto& p : parents) {
      long at = p.second;
      for (int depth = 0; depth < 64 && at > 1 && at != self; ++depth) {
        const auto up = parents.find(at);
        if (up == parents.end()) break;
        at = up->second;
      }
      if (at != self || p.first == self) continue;
      const long kb = PeakKilobytes(std::to_string(p.first));
      std::lock_guard<std::mutex> lock(mMutex);
      long& peak = mPeaks[{p.first, starts[p.first]}];
      if (kb > peak) peak = kb;
    }
  }
  // A process this one reaped, with its own peak.
  void Reaped(long pid, long kilobytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The reaped process is the latest one of its pid.
    auto latest = mPeaks.end();
    for (auto it = mPeaks.begin(); it != mPeaks.end(); ++it)
      if (it->first.first == pid && (latest == mPeaks.end() || it->first.second > latest->first.second)) latest = it;
    if (latest == mPeaks.end())
      mPeaks[{pid, 0}] = kilobytes;
    else if (kilobytes > latest->second)
      latest->second = kilobytes;
  }
  bool AnyAlive() {
    const long self = long(::getpid());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      long parent = 0;
      unsigned long long start = 0;
      if (ReadStat(name, parent, start) && parent == self) return true;
    }
    return false;
  }
  double SumMegabytes(int& count) {
    std::lock_guard<std::mutex> lock(mMutex);
    double sum = 0;
    count = int(mPeaks.size());
    for (const auto& p : mPeaks) sum += double(std::max(0L, p.second)) / 1024.0;
    return sum;
  }

 private:
  std::mutex mMutex;
  std::map<std::pair<long, unsigned long long>, long> mPeaks;
};

}  // namespace detail

// Runs `/bin/sh -c line`; waits for it and then (at most `linger` seconds)
// for the helpers it left, which are ended after that.
inline TreeUsage RunTree(const std::string& line, int linger = 30) {
  TreeUsage usage;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const double cpuBefore = detail::ChildrenCpu();
  detail::Sampler sampler;
  std::atomic<bool> running{true};
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return usage;
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::thread watch([&] {
    while (running) {
      sampler.Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto reap = [&](pid_t pid, int options) {
    int status = 0;
    rusage own{};
    const pid_t got = ::wait4(pid, &status, options, &own);
    if (got > 0) {
      sampler.Reaped(long(got), own.ru_maxrss);
      if (got == child) usage.status = status;
    }
    return got;
  };
  while (reap(child, 0) < 0 && errno == EINTR) {
  }
  usage.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The helpers it left: reaped as they end, ended when they linger.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(linger);
  for (;;) {
    while (reap(-1, WNOHANG) > 0) {
    }
    if (!sampler.AnyAlive()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        long parent = 0;
        unsigned long long begun = 0;
        if (name.find_first_not_of("0123456789") == std::string::npos && detail::ReadStat(name, parent, begun) &&
            parent == long(::getpid()))
          ::kill(pid_t(std::atol(name.c_str())), SIGTERM);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  running = false;
  watch.join();
  usage.cpuSeconds = detail::ChildrenCpu() - cpuBefore;
  usage.peakMegabytes = sampler.SumMegabytes(usage.processes);
  return usage;
}

}  // namespace vxbench
