// Onset events, tempo, beat grid, chroma, selection, snapping and records.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "music/TamuSync.h"
#include "music/TamuTransitions.h"

namespace {

// ---- Onset events ----

TEST(OnsetEvents, WorkedCurves) {
  // Each row gives a curve and the exact event list expected for it. The expected lists open with
  // two fixed entries, frame 0 at value 0 and frame 1 at 0.01, and a curve that is not empty
  // closes with its last index and last value.
  struct Row {
    const char* name;
    std::vector<float> curve;
    std::vector<float> frames;
    std::vector<float> values;
  };
  std::vector<float> fall(20, 0.0f);
  // Fills frames 2 to 9 with 0.9 down to 0.2 in steps of 0.1, a long fall without a second rise.
  // The expected events cut it into pairs: 0.9 + 0.8 = 1.7 at frame 2, 0.7 + 0.6 = 1.3 at frame 4,
  // and so on down to 0.3 + 0.2 = 0.5 at frame 8.
  for (int i = 0; i < 8; ++i) fall[2 + i] = 0.9f - 0.1f * i;
  // An event's value gathers the curve around it: 0.2 + 0.6 + 1.0 + 0.1 gives 1.9 in the first
  // row. With one element the closing entry is frame 0, so the list reads 0, 1, 0 and is not
  // ascending; with no elements there is no closing entry at all.
  const Row rows[] = {
      {"rise 0.2 0.6 1.0 0.1",
       {0, 0, 0, 0, 0.2f, 0.6f, 1.0f, 0.1f, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 1, 5, 15},
       {0, 0.01f, 1.9f, 0}},
      {"isolated spike", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 1, 4, 9}, {0, 0.01f, 1.0f, 0}},
      {"slow fall", fall, {0, 1, 2, 4, 6, 8, 19}, {0, 0.01f, 1.7f, 1.3f, 0.9f, 0.5f, 0}},
      {"below the threshold", {0, 4e-5f, 5e-5f, 1e-5f, 0, 5e-5f, 0.1f}, {0, 1, 6}, {0, 0.01f, 0.1f}},
      {"three elements", {0, 1, 0.5f}, {0, 1, 2}, {0, 0.01f, 0.5f}},
      {"one element", {0.25f}, {0, 1, 0}, {0, 0.01f, 0.25f}},
      {"empty", {}, {0, 1}, {0, 0.01f}},
  };
  TamuSync sync;
  for (const Row& row : rows) {
    std::vector<float> curve = row.curve, frames, values;
    sync.FindEvents(0.0f, curve, frames, values);
    // Frames are whole numbers held in floats and compare exactly; the values are sums of floats
    // and need a tolerance. The size is asserted before the loop indexes both lists.
    EXPECT_EQ(frames, row.frames) << row.name;
    ASSERT_EQ(values.size(), row.values.size()) << row.name;
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_NEAR(values[i], row.values[i], 1e-6) << row.name << " event " << i;
  }
}

TEST(OnsetEvents, RandomCurvesStayInBounds) {
  // A fixed seed, so that a failing trial comes back on the next run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  TamuSync sync;
  for (int trial = 0; trial < 3000; ++trial) {
    // Lengths run from 0 to 39, so the empty and the one-element curve occur too. Element 0 stays
    // 0 because the fill below starts at 1.
    std::vector<float> curve(random() % 40);
    // Three kinds in turn: dense noise, sparse spikes on about 30% of the frames, and a sawtooth
    // that climbs 0.2 a frame and drops back every fifth.
    const int kind = trial % 3;
    for (size_t i = 1; i < curve.size(); ++i)
      curve[i] = kind == 0   ? unit(random)
                 : kind == 1 ? (unit(random) < 0.3f ? unit(random) : 0.0f)
                             : static_cast<float>(i % 5) * 0.2f;
    std::vector<float> frames, values;
    sync.FindEvents(0.0f, curve, frames, values);
    ASSERT_EQ(frames.size(), values.size());
    // Leaves out the two fixed opening entries and the closing one, which may repeat or precede
    // its neighbour on very short curves. Writing i + 1 < size avoids the wrap of size() - 1 on an
    // empty list.
    for (size_t i = 2; i + 1 < frames.size(); ++i) {
      EXPECT_LT(frames[i - 1], frames[i]);
      EXPECT_LE(frames[i], static_cast<float>(curve.size()) - 1);
    }
  }
}

// ---- Tempo and meter ----

std::vector<float> Pulses(int frames, int period, int first = 1) {
  // Frames count from 1 here, so the curve has one extra element and index 0 stays silent.
  // Pulses(3000, 100) sets 1, 101, ... 2901. The period must be positive, or the loop would not
  // advance.
  std::vector<float> curve(frames + 1, 0.0f);
  for (int f = first; f <= frames; f += period) curve[f] = 1.0f;
  return curve;
}

TEST(TempoAndMeter, PeriodWithinThePaceRange) {
  TamuSync sync;
  const float fd = static_cast<float>(kTamuFrameDuration);
  float P = 0;
  int meter = 0;
  auto every100 = Pulses(3000, 100);
  ASSERT_TRUE(sync.FindPaceInBins(fd, every100, 2.2f, P, meter));
  EXPECT_EQ(P, 100.0f);
  EXPECT_EQ(meter, 4);
  auto every90 = Pulses(3000, 90);
  // Pulses 90 frames apart also repeat every 180 frames, and at this pace the longer repetition is
  // the one expected.
  ASSERT_TRUE(sync.FindPaceInBins(fd, every90, 2.2f, P, meter));
  EXPECT_EQ(P, 180.0f);
}

