/*
 * Keeps the one process-wide state behind the scripted link and the functions that read, post and
 * reset it. The accessors ending in Locked expect the caller to hold StateMutex, while the Get
 * functions for the counters, the encoder log and the settings folder take it themselves and
 * return copies. Answers travel as tasks on the link threads, some through a gate. Reset restores
 * everything here except the settings folder, which outlasts it.
 */
#include "corvane/LinkTestControl.h"

#include <atomic>
#include <cstdlib>

#include "corvane/LinkState.h"
#include "tovcore/DebugDatabase.h"

namespace corvane {
namespace detail {
namespace {
struct State {
  testcontrol::Script script;
  testcontrol::Counters counters;
  testcontrol::EncoderLog encoderLog;
  std::vector<tovcore::threads::Task> heldOutputItems;
  FileServerPtr lastFileServer;
  EncoderServerPtr lastEncoderServer;
  std::string settingsFolder;
};
// Made on first use and never deleted, so a link thread still running at process exit does not
// touch a destroyed object. It takes no lock itself.
State& TheState() {
  static State* s = new State;
  return *s;
}
}  // namespace

std::mutex& StateMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
testcontrol::Script& ScriptLocked() { return TheState().script; }
testcontrol::Counters& CountersLocked() { return TheState().counters; }
testcontrol::EncoderLog& EncoderLogLocked() { return TheState().encoderLog; }
std::vector<tovcore::threads::Task>& HeldOutputItemsLocked() { return TheState().heldOutputItems; }
void SetLastFileServer(const FileServerPtr& server) {
  std::lock_guard<std::mutex> lock(StateMutex());
  TheState().lastFileServer = server;
}
void SetLastEncoderServer(const EncoderServerPtr& server) {
  std::lock_guard<std::mutex> lock(StateMutex());
  TheState().lastEncoderServer = server;
}

void PostAnswer(tovcore::threads::Gate& gate, const tovcore::threads::Task& task) {
  // The task keeps only a pointer, so the gate must outlive it; the gates below are never deleted.
  // A closed gate holds up the link thread itself, and with it the tasks queued behind.
  tovcore::threads::Gate* g = &gate;
  LinkThread()->Post([g, task] {
    g->PassThrough();
    task();
  });
}

void PostOnLinkThread(int index, const tovcore::threads::Task& task, int delayMs) {
  static std::atomic<unsigned> next{0};
  // An index past the end is treated like a negative one. With four threads, say, successive calls
  // would go to 0, 1, 2, 3 and 0 again.
  if (index < 0 || index >= kLinkThreadCount) index = int(next++ % kLinkThreadCount);
  LinkThreadAt(index)->Post(task, delayMs);
}

}  // namespace detail

namespace testcontrol {

MediaLinkKind Script::DefaultMediaLinkKind() {
  // Read each time a Script is built, so Reset picks up a changed switch; a test can still assign
  // mediaLink afterwards.
  return tovcore::debug::GetBool("CorvaneScriptedMediaLink", false) ? MediaLinkKind::kScripted
                                                                    : MediaLinkKind::kMediaServer;
}

EncoderLinkKind Script::DefaultEncoderLinkKind() {
  return tovcore::debug::GetBool("CorvaneScriptedEncoder", false) ? EncoderLinkKind::kScripted
                                                                  : EncoderLinkKind::kHelper;
}

EncoderLog GetEncoderLog() {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  return detail::TheState().encoderLog;
}

void Reset() {
  // Gates open before the wait, or a task held at a closed one would keep it from ending. The wait
  // comes before the clearing so that late answers do not count in the fresh counters.
  MediaServerGate().Open();
  FileServerGate().Open();
  EncoderGate().Open();
  SourceGate().Open();
  WaitForLink();
  // These take the old contents out of the state and are declared outside the locked block, so the
  // servers and tasks are released after the mutex is free. Held answers are dropped, not run.
  FileServerPtr oldFile;
  EncoderServerPtr oldEncoder;
  std::vector<tovcore::threads::Task> held;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    auto& s = detail::TheState();
    s.script = Script();
    s.counters = Counters();
    s.encoderLog = EncoderLog();
    held.swap(s.heldOutputItems);
    oldFile.swap(s.lastFileServer);
    oldEncoder.swap(s.lastEncoderServer);
  }
}

Script& GetScript() { return detail::TheState().script; }

tovcore::threads::Gate& MediaServerGate() {
  static tovcore::threads::Gate* g = new tovcore::threads::Gate(true);
  return *g;
}
tovcore::threads::Gate& FileServerGate() {
  static tovcore::threads::Gate* g = new tovcore::threads::Gate(true);
  return *g;
}
tovcore::threads::Gate& EncoderGate() {
  static tovcore::threads::Gate* g = new tovcore::threads::Gate(true);
  return *g;
}

tovcore::threads::Gate& SourceGate() {
  static tovcore::threads::Gate* g = new tovcore::threads::Gate(true);
  return *g;
}

Counters GetCounters() {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  return detail::TheState().counters;
}

FileServerPtr LastFileServer() {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  return detail::TheState().lastFileServer;
}
EncoderServerPtr LastEncoderServer() {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  return detail::TheState().lastEncoderServer;
}

void WaitForLink() {
  // An answer on one link thread may post to another: a few rounds.
  for (int round = 0; round < 3; ++round) {
    // If a task on thread 1 posts to thread 0 after thread 0 was drained, the next round catches
    // it.
    for (int i = 0; i < kLinkThreadCount; ++i) LinkThreadAt(i)->WaitForAll();
  }
}

void SetSettingsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  detail::TheState().settingsFolder = folder;
}

std::string GetSettingsFolder() {
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    if (!detail::TheState().settingsFolder.empty()) return detail::TheState().settingsFolder;
  }
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // An empty variable counts as unset. XDG_CACHE_HOME=/x gives "/x/corvane"; otherwise
  // HOME=/home/u gives "/home/u/.cache/corvane", and with neither the result is
  // "/tmp/.cache/corvane".
  if (cache && *cache) return std::string(cache) + "/corvane";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/corvane";
}

}  // namespace testcontrol
}  // namespace corvane
