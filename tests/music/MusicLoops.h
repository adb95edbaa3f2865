// Generated drum-and-bass loops with ground truth, and the measures that
// score transition times against it.
//
// A loop is bars of 4/4 (or 3/4) at a known tempo: one of five drum patterns
// (kick, snare, hi-hat), optionally swung, optionally edited mid-way so that
// its bars start a few beats later, over a bass note and a three-note chord
// that both change at every bar line. Every sound is synthesised from the
// loop's description alone (the noise from a fixed seed), so a loop is the
// same wherever it is made. The ground truth is the time of every beat and
// of every bar line.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace musictest {

enum class DrumPattern {
  kRock,        // kick on 1 and 3 (and the "and" of 3), snare on 2 and 4, hats on eighths
  kFourFloor,   // kick on every beat, clap on 2 and 4, open hats on the off-beats
  kHalfTime,    // kick on 1 and the "and" of 2, snare on 3 only, hats on eighths
  kSyncopated,  // kick on 1, the "and" of 2 and the "and" of 3, snare on 2 and 4, hats on sixteenths
  kWaltz,       // 3/4: kick on 1, snare on 2 and 3, hats on eighths
};

inline const char* DrumPatternName(DrumPattern p) {
  switch (p) {
    case DrumPattern::kRock:
      return "rock";
    case DrumPattern::kFourFloor:
      return "fourfloor";
    case DrumPattern::kHalfTime:
      return "halftime";
    case DrumPattern::kSyncopated:
      return "syncopated";
    case DrumPattern::kWaltz:
      return "waltz";
  }
  return "?";
}

struct LoopSpec {
  DrumPattern pattern = DrumPattern::kRock;
  double bpm = 120.0;
  int rate = 44100;
  double seconds = 60.0;
  // Share of a beat at which the off-beat eighth (and the sixteenths around
  // it) sounds: 0.5 straight, 2/3 a triplet swing.
  double swing = 0.5;
  // Silence before the first bar line (s).
  double lead = 0.0;
  // An edit: from the first bar line at or after shiftAt (s) on, the bars
  // start shiftBeats beats later, the gap filled by the start of a bar.
  double shiftAt = 0.0;
  int shiftBeats = 0;

  int BeatsPerBar() const { return pattern == DrumPattern::kWaltz ? 3 : 4; }
  double Beat() const { return 60.0 / bpm; }
  double Bar() const { return BeatsPerBar() * Beat(); }
  std::string Name() const {
    char text[96];
    std::snprintf(text, sizeof text, "%s_%gbpm_%dHz%s%s", DrumPatternName(pattern), bpm, rate,
                  swing > 0.5 ? "_swing" : "", shiftBeats ? "_shifted" : "");
    std::string name(text);
    std::replace(name.begin(), name.end(), '.', 'p');
    return name;
  }
};

struct LoopTruth {
  std::vector<double> beats;  // every beat (s)
  std::vector<double> bars;   // every bar line (s), a subset of the beats
};

// A bar of the loop: its start (s) and how many of its beats sound (all but
// in the partial bar of an edit).
struct LoopBar {
  double start;
  int beats;
};

inline std::vector<LoopBar> LoopBars(const LoopSpec& spec) {
  std::vector<LoopBar> bars;
  double start = spec.lead;
  bool shifted = spec.shiftBeats <= 0;
  while (start < spec.seconds) {
    if (!shifted && start >= spec.shiftAt) {
      bars.push_back({start, spec.shiftBeats});
      start += spec.shiftBeats * spec.Beat();
      shifted = true;
      continue;
    }
    bars.push_back({start, spec.BeatsPerBar()});
    start += spec.Bar();
  }
  return bars;
}

inline LoopTruth LoopBeats(const LoopSpec& spec) {
  LoopTruth truth;
  for (const LoopBar& bar : LoopBars(spec)) {
    truth.bars.push_back(bar.start);
    for (int k = 0; k < bar.beats; ++k) {
      const double t = bar.start + k * spec.Beat();
      if (t < spec.seconds) truth.beats.push_back(t);
    }
  }
  return truth;
}