// Beats a fractional number of frames apart, the first of every four
// accented: the period comes out between whole frames, and the meter stays
// four although the beats' autocorrelation peaks fall unevenly on whole lags.
TEST(TempoAndMeter, FractionalPeriodsAndTheirMeter) {
  // The expected period is a whole number of beats: 4 x 21.5332 = 86.133 and 4 x 20.1795 = 80.718
  // for one bar, 8 x 20.829 = 166.632 for two.
  struct Row {
    const char* what;
    double beat;  // frames
    float halfPace;
    double period;  // expected, frames
  } rows[] = {
      {"120 BPM at 44.1 kHz, fast: one bar", 21.5332, 1.1f, 86.133},
      {"128 BPM at 48 kHz, fast: one bar", 20.1795, 1.1f, 80.718},
      {"124 BPM at 48 kHz, medium: two bars", 20.829, 2.2f, 166.632},
  };
  TamuSync sync;
  const float fd = static_cast<float>(kTamuFrameDuration);
  for (const Row& row : rows) {
    std::vector<float> curve(3001, 0.0f);
    for (int k = 0;; ++k) {
      // Each beat is rounded from its exact position, so the rounding errors do not add up. In the
      // first row beats fall on 5, 27 and 48: gaps of 22 and then 21 frames, although the true
      // spacing stays 21.5332.
      const long f = std::lround(5 + k * row.beat);
      if (f > 3000) break;
      curve[f] = k % 4 == 0 ? 1.0f : 0.8f;
    }
    float P = 0;
    int meter = 0;
    ASSERT_TRUE(sync.FindPaceInBins(fd, curve, row.halfPace, P, meter)) << row.what;
    // The tolerance is tight enough to refuse the nearest whole frame: 86 would miss 86.133 by
    // 0.133.
    EXPECT_NEAR(P, row.period, 0.05) << row.what;
    EXPECT_EQ(meter, 4) << row.what;
  }
}

TEST(TempoAndMeter, ThreeBeatBarsGiveMeterThreeOrItsDouble) {
  TamuSync sync;
  const float fd = static_cast<float>(kTamuFrameDuration);
  // Beats every 25 frames, every third one accented.
  auto waltz = Pulses(3000, 25);
  // The accents at 1, 76, 151 land on existing pulses (every third one), so they raise beats and
  // add none.
  for (size_t f = 1; f < waltz.size(); f += 75) waltz[f] = 3.0f;
  float P = 0;
  int meter = 0;
  ASSERT_TRUE(sync.FindPaceInBins(fd, waltz, 2.2f, P, meter));
  // Three grid steps of P / 4 would be shorter than the shortest candidate
  // period of the pace, so the measure doubles to six steps.
  EXPECT_EQ(P, 100.0f);
  // Three beats of 25 frames make a bar of 75, and six make 150, two bars. The period itself stays
  // at four beats, so it does not show the three-beat bar; the meter has to.
  EXPECT_EQ(meter, 6);
  auto four = Pulses(3000, 25);
  // The same pulses with every fourth one raised, as a control: the period is again 100, so it is
  // the accents alone that move the meter from 6 to 4.
  for (size_t f = 1; f < four.size(); f += 100) four[f] = 3.0f;
  ASSERT_TRUE(sync.FindPaceInBins(fd, four, 2.2f, P, meter));
  EXPECT_EQ(P, 100.0f);
  EXPECT_EQ(meter, 4);
}

TEST(TempoAndMeter, NoTempoWithoutPeriodicity) {
  TamuSync sync;
  const float fd = static_cast<float>(kTamuFrameDuration);
  // Period and meter start at a value that is neither 0 nor a result, so the checks below prove
  // that a failed search resets both.
  float P = 5;
  int meter = 5;
  std::vector<float> silent(3000, 0.0f);
  EXPECT_FALSE(sync.FindPaceInBins(fd, silent, 3.3f, P, meter));
  EXPECT_EQ(P, 0.0f);
  EXPECT_EQ(meter, 0);
  std::vector<float> single(3000, 0.0f);
  // One pulse has no partner at any lag, so nothing repeats even though the curve is not silent.
  single[1] = 1.0f;
  EXPECT_FALSE(sync.FindPaceInBins(fd, single, 3.3f, P, meter));
  std::vector<float> empty;
  EXPECT_FALSE(sync.FindPaceInBins(fd, empty, 1.1f, P, meter));
  // Pieces shorter than the lags of a slow pace (candidates 143 .. 285
  // frames): lags without pairs count 0, so a piece too short for any
  // candidate has no tempo, and a longer one a period within a frame of the
  // range and a meter of the table.
  const struct {
    // The length of the piece in frames, and whether a tempo is expected from pulses 30 frames
    // apart.
    int frames;
    bool tempo;
  } shortPieces[] = {{40, false}, {150, true}, {400, true}};
  for (const auto& piece : shortPieces) {
    auto pulses = Pulses(piece.frames, 30);
    // Set again for each piece, so that a result of the piece before cannot pass for this one.
    P = 5;
    meter = 5;
    ASSERT_EQ(sync.FindPaceInBins(fd, pulses, 3.3f, P, meter), piece.tempo) << piece.frames;
    if (!piece.tempo) {
      EXPECT_EQ(P, 0.0f) << piece.frames;
      EXPECT_EQ(meter, 0) << piece.frames;
      continue;
    }
    // The bounds are the candidates 143 to 285 widened by one frame on each side, since the period
    // may come out between whole frames.
    EXPECT_GE(P, 142.0f) << piece.frames;
    EXPECT_LE(P, 286.0f) << piece.frames;
    EXPECT_TRUE(meter == 3 || meter == 4 || meter == 6) << piece.frames << " gave meter " << meter;
  }
}

