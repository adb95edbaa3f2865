// What the document tests share: a host that records the open notification,
// sequences read from text or files, and a scratch folder for the files a
// test writes.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "documents/DocumentTree.h"
#include "model/ClipEntry.h"
#include "model/QXSequence.h"
#include "tovcore/File.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

namespace doctest {

// The host's notify procedure: every call with its status and thread.
struct Host {
  std::mutex mutex;
  std::vector<QXStatusEnum> statuses;
  std::vector<std::string> threads;
  std::vector<_QXResult> records;
  // The path the host answers an asset request (status 29) with.
  std::u16string assetPath;

  static void Proc(_QXResult* r, QXStatusEnum status) {
    Host* self = static_cast<Host*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (status == kQXGUIDToFile && r->data) {
      std::copy(self->assetPath.begin(), self->assetPath.end(), static_cast<char16_t*>(r->data));
      static_cast<char16_t*>(r->data)[self->assetPath.size()] = 0;
    }
    self->statuses.push_back(status);
    self->threads.push_back(tovcore::threads::GetCurrentThreadName());
    self->records.push_back(*r);
  }
  std::vector<QXStatusEnum> Statuses() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
};

// Runs what the sequence executor has queued (the open notification).
inline void DrainSequenceExecutor() {
  if (const auto executor = Vistarix::QXBaseSequence::GetSequenceExecutor()) executor->WaitForAll();
}

inline boost::shared_ptr<Vistarix::QXSequence> NewSequence(Host* host) {
  return Vistarix::QXSequence::Create(boost::rational<long long>(0, 1), host ? &Host::Proc : nullptr, host);
}

// A sequence read from the text, with its notification delivered.
inline boost::shared_ptr<Vistarix::QXSequence> ReadText(const std::string& text, Host* host = nullptr) {
  const auto sequence = NewSequence(host);
  sequence->CreateSequenceFromMemory(text.c_str(), uint32_t(text.size()));
  DrainSequenceExecutor();
  return sequence;
}

inline boost::shared_ptr<Vistarix::QXSequence> ReadFile(const std::string& path, Host* host = nullptr) {
  const auto sequence = NewSequence(host);
  sequence->CreateSequenceFromFile(tovcore::filesupport::File(tovcore::UTF8to16(path)));
  DrainSequenceExecutor();
  return sequence;
}

// Ticks of one frame at 30 frames a second.
constexpr int64_t kFrameTicks = 254016000000 / 30;

inline Vistarix::ptree Tree(const std::string& json) {
  Vistarix::ptree t;
  Vistarix::ParseDocumentText(json, t);
  return t;
}

// The first clip entry of the first track of that name, or none.
inline boost::shared_ptr<Vistarix::ClipEntry> EntryOf(const Vistarix::QXSequence& sequence, const std::string& track) {
  for (const auto& t : sequence.GetTracks())
    if (t->GetName() == track) {
      const auto entries = t->GetClipEntries();
      return entries.empty() ? boost::shared_ptr<Vistarix::ClipEntry>() : entries.begin()->second;
    }
  return boost::shared_ptr<Vistarix::ClipEntry>();
}

// A scalar keyframe list as (frame, value) pairs.
inline std::vector<std::pair<int64_t, float>> Frames(const std::vector<Vistarix::KeyframeScalar>& keys) {
  std::vector<std::pair<int64_t, float>> out;
  for (const auto& k : keys) out.push_back({k.mTime / kFrameTicks, k.mValue});
  return out;
}

// Whether `want` appears in `keys` in a row (the model may add copies of a
// list's first and last keys at the clip's ends).
inline bool HasRun(const std::vector<std::pair<int64_t, float>>& keys,
                   const std::vector<std::pair<int64_t, float>>& want) {
  if (want.empty()) return keys.empty();
  for (size_t i = 0; i + want.size() <= keys.size(); ++i)
    if (std::equal(want.begin(), want.end(), keys.begin() + long(i))) return true;
  return false;
}

// A folder of its own under the test temporary folder, removed with its files.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = testing::TempDir() + "/vx-doc-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    mPath = mkdtemp(name.data());
  }
  ~ScratchFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
  const std::string& Path() const { return mPath; }
  // Writes the file (folders on the way made) and returns its full path.
  std::string Write(const std::string& relative, const std::string& content) const {
    const std::string full = mPath + "/" + relative;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
  }
  std::string Write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
    return Write(relative, std::string(bytes.begin(), bytes.end()));
  }

 private:
  std::string mPath;
};

}  // namespace doctest