namespace loopdetail {

const double kPi = 3.14159265358979323846;

// Deterministic white noise in [-1, 1].
class Noise {
 public:
  explicit Noise(uint32_t seed) : mState(seed * 2654435761u + 1u) {}
  float Next() {
    mState = mState * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(mState)) / 2147483648.0f;
  }

 private:
  uint32_t mState;
};

// Adds `length` seconds of `voice(t)` at `start` (s).
template <class Voice>
void AddSound(std::vector<float>& out, int rate, double start, double length, Voice voice) {
  const long first = std::lround(start * rate);
  const long count = std::lround(length * rate);
  for (long i = 0; i < count; ++i) {
    const long at = first + i;
    if (at < 0) continue;
    if (at >= static_cast<long>(out.size())) break;
    out[at] += static_cast<float>(voice(static_cast<double>(i) / rate));
  }
}

inline void Kick(std::vector<float>& out, int rate, double at, double level) {
  AddSound(out, rate, at, 0.4, [level](double t) {
    // A sine falling from about 150 Hz to 50 Hz, with a short click.
    const double phase = 2 * kPi * (50.0 * t + 100.0 * 0.04 * (1.0 - std::exp(-t / 0.04)));
    const double attack = std::min(1.0, t / 0.001);
    return level *
           (attack * std::exp(-t / 0.12) * std::sin(phase) + 0.3 * std::exp(-t / 0.003) * std::sin(2 * kPi * 1500 * t));
  });
}

inline void Snare(std::vector<float>& out, int rate, double at, double level, uint32_t seed) {
  Noise noise(seed);
  AddSound(out, rate, at, 0.3, [level, &noise](double t) {
    const double body = std::sin(2 * kPi * 185.0 * t) * std::exp(-t / 0.05);
    return level * (0.5 * body + 0.8 * noise.Next() * std::exp(-t / 0.07));
  });
}

inline void Hat(std::vector<float>& out, int rate, double at, double level, double decay, uint32_t seed) {
  Noise noise(seed);
  float previous = 0.0f;
  AddSound(out, rate, at, 6 * decay, [level, decay, &noise, &previous](double t) {
    // First difference of white noise: most of its energy lies high.
    const float x = noise.Next();
    const double v = x - previous;
    previous = x;
    return level * 0.5 * v * std::exp(-t / decay);
  });
}

}  // namespace loopdetail