TEST(TempoAndMeter, CombTemplate) {
  TamuSync sync;
  // A mask for a period of 100 frames, repeated 3 times. Its size is 3 x (100 + 1) = 303, just as
  // the period of 7 below gives 3 x 8 = 24.
  const std::vector<float> mask = sync.MakeMask(100.0f, 3);
  ASSERT_EQ(mask.size(), 303u);
  std::vector<int> peaks;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == 1.0f) peaks.push_back(static_cast<int>(i));
  // Twelve peaks, four to each of the three periods, a quarter period of 25 frames apart and
  // starting at index 1.
  EXPECT_EQ(peaks, (std::vector<int>{1, 26, 51, 76, 101, 126, 151, 176, 201, 226, 251, 276}));
  EXPECT_EQ(mask[2], 0.0f);  // the first peak has no side weights
  EXPECT_EQ(mask[0], 0.0f);
  // One frame beside a peak the weight is 11/24, the same on both sides. That fits a line falling
  // from one half at the peak to 0 at 12 frames, the distance checked below.
  EXPECT_NEAR(mask[27], 0.4583f, 1e-4);
  EXPECT_NEAR(mask[25], 0.4583f, 1e-4);
  EXPECT_EQ(mask[26 + 12], 0.0f);  // w(h) = 0
  // A quarter of 7 frames is less than two, which leaves no room for separate peaks: the mask
  // keeps its size but holds zeros throughout.
  const std::vector<float> tiny = sync.MakeMask(7.0f, 3);
  EXPECT_EQ(tiny.size(), 24u);
  for (float v : tiny) EXPECT_EQ(v, 0.0f);
}

TEST(TempoAndMeter, SyncPointFindsThePulsesAndStaysInsideShortCurves) {
  TamuSync sync;
  std::vector<float> mask = sync.MakeMask(100.0f, 3);
  auto curve = Pulses(1000, 25, 37);
  // Raises 37, 137, 237 and so on, each already a pulse. All pulses fit the comb's quarter steps,
  // so the accents have to decide which of them is the sync point.
  for (size_t f = 37; f < curve.size(); f += 100) curve[f] = 2.0f;
  EXPECT_EQ(sync.FindBeatSyncPoint(0, curve, 100.0f, mask, 1), 37);
  // Changing the last argument from 1 to 30 must not move the result, since the pulse at 37 lies
  // beyond both.
  EXPECT_EQ(sync.FindBeatSyncPoint(0, curve, 100.0f, mask, 30), 37);
  // The curve has 51 elements with pulses at 12 and 37, while the mask has 303. Most of the mask
  // hangs past the end, so the search has to stop at the curve's end and still find the first
  // pulse.
  auto shortCurve = Pulses(50, 25, 12);
  const int s = sync.FindBeatSyncPoint(0, shortCurve, 100.0f, mask, 1);
  EXPECT_EQ(s, 12);
}

// ---- Beat grid ----

TEST(BeatGrid, PeriodicCurveGivesAnEvenGridThroughThePiece) {
  TamuSync sync;
  const float fd = static_cast<float>(kTamuFrameDuration);
  // Beats every 25 frames from frame 5, a stronger one every 100.
  auto curve = Pulses(3000, 25, 5);
  for (size_t f = 5; f < curve.size(); f += 100) curve[f] = 2.0f;
  // The grid goes in with a single 0 at index 0. That entry stays in front of the result, and the
  // real grid points follow from index 1.
  std::vector<float> grid(1, 0.0f);
  int meter = 0;
  float seconds = 0;
  sync.FindMicroTransitions(fd, 4.4f, curve, curve, grid, meter, seconds);
  EXPECT_EQ(meter, 4);
  // The measure spans 100 frames, and the length expected for it is 99 frame durations.
  EXPECT_NEAR(seconds, 99 * fd, 1e-5);
  // With about 120 beats in the piece, this stops a short or empty grid from passing the spacing
  // loop unnoticed.
  ASSERT_GT(grid.size(), 100u);
  EXPECT_EQ(grid[0], 0.0f);
  EXPECT_EQ(grid[1], 5.0f);  // backward points reach the start
  for (size_t i = 2; i < grid.size(); ++i) EXPECT_EQ(grid[i] - grid[i - 1], 25.0f) << "at " << grid[i];
  // The last point lies within one beat of the end, so the grid covers the whole piece.
  EXPECT_GE(grid.back(), 3000.0f - 25.0f);
}

