// Exports that meet a fault, made as a host makes them (the bundle through
// the C functions, the real media server and encoder programs): media that
// cannot be had (a missing photo, a corrupt JPEG, a movie without its
// index) and a media server killed in the middle of an export. Each either
// completes as it should or ends with one failure the host hears, never
// stalls and never passes a damaged movie off as finished.
//
// The core clock runs 20 times slower here: a frame that waited for its
// clip's renderer until the 20 s limit would keep the export from ending
// within the test's own bound.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/ExportHost.h"
#include "export/MovieProbe.h"
#include "export/SampleMedia.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using namespace exporttest;

namespace {

constexpr int kWidth = 320, kHeight = 180, kRate = 48000;

double MeanLuma(const Picture& p) {
  double sum = 0;
  for (size_t i = 0; i + 3 < p.bgra.size(); i += 4)
    sum += 0.114 * p.bgra[i] + 0.587 * p.bgra[i + 1] + 0.299 * p.bgra[i + 2];
  return sum / double(p.bgra.size() / 4);
}

double MeanDifference(const Picture& a, const Picture& b) {
  if (a.bgra.size() != b.bgra.size()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a.bgra[i]) - int(b.bgra[i]));
  return sum / (double(a.bgra.size()) * 3 / 4);
}

// `movie` without its index: every top-level box but "moov".
bool StripIndex(const fs::path& movie, const fs::path& out) {
  const std::vector<uint8_t> in = ReadBytes(movie);
  std::vector<uint8_t> kept;
  bool dropped = false;
  for (size_t at = 0; at + 8 <= in.size();) {
    const uint64_t size =
        (uint64_t(in[at]) << 24) | (uint64_t(in[at + 1]) << 16) | (uint64_t(in[at + 2]) << 8) | in[at + 3];
    if (size < 8 || at + size > in.size()) return false;  // no 64-bit boxes in so small a file
    const std::string type(in.begin() + long(at + 4), in.begin() + long(at + 8));
    if (type == "moov")
      dropped = true;
    else
      kept.insert(kept.end(), in.begin() + long(at), in.begin() + long(at + size));
    at += size;
  }
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(kept.data()), long(kept.size()));
  return dropped;
}

// A real JPEG's first bytes (its markers and tables) followed by random ones.
bool CorruptJPEG(const fs::path& photo, const fs::path& out) {
  std::vector<uint8_t> bytes = ReadBytes(photo);
  if (bytes.size() < 2000) return false;
  bytes.resize(600);
  std::mt19937 random(7);
  for (int i = 0; i < 40000; ++i) bytes.push_back(uint8_t(random()));
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  return true;
}

class ExportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the bundle loads: the engine and the helpers it starts read it then.
    ::setenv("VISTARIX_TIME_SCALE", "20", 1);
    mMedia = SampleMedia();
    ASSERT_FALSE(mMedia.empty()) << "the sample media could not be made";
    mScratch = fs::temp_directory_path() / ("vx-export-faults-" + std::to_string(::getpid()));
    fs::remove_all(mScratch);
    fs::create_directories(mScratch / "out");
    fs::create_directories(mScratch / "bad");
    for (const char* folder : {"photos", "looks", "video", "music"})
      fs::create_symlink(mMedia / folder, mScratch / folder);
    std::ofstream(mScratch / "small.preset") << kSmallPreset;

    ASSERT_TRUE(Vistaro_init());
    mSession = NewExportSession("vistarix-export-faults-test", "export faults test", mSessionNotes);
    ASSERT_NE(mSession, nullptr);
    Note formats;
    ASSERT_TRUE(AskForFormats(mFormatNotes, formats));
    ASSERT_EQ(formats.status, kQXZULFormatNames);
    ASSERT_TRUE(FindH264(formats));
  }
  void TearDown() override {
    if (mDocument) Vistaro_closeClip(mDocument);
    if (mSession) Vistaro_shutdown(mSession);
    std::error_code ignored;
    fs::remove_all(mScratch, ignored);
  }

  bool FindH264(const Note& n) { return FindFormat(n, u"H.264 MP4", mH264); }

  // Writes the sample document with segment `segment`'s `parameter` set to
  // `asset` (none: as it is) and opens it.
  void OpenDocument(int segment = -1, const std::string& parameter = "", const std::string& asset = "") {
    std::ifstream in(fs::path(VX_TEST_DATA_DIR) / "slideshow" / "show.json");
    nlohmann::json document = nlohmann::json::parse(in);
    if (segment >= 0) document["section"]["segments"][size_t(segment)]["parameters"][parameter] = asset;
    mDocumentPath = (mScratch / "show.json").string();
    std::ofstream(mDocumentPath) << document.dump(1);
    Recorder& notes = mOpenNotes.emplace_back();
    mDocument = Vistaro_openFile(Text(U16(mDocumentPath)), &Recorder::Proc, &notes);
    ASSERT_NE(mDocument, nullptr);
    Note note;
    ASSERT_TRUE(WaitForOpen(notes, note));
    ASSERT_EQ(note.status, kQXSuccess) << note.Text();
  }

  // Starts an export of [from, to) frames (at 30 a second) into `movie`.
  void* StartExport(ExportHost& host, const fs::path& movie, int from, int to) {
    ExportRequest r;
    r.document = mDocument;
    r.format = mH264;
    r.preset = (mScratch / "small.preset").string();
    r.project = mDocumentPath;
    r.output = movie.string();
    r.from = from;
    r.to = to;
    r.name = u"Faults";
    return ::StartExport(host, r);
  }

  fs::path mMedia, mScratch;
  std::string mDocumentPath;
  Recorder mSessionNotes, mFormatNotes;
  std::deque<Recorder> mOpenNotes;  // one for each document opened
  void* mSession = nullptr;
  void* mDocument = nullptr;
  _QXGUID mH264{};
};

// A medium that cannot be had is left out: the export completes at once
// with its layer empty, and the host is shown which file it was.
TEST_F(ExportFaults, MediaThatCannotBeHadLeaveTheirLayerOutAndAreNamed) {
  struct Row {
    const char* what;
    int segment;            // of the sample document
    const char* parameter;  // the segment's asset
    const char* file;       // under bad/
    int from, to;           // the exported frames: the previous segment's, then the bad one's
  } rows[] = {
      {"a missing photo", 1, "$photo", "missing.jpg", 90, 180},
      {"a corrupt JPEG", 1, "$photo", "corrupt.jpg", 90, 180},
      {"a movie without its index", 2, "$clip", "noindex.mp4", 210, 300},
  };
  ASSERT_TRUE(CorruptJPEG(mMedia / "photos" / "city.jpg", mScratch / "bad" / "corrupt.jpg"));
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=640x360:rate=30 -t 4 -c:v libx264 -pix_fmt yuv420p",
                        mScratch / "bad" / "whole.mp4"));
  ASSERT_TRUE(StripIndex(mScratch / "bad" / "whole.mp4", mScratch / "bad" / "noindex.mp4"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string bad = (mScratch / "bad" / r.file).string();
    OpenDocument(r.segment, r.parameter, "bad/" + std::string(r.file));
    ExportHost host;
    const fs::path movie = mScratch / "out" / "Faults.mp4";
    void* session = StartExport(host, movie, r.from, r.to);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(host.WaitEnded()) << "the export stalled";
    EXPECT_EQ(host.Statuses(), std::vector<uint32_t>{});
    EXPECT_EQ(host.FinishedCount(), 1);
    const std::vector<std::string> messages = mSessionNotes.Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(bad) != std::string::npos; }))
        << "no message names " << bad;

    // The previous segment as it is, then the bad segment's layer empty.
    const MovieFacts facts = Probe(movie);
    EXPECT_EQ(facts.video.frames, r.to - r.from);
    const std::vector<Picture> frames = DecodeFrames(movie, {15, 75}, kWidth, kHeight, mScratch);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_GT(MeanLuma(frames[0]), 60) << "the previous segment's picture";
    EXPECT_LT(MeanLuma(frames[1]), 20) << "the bad segment's layer";
    Vistaro_freeRenderSession(session);
    Vistaro_closeClip(mDocument);
    mDocument = nullptr;
    fs::remove(movie);
  }
}

