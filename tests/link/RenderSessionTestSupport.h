// Shared pieces of the render-session tests: a host that records the six
// render-session callbacks, export parameters, and a fixture with an engine
// session whose encoder link is up (the scripted encoder unless a test
// picks the encoder program).
#pragma once
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/SessionTestSupport.h"
#include "base/KroffTypes.h"
#include "link/RenderSession.h"
#include "support/RenderSessionRecord.h"
#include "tovcore/Threads.h"
#include "vistarix/VistaroRenderSessionTypes.h"
#include "vistarix/VistaroSessionTypes.h"

// What the host heard from its render sessions.
class ExportHost {
 public:
  struct Status {
    _QXGUID session;
    uint32_t status;
  };
  static void Progress(_QXGUID, float p, void* r) {
    auto* h = static_cast<ExportHost*>(r);
    std::lock_guard<std::mutex> lock(h->mMutex);
    h->mProgress.push_back(p);
    h->mReportThreads.insert(tovcore::threads::GetCurrentThreadName());
  }
  static void Finished(_QXGUID, void* r) {
    auto* h = static_cast<ExportHost*>(r);
    std::lock_guard<std::mutex> lock(h->mMutex);
    ++h->mFinished;
    h->mReportThreads.insert(tovcore::threads::GetCurrentThreadName());
  }
  static void Error(_QXGUID session, QXStatusEnum status, void* r) {
    auto* h = static_cast<ExportHost*>(r);
    std::lock_guard<std::mutex> lock(h->mMutex);
    h->mStatuses.push_back(Status{session, uint32_t(status)});
    h->mReportThreads.insert(tovcore::threads::GetCurrentThreadName());
    h->mChanged.notify_all();
  }
  static void FrameRequest(QXVideoRenderRequestInfo, void*) {}
  static void FrameCancel(_QXGUID, _QXGUID, void*) {}
  static void Created(int32_t status, void* handle, void* r) {
    auto* h = static_cast<ExportHost*>(r);
    std::lock_guard<std::mutex> lock(h->mMutex);
    h->mCreated.push_back(status);
    h->mHandle = handle;
  }

  QXRenderSessionCallbacks Callbacks() const {
    return QXRenderSessionCallbacks{&Progress, &Finished, &Error, &FrameRequest, &FrameCancel, &Created};
  }
  std::vector<float> ProgressSeen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mProgress;
  }
  int FinishedCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFinished;
  }
  std::vector<uint32_t> Statuses() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint32_t> out;
    for (const auto& s : mStatuses) out.push_back(s.status);
    return out;
  }
  // Waits (bounded, for a report of another process) until `n` statuses came.
  std::vector<uint32_t> WaitStatuses(size_t n) {
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mStatuses.size() >= n; });
    }
    return Statuses();
  }
  std::vector<Status> StatusRecords() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStatuses;
  }
  std::vector<int32_t> CreatedStatuses() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCreated;
  }
  // The names of the threads that called the progress, finished and error callbacks.
  std::set<std::string> ReportThreads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReportThreads;
  }
  void* Handle() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandle;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<float> mProgress;
  int mFinished = 0;
  std::vector<Status> mStatuses;
  std::vector<int32_t> mCreated;
  std::set<std::string> mReportThreads;
  void* mHandle = nullptr;
};

// The parameters of one export; the texts live as long as the object.
struct ExportParams {
  ExportParams() {
    FillRenderSessionSource(record, tovcore::utility::Guid::CreateUnique());
    record.source.hasVideo = 1;
    record.outputOption = 7;
  }
  QXNewRenderSessionParams& Record() {
    record.projectName = Text(projectName);
    record.displayName = Text(displayName);
    record.projectFile = Text(projectFile);
    record.outputFile = Text(outputFile);
    record.presetFile = Text(presetFile);
    return record;
  }
  tovcore::utility::Guid Guid() const { return Vistarix::ConvertGUID(record.source.id); }
  static const uint16_t* Text(const std::u16string& s) {
    return s.empty() ? nullptr : reinterpret_cast<const uint16_t*>(s.c_str());
  }

  QXNewRenderSessionParams record{};
  std::u16string projectName = u"Holiday";
  std::u16string displayName = u"Holiday slideshow";
  std::u16string projectFile = u"/tmp/vx-export-test/Holiday.vxproj";
  std::u16string outputFile = u"/tmp/vx-export-test/Holiday.mp4";
  std::u16string presetFile;
};

class RenderSessionFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    StartWithEncoder();
  }
  void TearDown() override {
    const std::vector<void*> handles = mHandles;
    for (void* h : handles) Free(h);
    Settle();
    SessionFixture::TearDown();
  }
  // Starts the engine session and links the encoder (its format list).
  void StartWithEncoder() {
    Start(&mInfo, &mSession);
    Settle();
    Call(kQXGetZULFormatNames, nullptr, nullptr, &mFormats);
    Settle();
  }
  // The identifier of the first format the host was given, or all zero.
  _QXGUID FirstFormat() {
    // Read from the copy: the block itself lives only as long as the session.
    _QXGUID id{};
    for (const Note& n : mFormats.Notes()) {
      const size_t at = offsetof(QXZULFormatBlock, records) + offsetof(QXZULFormatRecord, formatID);
      if (n.status == kQXZULFormatNames && n.bytes.size() >= at + sizeof id) std::memcpy(&id, &n.bytes[at], sizeof id);
    }
    return id;
  }
  // Lets the executor and the link threads run what they have, including
  // what each posts to the others.
  void Settle() {
    for (int i = 0; i < 6; ++i) SessionFixture::Settle();
  }
  uintptr_t Row(uint32_t sel, void* obj, void* p1 = nullptr, void* p2 = nullptr, void* refCon = nullptr) {
    return Vistarix::VistaroFunctionImpl(sel, obj, p1, p2, nullptr, refCon);
  }
  // Creates a session through the dispatcher; its handle, or null.
  void* Create(ExportParams& params, ExportHost& host) {
    QXRenderSessionCallbacks callbacks = host.Callbacks();
    EXPECT_EQ(Row(kQXNewRenderSession, nullptr, &params.Record(), &callbacks, &host), 0u);
    Settle();
    void* handle = host.Handle();
    if (handle) mHandles.push_back(handle);
    return handle;
  }
  void Run(void* handle) {
    EXPECT_EQ(Row(kQXRunRenderSession, handle), 0u);
    Settle();
  }
  void Cancel(void* handle) {
    EXPECT_EQ(Row(kQXCancelRenderSession, handle), 0u);
    Settle();
  }
  void Free(void* handle) {
    EXPECT_EQ(Row(kQXFreeRenderSession, handle), 0u);
    mHandles.erase(std::remove(mHandles.begin(), mHandles.end(), handle), mHandles.end());
    Settle();
  }

  Recorder mSession, mFormats;
  std::vector<void*> mHandles;
};