TEST(BeatGrid, FollowsATempoBetweenWholeFrames) {
  TamuSync sync;
  const float fd = static_cast<float>(kTamuFrameDuration);
  // Beats every 25.3 frames: the grid must shift and re-estimate its period
  // to stay on them for 4000 frames.
  std::vector<float> curve(4001, 0.0f);
  std::vector<long> beats;
  for (int k = 0;; ++k) {
    // Rounding from the exact position keeps the true tempo. A fixed step of 25 frames would fall
    // 0.3 behind at each beat, which is more than 2 frames after 7 beats.
    const long f = std::lround(5 + k * 25.3);
    if (f > 4000) break;
    beats.push_back(f);
    curve[f] = (k % 4 == 0) ? 2.0f : 1.0f;
  }
  std::vector<float> grid(1, 0.0f);
  int meter = 0;
  float seconds = 0;
  sync.FindMicroTransitions(fd, 4.4f, curve, curve, grid, meter, seconds);
  ASSERT_GT(grid.size(), 100u);
  // Used for its length alone. Four beats of 25.3 are about 101 frames, so the mask has 3 x 102 =
  // 306 elements, and grid points beyond frame 3694 are left out of the check.
  const std::vector<float> mask = sync.MakeMask(101.0f, 3);
  size_t checked = 0;
  for (size_t i = 1; i < grid.size(); ++i) {
    if (grid[i] > 4000.0f - mask.size()) break;  // unshifted tail points
    // Starts above any distance possible within 4000 frames, so the first beat compared replaces
    // it.
    long nearest = 100000;
    for (long b : beats) nearest = std::min(nearest, std::abs(b - static_cast<long>(grid[i])));
    EXPECT_LE(nearest, 2) << "grid point " << grid[i];
    ++checked;
  }
  // Guards against a loop that ends early: about 146 grid points lie before the cut-off.
  EXPECT_GT(checked, 100u);
}

TEST(BeatGrid, NoTempoNoGrid) {
  TamuSync sync;
  std::vector<float> silent(2000, 0.0f);
  std::vector<float> grid(1, 0.0f);
  // Both outputs start at 7. The length of the measure has to be reset to 0, and the grid has to
  // keep just its leading 0.
  int meter = 7;
  float seconds = 7;
  sync.FindMicroTransitions(static_cast<float>(kTamuFrameDuration), 2.2f, silent, silent, grid, meter, seconds);
  EXPECT_EQ(grid, std::vector<float>(1, 0.0f));
  EXPECT_EQ(seconds, 0.0f);
}

// The grid interleaved with its half-step points, and the half chosen by a
// measure phase of the interleaved grid.
TEST(BeatGrid, HalfStepGridAndItsTwoPhases) {
  const std::vector<float> grid{0, 10, 30, 50, 71};
  // Each added point is the middle of two neighbours, with halves rounded up: 50 and 71 give 60.5,
  // so 61. Past the end, half of the last step is added once more: 71 + 10.5 = 81.5, so 82, which
  // still lies inside 100.
  EXPECT_EQ(TamuSync::HalfStepGrid(grid, 100), (std::vector<float>{0, 10, 20, 30, 40, 50, 61, 71, 82}));
  // The point before the first lies before frame 1; the one after the last
  // past the curve.
  EXPECT_EQ(TamuSync::HalfStepGrid({0, 5, 25, 45}, 50), (std::vector<float>{0, 5, 15, 25, 35, 45}));
  // A single point has no step to halve, so the grid comes back unchanged, as it does with no
  // point at all.
  EXPECT_EQ(TamuSync::HalfStepGrid({0, 5}, 50), (std::vector<float>{0, 5}));
  EXPECT_EQ(TamuSync::HalfStepGrid({0}, 50), (std::vector<float>{0}));

  // A measure of 4 steps has 8 half steps, and finePhase counts these from 1. Its parity chooses
  // the odd or the even points, and (finePhase + 1) / 2, rounded down, is the phase on the chosen
  // grid: 5 gives 3, and 8 gives 4.
  struct Row {
    const char* what;
    int finePhase;
    std::vector<float> grid;
    int downbeatPhase;
  } rows[] = {
      {"phase 1: the odd points, measures from the first", 1, {0, 10, 30, 50, 71}, 1},
      {"phase 2: the even points, measures from the first", 2, {0, 20, 40, 61, 82}, 1},
      {"phase 5: the odd points, measures from the third", 5, {0, 10, 30, 50, 71}, 3},
      {"phase 8: the even points, measures from the fourth", 8, {0, 20, 40, 61, 82}, 4},
  };
  // The full list is 0, 10, 20, 30, 40, 50, 61, 71, 82. Index 0 is the leading 0, so the odd
  // indexes return the original grid and the even ones the points between.
  const std::vector<float> fine = TamuSync::HalfStepGrid(grid, 100);
  for (const Row& row : rows) {
    std::vector<float> picked;
    int phase = 0;
    TamuSync::PickGridPhase(fine, row.finePhase, 4, picked, phase);
    EXPECT_EQ(picked, row.grid) << row.what;
    EXPECT_EQ(phase, row.downbeatPhase) << row.what;
  }
}

// ---- Chroma and measures ----

