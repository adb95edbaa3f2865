// The whole analysis on click tracks of known tempo and bar structure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "music/MusicSignals.h"

using musictest::ClickTrack;

namespace {

struct Case {
  int rate;
  const char* pace;
  double seconds;
  double measure;  // expected seconds between transitions
};

class ClickTrackAnalysis : public ::testing::TestWithParam<Case> {};

// 120 BPM, four beats a bar, the first beat of a bar accented (a kick and a
// new chord). At "fast" a measure of the analysis is one bar (2 s), at
// "medium" two bars (4 s); every transition but the closing one must sit on a
// bar's first click.
TEST_P(ClickTrackAnalysis, TransitionsFallOnAccentedClicksOneMeasureApart) {
  const Case c = GetParam();
  ClickTrack track;
  track.rate = c.rate;
  track.seconds = c.seconds;
  const std::vector<float> mono = musictest::MakeClickTrack(track);
  std::vector<float> times;
  TamuSync sync;
  ASSERT_TRUE(musictest::Analyse(mono, c.rate, c.pace, times, 1, &sync));
  const double frame = sync.FrameSeconds();
  // A frame starts (fftSize - hop) samples before the end of its window, so
  // it sees a click that much early; the grid may sit a frame off the onset
  // and snapping moves a transition up to two frames back onto an event.
  const double lookAhead = static_cast<double>(sync.fftSize - sync.Hop()) / c.rate;
  const double early = 4 * frame + lookAhead;
  const double late = 1 * frame;
  // Where frames do not overlap (44.1 kHz) and the grid still follows the
  // clicks (before the unshifted points of the last three measures), a
  // transition lies at most two frames early. Where a frame's window reaches
  // past its hop the grid may settle a frame before the onset, and snapping
  // can pull it two more frames back onto a faint event there.
  const double followedEarly = sync.fftSize == sync.Hop() ? 2 * frame : early;

  ASSERT_GE(times.size(), static_cast<size_t>(c.seconds / c.measure) - 1);
  for (size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i - 1], times[i]);
  const double end = (sync.FrameCount() - 2) * frame;
  EXPECT_LE(times.back(), end + 1e-4);
  EXPECT_GE(times.back(), end - 2 * frame - 1e-4);
  const double followedUntil = end - 3 * c.measure - 0.5;

  const std::vector<double> clicks = musictest::ClickTimes(track);
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    size_t k = 0;
    while (k < clicks.size() && clicks[k] + late < times[i]) ++k;
    ASSERT_LT(k, clicks.size()) << "transition at " << times[i];
    EXPECT_LE(clicks[k] - times[i], times[i] < followedUntil ? followedEarly : early) << "transition at " << times[i];
    EXPECT_EQ(k % track.beatsPerBar, 0u) << "transition at " << times[i] << " is not on a bar's first beat";
    if (i > 0) {
      EXPECT_NEAR(times[i] - times[i - 1], c.measure, early) << "at " << times[i];
    }
  }
  // No drift: over the whole piece the spacing averages one measure.
  const size_t inner = times.size() - 1;
  ASSERT_GE(inner, 3u);
  EXPECT_NEAR((times[inner - 1] - times[0]) / (inner - 1), c.measure, 0.5 * frame);
}

INSTANTIATE_TEST_SUITE_P(Paces, ClickTrackAnalysis,
                         ::testing::Values(Case{44100, "fast", 60.0, 2.0}, Case{44100, "medium", 60.0, 4.0},
                                           Case{48000, "fast", 180.0, 2.0}, Case{48000, "medium", 60.0, 4.0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.pace) + "_" + std::to_string(info.param.rate) + "Hz_" +
                                  std::to_string(static_cast<int>(info.param.seconds)) + "s";
                         });

TEST(MusicAnalysisEdges, SilenceAndVeryShortInputGiveNoTransitions) {
  struct Input {
    const char* name;
    std::vector<float> samples;
  };
  const Input inputs[] = {
      {"10 s of silence", std::vector<float>(441000, 0.0f)},
      {"a constant level", std::vector<float>(441000, 0.25f)},
      {"100 samples", std::vector<float>(100, 0.5f)},
      {"no samples", {}},
      {"one frame of clicks", musictest::MakeClickTrack(ClickTrack{44100, 120.0, 0.02, 4, 0.0, true, 1.0f, 0.5f})},
  };
  for (const Input& input : inputs) {
    for (const char* pace : {"slow", "medium", "fast", "veryFast", "veryVeryFast"}) {
      std::vector<float> times{42.0f};
      EXPECT_TRUE(musictest::Analyse(input.samples, 44100, pace, times)) << input.name;
      EXPECT_TRUE(times.empty()) << input.name << " at " << pace << " gave " << times.size();
    }
  }
}

