// Shared pieces of the engine-session tests: a recording host callback, host
// information, and a fixture that scripts the in-process media link.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/Vistarix.h"
#include "api/VistaroFunction.h"
#include "corvane/LinkTestControl.h"
#include "tovcore/Clock.h"
#include "vistarix/VistaroSelectors.h"

// What one notification carried (copied during the callback).
struct Note {
  uint32_t status = 0;
  uint32_t sender = 0;
  bool hasBinding = false;
  BindingHeader binding{};
  std::vector<uint8_t> bytes;  // dataSize bytes of data
  bool hasData = false;
  uint64_t size = 0;
  void* refCon = nullptr;
  void* data = nullptr;
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
  std::u16string Text16() const {
    std::u16string s(bytes.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(&s[0], bytes.data(), s.size() * 2);
    return s;
  }
};

class Recorder {
 public:
  static void Proc(_QXResult* r, QXStatusEnum status) {
    auto* self = static_cast<Recorder*>(r->refCon);
    Note n;
    n.status = uint32_t(status);
    n.sender = r->senderKind;
    n.hasBinding = r->binding != nullptr;
    if (r->binding) n.binding = *r->binding;
    n.hasData = r->data != nullptr;
    n.data = r->data;
    n.size = r->dataSize;
    n.refCon = r->refCon;
    if (r->data && r->dataSize && r->dataSize < (1u << 20)) {
      n.bytes.assign(static_cast<uint8_t*>(r->data), static_cast<uint8_t*>(r->data) + r->dataSize);
    }
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mNotes.push_back(n);
      self->mChanged.notify_all();
    }
    if (self->mOnNote) self->mOnNote(r);
  }
  std::vector<Note> Notes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNotes;
  }
  // The texts of the status-3 messages.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Note& n : Notes()) {
      if (n.status == kQXDisplayMessage) out.push_back(n.Text());
    }
    return out;
  }
  // The statuses other than 3, in order.
  std::vector<uint32_t> Statuses() {
    std::vector<uint32_t> out;
    for (const Note& n : Notes()) {
      if (n.status != kQXDisplayMessage) out.push_back(n.status);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mNotes.clear();
  }
  // Waits (bounded, for a report of another thread) until `count` notes arrived.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mNotes.size() >= count; });
  }
  void* Ref() { return this; }
  std::function<void(_QXResult*)> mOnNote;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Note> mNotes;
};

inline QXHostInfo MakeHostInfo(const char* name = "Solvane") {
  QXHostInfo info;
  std::memset(&info, 0, sizeof info);
  info.applicationName = name;
  info.version = "3.0";
  info.internalVersion = "3.0";
  info.buildNumber = "xx";
  return info;
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    while (Vistarix::Vistarix::GetReferenceCount() > 0) Vistarix::Vistarix::VistarixFree();
    corvane::testcontrol::Reset();
    mFolder =
        std::filesystem::temp_directory_path() / ("vx-session-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(mFolder);
    corvane::testcontrol::SetSettingsFolder(mFolder.string());
  }
  void TearDown() override {
    corvane::testcontrol::Reset();
    while (Vistarix::Vistarix::GetReferenceCount() > 0) Vistarix::Vistarix::VistarixFree();
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }
  // A session start through the dispatcher.
  void* Start(const QXHostInfo* info, Recorder* rec) {
    return reinterpret_cast<void*>(
        Vistarix::VistaroFunctionImpl(kQXInitVistarix, nullptr, reinterpret_cast<void*>(uintptr_t(VISTARO_API_VERSION)),
                                      const_cast<QXHostInfo*>(info), rec ? &Recorder::Proc : nullptr, rec));
  }
  void Release() { Vistarix::VistaroFunctionImpl(kQXShutDownVistaro, nullptr, nullptr, nullptr, nullptr, nullptr); }
  uintptr_t Call(uint32_t sel, void* p1 = nullptr, void* p2 = nullptr, Recorder* rec = nullptr) {
    return Vistarix::VistaroFunctionImpl(sel, nullptr, p1, p2, rec ? &Recorder::Proc : nullptr, rec);
  }
  // Lets the session executor and the link thread run what they have.
  void Settle() {
    for (int i = 0; i < 4; ++i) {
      if (auto e = Vistarix::Vistarix::GetExecutor()) e->WaitForAll();
      corvane::testcontrol::WaitForLink();
    }
  }
  corvane::testcontrol::Script& Script() { return corvane::testcontrol::GetScript(); }

  std::filesystem::path mFolder;
  QXHostInfo mInfo = MakeHostInfo();
};
