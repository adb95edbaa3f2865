// Shared pieces of the media-link tests: waiting for one answer of another
// thread, obtaining a file server, and listing this user's shared-memory
// blocks.
#pragma once
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "corvane/LinkTestControl.h"
#include "corvane/MediaLink.h"
#include "corvane/MediaSource.h"
#include "corvane/ProcessCoordination.h"

// One value handed over from another thread.
template <class T>
class Answer {
 public:
  // Keeps the latest value only: a second call overwrites the first, and the thread id with it.
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValue = std::move(value);
    mThread = std::this_thread::get_id();
    // Notified with the mutex still held, so a waiter cannot return from Wait, and destroy an
    // Answer on its own stack, before this call is done with the condition variable.
    mChanged.notify_all();
  }
  // Waits (bounded, for another thread's report) for the value.
  std::optional<T> Wait(int seconds = 20) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is checked before sleeping, so a value set before Wait was called returns at
    // once. When the time runs out the optional comes back empty; otherwise the caller gets a copy
    // and the value stays for later calls.
    mChanged.wait_for(lock, std::chrono::seconds(seconds), [&] { return mValue.has_value(); });
    return mValue;
  }
  bool Has() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValue.has_value();
  }
  // Tells which thread delivered the value, for checks on where callbacks run. Before the first
  // Set it is the default id, which equals that of no running thread.
  std::thread::id Thread() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mThread;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::optional<T> mValue;
  std::thread::id mThread;
};

struct Opened {
  // Stays -1 when no answer came in time, since Open then returns a default Opened.
  corvane::ConnectionStatus status = -1;
  corvane::SourcePtr source;
  int32_t code = 0;
  std::u16string message;
};

struct Rendered {
  tovcore::utility::Guid request;
  processcoordination::BinaryReferencePtr block;
  int32_t status = -1;
};

// The file server of the link the script names.
inline corvane::FileServerPtr GetFileServer() {
  Answer<corvane::CorvaneMediaServerPtr> media;
  corvane::CorvaneMediaServer::CreateCorvaneServer(
      [&](corvane::ConnectionStatus, corvane::CorvaneMediaServerPtr s) { media.Set(s); }, false, 0);
  auto m = media.Wait();
  // Two separate failures end here: no answer within the wait, and an answer that carried a null
  // server.
  if (!m || !*m) return nullptr;
  Answer<corvane::FileServerPtr> file;
  (*m)->RequestFileServer([&](corvane::ConnectionStatus, corvane::FileServerPtr s) { file.Set(s); }, u"");
  auto f = file.Wait();
  return f ? *f : nullptr;
}

inline Opened Open(const corvane::FileServerPtr& server, const std::u16string& path) {
  // Shared with the callback, so an answer arriving after the wait has run out still has a live
  // object to write to.
  auto answer = std::make_shared<Answer<Opened>>();
  server->OpenFile(
      [answer](corvane::ConnectionStatus status, corvane::SourcePtr source, const std::u16string&, int32_t code,
               const std::u16string& message) {
        answer->Set(Opened{status, source, code, message});
      },
      tovcore::filesupport::File(path));
  auto r = answer->Wait();
  return r ? *r : Opened();
}

// The blocks a test made or asked for, by GUID (other test programs may
// make blocks of their own in /dev/shm meanwhile).
inline std::set<tovcore::utility::Guid>& TrackedBlocks() {
  static std::set<tovcore::utility::Guid> tracked;
  return tracked;
}
inline tovcore::utility::Guid Tracked(const tovcore::utility::Guid& g) {
  // The GUID is recorded before the request is sent, so a block whose answer never arrives is
  // still looked for by LeftBlocks.
  TrackedBlocks().insert(g);
  return g;
}
inline Rendered RenderVideo(const corvane::VideoRendererPtr& renderer, const corvane::RationalTime& time) {
  auto answer = std::make_shared<Answer<Rendered>>();
  renderer->RenderVideo(
      [answer](const tovcore::utility::Guid& g, processcoordination::BinaryReferencePtr b, int32_t s) {
        answer->Set(Rendered{g, b, s});
      },
      Tracked(tovcore::utility::Guid::CreateUnique()), time);
  // With no answer in time the caller gets a default Rendered, whose status is -1.
  auto r = answer->Wait();
  return r ? *r : Rendered();
}

inline Rendered RenderAudio(const corvane::AudioRendererPtr& renderer, const corvane::RationalTime& time) {
  auto answer = std::make_shared<Answer<Rendered>>();
  renderer->RenderAudioAtTime(
      [answer](const tovcore::utility::Guid& g, processcoordination::BinaryReferencePtr b, int32_t s) {
        answer->Set(Rendered{g, b, s});
      },
      Tracked(tovcore::utility::Guid::CreateUnique()), time);
  auto r = answer->Wait();
  return r ? *r : Rendered();
}

inline corvane::VideoRendererPtr GetVideoRenderer(const corvane::SourcePtr& source,
                                                  const corvane::VideoRenderOptions& options) {
  Answer<corvane::VideoRendererPtr> answer;
  source->GetVideoRenderer([&](corvane::ConnectionStatus, corvane::VideoRendererPtr r) { answer.Set(r); }, options);
  auto r = answer.Wait();
  return r ? *r : nullptr;
}

inline corvane::AudioRendererPtr GetAudioRenderer(const corvane::SourcePtr& source, uint32_t rate, int channels,
                                                  uint32_t requestSize) {
  corvane::AudioRenderOptions options;
  // The rate is passed as the length of one sample in ticks, not as samples per second, so a rate
  // of 0 must not be given.
  options.SetSampleRate(tovmediatypes::FrameRate(tovmediatypes::kTicksPerSecond / rate));
  std::vector<tovmediatypes::AudioChannelDescription> layout;
  // Channel labels count from 1: two channels get labels 1 and 2, and a count of 0 gives an empty
  // layout.
  for (int c = 0; c < channels; ++c) layout.push_back(tovmediatypes::AudioChannelDescription(c + 1));
  options.SetAudioChannelLayout(layout);
  Answer<corvane::AudioRendererPtr> answer;
  source->GetAudioRenderer([&](corvane::ConnectionStatus, corvane::AudioRendererPtr r) { answer.Set(r); }, options,
                           corvane::RationalTime(0), requestSize);
  auto r = answer.Wait();
  return r ? *r : nullptr;
}

// Those of them still in /dev/shm.
inline std::set<std::string> LeftBlocks() {
  std::set<std::string> out;
  for (const auto& g : TrackedBlocks()) {
    const std::string name = processcoordination::SharedObjectName(g);
    // The shared object's name brings its own leading slash, so none is added here.
    if (std::filesystem::exists("/dev/shm" + name)) out.insert(name);
  }
  return out;
}

// The names in /dev/shm (with their leading slash) that start with `prefix`.
inline std::set<std::string> NamesUnder(const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = "/" + e.path().filename().string();
    // A plain prefix match: "/ab" takes in "/abc" but not "/a", and an empty prefix matches every
    // name.
    if (name.compare(0, prefix.size(), prefix) == 0) out.insert(name);
  }
  return out;
}

// Waits (bounded, for the engine's threads) until no name starts with
// `prefix`: a media server's tag (Counters::mediaServerBlockPrefixes) once
// that server has gone.
inline bool WaitUntilNoneUnder(const std::string& prefix) {
  // 3000 rounds of 10 ms allow about 30 s, plus the time of the scans. The folder is read before
  // the first sleep, so nothing is waited for when the names have already gone.
  for (int i = 0; i < 3000; ++i) {
    if (NamesUnder(prefix).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