TEST(ChromaAndMeasures, PitchClassFiltersAt44100) {
  TamuSync sync;
  std::vector<std::vector<float>> filters;
  sync.GeneratePcFilters(kTamuChromaHalfLength, 44100, filters);
  ASSERT_EQ(filters.size(), 32768u);
  struct Range {
    int lo, hi, count;
  };
  // Column 1 is the pitch class C. At 44100 / 65536 = 0.673 Hz a bin, the bins 48 to 50 surround
  // 32.7 Hz by a quarter tone each way, and the next ranges are the octaves above. The weight 1 /
  // count makes each octave add up to 1, however many bins it has.
  for (const Range r : {Range{48, 50, 3}, Range{95, 100, 6}, Range{189, 200, 12}, Range{378, 400, 23}}) {
    EXPECT_EQ(filters[r.lo - 1][1], 0.0f);
    EXPECT_EQ(filters[r.hi + 1][1], 0.0f);
    for (int k = r.lo; k <= r.hi; ++k) EXPECT_FLOAT_EQ(filters[k][1], 1.0f / r.count) << k;
  }
  // The limit follows the sample rate, rounded down to a whole bin: half the rate gives 235, half
  // of 471.
  EXPECT_EQ(TamuChromaBinLimit(kTamuChromaHalfLength, 44100), 471);
  EXPECT_EQ(TamuChromaBinLimit(kTamuChromaHalfLength, 48000), 512);
  EXPECT_EQ(TamuChromaBinLimit(kTamuChromaHalfLength, 22050), 235);
}

// A 110 Hz tone for the first `toneFrames` frames, analysed as the job
// feeds it.
void FillTone(TamuSync& sync, int frames, int toneFrames) {
  // The rate must be set before this call, since the hop, the window and the tone all depend on
  // it. The duration comes before the loop, which asks for the frame count.
  sync.SetAudioDurationInSamples(frames * sync.Hop());
  // Two hops and one transform length of zeros follow the piece, room for the windows of the last
  // frames to read past its end.
  std::vector<float> sound(size_t(frames + 2) * sync.Hop() + sync.fftSize, 0.0f);
  for (size_t i = 0; i < size_t(toneFrames) * sync.Hop(); ++i)
    sound[i] = static_cast<float>(std::sin(2 * 3.141592653589793 * 110.0 * double(i) / sync.sampleRate));
  for (int f = 0; f < sync.FrameCount(); ++f) sync.AddSTFTBin(f, sound.data() + size_t(f) * sync.Hop(), sync.Hop());
}

TEST(ChromaAndMeasures, WideSegmentsAtHighRatesStayInsideTheTransform) {
  // 48 kHz with grid points 80 frames apart: 60 frames of 2048 samples would
  // need 122880 points; hop-sized frames cut at 65536 fit.
  TamuSync sync;
  // Comes before FillTone, which reads the hop, the transform size and the sample rate.
  sync.InitForThreading(48000);
  FillTone(sync, 400, 400);
  std::vector<float> grid{0, 1, 81, 161, 241};
  int rate = 0, half = 0;
  sync.ChromaSpectrogram(0, grid, rate, half);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(half, 32768);
  ASSERT_EQ(sync.chromaSpectra.size(), 5u);
  EXPECT_TRUE(sync.chromaSpectra[0].empty());
  // The 512 bins of the limit at 48000, plus an unused element 0. This is why the peak search
  // starts at element 1 and then subtracts 1 to get a bin number.
  ASSERT_EQ(sync.chromaSpectra[1].size(), 513u);
  // The tone's bin (110 Hz at 48000 / 65536 Hz a bin) is the strongest.
  const auto& s = sync.chromaSpectra[2];
  const int peak = static_cast<int>(std::max_element(s.begin() + 1, s.end()) - s.begin()) - 1;
  // 110 x 65536 / 48000 is 150.2, so a peak in bin 149, 150 or 151 passes.
  EXPECT_NEAR(peak, 110.0 * 65536 / 48000, 1.5);
}

TEST(ChromaAndMeasures, SegmentsPastTheLastFrameAreSilent) {
  TamuSync sync;
  sync.InitForThreading(44100);
  // Silence from frame 280 on: the segment of grid point 295 holds three
  // silent frames and nothing else, whatever the loud segment before it held.
  FillTone(sync, 300, 280);
  // Point 295 lies in the silent tail and point 320 beyond the last frame. Both must hold exactly
  // kTamuEpsilon, the value expected for silence in place of 0.
  std::vector<float> grid{0, 10, 35, 295, 320};
  int rate = 0, half = 0;
  sync.ChromaSpectrogram(0, grid, rate, half);
  ASSERT_EQ(sync.chromaSpectra.size(), 5u);
  for (int i : {3, 4})
    for (size_t k = 1; k < sync.chromaSpectra[i].size(); ++k)
      ASSERT_EQ(sync.chromaSpectra[i][k], kTamuEpsilon) << "grid point " << i << " bin " << k;
  // Shows that the tone was analysed at all; otherwise silence everywhere would satisfy the loop
  // above.
  const auto& loud = sync.chromaSpectra[2];
  EXPECT_GT(*std::max_element(loud.begin() + 1, loud.end()), 1e6f);
}

