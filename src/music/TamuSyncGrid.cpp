// Beat grid: points every quarter period from the best start, shifted to
// follow small tempo drifts, the period re-estimated on persistent drift.
#include "music/TamuSync.h"

#include <algorithm>
#include <cmath>

void TamuSync::FindMicroTransitions(float frameSeconds, float paceSeconds, std::vector<float>& onsetCurve,
                                    std::vector<float>& accentCurve, std::vector<float>& gridPoints,
                                    int& beatsPerMeasure, float& pacePeriodSeconds) {
  float P = 0.0f;
  pacePeriodSeconds = 0.0f;
  if (!FindPaceInBins(frameSeconds, onsetCurve, paceSeconds * 0.5f, P, beatsPerMeasure)) return;  // no tempo: no grid
  pacePeriodSeconds = (P - 1.0f) * frameSeconds;

  std::vector<float> mask = MakeMask(P, 3);
  long M = static_cast<long>(mask.size());
  const long n = static_cast<long>(accentCurve.size());

  // Start of the sync search: the first sounding frame when the piece is
  // long enough after it, else frame 1.
  long first = n;
  for (long i = 1; i < n; ++i) {
    if (accentCurve[i] != 0.0f) {
      first = i;
      break;
    }
  }
  const int searchStart =
      (15.0f * P + static_cast<float>(first) <= static_cast<float>(n - 1)) ? static_cast<int>(first) : 1;
  const int syncFrame = FindBeatSyncPoint(0.0f, accentCurve, P, mask, searchStart);
  float step = P * 0.25f;

  // Backwards the grid reaches the music's first onset (within two frames),
  // never into a silent lead-in before it.
  long firstOnset = 1;
  for (long i = 1; i < n; ++i) {
    if (accentCurve[i] >= 0.01f) {
      firstOnset = i;
      break;
    }
  }
  const float backStop = std::max(1.0f, static_cast<float>(firstOnset) - 2.0f);
  std::vector<float> backward(1, 0.0f);
  for (float p = static_cast<float>(syncFrame) - step; p > backStop; p -= step) backward.push_back(p);

  const int w = static_cast<int>(std::lround((0.1f / frameSeconds - 1.0f) * 0.5f));
  std::vector<float> energies(2 * w + 2, 0.0f);
  std::vector<float> forward(1, 0.0f);
  float pos = static_cast<float>(syncFrame);
  float driftSum = 0.0f;
  int driftCount = 0;
  while (pos <= static_cast<float>(n - M)) {
    const long c = std::lround(pos);
    if (c + M - 1 <= n) {
      for (int o = -w; o <= w; ++o) {
        if (c + o >= 1 && c + o + M - 2 < n) {
          float e = 0.0f;
          for (long i = 1; i <= M - 1; ++i) {
            const float x = accentCurve[c + o + i - 1];
            e += mask[i] * (x * x);
          }
          energies[o + w + 1] = std::sqrt(e);
        }
      }
    }
    int best = 1;
    bool allEqual = true;
    for (int i = 2; i <= 2 * w + 1; ++i) {
      if (energies[i] != energies[1]) allEqual = false;
      if (energies[i] > energies[best]) best = i;
    }
    // Where every shift scores the same (digital silence), nothing says
    // the beat moved: keep the step, or the grid would shrink by the
    // window's first shift at every point and lose the beat for good.
    if (allEqual) best = w + 1;
    const int shift = best - w - 1;

    if (pos <= static_cast<float>(n - 1)) forward.push_back(pos);

    driftSum += static_cast<float>(shift);
    const float mean = driftSum / static_cast<float>(driftCount + 1);
    const int drift = static_cast<int>(mean);
    const float oldStep = step;
    bool reestimated = false;
    if (driftCount >= 4 && std::abs(drift) >= 1) {
      P = P + mean;
      mask = MakeMask(P, 3);
      M = static_cast<long>(mask.size());
      step = P * 0.25f;
      driftCount = 0;
      driftSum = 0.0f;
      reestimated = true;
    }
    const float next = pos + oldStep + static_cast<float>(shift);
    if (!(next > pos)) break;  // a period drifted to nothing would never advance
    pos = next;
    if (!reestimated) {
      driftCount += 1;
      if (driftCount > 15) {
        driftCount = 0;
        driftSum = 0.0f;
      }
    }
  }

  if (step > 0.0f) {
    while (std::lround(pos) <= n - 1) {
      forward.push_back(std::round(pos));
      pos += step;
    }
  }

  std::vector<char> marks(std::max(n, 0L), 0);
  auto mark = [&](float value) {
    const long k = std::lround(value);
    if (k >= 0 && k < n) marks[k] = 1;
  };
  for (size_t i = 1; i < forward.size(); ++i) mark(forward[i]);
  for (size_t i = 1; i < backward.size(); ++i) mark(backward[i]);
  // A sync found inside a lead-in (a short piece searches from frame 1) puts
  // forward points there too: none counts before the first onset.
  for (long k = std::max(1L, static_cast<long>(backStop)); k < n; ++k)
    if (marks[k]) gridPoints.push_back(static_cast<float>(k));
}

std::vector<float> TamuSync::HalfStepGrid(const std::vector<float>& gridPoints, long frameCount) {
  std::vector<float> fine(1, 0.0f);
  const size_t count = gridPoints.size();
  if (count < 3) {
    fine.insert(fine.end(), gridPoints.begin() + std::min<size_t>(count, 1), gridPoints.end());
    return fine;
  }
  auto add = [&](float frame) {
    const float k = std::round(frame);
    if (k >= 1.0f && k <= static_cast<float>(frameCount - 1) && k > fine.back()) fine.push_back(k);
  };
  add(gridPoints[1] - 0.5f * (gridPoints[2] - gridPoints[1]));
  for (size_t i = 1; i < count; ++i) {
    add(gridPoints[i]);
    if (i + 1 < count) add(0.5f * (gridPoints[i] + gridPoints[i + 1]));
  }
  add(gridPoints[count - 1] + 0.5f * (gridPoints[count - 1] - gridPoints[count - 2]));
  return fine;
}

void TamuSync::PickGridPhase(const std::vector<float>& fineGrid, int finePhase, int beatsPerMeasure,
                             std::vector<float>& gridPoints, int& downbeatPhase) {
  gridPoints.assign(1, 0.0f);
  const int first = (finePhase % 2 == 1) ? 1 : 2;
  for (size_t i = first; i < fineGrid.size(); i += 2) gridPoints.push_back(fineGrid[i]);
  downbeatPhase = beatsPerMeasure > 0 ? (finePhase - first) / 2 % beatsPerMeasure + 1 : 1;
}