// The media server killed in the middle of an export is started again and
// the clips it had open are opened there: the movie is the one an
// undisturbed export makes, picture and sound; or, if that fails, the host
// hears a failure and no movie is left.
TEST_F(ExportFaults, AMediaServerKilledMidExportIsStartedAgainOrTheExportFails) {
  // [6 s, 12 s): a photo, then the video clip, with the music under both.
  constexpr int kFrom = 180, kTo = 360;
  OpenDocument();
  ExportHost undisturbed;
  const fs::path reference = mScratch / "out" / "Reference.mp4";
  void* first = StartExport(undisturbed, reference, kFrom, kTo);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(undisturbed.WaitEnded());
  ASSERT_EQ(undisturbed.Statuses(), std::vector<uint32_t>{});
  Vistaro_freeRenderSession(first);

  ExportHost host;
  const fs::path movie = mScratch / "out" / "Killed.mp4";
  void* session = StartExport(host, movie, kFrom, kTo);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(host.WaitProgress(0.4f));
  ASSERT_EQ(host.FinishedCount(), 0) << "the export ended before the media server could be killed";
  // Only the media servers this test process started.
  ASSERT_GE(SignalHelperChildren("vistarix-mediaserver", SIGKILL), 1);
  ASSERT_TRUE(host.WaitEnded());
  if (!host.Statuses().empty()) {
    EXPECT_EQ(host.FinishedCount(), 0);
    EXPECT_FALSE(fs::exists(movie));
  } else {
    ASSERT_EQ(host.FinishedCount(), 1);
    std::vector<int> numbers;
    for (int n = 0; n < kTo - kFrom; n += 9) numbers.push_back(n);
    const std::vector<Picture> expected = DecodeFrames(reference, numbers, kWidth, kHeight, mScratch);
    const std::vector<Picture> got = DecodeFrames(movie, numbers, kWidth, kHeight, mScratch);
    ASSERT_EQ(expected.size(), numbers.size());
    ASSERT_EQ(got.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i)
      EXPECT_LT(MeanDifference(got[i], expected[i]), 3.0) << "frame " << numbers[i];
    // The same music: the codec leaves a small difference, the music lost
    // to a dead server would leave the whole tone as the difference.
    const std::vector<float> sound = DecodeAudio(movie, kRate, mScratch);
    const std::vector<float> expectedSound = DecodeAudio(reference, kRate, mScratch);
    ASSERT_EQ(sound.size(), expectedSound.size());
    ASSERT_FALSE(sound.empty());
    for (size_t from = 0; from + kRate / 2 <= sound.size(); from += kRate / 2) {
      double energy = 0, difference = 0;
      for (size_t i = from; i < from + kRate / 2; ++i) {
        energy += double(expectedSound[i]) * expectedSound[i];
        difference += double(sound[i] - expectedSound[i]) * (sound[i] - expectedSound[i]);
      }
      EXPECT_GT(energy, 0) << "the reference is silent at sample " << from;
      EXPECT_LT(std::sqrt(difference), 0.05 * std::sqrt(energy)) << "the sound differs at sample " << from;
    }
  }
  Vistaro_freeRenderSession(session);
}

// This process's child `parent`'s own living children.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(pid_t(std::stol(pid)));
  }
  return out;
}

// The shared-memory blocks `pid` maps whose names are still linked: blocks
// of that process or of its peers, which must all be gone once they end.
void CollectMappedBlocks(pid_t pid, std::set<std::string>& into) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find("/dev/shm/vxbd-");
    if (at != std::string::npos && line.find(" (deleted)") == std::string::npos) into.insert(line.substr(at));
  }
}

