// The whole analysis on click tracks of known tempo and bar structure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "music/MusicLoops.h"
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
// "medium" two bars (4 s); every transition but the closing one lies within
// 50 ms of a bar's first click, one measure after the one before.
TEST_P(ClickTrackAnalysis, TransitionsFallOnAccentedClicksOneMeasureApart) {
  const Case c = GetParam();
  ClickTrack track;
  track.rate = c.rate;
  track.seconds = c.seconds;
  const std::vector<float> mono = musictest::MakeClickTrack(track);
  std::vector<float> times;
  TamuSync sync;
  ASSERT_TRUE(musictest::Analyse(mono, c.rate, c.pace, times, 1, &sync));
  const double tolerance = 0.05;

  ASSERT_GE(times.size(), static_cast<size_t>(c.seconds / c.measure) - 1);
  for (size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i - 1], times[i]);
  // The closing transition is the last frame, at the centre of its window.
  EXPECT_NEAR(times.back(), sync.FrameTime(sync.FrameCount() - 1), 1e-4);
  EXPECT_LT(times.back(), c.seconds);

  const std::vector<double> clicks = musictest::ClickTimes(track);
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    size_t k = 0;
    while (k + 1 < clicks.size() && clicks[k + 1] < times[i]) ++k;
    if (k + 1 < clicks.size() && clicks[k + 1] - times[i] < times[i] - clicks[k]) ++k;
    EXPECT_NEAR(times[i], clicks[k], tolerance) << "transition at " << times[i];
    EXPECT_EQ(k % track.beatsPerBar, 0u) << "transition at " << times[i] << " is not on a bar's first beat";
    if (i > 0) {
      EXPECT_NEAR(times[i] - times[i - 1], c.measure, 2 * tolerance) << "at " << times[i];
    }
  }
  // No drift: over the whole piece the spacing averages one measure.
  const size_t inner = times.size() - 1;
  ASSERT_GE(inner, 3u);
  EXPECT_NEAR((times[inner - 1] - times[0]) / (inner - 1), c.measure, 0.5 * sync.FrameSeconds());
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
  EXPECT_EQ(serial.onsetCurve, parallel.onsetCurve);
  EXPECT_EQ(serial.accentCurve, parallel.accentCurve);
  EXPECT_EQ(serial.lowSamples, parallel.lowSamples);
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
  const double bar = 4 * 60.0 / track.bpm;
  int checked = 0;
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    if (times[i] < 62.0) continue;  // the transitions after the gap
    const double offset = std::fmod(times[i] + 0.5 * bar, bar) - 0.5 * bar;
    EXPECT_LT(std::abs(offset), 0.05) << "transition at " << times[i] << " is off the bar";
    ++checked;
  }
  EXPECT_GE(checked, 15);
}

// ---- Generated drum-and-bass loops ----

class GeneratedLoop : public ::testing::TestWithParam<musictest::LoopSpec> {};

// Every loop of the evaluation set at "medium" and "fast": the inner
// transitions lie on beats (none more than 50 ms off), and on the measure
// lines the pace asks for: bar lines at "medium", and at "fast" bar lines
// where a bar fits the pace's longest period (2.2 s), else beats 1 and 3.
TEST_P(GeneratedLoop, TransitionsFollowBeatsAndBars) {
  const musictest::LoopSpec spec = GetParam();
  const std::vector<float> mono = musictest::MakeLoop(spec);
  TamuSync sync;
  std::vector<float> times;
  ASSERT_TRUE(musictest::Analyse(mono, spec.rate, "medium", times, 4, &sync));
  std::vector<float> fastTimes, weights;
  ASSERT_TRUE(sync.ProcessRequest("fast", {}, fastTimes, weights));

  for (auto [pace, list] :
       {std::pair<const char*, const std::vector<float>*>{"medium", &times}, {"fast", &fastTimes}}) {
    const musictest::TransitionScore score = musictest::ScoreTransitions(*list, spec, 0.05);
    const bool fast = std::string(pace) == "fast";
    ASSERT_GE(score.inner, fast ? 20 : 10) << pace;
    EXPECT_GE(score.onBeat, 0.95) << pace;
    EXPECT_LE(score.worst, 0.05) << pace;
    if (fast && spec.Bar() > 2.2) {
      EXPECT_GE(score.onBeat1or3, 0.9) << pace;
    } else {
      EXPECT_GE(score.onBar, 0.9) << pace;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EvaluationSet, GeneratedLoop, ::testing::ValuesIn(musictest::EvaluationLoops()),
                         [](const ::testing::TestParamInfo<musictest::LoopSpec>& info) { return info.param.Name(); });

// An edit that starts the bars two beats later mid-way: the beats stay
// where they are, and from eight bars after the edit on the transitions at
// both paces are on the new bar lines, not the first section's.
TEST(GeneratedLoopEdits, TransitionsFollowABarPhaseShift) {
  using P = musictest::DrumPattern;
  for (auto [pattern, bpm] : {std::pair<P, double>{P::kRock, 124.0}, {P::kFourFloor, 124.0}, {P::kHalfTime, 132.0}}) {
    musictest::LoopSpec spec;
    spec.pattern = pattern;
    spec.bpm = bpm;
    spec.rate = 48000;
    // The first section is the longer one: the file's own phase is its.
    spec.seconds = 110.0;
    spec.shiftAt = 60.0;
    spec.shiftBeats = 2;
    SCOPED_TRACE(spec.Name());
    const std::vector<float> mono = musictest::MakeLoop(spec);
    TamuSync sync;
    std::vector<float> medium, fast, weights;
    ASSERT_TRUE(musictest::Analyse(mono, spec.rate, "medium", medium, 4, &sync));
    ASSERT_TRUE(sync.ProcessRequest("fast", {}, fast, weights));
    const musictest::LoopTruth truth = musictest::LoopBeats(spec);
    for (const std::vector<float>* list : {&medium, &fast}) {
      EXPECT_GE(musictest::ScoreTransitions(*list, spec, 0.05).onBeat, 0.95);
      int after = 0, onBar = 0;
      for (size_t i = 1; i + 1 < list->size(); ++i) {
        if ((*list)[i] < spec.shiftAt + 8 * spec.Bar()) continue;
        ++after;
        onBar += musictest::NearestDistance(truth.bars, (*list)[i]) <= 0.05;
      }
      ASSERT_GE(after, 8);
      EXPECT_GE(onBar, 0.9 * after) << (list == &medium ? "medium" : "fast");
    }
  }
}

// Four to the floor strikes every beat alike, so the meter rests on small
// differences; an edit inside the stretch the tempo is read from (the bars
// two beats later) once tipped its 4/4 bars into six beats, every other
// transition mid-bar.
TEST(GeneratedLoopEdits, AnEditInsideTheTempoExcerptKeepsTheBars) {
  for (double at : {30.0, 40.0}) {
    musictest::LoopSpec spec;
    spec.pattern = musictest::DrumPattern::kFourFloor;
    spec.bpm = 124.0;
    spec.rate = 48000;
    spec.seconds = 90.0;
    spec.shiftAt = at;
    spec.shiftBeats = 2;
    SCOPED_TRACE(at);
    std::vector<float> times;
    ASSERT_TRUE(musictest::Analyse(musictest::MakeLoop(spec), spec.rate, "medium", times, 4));
    const musictest::TransitionScore score = musictest::ScoreTransitions(times, spec, 0.05);
    ASSERT_GE(score.inner, 10);
    EXPECT_GE(score.onBeat, 0.95);
    EXPECT_GE(score.onBar, 0.9);
  }
}
