/*
 * Keeps one process-wide table of category levels and an optional sink behind a single mutex, and
 * formats messages into lines for them. The table is first filled from the environment, then
 * changed by Configure and SetLevel, which move an atomic counter once the new levels are in
 * place. Call sites compare that counter with their cached one and return to IsEnabled, and so to
 * the lock, only when it or the level asked about differs.
 */
#include "tovcore/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovcore {
namespace trace {
namespace {

struct Config {
  std::mutex mutex;
  std::map<std::string, int> levels;
  int allLevel = 0;
  Sink sink;
};

std::atomic<uint32_t> sChangeCount{1};

void ParseInto(Config& c, const std::string& spec) {
  c.levels.clear();
  c.allLevel = 0;
  size_t pos = 0;
  // The <= lets an empty spec through once; its empty item is skipped below and the table stays
  // cleared.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    std::string item = spec.substr(pos, comma - pos);
    // The last colon splits, so "a:b:3" sets category "a:b" to 3, while a bare "QXClip" gets level
    // 7.
    size_t colon = item.rfind(':');
    std::string name = item.substr(0, colon);
    int level = 7;
    if (colon != std::string::npos) level = std::atoi(item.c_str() + colon + 1);
    if (!name.empty()) {
      if (name == "*")
        c.allLevel = level;
      else
        c.levels[name] = level;
    }
    pos = comma + 1;
  }
}

Config& TheConfig() {
  // Never destroyed: threads may trace while the process exits.
  static Config* c = [] {
    auto* cfg = new Config;
    if (const char* env = std::getenv("VISTARIX_TRACE")) ParseInto(*cfg, env);
    return cfg;
  }();
  return *c;
}

}  // namespace

bool IsEnabled(const char* category, int level) {
  Config& c = TheConfig();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.levels.find(category ? category : "");
  // A category's own entry beats "*": with "*:5,QXClip:0", QXClip stays silent although the rest
  // trace up to 5.
  int configured = it != c.levels.end() ? it->second : c.allLevel;
  return level <= configured && configured > 0;
}

uint32_t ChangeCount() { return sChangeCount.load(std::memory_order_acquire); }

void Configure(const std::string& spec) {
  Config& c = TheConfig();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ParseInto(c, spec);
  }
  sChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

void SetLevel(const std::string& category, int level) {
  Config& c = TheConfig();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.levels[category] = level;
  }
  sChangeCount.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t CurrentThreadID() { return uint64_t(::syscall(SYS_gettid)); }

std::string FormatLine(uint64_t threadID, const char* category, int level, const std::string& message) {
  std::string line;
  line.reserve(message.size() + 32);
  line += '<';
  line += std::to_string(threadID);
  line += "> <";
  line += category ? category : "";
  line += "> <";
  line += std::to_string(level);
  line += "> ";
  line += message;
  line += '\n';
  return line;
}

void Write(const char* category, int level, const std::string& message) {
  std::string line = FormatLine(CurrentThreadID(), category, level, message);
  Config& c = TheConfig();
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Copied so that the sink runs outside the lock; a sink that traces or calls SetSink itself
    // would otherwise deadlock.
    sink = c.sink;
  }
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void SetSink(Sink sink) {
  Config& c = TheConfig();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.sink = std::move(sink);
}

}  // namespace trace
}  // namespace tovcore
