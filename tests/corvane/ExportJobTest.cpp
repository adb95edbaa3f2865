// The encoder program's export job against a stand-in of the engine's link
// server on loopback: it opens the source, pulls frames several at a time
// and audio blocks, each found in shared memory under its request GUID, and
// writes a file FFmpeg plays back with the frames in order; or it ends with
// the reason the engine, its answers or the output give, leaving no file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "MediaProbe.h"
#include "StandInEngine.h"
#include "encoder/ExportJob.h"
#include "encoder/LinkSource.h"
#include "tovcore/Clock.h"
#include "tovcore/JSONText.h"
#include "tovcore/UTF.h"
#include "tovmarshal/RPCServer.h"

namespace {

namespace fs = std::filesystem;
namespace ser = tovcore::serialization;
using tovcore::utility::Guid;
using vxencoder::Rational;
using vxtest::EngineScript;
using vxtest::GreyOf;
using vxtest::kProject;
using vxtest::SmallPreset;
using vxtest::StandInEngine;

class ExportJob : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    mDir = fs::temp_directory_path() / ("vx-exportjob-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override {
    tovcore::clock::SetTimeScale(1.0);
    fs::remove_all(mDir);
  }
  vxencoder::JobSpec Spec(const StandInEngine& engine, bool bySource = true) {
    vxencoder::JobSpec spec;
    spec.item = Guid::CreateUnique();
    spec.project = tovcore::UTF8to16(kProject);
    spec.hasSource = bySource;
    spec.source.mID = engine.SourceID();
    spec.linkServer = engine.Endpoint();
    spec.outputPath = (mDir / "out.mp4").string();
    spec.writePath = vxencoder::TemporaryOutputPath(spec.outputPath, spec.item);
    spec.preset = SmallPreset();
    return spec;
  }
  // Runs the job and puts its file in place as the service does.
  vxencoder::JobOutcome Run(const vxencoder::JobSpec& spec, std::vector<double>* progress = nullptr,
                            std::atomic<bool>* cancel = nullptr, double cancelAt = 2) {
    std::atomic<bool> own{false};
    std::atomic<bool>& cancelled = cancel ? *cancel : own;
    vxencoder::JobOutcome outcome = vxencoder::RunExportJob(
        spec,
        [&](double f) {
          if (progress) progress->push_back(f);
          if (f >= cancelAt) cancelled = true;
        },
        cancelled);
    return vxencoder::FinishOutput(spec, outcome, !cancelled);
  }
  size_t FilesLeft() const { return size_t(std::distance(fs::directory_iterator(mDir), fs::directory_iterator())); }

  fs::path mDir;
};

// Frames answered four at a time, newest first, land in the file in
// order; the audio runs the length of the range; progress rises to 1.
TEST_F(ExportJob, PullsFramesAheadAndWritesThemInOrderWithTheAudio) {
  EngineScript script;
  script.answerGroup = 4;
  StandInEngine engine(script);
  vxencoder::JobSpec spec = Spec(engine);
  std::vector<double> progress;
  const vxencoder::JobOutcome outcome = Run(spec, &progress);
  ASSERT_EQ(outcome.state, corvane::kOutputItemState_Done);
  EXPECT_EQ(outcome.files, std::vector<std::u16string>{tovcore::UTF8to16(spec.outputPath)});
  EXPECT_EQ(FilesLeft(), 1u);

  const vxtest::Probe p = vxtest::Read(spec.outputPath);
  EXPECT_EQ(p.videoFrames, 10);
  EXPECT_EQ(p.width, 64);
  EXPECT_EQ(p.height, 36);
  EXPECT_NEAR(p.duration, 1.0, 0.1);
  EXPECT_NEAR(p.audioSeconds, 1.0, 0.05);
  ASSERT_EQ(p.centreRGB.size(), 10u);
  for (size_t i = 0; i < p.centreRGB.size(); ++i) EXPECT_NEAR(p.centreRGB[i][1], GreyOf(int64_t(i)), 12) << i;
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(engine.AudioStarts(), std::vector<Rational>{Rational(0)});
  EXPECT_EQ(engine.WaitForNotes("dispose", 1).size(), 1u);
}

// Frames in blocks the engine writes again: each is handed back only once
// the writer is done with it (the stand-in poisons a block the moment it
// comes back), the blocks are used for later frames, and the movie holds
// every frame as it was published.
TEST_F(ExportJob, FramesInBlocksWrittenAgainAreHandedBackOnceWritten) {
  EngineScript script;
  script.pooledFrames = 2;
  StandInEngine engine(script);
  vxencoder::JobSpec spec = Spec(engine);
  const vxencoder::JobOutcome outcome = Run(spec);
  ASSERT_EQ(outcome.state, corvane::kOutputItemState_Done);
  const size_t pooled = engine.PooledFrames();
  EXPECT_GT(pooled, engine.PoolObjects()) << "blocks handed back are written again";
  EXPECT_EQ(engine.WaitForNotes("return video", pooled).size(), pooled) << "every pooled frame is handed back";
  const vxtest::Probe p = vxtest::Read(spec.outputPath);
  ASSERT_EQ(p.centreRGB.size(), 10u);
  for (size_t i = 0; i < p.centreRGB.size(); ++i) EXPECT_NEAR(p.centreRGB[i][1], GreyOf(int64_t(i)), 12) << i;
}