std::vector<std::vector<float>> ChordVectors(int points, int changeEvery, int offset) {
  // Grid points count from 1, so element 0 stays an empty vector. Within a vector the twelve pitch
  // classes likewise fill 1 to 12.
  std::vector<std::vector<float>> vectors(points + 1);
  for (int i = 1; i <= points; ++i) {
    vectors[i].assign(13, 0.0f);
    // Steps through three chords, one step every changeEvery points; the offset brings the first
    // change forward by that many points.
    const int chord = ((i - 1 + offset) / changeEvery) % 3;
    // The chords are the classes 1, 4, 7, then 5, 8, 11, then 9, 12, 3. No two share a class, so
    // each change is as clear as it can be.
    for (int n = 0; n < 3; ++n) vectors[i][1 + (chord * 4 + n * 3) % 12] = 40.0f;
  }
  return vectors;
}

TEST(ChromaAndMeasures, DownbeatIsWhereTheHarmonyChanges) {
  TamuSync sync;
  int phase = 0;
  // 1000 exceeds the 40 points, so the chord does not change. Without evidence for any phase, 1 is
  // expected.
  auto constant = ChordVectors(40, 1000, 0);
  sync.FindMeasures(4, constant, phase);
  EXPECT_EQ(phase, 1);
  // Phase 3, for example, needs an offset of 2: (i - 1 + 2) / 4 then steps up at i = 3, 7, 11.
  for (int expected : {1, 2, 3, 4}) {
    // The chord changes at grid index i when (i - 1) mod 4 = expected - 1.
    auto vectors = ChordVectors(40, 4, (4 - (expected - 1)) % 4);
    sync.FindMeasures(4, vectors, phase);
    EXPECT_EQ(phase, expected);
  }
  auto three = ChordVectors(30, 3, 1);  // changes at phase 3 of three
  sync.FindMeasures(3, three, phase);
  EXPECT_EQ(phase, 3);
  // A list with just the unused element 0 holds no grid point, and the phase falls back to 1.
  std::vector<std::vector<float>> none(1);
  sync.FindMeasures(4, none, phase);
  EXPECT_EQ(phase, 1);
}

// Kick drum and bass mark the measure start where the harmony does not
// change, and outweigh a harmony change elsewhere only where they are the
// stronger evidence.
TEST(ChromaAndMeasures, LowOnsetsCountBesideTheHarmony) {
  TamuSync sync;
  int phase = 0;
  auto constant = ChordVectors(40, 1000, 0);
  std::vector<float> low(41, 0.0f);
  // Strong at i = 3, 7, 11 and so on, which is phase 3. The same constant harmony gives phase 1
  // without these onsets, so the 3 must come from them.
  for (int i = 1; i <= 40; ++i) low[i] = (i - 1) % 4 == 2 ? 1.0f : 0.1f;
  sync.FindMeasures(4, constant, phase, &low);
  EXPECT_EQ(phase, 3);
  // Chords change at phase 1 and the low onsets are even: the harmony decides.
  auto changes = ChordVectors(40, 4, 0);
  std::vector<float> even(41, 0.5f);
  sync.FindMeasures(4, changes, phase, &even);
  EXPECT_EQ(phase, 1);
  // Without low onsets (all zero) only the harmony counts.
  std::vector<float> silent(41, 0.0f);
  sync.FindMeasures(4, changes, phase, &silent);
  EXPECT_EQ(phase, 1);
}

// ---- Transition selection ----

