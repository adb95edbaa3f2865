// The OS names of this process's threads, for tests that check which of the
// engine's threads are still running (the OS keeps the first 15 characters
// of a name).
#pragma once
#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

// How many threads of this process have an OS name that begins with `prefix`.
inline size_t ThreadsNamed(const std::string& prefix) {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name.compare(0, prefix.size(), prefix) == 0;
  }
  closedir(tasks);
  return n;
}
