// Onset events: one event per rise of the onset curve, at its half-way frame.
#include "music/TamuSync.h"

#include <algorithm>

// Walks the curve once from frame 2, turning each stretch that starts above the threshold into an
// event: its frame is where the climb passes half height, its value the sum of the curve over the
// stretch. Both output vectors are appended to in step, so entry i of one belongs to entry i of
// the other.
void TamuSync::FindEvents(float, std::vector<float>& curve, std::vector<float>& eventFrames,
                          std::vector<float>& eventValues) {
  const float threshold = 5e-5f;
  const float continuation = 0.15f;

  eventFrames.push_back(0.0f);
  eventFrames.push_back(1.0f);
  eventValues.push_back(0.0f);
  eventValues.push_back(0.01f);

  const int n = static_cast<int>(curve.size());
  if (n == 0) return;  // nothing to close

  if (n - 1 >= 3) {
    int t = 2;
    while (t < n - 1) {
      int r = 0;
      int h = 0;
      const float x = curve[t];
      if (x > threshold) {
        float peak = x;
        int R = 0;
        if (!(curve[t + 1] - x < 0.0f)) {
          for (int j = 0;; ++j) {
            const float y = curve[t + 1 + j];
            peak = std::max(peak, y);
            R = j + 1;
            // The bound tightens from both sides as j grows: with n = 20 and t = 10, a climb that
            // never falls stops at j = 4.
            if (y - curve[t + j] < 0.0f || t + j + 1 >= n - 2 - j) break;
          }
          // Values 0.1, 0.2, 0.4, 0.5 before a fall give half = 0.3 and h = 2.
          const float half = x + (peak - x) * 0.5f;
          for (int i = R - 1; i >= 0; --i) {
            if (curve[t + i] < half) {
              h = i + 1;
              break;
            }
          }
        }
        r = R;
        const float limit = continuation * peak;
        if (!(limit > curve[t + R]) && t + R < n - 2 - R) {
          for (int m = 0;; ++m) {
            const int k = t + R + m + 1;
            r = R + m + 1;
            if (k >= n - 3 - R - m) break;
            const float d = curve[k + 1] - curve[k];
            if (!(d >= limit && d <= peak && curve[k] >= limit)) break;
          }
        }
        if (r > 0) {
          const int last = std::min(t + r, n - 1);
          float strength = 0.0f;
          for (int i = t; i <= last; ++i) strength += curve[i];
          eventFrames.push_back(static_cast<float>(t + h));
          eventValues.push_back(strength);
        }
      }
      // Resumes after the last summed frame, so no frame counts towards two events.
      t = t + 1 + r;
    }
  }

  eventValues.push_back(curve[n - 1]);
  eventFrames.push_back(static_cast<float>(n - 1));
}
