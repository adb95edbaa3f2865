// Transition selection: downbeats, strong events and the last frame, thinned
// to half a grid step apart with the stronger event winning.
#include "music/TamuSync.h"

#include <cmath>

// Picks the frames where transitions fall from a beat grid and an event curve. The first overload
// counts beats to flag the downbeats and hands them to the second, which also accepts ready-made
// flags. That one marks candidates in a per-frame weight array, then scans it once in frame order
// to thin them. Both outputs are cleared first and grow in step, opening with frame 0 at weight 0.
void TamuSync::CalculateSoul(std::vector<float>& accentCurve, std::vector<float>& eventStrength,
                             std::vector<float>& gridPoints, int downbeatPhase, int beatsPerMeasure,
                             std::vector<float>& selectedFrames, std::vector<float>& selectedWeights) {
  std::vector<char> downbeats(gridPoints.size(), 0);
  int position = 1;
  for (size_t i = 1; i < gridPoints.size(); ++i) {
    // With four beats and phase 3, grid points 3, 7 and 11 are flagged.
    downbeats[i] = position == downbeatPhase;
    position = (position == beatsPerMeasure) ? 1 : position + 1;
  }
  CalculateSoul(accentCurve, eventStrength, gridPoints, downbeats, selectedFrames, selectedWeights);
}

void TamuSync::CalculateSoul(std::vector<float>& accentCurve, std::vector<float>& eventStrength,
                             std::vector<float>& gridPoints, const std::vector<char>& downbeats,
                             std::vector<float>& selectedFrames, std::vector<float>& selectedWeights) {
  selectedFrames.clear();
  selectedWeights.clear();
  selectedFrames.push_back(0.0f);
  selectedWeights.push_back(0.0f);

  const long n = static_cast<long>(accentCurve.size());
  // Without a grid of two points there is no music to follow.
  if (n == 0 || gridPoints.size() < 3) return;

  std::vector<float> weight(n, 0.0f);
  for (size_t i = 1; i < gridPoints.size(); ++i) {
    const long f = static_cast<long>(gridPoints[i]);
    if (f >= 0 && f < n) weight[f] = (i < downbeats.size() && downbeats[i]) ? 2.0f : 0.5f;
  }
  // A step of 21 frames gives a spacing of 10: after a kept frame 40, frame 49 still competes with
  // it, while frame 50 starts a new entry.
  const float minSpacing = static_cast<float>(static_cast<long>(std::floor((gridPoints[2] - gridPoints[1]) * 0.5f)));

  const long events = static_cast<long>(eventStrength.size());
  for (long i = 1; i < events && i < n; ++i)
    if (eventStrength[i] > 5.6f) weight[i] = 2.0f;
  weight[n - 1] = 2.5f;

  if (events < 2) return;

  std::vector<float> keptStrengths;
  for (long i = 1; i < events && i < n; ++i) {
    // Plain grid points weigh exactly 0.5 and drop out here.
    if (!(weight[i] > 0.5f)) continue;
    // keptStrengths has no entry for the opening frame 0, so the first candidate is added however
    // early it comes and frame 0 is never replaced.
    if (!keptStrengths.empty() && minSpacing + selectedFrames.back() > static_cast<float>(i)) {
      if (eventStrength[i] > keptStrengths.back()) {
        selectedFrames.back() = static_cast<float>(i);
        selectedWeights.back() = 1.0f;
        keptStrengths.back() = eventStrength[i];
      }
    } else {
      selectedFrames.push_back(static_cast<float>(i));
      selectedWeights.push_back(1.0f);
      keptStrengths.push_back(eventStrength[i]);
    }
  }
}
