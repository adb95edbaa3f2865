// Transition records handed to the host: one per slide change.
#pragma once

#include <vector>

// Five floats, 20 bytes, in host byte order; arrays are contiguous.
struct TamuTransitionStruct {
  float time;                // the transition time (s)
  float popWeight;           // weight of the transition
  float startTime;           // start of the span of the slide that begins here (s)
  float slideLength;         // length of that span (s); 0 for the last record
  float transitionDuration;  // cross-fade duration (s); 0 for the first and last record
};
static_assert(sizeof(TamuTransitionStruct) == 20, "TamuTransitionStruct is five packed floats");

// Cross-fade duration for a pop weight: 1 and above is a cut.
float PopToDuration(float popWeight);

// One record per time; a missing weight counts as 1.0.
void Tamu_ConvertToTransitions(std::vector<float> times, std::vector<float> weights,
                               std::vector<TamuTransitionStruct>& transitions);
