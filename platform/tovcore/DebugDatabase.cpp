/*
 * Keeps a mutex-guarded map of named switches, filled on first use. Loading layers the sources,
 * later ones winning: built-in defaults, then the file, then the environment variable. SetBool
 * changes the live map, and Reload rebuilds it from those same sources.
 */
#include "tovcore/DebugDatabase.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace tovcore {
namespace debug {
namespace {

struct Database {
  std::mutex mutex;
  std::map<std::string, bool> values;
};

// The switches the engine reads, with their defaults.
const std::map<std::string, bool>& Defaults() {
  static const std::map<std::string, bool> d = {
      {"TAMU_EnablePerformanceTimers", false},
      {"TAMU_EnableDisplayPerformanceTimers", true},
  };
  return d;
}

// Case and spaces matter: "TRUE" or "1 " reads as false, like any other unlisted text.
bool ParseBool(const std::string& v) { return v == "1" || v == "true" || v == "yes" || v == "on"; }

void Put(std::map<std::string, bool>& into, const std::string& item) {
  size_t eq = item.find('=');
  // Items without '=' or with an empty name are skipped, which also covers blank lines and doubled
  // commas.
  if (eq == std::string::npos || eq == 0) return;
  into[item.substr(0, eq)] = ParseBool(item.substr(eq + 1));
}

// Takes no lock itself. The first load runs inside static initialisation, before the map is
// reachable, and Reload already holds the mutex.
void Load(Database& db) {
  db.values = Defaults();
  if (const char* file = std::getenv("VISTARIX_DEBUG_FILE")) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) Put(db.values, line);
  }
  if (const char* env = std::getenv("VISTARIX_DEBUG")) {
    std::string s(env);
    size_t pos = 0;
    // For "A=1,B=0" the items start at 0 and 4; the last one moves pos to 8, past the size of 7,
    // and ends the loop.
    while (pos <= s.size()) {
      size_t comma = s.find(',', pos);
      if (comma == std::string::npos) comma = s.size();
      Put(db.values, s.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
}

Database& TheDatabase() {
  static Database* db = [] {
    auto* d = new Database;
    Load(*d);
    return d;
  }();
  return *db;
}

}  // namespace

bool GetBool(const std::string& name, bool fallback) {
  Database& db = TheDatabase();
  std::lock_guard<std::mutex> lock(db.mutex);
  auto it = db.values.find(name);
  return it != db.values.end() ? it->second : fallback;
}

void SetBool(const std::string& name, bool value) {
  Database& db = TheDatabase();
  std::lock_guard<std::mutex> lock(db.mutex);
  db.values[name] = value;
}

void Reload() {
  Database& db = TheDatabase();
  std::lock_guard<std::mutex> lock(db.mutex);
  Load(db);
}

}  // namespace debug
}  // namespace tovcore