// A range within the source, opened by its project alone; a source without
// audio gets silence of the range's length.
TEST_F(ExportJob, ARangeOfASourceWithoutAudio) {
  EngineScript script;
  script.hasAudio = false;
  script.duration = Rational(2);
  StandInEngine engine(script);
  vxencoder::JobSpec spec = Spec(engine, false);
  spec.hasRange = true;
  spec.in = Rational(1, 2);
  spec.out = Rational(3, 2);
  ASSERT_EQ(Run(spec).state, corvane::kOutputItemState_Done);
  const vxtest::Probe p = vxtest::Read(spec.outputPath);
  ASSERT_EQ(p.videoFrames, 10);
  EXPECT_NEAR(p.centreRGB.front()[1], GreyOf(5), 12);  // the first frame is the one at 0.5 s
  EXPECT_NEAR(p.audioSeconds, 1.0, 0.05);
}

// Every other end: the reason, and nothing left in the output's folder.
TEST_F(ExportJob, EndsWithTheReasonAndLeavesNoFile) {
  struct Row {
    const char* what;
    EngineScript script;
    std::string endpoint;  // "" : the engine's
    corvane::OutputItemState expected;
  };
  auto with = [](auto change) {
    EngineScript s;
    change(s);
    return s;
  };
  const Row rows[] = {
      {"no link server named", {}, "none", corvane::kOutputItemState_SourceUnavailable},
      {"a link server off loopback", {}, "10.1.2.3:4000", corvane::kOutputItemState_SourceUnavailable},
      {"nothing listening", {}, "closed", corvane::kOutputItemState_SourceUnavailable},
      {"the source not open", with([](EngineScript& s) { s.refuseSource = true; }), "",
       corvane::kOutputItemState_SourceUnavailable},
      {"the engine gone mid-export", with([](EngineScript& s) { s.stopAtFrame = 5; }), "",
       corvane::kOutputItemState_SourceUnavailable},
      {"a frame the engine could not make", with([](EngineScript& s) { s.failFrame = 3; }), "",
       corvane::kOutputItemState_Failed},
      {"a frame larger than its block", with([](EngineScript& s) { s.oversizeFrame = 2; }), "",
       corvane::kOutputItemState_Failed},
      {"audio blocks short of their size", with([](EngineScript& s) { s.shortAudio = true; }), "",
       corvane::kOutputItemState_Failed},
      {"an empty source", with([](EngineScript& s) { s.duration = Rational(0); }), "",
       corvane::kOutputItemState_Failed},
  };
  for (const Row& r : rows) {
    StandInEngine engine(r.script);
    vxencoder::JobSpec spec = Spec(engine);
    if (r.endpoint == "none") spec.linkServer.clear();
    if (r.endpoint == "closed") {
      StandInEngine gone(r.script);
      spec.linkServer = gone.Endpoint();
    } else if (!r.endpoint.empty()) {
      spec.linkServer = r.endpoint;
    }
    const vxencoder::JobOutcome outcome = Run(spec);
    EXPECT_EQ(outcome.state, r.expected) << r.what;
    EXPECT_TRUE(outcome.files.empty()) << r.what;
    EXPECT_EQ(FilesLeft(), 0u) << r.what;
  }
}

TEST_F(ExportJob, AnOutputThatCannotBeWrittenSaysSo) {
  StandInEngine engine{EngineScript()};
  vxencoder::JobSpec spec = Spec(engine);
  spec.writePath = (mDir / "gone" / "out.mp4").string();  // its folder went
  EXPECT_EQ(Run(spec).state, corvane::kOutputItemState_OutputUnwritable);
}

// A folder that cannot take the movie is found before anything is asked
// of the engine, and the report the user sees names it with the reason.
TEST_F(ExportJob, AnOutputFolderThatCannotBeWrittenIsNamedWithItsReason) {
  std::ofstream(mDir / "plain") << "a file, not a folder\n";
  fs::create_directories(mDir / "locked");
  fs::permissions(mDir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Row {
    const char* what;
    fs::path folder;
    const char* reason;
    bool asRoot;  // root writes whatever the permissions say
  } rows[] = {
      {"a file where the folder should be", mDir / "plain", "Not a directory", true},
      {"a folder without write permission", mDir / "locked", "Permission denied", false},
  };
  for (const Row& r : rows) {
    if (::geteuid() == 0 && !r.asRoot) continue;
    StandInEngine engine{EngineScript()};
    vxencoder::JobSpec spec = Spec(engine);
    spec.outputPath = (r.folder / "out.mp4").string();
    spec.writePath = vxencoder::TemporaryOutputPath(spec.outputPath, spec.item);
    ::testing::internal::CaptureStderr();
    const corvane::OutputItemState state = Run(spec).state;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, corvane::kOutputItemState_OutputUnwritable) << r.what;
    EXPECT_NE(said.find("the output folder " + r.folder.string() + " cannot be written: " + r.reason),
              std::string::npos)
        << r.what << ": " << said;
  }
  fs::permissions(mDir / "locked", fs::perms::owner_all);
}

