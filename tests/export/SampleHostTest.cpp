// The sample host as a new user meets it: posters of the times asked for,
// failures said in plain words on standard error with the engine's reason,
// files written only where asked, a short summary by default, and movies
// tagged with the colour description the encoder converts to.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export/MovieProbe.h"
#include "export/SampleMedia.h"

namespace fs = std::filesystem;
using namespace exporttest;

namespace {

const fs::path kHost = fs::path(VX_BUILD_DIR) / "bin" / "vistarix-host";

// A preset of the view's size (the document is 1280 x 720, the host's view 640 x 360).
std::string Preset(const char* container, const char* video, const char* audio, int width, int height) {
  return std::string("name = test\ncontainer = ") + container + "\nvideo-codec = " + video +
         "\nwidth = " + std::to_string(width) + "\nheight = " + std::to_string(height) +
         "\nframe-rate = 30\nvideo-bit-rate = 3000000\naudio-codec = " + audio +
         "\naudio-sample-rate = 48000\naudio-channels = 2\n";
}

struct HostRun {
  int exit = -1;
  std::string out, err;
};

// Runs the host in `folder` (its working folder) with `arguments` and the
// environment assignments `environment` before it.
HostRun RunHost(const fs::path& folder, const std::string& arguments, const std::string& environment = "") {
  HostRun run;
  // Into files, not pipes: the helpers the engine starts inherit the host's
  // standard error and may outlive it for a moment.
  const fs::path out = folder / "host.out", err = folder / "host.err";
  const std::string command = "cd " + Quoted(folder) + " && " + environment + " " + Quoted(kHost) + " --wait 60 " +
                              arguments + " > " + Quoted(out) + " 2> " + Quoted(err);
  const int status = std::system(command.c_str());
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<uint8_t> o = ReadBytes(out), e = ReadBytes(err);
  run.out.assign(o.begin(), o.end());
  run.err.assign(e.begin(), e.end());
  fs::remove(out);
  fs::remove(err);
  return run;
}

// A picture file (PNG) decoded to B, G, R, A bytes; empty when it is not one of that size.
Picture ReadPicture(const fs::path& file, int width, int height, const fs::path& scratch) {
  std::vector<Picture> pictures = DecodeFrames(file, {0}, width, height, scratch);
  return pictures.empty() ? Picture() : pictures[0];
}

double MeanDifference(const Picture& a, const Picture& b) {
  if (a.bgra.size() != b.bgra.size() || a.bgra.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a.bgra[i]) - int(b.bgra[i]));
  return sum / (double(a.bgra.size()) * 3 / 4);
}

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

class SampleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    mMedia = SampleMedia();
    ASSERT_FALSE(mMedia.empty()) << "the sample media could not be made";
    mScratch = fs::temp_directory_path() / ("vx-sample-host-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mScratch);
    fs::create_directories(mScratch);
    mDocument = Quoted(mMedia / "show.json");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(mScratch, ignored);
  }
  fs::path mMedia, mScratch;
  std::string mDocument;
};

// Each poster is the picture of its own time, also after a play (whose last
// pictures used to become the poster): it matches the export's frame of
// that time better than the other's, and the two differ.
TEST_F(SampleHost, PostersAreThePicturesOfTheirTimesAsTheExportShowsThem) {
  std::ofstream(mScratch / "view.preset") << Preset("mp4", "h264", "aac", 640, 360);
  const HostRun exported = RunHost(mScratch, "--export " + Quoted(mScratch / "show.mp4") + " --preset-file " +
                                                 Quoted(mScratch / "view.preset") + " --length 6 " + mDocument);
  ASSERT_EQ(exported.exit, 0) << exported.out << exported.err;
  struct Row {
    const char* what;
    const char* arguments;
    double seconds;
  } rows[] = {
      {"without a play", "--poster 2", 2.0},
      {"after a play", "--play 1 --poster 5.5", 5.5},
  };
  std::vector<Picture> posters, frames;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path png = mScratch / (std::to_string(posters.size()) + ".png");
    const HostRun run = RunHost(mScratch, std::string(r.arguments) + " --png " + Quoted(png) + " " + mDocument);
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("poster of " + std::string(r.seconds == 2.0 ? "2" : "5.5") + " s: " + png.string()),
              std::string::npos)
        << run.out;
    posters.push_back(ReadPicture(png, 640, 360, mScratch));
    ASSERT_FALSE(posters.back().bgra.empty()) << "no 640 x 360 picture in " << png;
    const std::vector<Picture> frame =
        DecodeFrames(mScratch / "show.mp4", {int(std::lround(r.seconds * 30))}, 640, 360, mScratch);
    ASSERT_EQ(frame.size(), 1u);
    frames.push_back(frame[0]);
  }
  EXPECT_GT(MeanDifference(posters[0], posters[1]), 10.0) << "the two posters show the same picture";
  for (size_t i = 0; i < posters.size(); ++i) {
    const double own = MeanDifference(posters[i], frames[i]), other = MeanDifference(posters[i], frames[1 - i]);
    EXPECT_LT(own, 8.0) << rows[i].what;
    EXPECT_LT(own, other / 2) << rows[i].what;
  }
}

