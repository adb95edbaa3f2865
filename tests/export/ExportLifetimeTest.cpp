// What an export leaves behind, seen as a host sees it: exports of the
// sample slideshow through the C functions, the real bundle and the
// encoder program, cancelled, freed or run twice at once, and afterwards
// the shared memory the engine and its helpers use. The test runs in a
// mount namespace of its own with a private /dev/shm, so every block there
// is its own process tree's; a block of the export is any name that was
// not there before the export and is still there after it.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "export/ExportHost.h"
#include "export/MovieProbe.h"
#include "export/SampleMedia.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using namespace exporttest;

namespace {

// A /dev/shm of this process and the helpers it starts, nobody else's. A
// mount namespace is a thread's: it is made before main, while the process
// has one thread, so that every thread the engine starts later shares it
// (the other export tests of the program run in it too).
bool PrivateSharedMemory() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=256m") == 0;
}
const bool kPrivateSharedMemory = PrivateSharedMemory();

std::set<std::string> SharedBlocks() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("vxbd-", 0) == 0) out.insert(name);
  }
  return out;
}

// The names now there that were not there `before`, once they stop going
// (the free's work runs on the engine's executor, the encoder's on its own
// threads): waits up to a bound for the difference to empty.
std::set<std::string> LeftSince(const std::set<std::string>& before) {
  std::set<std::string> left;
  for (int i = 0; i < 300; ++i) {
    left.clear();
    for (const std::string& n : SharedBlocks())
      if (!before.count(n)) left.insert(n);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return left;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

class ExportLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    mMedia = SampleMedia();
    ASSERT_FALSE(mMedia.empty()) << "the sample media could not be made";
    if (!kPrivateSharedMemory) GTEST_SKIP() << "no private /dev/shm (needs the right to mount)";
    mScratch = fs::temp_directory_path() / ("vx-lifetime-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mScratch);
    fs::create_directories(mScratch / "out");
    std::ofstream(mScratch / "small.preset") << kSmallPreset;

    ASSERT_TRUE(Vistaro_init());
    mSession = NewExportSession("vistarix-export-test", "export test", mSessionNotes);
    ASSERT_NE(mSession, nullptr);
    mDocumentPath = (mMedia / "show.json").string();
    mDocument = Vistaro_openFile(Text(U16(mDocumentPath)), &Recorder::Proc, &mOpenNotes);
    ASSERT_NE(mDocument, nullptr);
    Note opened;
    ASSERT_TRUE(WaitForOpen(mOpenNotes, opened));
    ASSERT_EQ(opened.status, kQXSuccess) << opened.Text();
    Note formats;
    ASSERT_TRUE(AskForFormats(mFormatNotes, formats));
    ASSERT_TRUE(H264Format(formats)) << "the encoder offers no H.264 MP4 format";
    mBefore = SharedBlocks();
  }
  void TearDown() override {
    if (mDocument) Vistaro_closeClip(mDocument);
    if (mSession) Vistaro_shutdown(mSession);
    std::error_code ignored;
    if (!mScratch.empty()) fs::remove_all(mScratch, ignored);
  }

  bool H264Format(const Note& n) { return FindFormat(n, u"H.264 MP4", mH264); }

  // Creates and runs an export of the document's first `seconds` into `output`.
  void* StartExport(ExportHost& host, const fs::path& output, double seconds) {
    ExportRequest r;
    r.document = mDocument;
    r.format = mH264;
    r.preset = (mScratch / "small.preset").string();
    r.project = mDocumentPath;
    r.output = output.string();
    r.to = std::lround(seconds * 30);
    return ::StartExport(host, r);
  }

  // Waits, bounded, until `folder` holds nothing: the encoder removes the
  // partial file of an item it stops.
  static bool EmptiedOut(const fs::path& folder) {
    for (int i = 0; i < 300; ++i) {
      if (fs::is_empty(folder)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path mMedia, mScratch;
  std::string mDocumentPath;
  Recorder mSessionNotes, mOpenNotes, mFormatNotes;
  void* mSession = nullptr;
  void* mDocument = nullptr;
  _QXGUID mH264{};
  std::set<std::string> mBefore;
};

// Two exports of one document at once share its GUID and its project
// file; each host callback hears its own export's progress and its end,
// exactly once, and both movies are whole.
TEST_F(ExportLifetime, TwoExportsOfOneDocumentAtOnceEachHearTheirOwnEnd) {
  ExportHost first, second;
  const fs::path a = mScratch / "out" / "First.mp4", b = mScratch / "out" / "Second.mp4";
  void* ha = StartExport(first, a, 2);
  void* hb = StartExport(second, b, 2);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  ASSERT_TRUE(first.WaitEnded());
  ASSERT_TRUE(second.WaitEnded());
  struct Row {
    const char* what;
    ExportHost& host;
    fs::path movie;
  } rows[] = {{"the first export", first, a}, {"the second export", second, b}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.host.Statuses(), std::vector<uint32_t>{});
    EXPECT_EQ(r.host.FinishedCount(), 1);
    const std::vector<float> progress = r.host.ProgressSeen();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(progress.back(), 1.0f);
    const MovieFacts facts = Probe(r.movie);
    ASSERT_TRUE(facts.read);
    EXPECT_EQ(facts.video.frames, 60);
    EXPECT_NEAR(facts.audio.duration, 2.0, 0.1);
  }
  Vistaro_freeRenderSession(ha);
  Vistaro_freeRenderSession(hb);
  const std::set<std::string> left = LeftSince(mBefore);
  EXPECT_TRUE(left.empty()) << "left in /dev/shm:" << Join(left);
  EXPECT_EQ(first.FinishedCount(), 1);
  EXPECT_EQ(second.FinishedCount(), 1);
}

// The host cancels, then frees, or frees without cancelling, in the middle
// of an export: the host hears nothing more of it, no movie is left, and
// nothing of the export stays in shared memory.
TEST_F(ExportLifetime, ACancelOrAFreeMidExportLeavesNothingOfIt) {
  struct Row {
    const char* what;
    bool cancel;
  } rows[] = {{"cancelled, then freed", true}, {"freed while it runs", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path folder = mScratch / "out" / (r.cancel ? "cancelled" : "freed");
    fs::create_directories(folder);
    ExportHost host;
    void* handle = StartExport(host, folder / "Sample.mp4", 20);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(host.WaitProgress());
    ASSERT_EQ(host.FinishedCount(), 0) << "the export ended before it could be stopped";
    if (r.cancel) Vistaro_cancelRenderSession(handle);
    Vistaro_freeRenderSession(handle);
    EXPECT_TRUE(EmptiedOut(folder)) << "a movie or its partial file is left";
    // A report already under way when the host let go may still land; none
    // may come once the encoder has stopped.
    const size_t heard = host.ReportCount();
    const std::set<std::string> left = LeftSince(mBefore);
    EXPECT_TRUE(left.empty()) << "left in /dev/shm:" << Join(left);
    EXPECT_EQ(host.ReportCount(), heard) << "a report after the host let the export go";
    EXPECT_EQ(host.FinishedCount(), 0);
  }
}

}  // namespace