// A slow piece at 48 kHz: grid steps of about 52 frames, whose chroma segments
// of 2048-sample frames would not fit the 65536-point transform.
TEST(MusicAnalysisEdges, SlowPiecesAt48kHzAnalyseWithinTheChromaTransform) {
  ClickTrack track;
  track.rate = 48000;
  track.bpm = 50.0;
  track.seconds = 90.0;
  const std::vector<float> mono = musictest::MakeClickTrack(track);
  for (const char* pace : {"slow", "medium"}) {
    std::vector<float> times;
    TamuSync sync;
    ASSERT_TRUE(musictest::Analyse(mono, track.rate, pace, times, 4, &sync));
    ASSERT_GE(times.size(), 5u) << pace;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]);
    ASSERT_GE(sync.chromaSpectra.size(), 3u);
    EXPECT_EQ(sync.chromaSpectra[1].size(), 513u);
  }
}

TEST(MusicAnalysisEdges, FourTasksGiveTheSameAnalysisAsOne) {
  ClickTrack track;
  track.rate = 48000;
  track.seconds = 30.0;
  const std::vector<float> mono = musictest::MakeClickTrack(track);
  TamuSync serial;
  TamuSync parallel;
  std::vector<float> serialTimes;
  std::vector<float> parallelTimes;
  ASSERT_TRUE(musictest::Analyse(mono, track.rate, "fast", serialTimes, 1, &serial));
  ASSERT_TRUE(musictest::Analyse(mono, track.rate, "fast", parallelTimes, 4, &parallel));
  EXPECT_EQ(serial.bandSpectrogram, parallel.bandSpectrogram);
  EXPECT_EQ(serial.rawFrames, parallel.rawFrames);
  EXPECT_EQ(serialTimes, parallelTimes);
  EXPECT_FALSE(serialTimes.empty());
}

TEST(MusicAnalysisEdges, RepeatedRequestsGiveIdenticalLists) {
  ClickTrack track;
  track.seconds = 30.0;
  const std::vector<float> mono = musictest::MakeClickTrack(track);
  TamuSync sync;
  std::vector<float> first;
  ASSERT_TRUE(musictest::Analyse(mono, track.rate, "fast", first, 2, &sync));
  std::vector<float> other, otherWeights;
  ASSERT_TRUE(sync.ProcessRequest("medium", {}, other, otherWeights));
  std::vector<float> again, weights{9.0f};
  ASSERT_TRUE(sync.ProcessRequest("fast", {1.0f, 2.0f}, again, weights));
  EXPECT_EQ(first, again);
  EXPECT_EQ(weights, std::vector<float>(again.size(), 1.0f));
}

}  // namespace

// A long stretch of digital silence inside the music leaves every shift of a
// grid point the same energy; the grid then keeps its step instead of
// shrinking, so the transitions after the gap still fall on the bars.
TEST(MusicAnalysisEdges, GridKeepsTheBeatAcrossALongSilence) {
  ClickTrack track;
  track.seconds = 100.0;
  std::vector<float> mono = musictest::MakeClickTrack(track);
  const size_t gapStart = static_cast<size_t>(30.0 * track.rate), gapEnd = static_cast<size_t>(60.0 * track.rate);
  std::fill(mono.begin() + gapStart, mono.begin() + gapEnd, 0.0f);
  std::vector<float> times;
  TamuSync sync;
  ASSERT_TRUE(musictest::Analyse(mono, track.rate, "fast", times, 1, &sync));
  const double frame = sync.FrameSeconds();
  const double bar = 4 * 60.0 / track.bpm;
  const double end = (sync.FrameCount() - 2) * frame;
  int checked = 0;
  for (float t : times) {
    if (t < 62.0 || t > end - 3 * bar - 0.5)
      continue;  // only the transitions after the gap that the grid still follows
    const double offset = std::fmod(t + 4 * frame, bar);
    EXPECT_LT(offset, 6 * frame) << "transition at " << t << " is off the bar";
    ++checked;
  }
  EXPECT_GE(checked, 5);
}
