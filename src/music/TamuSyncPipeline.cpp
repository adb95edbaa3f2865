// Analysis pipeline: band energies -> onset curves -> events, beat grid,
// measures -> selected frames -> transition times.
#include "music/TamuSync.h"

#include <algorithm>
#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool TamuPaceSeconds(const std::string& pace, float& paceSeconds) {
  static const struct {
    const char* name;
    float seconds;
  } kPaces[] = {{"slow", 6.6f}, {"medium", 4.4f}, {"fast", 2.2f}, {"veryFast", 1.5f}, {"veryVeryFast", 1.1f}};
  for (const auto& entry : kPaces) {
    if (pace == entry.name) {
      paceSeconds = entry.seconds;
      return true;
    }
  }
  return false;
}

std::vector<long> TamuSync::SnapFramesToEvents(const std::vector<float>& selectedFrames,
                                               const std::vector<float>& strength, long reach, long span) {
  const long n = static_cast<long>(strength.size());
  std::vector<long> snapped;
  snapped.reserve(selectedFrames.size());
  for (size_t i = 1; i < selectedFrames.size(); ++i) {
    const long f = static_cast<long>(selectedFrames[i]);
    if (f - reach <= 0 || f >= n) {
      snapped.push_back(f);
      continue;
    }
    // The first strongest frame of the reach, the earliest on a tie.
    long c = f - reach;
    for (long k = f - reach + 1; k <= std::min(f + reach, n - 1); ++k)
      if (strength[k] > strength[c]) c = k;
    // Only the onset of the beat itself is a better place for the cut: the
    // strongest rise around the frame, not a faint one beside it.
    bool dominant = true;
    for (long k = std::max(f - span, 1L); k <= std::min(f + span, n - 1) && dominant; ++k)
      dominant = !(strength[k] > strength[c]);
    const bool clearlyStronger = static_cast<double>(strength[c]) > 1.5 * static_cast<double>(strength[f]);
    snapped.push_back(dominant && clearlyStronger ? c : f);
  }
  // Snapping may move a frame onto or before its predecessor; the host
  // needs increasing times.
  std::sort(snapped.begin(), snapped.end());
  snapped.erase(std::unique(snapped.begin(), snapped.end()), snapped.end());
  return snapped;
}

bool TamuSync::ProcessRequest(std::string pace, const std::vector<float>& parameters, std::vector<float>& times,
                              std::vector<float>& weights) {
  NormalizeSpectrogram();
  return DoCalculateTransitions(pace, parameters, times, weights);
}

void TamuSync::ComputeOnsetCurves() {
  if (onsetCurvesReady) return;
  const int frameCount = FrameCount();
  // Levels in dB and the onset curves, frame by frame. The low-frequency
  // curve holds the rises of the bands below 150 Hz alone: the kick drum and
  // the bass, which mark where measures start.
  onsetCurve.assign(std::max(frameCount, 0), 0.0f);
  accentCurve.assign(std::max(frameCount, 0), 0.0f);
  lowCurve.assign(std::max(frameCount, 0), 0.0f);
  if (frameCount >= 2 && bandCount >= 1) {
    const std::vector<char> low = LowBands();
    std::vector<float> previousFull(bandCount + 1, 0.0f);
    std::vector<float> previousAccent(bandCount + 1, 0.0f);
    for (int t = 1; t < frameCount; ++t) {
      const std::vector<float>& frame = bandSpectrogram[t - 1];
      float full = 0.0f;
      float accent = 0.0f;
      float lowRise = 0.0f;
      for (int b = 1; b <= bandCount; ++b) {
        const float energy = b < static_cast<int>(frame.size()) ? frame[b] : 0.0f;
        float v = static_cast<float>(20.0 * std::log10(static_cast<double>(energy))) + 120.0f;
        if (!(v >= 0.0f)) v = 0.0f;  // includes log10(0) for silent frames
        const float rise = std::max(0.0f, v - previousFull[b]) * v;
        full += rise;
        if (low[b]) lowRise += rise;
        previousFull[b] = v;
        const float u = (b >= 7 && b <= 25) ? v * 0.5f : v;
        accent += std::max(0.0f, u - previousAccent[b]) * u;
        previousAccent[b] = u;
      }
      onsetCurve[t] = full;
      accentCurve[t] = accent;
      lowCurve[t] = lowRise;
    }
  }
  // Each curve is scaled to a maximum of 1; a silent piece stays all zero.
  for (std::vector<float>* curve : {&onsetCurve, &accentCurve, &lowCurve}) {
    if (curve->size() < 2) continue;
    const float top = *std::max_element(curve->begin(), curve->end());
    if (top > 0.0f)
      for (size_t t = 1; t < curve->size(); ++t) (*curve)[t] /= top;
  }

  // Every later calculation reads the curves alone: the band table goes.
  std::vector<std::vector<float>>().swap(bandSpectrogram);
  onsetCurvesReady = true;
#if defined(__GLIBC__)
  // The table was many small blocks on the analysis tasks' arenas; give
  // their pages back rather than keep them for the clip's lifetime.
  malloc_trim(0);
#endif
}

void TamuSync::NormalizeSpectrogram() {
  if (onsetCurvesReady) return;
  // Every frame that no analysis call filled is silence. (Only trailing
  // frames are expected to be empty, but an empty frame anywhere must never
  // be read as if it held bands.)
  const size_t width = (!bandSpectrogram.empty() && !bandSpectrogram[0].empty()) ? bandSpectrogram[0].size()
                                                                                 : static_cast<size_t>(bandCount + 1);
  if (bandSpectrogram.size() < 2) return;
  for (auto& frame : bandSpectrogram)
    if (frame.empty()) frame.assign(width, 0.0f);
}

