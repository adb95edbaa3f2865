// The sample host's music commands, run as a user runs them on the sample
// media (scripts/sample-media): the drum bed's transitions printed with their
// time and kind, and the sample slideshow's cuts put on them, each on one of
// the bed's bar lines (120 beats a minute in 4/4: a bar line every 2 s).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the sample host with `arguments`, its output into a file (the
// helpers it starts inherit it and may outlive it for a moment).
int RunHost(const std::string& arguments, const fs::path& log, std::string& out) {
  const fs::path host = fs::path(VX_BUILD_DIR) / "bin" / "vistarix-host";
  const int status = std::system((Quoted(host) + " --wait 60 " + arguments + " > " + Quoted(log) + " 2>&1").c_str());
  out = ReadText(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double FromBarLine(double t) { return std::abs(t - 2.0 * std::round(t / 2.0)); }

class SampleHostMusic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sMedia = fs::temp_directory_path() / ("vx-host-music-" + std::to_string(::getpid()));
    fs::remove_all(sMedia);
    const fs::path script = fs::path(VX_TEST_DATA_DIR) / ".." / ".." / "scripts" / "sample-media";
    sMade = std::system((Quoted(script) + " " + Quoted(sMedia)).c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(sMedia, ignored);
  }
  static fs::path sMedia;
  static bool sMade;
};
fs::path SampleHostMusic::sMedia;
bool SampleHostMusic::sMade = false;

TEST_F(SampleHostMusic, PrintsTheBedsTransitionsOnItsBarLines) {
  ASSERT_TRUE(sMade);
  std::string out;
  ASSERT_EQ(RunHost("--transitions " + Quoted(sMedia / "music" / "beat.m4a"), sMedia / "transitions.log", out), 0)
      << out;
  // "  transition   N at   T s  cut" (or "cross-fade of D s")
  std::istringstream lines(out);
  std::string line;
  int inner = 0, printed = 0;
  std::vector<double> times;
  while (std::getline(lines, line)) {
    int n = 0;
    double t = 0;
    char kind[16] = {0};
    if (std::sscanf(line.c_str(), " transition %d at %lf s %15s", &n, &t, kind) != 3) continue;
    ++printed;
    times.push_back(t);
    EXPECT_TRUE(std::string(kind) == "cut" || std::string(kind) == "cross-fade") << line;
  }
  ASSERT_GE(printed, 8) << out;
  for (size_t i = 1; i + 1 < times.size(); ++i, ++inner)
    EXPECT_LE(FromBarLine(times[i]), 0.05) << "transition at " << times[i];
  EXPECT_GE(inner, 6);
  // A pace the engine does not know is said plainly and fails.
  EXPECT_EQ(RunHost("--pace sideways --transitions " + Quoted(sMedia / "music" / "beat.m4a"), sMedia / "bad.log", out),
            1);
  EXPECT_NE(out.find("at the pace sideways"), std::string::npos) << out;
}

TEST_F(SampleHostMusic, PutsTheSlideshowsCutsOnTheMusic) {
  ASSERT_TRUE(sMade);
  std::string out;
  ASSERT_EQ(RunHost("--verbose --play 0 --cuts-on " + Quoted(sMedia / "music" / "beat.m4a") + " " +
                        Quoted(sMedia / "show.json"),
                    sMedia / "cuts.log", out),
            0)
      << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<double> cuts;
  while (std::getline(lines, line)) {
    int k = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "cut %d at %lf s", &k, &t) == 2) cuts.push_back(t);
  }
  // The sample slideshow has five segments: four cuts, each on a bar line.
  ASSERT_EQ(cuts.size(), 4u) << out;
  for (double t : cuts) EXPECT_LE(FromBarLine(t), 0.05) << "cut at " << t;
  // The copy beside the document begins its segments there and plays the bed.
  const std::string copy = ReadText(sMedia / "show-on-music.json");
  for (double t : cuts) {
    char begin[48];
    std::snprintf(begin, sizeof begin, "\"beginTime\": %.3f", t);
    EXPECT_NE(copy.find(begin), std::string::npos) << begin;
  }
  EXPECT_NE(copy.find((sMedia / "music" / "beat.m4a").string()), std::string::npos);
  EXPECT_NE(out.find("opening " + (sMedia / "show-on-music.json").string()), std::string::npos) << out;
}

}  // namespace