// Mono samples of the loop.
inline std::vector<float> MakeLoop(const LoopSpec& spec) {
  using namespace loopdetail;
  std::vector<float> out(static_cast<size_t>(spec.seconds * spec.rate), 0.0f);
  // Roots of a four-bar progression (C, A minor, F, G) for the bass, and
  // the chord tones above them.
  static const double kRoots[4] = {65.41, 55.00, 87.31, 98.00};
  static const double kChords[4][3] = {
      {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}, {196.00, 246.94, 293.66}};
  const double beat = spec.Beat();
  // Time of a sixteenth within the bar: even sixteenths sit on the eighth
  // grid; the off-beat eighth moves with the swing and the odd sixteenths
  // stay between their neighbours.
  auto sixteenth = [&](double barStart, int s) {
    const int beatOf = s / 4, in = s % 4;
    const double offbeat = spec.swing * beat;
    const double within[4] = {0.0, 0.5 * offbeat, offbeat, offbeat + 0.5 * (beat - offbeat)};
    return barStart + beatOf * beat + within[in];
  };
  uint32_t seed = 1;
  const std::vector<LoopBar> bars = LoopBars(spec);
  for (size_t bar = 0; bar < bars.size(); ++bar) {
    const double start = bars[bar].start;
    const int sixteenths = 4 * bars[bar].beats;
    // Bass and chord: struck at the bar line, sounding through the bar.
    const double root = kRoots[bar % 4];
    const double* chord = kChords[bar % 4];
    const double bar_ = bars[bar].beats * beat;
    AddSound(out, spec.rate, start, bar_, [root, bar_](double t) {
      const double attack = std::min(1.0, t / 0.005);
      const double release = std::min(1.0, (bar_ - t) / 0.02);
      return 0.35 * attack * release * std::exp(-t / 1.5) *
             (std::sin(2 * kPi * root * t) + 0.3 * std::sin(2 * kPi * 2 * root * t));
    });
    AddSound(out, spec.rate, start, bar_, [chord, bar_](double t) {
      const double attack = std::min(1.0, t / 0.01);
      const double release = std::min(1.0, (bar_ - t) / 0.02);
      double v = 0.0;
      for (int n = 0; n < 3; ++n) v += std::sin(2 * kPi * chord[n] * t);
      return 0.06 * attack * release * v;
    });

    std::vector<int> kicks, snares;
    int hatStep = 2;  // in sixteenths
    bool openHats = false;
    switch (spec.pattern) {
      case DrumPattern::kRock:
        kicks = {0, 8, 10};
        snares = {4, 12};
        break;
      case DrumPattern::kFourFloor:
        kicks = {0, 4, 8, 12};
        snares = {4, 12};
        openHats = true;
        break;
      case DrumPattern::kHalfTime:
        kicks = {0, 6};
        snares = {8};
        break;
      case DrumPattern::kSyncopated:
        kicks = {0, 6, 10};
        snares = {4, 12};
        hatStep = 1;
        break;
      case DrumPattern::kWaltz:
        kicks = {0};
        snares = {4, 8};
        break;
    }
    for (int s : kicks)
      if (s < sixteenths) Kick(out, spec.rate, sixteenth(start, s), s == 0 ? 0.9 : 0.75);
    for (int s : snares)
      if (s < sixteenths) Snare(out, spec.rate, sixteenth(start, s), 0.6, seed++);
    for (int s = 0; s < sixteenths; s += hatStep) {
      if (openHats) {
        if (s % 4 == 2) Hat(out, spec.rate, sixteenth(start, s), 0.35, 0.06, seed++);
      } else {
        Hat(out, spec.rate, sixteenth(start, s), s % 4 == 0 ? 0.25 : 0.15, 0.02, seed++);
      }
    }
  }
  return out;
}

// ---- Scores ----

// Distance from t to the nearest of the sorted times.
inline double NearestDistance(const std::vector<double>& sorted, double t) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
  double best = 1e9;
  if (it != sorted.end()) best = *it - t;
  if (it != sorted.begin()) best = std::min(best, t - *(it - 1));
  return best;
}

// The signed offset from the nearest of the sorted times (positive: late).
inline double NearestOffset(const std::vector<double>& sorted, double t) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
  double best = 1e9;
  if (it != sorted.end()) best = t - *it;
  if (it != sorted.begin() && t - *(it - 1) < std::abs(best)) best = t - *(it - 1);
  return best;
}

// Precision, recall and F-measure of detections against the truth: each true
// time matches at most one detection within the tolerance.
struct FMeasure {
  double precision = 0.0, recall = 0.0, f = 0.0;
  int matched = 0;
};

inline FMeasure ScoreDetections(std::vector<double> detections, const std::vector<double>& truth, double tolerance) {
  std::sort(detections.begin(), detections.end());
  std::vector<bool> used(truth.size(), false);
  FMeasure m;
  for (double d : detections) {
    long best = -1;
    double bestDistance = tolerance;
    for (size_t k = 0; k < truth.size(); ++k) {
      const double distance = std::abs(truth[k] - d);
      if (!used[k] && distance <= bestDistance) {
        best = static_cast<long>(k);
        bestDistance = distance;
      }
    }
    if (best >= 0) {
      used[best] = true;
      ++m.matched;
    }
  }
  m.precision = detections.empty() ? 0.0 : static_cast<double>(m.matched) / detections.size();
  m.recall = truth.empty() ? 0.0 : static_cast<double>(m.matched) / truth.size();
  m.f = m.precision + m.recall > 0.0 ? 2 * m.precision * m.recall / (m.precision + m.recall) : 0.0;
  return m;
}

// How the inner transitions (all but the first and the last, which close the
// piece) of one analysis lie on the loop's beats.
struct TransitionScore {
  int inner = 0;
  double onBeat = 0.0;        // share within the tolerance of a beat
  double onBar = 0.0;         // share within the tolerance of a bar line
  double onBeat1or3 = 0.0;    // share within the tolerance of beat 1 or 3
  double worst = 0.0;         // largest distance to a beat (s)
  double medianOffset = 0.0;  // median signed offset from the nearest beat (s)
};