bool TamuSync::DoCalculateTransitions(std::string pace, const std::vector<float>&, std::vector<float>& times,
                                      std::vector<float>& weights) {
  float paceSeconds = 0.0f;
  if (!TamuPaceSeconds(pace, paceSeconds)) return false;

  const int frameCount = FrameCount();
  const float fd = static_cast<float>(frameDuration);

  // Copies: the stages below may work on their curves in place, and the
  // next calculation needs them as they are.
  ComputeOnsetCurves();
  std::vector<float> onsetCurve = this->onsetCurve;
  std::vector<float> accentCurve = this->accentCurve;
  const std::vector<float>& lowCurve = this->lowCurve;

  std::vector<float> eventFrames;
  std::vector<float> eventValues;
  FindEvents(0.0f, onsetCurve, eventFrames, eventValues);
  std::vector<float> eventStrength(std::max(frameCount, 0), 0.0f);
  for (size_t i = 1; i < eventFrames.size(); ++i) {
    const long f = static_cast<long>(eventFrames[i]);
    if (f >= 0 && f < frameCount) eventStrength[f] = eventValues[i];
  }

  std::vector<float> gridPoints(1, 0.0f);
  int beatsPerMeasure = 0;
  float pacePeriodSeconds = 0.0f;
  FindMicroTransitions(fd, paceSeconds, onsetCurve, accentCurve, gridPoints, beatsPerMeasure, pacePeriodSeconds);

  // Measures. The grid follows the accent curve, which favours the snare:
  // where a grid step spans two beats it may sit on the back beats. The
  // measure search therefore runs on the grid with a point added half-way
  // between every two, over twice the phases, on the harmonic change and the
  // low-frequency onsets; the phase it finds chooses the half of the points
  // that the transitions follow, and the measure start among them.
  int downbeatPhase = 1;
  std::vector<char> downbeats;
  if (gridPoints.size() >= 3) {
    const std::vector<float> fineGrid = HalfStepGrid(gridPoints, frameCount);
    int rateOut = 0;
    int halfLength = 0;
    std::vector<float> fine = fineGrid;
    ChromaSpectrogram(0.0f, fine, rateOut, halfLength);
    std::vector<std::vector<float>> filters;
    GeneratePcFilters(halfLength, rateOut, filters);
    std::vector<std::vector<float>> chromaVectors;
    ComputeChromaVectors(TamuChromaBinLimit(halfLength, rateOut), filters, chromaVectors);
    // The strongest low onset within a frame of each point: a point may sit
    // a frame beside the onset it stands for.
    std::vector<float> lowOnsets(fineGrid.size(), 0.0f);
    for (size_t i = 1; i < fineGrid.size(); ++i) {
      const long f = static_cast<long>(fineGrid[i]);
      for (long k = std::max(f - 1, 1L); k <= std::min<long>(f + 1, frameCount - 1); ++k)
        lowOnsets[i] = std::max(lowOnsets[i], lowCurve[k]);
    }
    int finePhase = 1;
    FindMeasures(2 * beatsPerMeasure, chromaVectors, finePhase, &lowOnsets);
    PickGridPhase(fineGrid, finePhase, beatsPerMeasure, gridPoints, downbeatPhase);
    // Where an edit moves the measures by a whole number of grid steps, the
    // measure starts follow it: a grid point (fine index first + 2 (j - 1))
    // starts a measure when its place in the fine measure is the local
    // phase; a local phase between grid points keeps the file's own.
    const std::vector<int> local = LocalMeasurePhases(2 * beatsPerMeasure, chromaVectors, finePhase, &lowOnsets);
    const int m = 2 * beatsPerMeasure;
    const size_t first = finePhase % 2 == 1 ? 1 : 2;
    downbeats.assign(gridPoints.size(), 0);
    for (size_t j = 1; j < gridPoints.size(); ++j) {
      const size_t i = first + 2 * (j - 1);
      int phase = i < local.size() ? local[i] : finePhase;
      if ((phase - finePhase) % 2 != 0) phase = finePhase;
      downbeats[j] = static_cast<int>((i - 1) % m) + 1 == phase;
    }
  } else {
    chromaSpectra.clear();
  }

  std::vector<float> selectedFrames;
  std::vector<float> selectedWeights;
  if (downbeats.empty())
    CalculateSoul(accentCurve, eventStrength, gridPoints, downbeatPhase, beatsPerMeasure, selectedFrames,
                  selectedWeights);
  else
    CalculateSoul(accentCurve, eventStrength, gridPoints, downbeats, selectedFrames, selectedWeights);

  // Snapping moves a selected frame up to 50 ms either way onto the onset of
  // its beat: the grid follows the beats only to a frame or two. It reads the
  // onset curve itself: an event lies at the half-way frame of a rise that
  // may have started with a faint bump frames before the sound.
  const long reach = std::lround(0.05f / fd);
  const std::vector<long> snapped = SnapFramesToEvents(selectedFrames, onsetCurve, reach, 2 * reach);

  // Frames become seconds with the real hop of the rate (the fixed frame
  // duration above holds exactly at 44.1 kHz only), at the centre of each
  // frame's window.
  times.clear();
  weights.clear();
  for (long s : snapped) {
    times.push_back(static_cast<float>(FrameTime(s)));
    weights.push_back(1.0f);
  }
  return true;
}
