// Synthetic music for the analysis tests and benchmarks: click tracks of a
// known tempo with accented, chord-changing bars, and a feeder that drives
// TamuSync the way the clip transition job does.
#pragma once

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "music/TamuSync.h"

namespace musictest {

struct ClickTrack {
  int rate = 44100;
  double bpm = 120.0;
  double seconds = 60.0;
  int beatsPerBar = 4;
  double firstBeat = 0.0;    // time of the first click (s)
  bool changeChords = true;  // a new chord on every bar's first beat
  float accent = 1.0f;       // level of a bar's first beat
  float level = 0.5f;        // level of the other beats
};

// Onset times of the clicks (s).
inline std::vector<double> ClickTimes(const ClickTrack& c) {
  std::vector<double> times;
  const double beat = 60.0 / c.bpm;
  for (int k = 0;; ++k) {
    const double t = c.firstBeat + k * beat;
    if (t >= c.seconds) break;
    times.push_back(t);
  }
  return times;
}

// Mono samples: every beat a sharp high click; each bar's first beat also a
// low kick and a chord that sounds through the bar (a new chord every bar).
inline std::vector<float> MakeClickTrack(const ClickTrack& c) {
  static const double kChords[4][3] = {
      {130.81, 164.81, 196.00},  // C
      {87.31, 110.00, 130.81},   // F
      {98.00, 123.47, 146.83},   // G
      {110.00, 130.81, 164.81},  // A minor
  };
  const double pi = 3.14159265358979323846;
  const size_t total = static_cast<size_t>(c.seconds * c.rate);
  std::vector<float> out(total, 0.0f);
  const std::vector<double> onsets = ClickTimes(c);
  const double barSeconds = c.beatsPerBar * 60.0 / c.bpm;
  for (size_t k = 0; k < onsets.size(); ++k) {
    const size_t start = static_cast<size_t>(std::llround(onsets[k] * c.rate));
    const bool downbeat = k % c.beatsPerBar == 0;
    const size_t bar = k / c.beatsPerBar;
    const double* chord = kChords[c.changeChords ? bar % 4 : 0];
    const size_t length = static_cast<size_t>((downbeat ? barSeconds : 0.05) * c.rate);
    for (size_t i = 0; i < length && start + i < total; ++i) {
      const double t = static_cast<double>(i) / c.rate;
      double v = c.level * std::exp(-t / 0.004) * (std::sin(2 * pi * 1000.0 * t) + 0.5 * std::sin(2 * pi * 3150.0 * t));
      if (downbeat) {
        const double attack = std::min(1.0, t / 0.002);
        // Kick: a falling low sine.
        const double phase = 2 * pi * (50.0 * t + 70.0 * 0.03 * (1.0 - std::exp(-t / 0.03)));
        v += c.accent * 0.8 * attack * std::exp(-t / 0.08) * std::sin(phase);
        double tone = 0.0;
        for (int n = 0; n < 3; ++n) tone += std::sin(2 * pi * chord[n] * t);
        v += c.accent * 0.2 * attack * std::exp(-t / 0.8) * tone;
      }
      out[start + i] += static_cast<float>(v);
    }
  }
  return out;
}

// Analyses the 1024 frames of block `b` (samples from `block`, padded past
// the audio) on `tasks` threads, as the clip transition job does.
inline void AnalyseBlock(TamuSync& sync, float* block, int b, int tasks) {
  const int hop = sync.Hop();
  const int perTask = 1024 / tasks;
  auto work = [&, b](int task) {
    for (int j = 0; j < perTask; ++j) {
      const int k = task * perTask + j;
      sync.AddSTFTBin(b * 1024 + k, block + static_cast<size_t>(hop) * k, hop);
    }
  };
  if (tasks == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (int t = 0; t < tasks; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
  }
}

// Drives the analysis as the clip transition job does: blocks of 1024 frames,
// each padded with zeros past the audio, analysed on `tasks` threads.
inline void Feed(TamuSync& sync, const std::vector<float>& mono, int tasks) {
  const int hop = sync.Hop();
  const size_t blockSamples = static_cast<size_t>(hop) * 1024;
  std::vector<float> block(blockSamples + sync.fftSize, 0.0f);
  const int blocks = (sync.FrameCount() + 1023) / 1024;
  for (int b = 0; b < blocks; ++b) {
    std::fill(block.begin(), block.end(), 0.0f);
    const size_t begin = static_cast<size_t>(b) * blockSamples;
    const size_t end = std::min(mono.size(), begin + block.size());
    if (begin < end) std::copy(mono.begin() + begin, mono.begin() + end, block.begin());
    AnalyseBlock(sync, block.data(), b, tasks);
  }
}

// A full analysis of mono audio at a rate and pace.
inline bool Analyse(const std::vector<float>& mono, int rate, const char* pace, std::vector<float>& times,
                    int tasks = 1, TamuSync* keep = nullptr) {
  TamuSync local;
  TamuSync& sync = keep ? *keep : local;
  sync.InitForThreading(rate);
  sync.SetAudioDurationInSamples(static_cast<int>(mono.size()));
  Feed(sync, mono, tasks);
  std::vector<float> weights;
  return sync.ProcessRequest(pace, {}, times, weights);
}

}  // namespace musictest