// A frame that never comes fails the job once the wait runs out (on the
// core clock, sped up here).
TEST_F(ExportJob, AFrameThatNeverComesFailsTheJob) {
  EngineScript script;
  script.holdFrom = 2;
  StandInEngine engine(script);
  tovcore::clock::SetTimeScale(0.05);
  EXPECT_EQ(Run(Spec(engine)).state, corvane::kOutputItemState_Failed);
  EXPECT_EQ(FilesLeft(), 0u);
}

// Frames that each come late, but well within the wait for one answer, end
// the job once the whole export's bound (30 s and 20 times its length, on
// the core clock, sped up here) has passed: a failure that says so, and no
// file. Each frame alone would never fail it.
TEST_F(ExportJob, FramesThatAllComeLateEndTheJobAtTheExportsBound) {
  EngineScript script;
  script.duration = Rational(4);  // 40 frames: 110 s allowed, 160 s to answer them all
  script.answerDelayMs = 4000;    // of the 30 s one answer may take
  StandInEngine engine(script);
  tovcore::clock::SetTimeScale(0.05);
  ::testing::internal::CaptureStderr();
  std::vector<double> progress;
  const vxencoder::JobOutcome outcome = Run(Spec(engine), &progress);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.state, corvane::kOutputItemState_Failed);
  EXPECT_NE(said.find("the export made too little progress: not done 110 s after its first frame was asked for"),
            std::string::npos)
      << said;
  EXPECT_TRUE(outcome.files.empty());
  EXPECT_EQ(FilesLeft(), 0u);
  ASSERT_FALSE(progress.empty()) << "no frame was written before the bound";
  EXPECT_LT(progress.back(), 1.0);
}

// A cancel while frames are in flight: the job ends at once, the engine is
// told to drop every frame and block it was asked for, and no file stays.
TEST_F(ExportJob, ACancelDropsTheRequestsInFlight) {
  EngineScript script;
  script.holdFrom = 4;
  StandInEngine engine(script);
  std::atomic<bool> cancel{false};
  const vxencoder::JobOutcome outcome = Run(Spec(engine), nullptr, &cancel, 0.4);
  EXPECT_EQ(outcome.state, corvane::kOutputItemState_Cancelled);
  EXPECT_EQ(FilesLeft(), 0u);
  // The cancels come after the requests on the one connection: once they
  // are all in, so is every request held.
  const std::set<Guid> cancelled = engine.WaitForNotes("cancel video", vxencoder::kFramesInFlight);
  EXPECT_EQ(cancelled.size(), vxencoder::kFramesInFlight);
  EXPECT_EQ(cancelled, engine.Held());
  EXPECT_EQ(engine.WaitForNotes("dispose", 1).size(), 1u);
}

// What the job reads of the engine's answers is bounded before it is used.
TEST(LinkSourceReaders, RefuseWhatIsOutOfBounds) {
  std::string address;
  uint16_t port = 0;
  EXPECT_TRUE(vxencoder::ParseLinkEndpoint("127.0.0.1:4242", address, port));
  EXPECT_EQ(port, 4242);
  for (const char* bad : {"", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:042", "127.0.0.1:80x",
                          "localhost:80", "10.0.0.1:80", "127.0.0.1:80 ", "127.0.0.10:80"})
    EXPECT_FALSE(vxencoder::ParseLinkEndpoint(bad, address, port)) << bad;

  const std::string good =
      R"({"id": "0F8E2C61-3B0A-4C7E-9D55-1A2B3C4D5E6F", "duration": {"value": 3, "scale": 1},
          "framesize": {"topleft": {"x": 0, "y": 0}, "size": {"x": 320, "y": 180}},
          "hasvideo": true, "hasaudio": true, "audiochannellayout": [{"channellabel": 1}, {"channellabel": 2}])";
  auto answer = [](const std::string& info) { return ser::ReadJSONText("{\"value\": " + info + "}}"); };
  const vxencoder::SourceDescription d = vxencoder::ReadSourceAnswer(*answer(good));
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 180);
  EXPECT_EQ(d.duration, Rational(3));
  EXPECT_EQ(d.channels, 2u);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string channels = "[";
  for (int i = 0; i < 33; ++i) channels += std::string(i ? "," : "") + "{\"channellabel\": 1}";
  channels += "]";
  for (const std::string& bad :
       {replaced("\"x\": 320", "\"x\": 16385"), replaced("\"y\": 180", "\"y\": -1"),
        replaced("\"value\": 3", "\"value\": -3"), replaced("\"scale\": 1", "\"scale\": 0"),
        replaced("\"value\": 3", "\"value\": 86401"),
        replaced("[{\"channellabel\": 1}, {\"channellabel\": 2}]", channels), replaced("\"hasaudio\"", "\"x\"")})
    EXPECT_THROW(vxencoder::ReadSourceAnswer(*answer(bad)), ser::JSONReadError) << bad;
}

}  // namespace