// The sample host stopped by a signal in the middle of an export: on
// SIGINT and on SIGTERM alike it stops the export and shuts the engine
// down, so neither the movie nor the encoder's partial file is left; killed
// outright, its helpers notice that it has gone and remove their own.
TEST(SampleHostStopped, MidExportLeavesNoFileBehind) {
  const fs::path media = SampleMedia();
  ASSERT_FALSE(media.empty());
  const fs::path scratch = fs::temp_directory_path() / ("vx-host-stopped-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "out");
  std::ofstream(scratch / "small.preset") << kSmallPreset;
  const std::string host = (fs::path(VX_BUILD_DIR) / "bin" / "vistarix-host").string();
  struct Row {
    const char* what;
    int signal;
    int exit;  // -1: killed
  } rows[] = {
      {"SIGINT", SIGINT, 128 + SIGINT},
      {"SIGTERM", SIGTERM, 128 + SIGTERM},
      {"SIGKILL", SIGKILL, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string log = (scratch / "host.log").string(), movie = (scratch / "out" / "Stopped.mp4").string(),
                      preset = (scratch / "small.preset").string(), document = (media / "show.json").string();
    std::vector<std::string> args = {host,   "--wait",   "60", "--export", movie, "--preset-file",
                                     preset, "--length", "20", document};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    // The blocks the host and its helpers map meanwhile: the only names in
    // the shared /dev/shm this test can tell are theirs.
    std::set<std::string> hostBlocks, helperBlocks;
    const auto look = [&] {
      CollectMappedBlocks(pid, hostBlocks);
      for (const pid_t helper : ChildrenOf(pid)) CollectMappedBlocks(helper, helperBlocks);
    };
    // Stopped once its progress bar shows, and a little more of the export.
    bool exporting = false;
    for (int i = 0; i < 1200 && !exporting; ++i) {
      const std::vector<uint8_t> said = ReadBytes(log);
      exporting = std::string(said.begin(), said.end()).find("exporting [") != std::string::npos;
      look();
      if (!exporting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(exporting);
    for (int i = 0; i < 100; ++i) {
      look();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::kill(pid, r.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::vector<uint8_t> said = ReadBytes(log);
    if (r.exit >= 0) {
      EXPECT_TRUE(WIFEXITED(status)) << std::string(said.begin(), said.end());
      EXPECT_EQ(WEXITSTATUS(status), r.exit) << std::string(said.begin(), said.end());
      EXPECT_NE(std::string(said.begin(), said.end()).find("stopped by signal " + std::to_string(r.signal)),
                std::string::npos)
          << std::string(said.begin(), said.end());
    } else {
      EXPECT_TRUE(WIFSIGNALED(status));
    }
    // The helpers of a killed host need a moment to notice.
    bool empty = false;
    for (int i = 0; i < 600 && !empty; ++i) {
      std::error_code ec;
      empty = fs::is_empty(scratch / "out", ec);
      if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(empty) << "files left in the output folder";
    // A host stopped by SIGINT or SIGTERM removes its blocks, and helpers
    // remove theirs however their engine went (a host killed outright
    // cannot remove its own).
    std::set<std::string> mustGo = helperBlocks;
    if (r.signal != SIGKILL) mustGo.insert(hostBlocks.begin(), hostBlocks.end());
    EXPECT_FALSE(hostBlocks.empty() && helperBlocks.empty()) << "no block was seen mapped during the export";
    std::set<std::string> left = mustGo;
    for (int i = 0; i < 600 && !left.empty(); ++i) {
      for (auto it = left.begin(); it != left.end();) it = fs::exists(*it) ? std::next(it) : left.erase(it);
      if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(left.empty()) << left.size() << " of " << mustGo.size() << " blocks left, e.g. " << *left.begin();
    if (r.signal == SIGKILL)
      for (const std::string& name : hostBlocks) ::shm_unlink(name.substr(std::string("/dev/shm").size()).c_str());
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

}  // namespace