inline TransitionScore ScoreTransitions(const std::vector<float>& times, const LoopSpec& spec, double tolerance) {
  const LoopTruth truth = LoopBeats(spec);
  std::vector<double> halfBars;
  for (size_t k = 0; k < truth.beats.size(); k += 2) halfBars.push_back(truth.beats[k]);
  TransitionScore score;
  std::vector<double> offsets;
  int beat = 0, bar = 0, half = 0;
  for (size_t i = 1; i + 1 < times.size(); ++i) {
    const double t = times[i];
    const double d = NearestDistance(truth.beats, t);
    offsets.push_back(NearestOffset(truth.beats, t));
    score.worst = std::max(score.worst, d);
    beat += d <= tolerance;
    bar += NearestDistance(truth.bars, t) <= tolerance;
    half += NearestDistance(halfBars, t) <= tolerance;
    ++score.inner;
  }
  if (score.inner > 0) {
    score.onBeat = static_cast<double>(beat) / score.inner;
    score.onBar = static_cast<double>(bar) / score.inner;
    score.onBeat1or3 = static_cast<double>(half) / score.inner;
    std::sort(offsets.begin(), offsets.end());
    const size_t n = offsets.size();
    score.medianOffset = n % 2 ? offsets[n / 2] : 0.5 * (offsets[n / 2 - 1] + offsets[n / 2]);
  }
  return score;
}

// The evaluation set: every pattern, tempos from 80 to 150 BPM (some between
// whole numbers), both rates, straight and swung, short lead-ins and long
// silent ones (inside which nothing may be placed), 4/4 and 3/4.
inline std::vector<LoopSpec> EvaluationLoops() {
  using P = DrumPattern;
  struct Row {
    P pattern;
    double bpm;
    int rate;
    double swing;
    double lead;
  };
  static const Row kRows[] = {
      {P::kRock, 120.0, 44100, 0.5, 0.0},        {P::kRock, 128.0, 48000, 0.5, 0.0},
      {P::kRock, 80.0, 48000, 0.5, 0.31},        {P::kRock, 150.0, 44100, 0.5, 0.0},
      {P::kRock, 117.3, 48000, 2.0 / 3, 0.0},    {P::kFourFloor, 124.0, 48000, 0.5, 0.0},
      {P::kFourFloor, 100.0, 44100, 0.5, 0.47},  {P::kFourFloor, 141.2, 44100, 0.5, 0.0},
      {P::kFourFloor, 133.33, 48000, 0.5, 0.0},  {P::kHalfTime, 87.5, 44100, 0.5, 0.0},
      {P::kHalfTime, 140.0, 48000, 0.5, 0.2},    {P::kHalfTime, 106.6, 48000, 0.5, 0.0},
      {P::kSyncopated, 110.0, 48000, 0.5, 0.0},  {P::kSyncopated, 96.3, 44100, 2.0 / 3, 0.0},
      {P::kSyncopated, 122.5, 44100, 0.5, 0.13}, {P::kRock, 93.7, 44100, 2.0 / 3, 0.0},
      {P::kRock, 126.0, 44100, 0.5, 12.0},       {P::kFourFloor, 131.0, 48000, 0.5, 9.5},
      {P::kWaltz, 120.0, 44100, 0.5, 0.0},       {P::kWaltz, 140.0, 48000, 0.5, 0.0},
      {P::kWaltz, 156.0, 44100, 0.5, 0.25},      {P::kWaltz, 84.0, 48000, 0.5, 0.0},
      {P::kWaltz, 100.0, 44100, 2.0 / 3, 0.0},
  };
  std::vector<LoopSpec> loops;
  for (const Row& r : kRows) {
    LoopSpec spec;
    spec.pattern = r.pattern;
    spec.bpm = r.bpm;
    spec.rate = r.rate;
    spec.swing = r.swing;
    spec.lead = r.lead;
    loops.push_back(spec);
  }
  return loops;
}

}  // namespace musictest
