// A host notify callback that records what each notification carried, for
// tests that wait for reports of other threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vistarix/VistaroTypes.h"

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
  double fraction = 0.0;
  _QXGUID guid{};
  std::thread::id thread;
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
    n.fraction = r->fraction;
    n.guid = r->guid;
    n.thread = std::this_thread::get_id();
    if (r->data && r->dataSize && r->dataSize < (1u << 20)) {
      n.bytes.assign(static_cast<uint8_t*>(r->data), static_cast<uint8_t*>(r->data) + r->dataSize);
    }
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mNotes.push_back(n);
    }
    // Waiters wake only once the callback has returned (or thrown): nothing
    // of the recorder is touched after that, so a test may let it go as
    // soon as its wait returns.
    struct Delivered {
      Recorder* self;
      ~Delivered() {
        std::lock_guard<std::mutex> lock(self->mMutex);
        ++self->mDelivered;
        self->mChanged.notify_all();
      }
    } delivered{self};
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
    mDelivered = 0;
  }
  // Waits (bounded, for a report of another thread) until `count` notes
  // arrived. The bound only ends a hung test: it is far beyond the engine's
  // own deadlines (a helper program may take 10 s to start), so that a
  // loaded machine hears the engine's answer, whatever it is.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mDelivered >= count; });
  }
  // Waits (bounded as WaitFor, for each further note) until a note satisfies
  // `pred`; true with the note in `found` when one did.
  template <class Pred>
  bool WaitForNote(Pred pred, Note* found = nullptr) {
    for (;;) {
      const std::vector<Note> notes = Notes();
      for (const Note& n : notes)
        if (pred(n)) {
          if (found) *found = n;
          return true;
        }
      if (!WaitFor(notes.size() + 1)) return false;
    }
  }
  // Waits until a notification of `status` came.
  bool WaitForStatus(uint32_t status) {
    return WaitForNote([status](const Note& n) { return n.status == status; });
  }
  void* Ref() { return this; }
  std::function<void(_QXResult*)> mOnNote;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Note> mNotes;
  size_t mDelivered = 0;  // notes whose callback has returned
};