// What went wrong, on standard error, in plain words and with the engine's
// own reason where the engine knows it; exit 1 when something failed, 2 for
// a command line that asks for what there is not.
TEST_F(SampleHost, SaysWhatWentWrong) {
  std::ofstream(mScratch / "broken.json") << "{ \"bounds\": { \"width\": 1280, ";
  // A bundle of the engine without its helper programs.
  const fs::path frameworks = mScratch / "Frameworks";
  fs::create_directories(frameworks / "vistarix.framework");
  fs::copy_file(fs::path(VX_BUILD_DIR) / "Frameworks" / "vistarix.framework" / "vistarix",
                frameworks / "vistarix.framework" / "vistarix");
  const std::string movie = Quoted(mScratch / "show.mp4");
  struct Row {
    const char* what;
    std::string arguments, environment;
    int exit;
    std::vector<std::string> said;  // on standard error
  } rows[] = {
      {"a malformed document",
       Quoted(mScratch / "broken.json"),
       "",
       1,
       {"the engine could not read the document " + (mScratch / "broken.json").string(), "Error parsing"}},
      {"a preset file that does not exist",
       "--export " + movie + " --preset-file " + Quoted(mScratch / "none.preset") + " " + mDocument,
       "",
       1,
       {"cannot read the preset file " + (mScratch / "none.preset").string()}},
      {"an output name without an extension",
       "--export " + Quoted(mScratch / "show") + " " + mDocument,
       "",
       2,
       {"the extension of the movie's name chooses its format: .mp4 (H.264 MP4), .webm (VP9 WebM)"}},
      {"an unknown preset, with the presets in the engine's order",
       "--export " + movie + " --preset 999p " + mDocument,
       "",
       2,
       {"H.264 MP4 has no preset \"999p\"; its presets are \"H.264 MP4 1080p30\", \"H.264 MP4 720p30\", "
        "\"H.264 MP4 2160p30\""}},
      {"an engine whose encoder program is missing",
       "--export " + movie + " --length 1 " + mDocument,
       "VISTARIX_FRAMEWORKS_DIR=" + Quoted(frameworks),
       1,
       {"the encoder program could not be started",
        "helper program vistarix-encoder missing from " + (frameworks / "vistarix.framework" / "Helpers").string()}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const HostRun run = RunHost(mScratch, r.arguments, r.environment);
    EXPECT_EQ(run.exit, r.exit) << run.out << run.err;
    for (const std::string& text : r.said) EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(mScratch / "show.mp4"));
    EXPECT_FALSE(fs::exists(mScratch / "show"));
  }
  // With the trace off, the session's own messages still name the missing
  // program and the folder it was looked for in, before the failed link.
  const HostRun quiet = RunHost(mScratch, "--verbose --export " + movie + " --length 1 " + mDocument,
                                "VISTARIX_TRACE=none:0 VISTARIX_FRAMEWORKS_DIR=" + Quoted(frameworks));
  EXPECT_EQ(quiet.exit, 1) << quiet.out << quiet.err;
  const std::string named = "Creating ZULServer - helper program vistarix-encoder missing from " +
                            (frameworks / "vistarix.framework" / "Helpers").string();
  const size_t message = quiet.out.find(named);
  EXPECT_NE(message, std::string::npos) << quiet.out;
  EXPECT_LT(message, quiet.out.find("status 16")) << quiet.out;
  EXPECT_EQ(quiet.err.find("<corvane>"), std::string::npos) << "the trace was meant to be off: " << quiet.err;
}

// A play writes nothing into the working folder, and says in a few lines
// what it did; --verbose adds every notification.
TEST_F(SampleHost, APlayWritesNoFileAndSaysLittleUnlessVerbose) {
  const HostRun quiet = RunHost(mScratch, "--play 1 " + mDocument);
  ASSERT_EQ(quiet.exit, 0) << quiet.out << quiet.err;
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(mScratch)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{}) << "the play wrote files nobody asked for";
  EXPECT_NE(quiet.out.find("played 1 s: "), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("notification:"), std::string::npos) << quiet.out;
  EXPECT_LE(Lines(quiet.out), 3u) << quiet.out;

  const HostRun verbose = RunHost(mScratch, "--verbose --play 1 " + mDocument);
  ASSERT_EQ(verbose.exit, 0) << verbose.out << verbose.err;
  EXPECT_NE(verbose.out.find("notification: status 0 (success) from the clip or sequence"), std::string::npos)
      << verbose.out;
  EXPECT_NE(verbose.out.find("played 1 s: "), std::string::npos) << verbose.out;
}

// The movie says how its colours are to be read: BT.709 primaries,
// transfer and matrix in limited range, for each format the encoder writes.
TEST_F(SampleHost, MoviesAreTaggedWithTheColourDescriptionTheEncoderWrites) {
  struct Row {
    const char* what;
    const char* file;
    std::string preset;
    const char* codec;
  } rows[] = {
      {"H.264 in MP4", "show.mp4", Preset("mp4", "h264", "aac", 320, 180), "h264"},
      {"VP9 in WebM", "show.webm", Preset("webm", "vp9", "opus", 320, 180), "vp9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ofstream(mScratch / "small.preset") << r.preset;
    const HostRun run = RunHost(mScratch, "--export " + Quoted(mScratch / r.file) + " --preset-file " +
                                              Quoted(mScratch / "small.preset") + " --length 1 " + mDocument);
    ASSERT_EQ(run.exit, 0) << run.out << run.err;
    EXPECT_LE(Lines(run.out), 3u) << "a summary: the progress line, the movie and its figures\n" << run.out;
    const MovieFacts facts = Probe(mScratch / r.file);
    ASSERT_TRUE(facts.video.present);
    EXPECT_EQ(facts.video.codec, r.codec);
    EXPECT_EQ(facts.video.primaries, "bt709");
    EXPECT_EQ(facts.video.transfer, "bt709");
    EXPECT_EQ(facts.video.matrix, "bt709");
    EXPECT_EQ(facts.video.range, "tv");
  }
}

}  // namespace