TEST(TransitionSelection, Table) {
  struct Row {
    const char* name;
    std::vector<float> grid;
    int phase;
    int meter;
    // Pairs of frame and strength, set into an otherwise silent curve of 200 frames.
    std::vector<std::pair<int, float>> events;
    std::vector<float> selected;
  };
  // With 4 steps to a measure, phase 2 marks the indexes 2, 6 and 10, that is frames 20, 60 and
  // 100, while phase 1 marks 10, 50 and 90.
  const std::vector<float> grid{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  // The spacing fits half a grid step: with points 10 apart, 15 is kept beside 10 but 13 is not,
  // and with points 1 apart it drops to 0. From two grid points on, the last frame, 199, ends the
  // selection.
  const Row rows[] = {
      {"downbeats at phase 2 and the last frame", grid, 2, 4, {}, {0, 20, 60, 100, 199}},
      {"exactly 5.6 is no candidate", grid, 9, 4, {{33, 5.6f}, {150, 5.61f}}, {0, 150, 199}},
      {"a phase outside the measure marks no downbeat", grid, 0, 4, {}, {0, 199}},
      {"exactly the spacing after the last kept frame", grid, 1, 4, {{15, 6.0f}}, {0, 10, 15, 50, 90, 199}},
      {"equal strengths keep the earlier frame", grid, 1, 4, {{10, 6.0f}, {13, 6.0f}}, {0, 10, 50, 90, 199}},
      {"a stronger one replaces the first kept frame", grid, 1, 4, {{10, 6.0f}, {12, 7.0f}}, {0, 12, 50, 90, 199}},
      {"the last frame replaces a weaker close one", grid, 9, 4, {{197, 6.0f}, {199, 6.5f}}, {0, 199}},
      {"spacing 0 keeps every candidate",
       {0, 10, 11, 12},
       1,
       1,
       {{40, 6.0f}, {41, 6.0f}},
       {0, 10, 11, 12, 40, 41, 199}},
      {"one grid point gives nothing", {0, 10}, 1, 4, {{40, 6.0f}}, {0}},
      {"no grid gives nothing", {0}, 1, 4, {{40, 6.0f}}, {0}},
      {"grid points outside the curve are ignored", {0, 10, 20, 500, 600}, 3, 4, {}, {0, 199}},
  };
  TamuSync sync;
  for (const Row& row : rows) {
    // Curves and outputs are new for each row. The accent curve stays silent, so strength and grid
    // alone decide.
    std::vector<float> accent(200, 0.0f), strength(200, 0.0f), grid = row.grid, selected, weights;
    for (auto [frame, value] : row.events) strength[frame] = value;
    sync.CalculateSoul(accent, strength, grid, row.phase, row.meter, selected, weights);
    EXPECT_EQ(selected, row.selected) << row.name;
    ASSERT_EQ(weights.size(), selected.size()) << row.name;
    // Starts at 1, so the weight of the leading frame 0 is left open.
    for (size_t i = 1; i < weights.size(); ++i) EXPECT_EQ(weights[i], 1.0f);
  }
  std::vector<float> empty, selected, weights, g{0, 10, 20};
  sync.CalculateSoul(empty, empty, g, 1, 4, selected, weights);
  EXPECT_EQ(selected, std::vector<float>{0});
}

// ---- Snapping ----

TEST(Snapping, MovesOntoTheBeatsOwnOnsetOnly) {
  struct Row {
    const char* what;
    std::vector<std::pair<int, float>> strengths;
    float selected;
    long expected;
  } rows[] = {
      {"an earlier onset clearly stronger", {{48, 3.1f}, {50, 2.0f}}, 50, 48},
      {"a later onset clearly stronger", {{52, 3.1f}, {50, 2.0f}}, 50, 52},
      {"exactly 1.5 times stronger stays", {{48, 3.0f}, {50, 2.0f}}, 50, 50},
      {"no onset of its own: the onset beside it", {{49, 0.5f}}, 50, 49},
      {"equal onsets either side: the earlier", {{48, 1.0f}, {52, 1.0f}}, 50, 48},
      {"a faint rise within reach, the onset beyond it", {{48, 0.01f}, {46, 0.5f}}, 50, 50},
      {"beyond the reach", {{47, 9.0f}}, 50, 50},
      {"within reach of the start", {{1, 9.0f}}, 2, 2},
  };
  TamuSync sync;
  for (const Row& row : rows) {
    std::vector<float> strength(100, 0.0f);
    for (auto [frame, value] : row.strengths) strength[frame] = value;
    // The third argument, 2, is the reach: an onset at 48 can draw frame 50, one at 47 cannot. The
    // leading 0 of the selection does not appear in the result.
    EXPECT_EQ(sync.SnapFramesToEvents({0, row.selected}, strength, 2, 4), std::vector<long>{row.expected}) << row.what;
  }
  // Two frames snapping onto one onset give one transition, in order.
  std::vector<float> strength(100, 0.0f);
  strength[30] = 1.0f;
  strength[70] = 1.0f;
  // The input is out of order on purpose. 72 moves to 70, while 29 and 31 both move to 30 and
  // merge. 99 is the last index of the curve and has no onset in reach, so it stays.
  EXPECT_EQ(sync.SnapFramesToEvents({0, 72, 29, 31, 99}, strength, 2, 4), (std::vector<long>{30, 70, 99}));
}

TEST(Pipeline, FrameTimesAndLowBands) {
  TamuSync sync;
  sync.InitForThreading(44100);
  // A frame's time is the centre of its window.
  EXPECT_DOUBLE_EQ(sync.FrameTime(1), 512.0 / 44100);
  // Frames count from 1, so frame 11 starts after ten hops of 1024 samples; half a window of 512
  // is added to that.
  EXPECT_DOUBLE_EQ(sync.FrameTime(11), (10 * 1024 + 512) / 44100.0);
  std::vector<char> low = sync.LowBands();
  // 42 bands plus the unused element 0; at 48000 there is one band more.
  ASSERT_EQ(low.size(), 43u);
  // Bands 3 to 5 hold the bins at 43, 86 and 129 Hz; band 2 the DC bin.
  for (int b = 1; b <= 42; ++b) EXPECT_EQ(low[b], b >= 2 && b <= 5) << b;
  // The same object is set up again at another rate, and its frame times and bands must follow.
  // The hop is now 1115 samples and half the window is 1024.
  sync.InitForThreading(48000);
  EXPECT_DOUBLE_EQ(sync.FrameTime(3), (2 * 1115 + 1024) / 48000.0);
  low = sync.LowBands();
  ASSERT_EQ(low.size(), 44u);
  // Band 1 holds the DC bin, bands 2 to 4 the bins from 23 to 117 Hz.
  for (int b = 1; b <= 43; ++b) EXPECT_EQ(low[b], b <= 4) << b;
}

TEST(Pipeline, UnknownPacesLeaveTheListsAlone) {
  TamuSync sync;
  sync.InitForThreading(44100);
  sync.SetAudioDurationInSamples(44100);
  // Names match exactly: a capital, a trailing blank or a line break is enough to be refused. The
  // lists hold values beforehand, so any clearing or writing would show.
  for (const char* pace : {"Fast", "fast ", "", "veryveryFast", "medium\n"}) {
    std::vector<float> times{1.0f, 2.0f}, weights{3.0f};
    EXPECT_FALSE(sync.ProcessRequest(pace, {}, times, weights)) << pace;
    EXPECT_EQ(times, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(weights, std::vector<float>{3.0f});
  }
  float seconds = 0;
  EXPECT_TRUE(TamuPaceSeconds("veryVeryFast", seconds));
  EXPECT_EQ(seconds, 1.1f);
}

TEST(Pipeline, EmptyFramesAnywhereBecomeSilence) {
  TamuSync sync;
  sync.InitForThreading(44100);
  sync.SetAudioDurationInSamples(10 * 1024);
  std::vector<float> zeros(2048, 0.0f);
  // Frame 4 alone is analysed. The other frames have no bands until NormalizeSpectrogram gives
  // them a full row of zeros.
  sync.AddSTFTBin(4, zeros.data(), 1024);
  sync.NormalizeSpectrogram();
  for (int f = 0; f < sync.FrameCount(); ++f) {
    ASSERT_EQ(sync.bandSpectrogram[f].size(), 43u) << f;
    if (f != 4) {
      EXPECT_EQ(sync.bandSpectrogram[f], std::vector<float>(43, 0.0f)) << f;
    }
  }
  std::vector<float> times, weights;
  // Silence still counts as a successful request; it just yields no transitions.
  EXPECT_TRUE(sync.ProcessRequest("slow", {}, times, weights));
  EXPECT_TRUE(times.empty());
}

// ---- Transition records ----

TEST(TransitionRecords, PopWeightsToDurations) {
  // The rows sit at and beside the steps: 1.0 is a cut but 0.99 takes 0.1 s, and 0.3 takes 0.33 s
  // but 0.25 a full second. Weights of 0 and below, and NaN, which fails every ordered comparison,
  // get the longest duration.
  const std::pair<float, float> rows[] = {{2.0f, 0.0f},  {1.0f, 0.0f},  {0.99f, 0.1f},        {0.75f, 0.1f},
                                          {0.7f, 0.15f}, {0.5f, 0.33f}, {0.3f, 0.33f},        {0.25f, 1.0f},
                                          {0.0f, 1.0f},  {-1.0f, 1.0f}, {std::nanf(""), 1.0f}};
  for (auto [weight, duration] : rows) EXPECT_EQ(PopToDuration(weight), duration) << weight;
}

void ExpectRecords(const std::vector<TamuTransitionStruct>& got, const std::vector<std::vector<float>>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The order of the fields here is the order of the numbers in each expected record.
    const float fields[5] = {got[i].time, got[i].popWeight, got[i].startTime, got[i].slideLength,
                             got[i].transitionDuration};
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(fields[j], expected[i][j], 1e-5) << "record " << i << " field " << j;
  }
}

TEST(TransitionRecords, WorkedRecords) {
  // Starts with seven records, more than any case below returns, so leftovers from before the call
  // would fail the size check.
  std::vector<TamuTransitionStruct> records(7);
  // Weight 1 means a cut: the start equals the time, and the slide lasts until the next time plus
  // 0.05 s, here 5 - 2 + 0.05 = 3.05. The last record has no successor and gets 0.
  Tamu_ConvertToTransitions({2.0f, 5.0f, 9.0f}, {1.0f, 1.0f, 1.0f}, records);
  ExpectRecords(records, {{2, 1, 2, 3.05f, 0}, {5, 1, 5, 4.05f, 0}, {9, 1, 9, 0, 0}});
  // Weight 0 means a transition of 1 s centred on its time, so the one at 3 starts at 2.5. Its
  // slide ends half a transition and 0.05 s after the next time: 6 + 0.5 + 0.05 - 2.5 = 4.05. The
  // first and last records get no transition, and the first, at time 0, slides for the plain gap
  // of 3.0.
  Tamu_ConvertToTransitions({0.0f, 3.0f, 6.0f, 7.5f}, {0, 0, 0, 0}, records);
  ExpectRecords(records, {{0, 0, 0, 3.0f, 0}, {3, 0, 2.5f, 4.05f, 1}, {6, 0, 5.5f, 2.55f, 1}, {7.5f, 0, 7.5f, 0, 0}});
  // A single record is both first and last, so its duration is 0 although a weight of 0.5 alone
  // maps to 0.33.
  Tamu_ConvertToTransitions({4.0f}, {0.5f}, records);
  ExpectRecords(records, {{4, 0.5f, 4, 0, 0}});
  Tamu_ConvertToTransitions({}, {}, records);
  EXPECT_TRUE(records.empty());
  // Fewer weights than times: missing ones count 1.0 (a cut).
  Tamu_ConvertToTransitions({1.0f, 2.0f, 3.0f, 4.0f}, {0.0f, 0.0f}, records);
  // The second record starts at 1.5 and is followed by a cut at 3, which adds no half transition:
  // 3 + 0.05 - 1.5 = 1.55.
  ExpectRecords(records, {{1, 0, 1, 1.55f, 0}, {2, 0, 1.5f, 1.55f, 1}, {3, 1, 3, 1.05f, 0}, {4, 1, 4, 0, 0}});
}

}  // namespace
