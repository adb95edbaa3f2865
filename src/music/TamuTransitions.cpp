/*
 * Turns transition times and weights into records. A weight becomes a cross-fade duration, and
 * spans between the first and last reach half a fade beyond the transition at either end.
 */
#include "music/TamuTransitions.h"

#include <cstddef>

float PopToDuration(float p) {
  if (p >= 1.0f) return 0.0f;
  if (p >= 0.75f) return 0.1f;
  if (p > 0.5f) return 0.15f;
  if (p > 0.25f) return 0.33f;
  return 1.0f;  // also a weight that is not a number
}

void Tamu_ConvertToTransitions(std::vector<float> times, std::vector<float> weights,
                               std::vector<TamuTransitionStruct>& transitions) {
  const size_t n = times.size();
  transitions.assign(n, TamuTransitionStruct{0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  for (size_t i = 0; i < n; ++i) {
    TamuTransitionStruct& record = transitions[i];
    const bool hasWeight = i < weights.size();
    record.time = times[i];
    record.startTime = times[i];
    record.popWeight = hasWeight ? weights[i] : 1.0f;
    // Tested first, so that a single time never reaches the branch that reads times[1].
    if (i == n - 1) {
      record.slideLength = 0.0f;
      record.transitionDuration = 0.0f;
    } else if (i == 0 && times[0] == 0.0f) {
      record.popWeight = 0.0f;
      record.startTime = 0.0f;
      record.slideLength = times[1];
      record.transitionDuration = 0.0f;
    } else {
      const float d = (i == 0 || !hasWeight) ? 0.0f : PopToDuration(weights[i]);
      const float e = PopToDuration(i + 1 < weights.size() ? weights[i + 1] : 1.0f);
      record.startTime = times[i] - d * 0.5f;
      // Times 4 and 8 with weights 0.5 and 1 give d 0.33 and e 0: the span starts at 3.835, lasts
      // 4.215 and ends 0.05 past 8.
      record.slideLength = ((times[i + 1] - times[i]) + d * 0.5f) + e * 0.5f + 0.05f;
      record.transitionDuration = d;
    }
  }
}
