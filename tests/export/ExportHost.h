// What a host's callbacks hear of one export render session, recorded:
// its progress, its finish, its statuses, the frames asked of the host and
// the session's creation, with bounded waits for them. Passed as the
// reference constant of the render session's callbacks. Any thread: mMutex
// guards the record, and each report wakes the waits.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/NotifyRecorder.h"
#include "vistarix/Vistaro.h"

// The preset file of the small exports: 320 x 180 H.264 at 30 frames a
// second with 48 kHz stereo AAC.
inline const char kSmallPreset[] =
    "name = small\ncontainer = mp4\nvideo-codec = h264\nwidth = 320\nheight = 180\nframe-rate = 30\n"
    "video-bit-rate = 1500000\naudio-codec = aac\naudio-sample-rate = 48000\naudio-channels = 2\n";

// A path as the C functions take it (the tests' paths are ASCII).
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline const uint16_t* Text(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

class ExportHost {
  // Declared before the members that use them (their return types are deduced).
  template <class F>
  void Add(F f) {
    std::lock_guard<std::mutex> lock(mMutex);
    f(*this);
    mChanged.notify_all();
  }
  template <class F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> lock(mMutex);
    return f();
  }
  template <class P>
  bool Wait(P done) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(240), done);
  }

 public:
  static void Progress(_QXGUID, float p, void* r) {
    static_cast<ExportHost*>(r)->Add([&](ExportHost& h) { h.mProgress.push_back(p); });
  }
  static void Finished(_QXGUID, void* r) {
    static_cast<ExportHost*>(r)->Add([](ExportHost& h) { ++h.mFinished; });
  }
  static void Status(_QXGUID, QXStatusEnum s, void* r) {
    static_cast<ExportHost*>(r)->Add([&](ExportHost& h) { h.mStatuses.push_back(uint32_t(s)); });
  }
  static void FrameRequest(QXVideoRenderRequestInfo, void* r) {
    static_cast<ExportHost*>(r)->Add([](ExportHost& h) { ++h.mFrameRequests; });
  }
  static void FrameCancel(_QXGUID, _QXGUID, void*) {}
  static void Created(int32_t status, void* handle, void* r) {
    static_cast<ExportHost*>(r)->Add([&](ExportHost& h) {
      h.mCreated = true;
      h.mCreatedStatus = status;
      h.mHandle = handle;
    });
  }

  // Bounded waits for the encoder program's reports: an export of a few
  // seconds takes a few seconds, longer in the sanitizer build.
  // True when the session was made: status 0, with its handle.
  bool WaitCreated() {
    return Wait([this] { return mCreated || !mStatuses.empty(); }) &&
           Locked([this] { return mCreated && mCreatedStatus == 0 && mHandle != nullptr; });
  }
  // False when the export neither finished nor failed in time.
  bool WaitEnded() {
    return Wait([this] { return mFinished > 0 || !mStatuses.empty(); });
  }
  // True when the export finished once and failed nowhere.
  bool WaitFinished() {
    return WaitEnded() && Locked([this] { return mFinished == 1 && mStatuses.empty(); });
  }
  // Until the export is past `fraction` (any progress at all for 0), or has ended.
  bool WaitProgress(float fraction = 0) {
    return Wait([this, fraction] {
      return (!mProgress.empty() && mProgress.back() >= fraction) || mFinished > 0 || !mStatuses.empty();
    });
  }

  std::vector<float> ProgressSeen() {
    return Locked([this] { return mProgress; });
  }
  // Every progress, finish and status report so far.
  size_t ReportCount() {
    return Locked([this] { return mProgress.size() + size_t(mFinished) + mStatuses.size(); });
  }
  int FinishedCount() {
    return Locked([this] { return mFinished; });
  }
  std::vector<uint32_t> Statuses() {
    return Locked([this] { return mStatuses; });
  }
  int FrameRequests() {
    return Locked([this] { return mFrameRequests; });
  }
  int32_t CreatedStatus() {
    return Locked([this] { return mCreatedStatus; });
  }
  void* Handle() {
    return Locked([this] { return mHandle; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<float> mProgress;
  int mFinished = 0;
  std::vector<uint32_t> mStatuses;
  int mFrameRequests = 0;
  bool mCreated = false;
  int32_t mCreatedStatus = -1;
  void* mHandle = nullptr;
};

// An export of a document's frames [from, to) at `rate` a second, with the
// preset file and format given, into `output`.
struct ExportRequest {
  void* document = nullptr;
  _QXGUID format{};
  std::string preset, project, output;  // paths: the preset file, the document, the movie
  int64_t from = 0, to = 0, rate = 30;
  std::u16string name = u"Sample slideshow";
};

// Creates the export's render session through the C interface, with `host`
// hearing its callbacks, and runs it once created; its handle, or null when
// it was not created.
inline void* StartExport(ExportHost& host, const ExportRequest& r) {
  QXNewRenderSessionParams params{};
  Vistaro_getSourceInfo(r.document, &params.source);
  params.useRange = 1;
  params.source.workInPoint = {r.from, r.rate};
  params.source.workOutPoint = {r.to, r.rate};
  params.encoderFormat = r.format;
  const std::u16string preset = U16(r.preset), project = U16(r.project), out = U16(r.output);
  params.presetFile = Text(preset);
  params.videoMedia = params.audioMedia = r.document;
  params.projectName = params.displayName = Text(r.name);
  params.projectFile = Text(project);
  params.outputFile = Text(out);
  Vistaro_newRenderSession(&params, &ExportHost::Progress, &ExportHost::Finished, &ExportHost::Status,
                           &ExportHost::FrameRequest, &ExportHost::FrameCancel, &host, &ExportHost::Created);
  if (!host.WaitCreated()) return nullptr;
  Vistaro_runRenderSession(host.Handle());
  return host.Handle();
}

// A session whose host information names a host server and a source type,
// so that the engine serves its exports on its own link server; waits for
// the media server's answer. Null when the session was refused or the
// media server never answered.
inline void* NewExportSession(const char* application, const char* server, Recorder& notes) {
  QXHostInfo info{};
  info.applicationName = application;
  info.version = info.internalVersion = "1.0";
  info.buildNumber = "1";
  static const QXSourceTypes kTypes = {1, {{"slideshow", "Vistarix slideshow"}}};
  info.hostServerName = server;
  info.sourceTypes = &kTypes;
  void* session = Vistaro_newHostSession(&info, &Recorder::Proc, &notes);
  if (!session) return nullptr;
  const bool answered = notes.WaitForNote([](const Note& n) {
    return n.sender == kQXSenderSession && (n.status == kQXSuccess || n.status == kQXFailure || n.status == kQXOffline);
  });
  if (!answered) {
    Vistaro_shutdown(session);
    return nullptr;
  }
  return session;
}

// Waits for a document's answer to its open (the clip or sequence's, not a
// message), as a host does before it uses the document. False when none came.
inline bool WaitForOpen(Recorder& notes, Note& opened) {
  return notes.WaitForNote(
      [](const Note& n) { return n.sender == kQXSenderClipOrSequence && n.status != kQXDisplayMessage; }, &opened);
}

// Asks for the export formats and waits for the answer (not a message).
// False when none came.
inline bool AskForFormats(Recorder& notes, Note& formats) {
  Vistaro_getZULFormatNames(&Recorder::Proc, &notes);
  return notes.WaitForNote([](const Note& n) { return n.status != kQXDisplayMessage; }, &formats);
}

// Finds the format called `wanted` in a block of export formats (status 18),
// reading no record past the block's size.
inline bool FindFormat(const Note& n, const std::u16string& wanted, _QXGUID& id) {
  const auto* block = reinterpret_cast<const QXZULFormatBlock*>(n.bytes.data());
  if (n.bytes.size() < offsetof(QXZULFormatBlock, records)) return false;
  for (uint32_t i = 0;
       i < block->count && offsetof(QXZULFormatBlock, records) + (i + 1) * sizeof(QXZULFormatRecord) <= n.bytes.size();
       ++i) {
    std::u16string name;
    for (const uint16_t* c = block->records[i].name; c && *c; ++c) name += char16_t(*c);
    if (name == wanted) {
      id = block->records[i].formatID;
      return true;
    }
  }
  return false;
}
