// Tempo and meter: the period of the onset curve within the pace's range,
// the comb template of a period and the best start of the grid.
#include "music/TamuSync.h"
#include "music/TamuVectorUtils.h"

#include <algorithm>
#include <cmath>

namespace {

// d[i], or 0 outside the vector.
inline float At(const std::vector<float>& d, long i) {
  return (i >= 0 && i < static_cast<long>(d.size())) ? d[i] : 0.0f;
}

inline float ThreeLagSum(const std::vector<float>& d, long centre) {
  return At(d, centre - 1) + At(d, centre) + At(d, centre + 1);
}

}  // namespace

bool TamuSync::FindPaceInBins(float frameSeconds, std::vector<float>& curve, float halfPaceSeconds, float& pacePeriod,
                              int& beatsPerMeasure) {
  pacePeriod = 0.0f;
  beatsPerMeasure = 0;

  const long Lmax = std::lround(halfPaceSeconds / frameSeconds);
  const int F = static_cast<int>(curve.size()) - 1;
  if (Lmax < 1 || F < 2) return false;
  const long maxLag = static_cast<long>(std::floor(4.5 * static_cast<double>(Lmax)));

  // Liveliest window of 201 frames between 20 % and 50 % of the piece.
  const int first = static_cast<int>(std::floor(0.2 * F));
  const int lastStart = static_cast<int>(std::floor(0.5 * F));
  int c = first;
  float bestSpread = 0.0f;
  for (int s = first; s <= lastStart; s += 200) {
    const int e = std::min(s + 200, F);
    const float spread = StdDev(curve, s, e);
    if (spread > bestSpread) {
      bestSpread = spread;
      c = s;
    }
  }

  // A 30-second excerpt that starts 15 seconds before the window.
  const int before = static_cast<int>(std::floor(15.0f / frameSeconds));
  const int span = static_cast<int>(std::floor(30.0f / frameSeconds));
  const int a = std::max(c - before, 1);
  const int b = std::min(a + span, F);

  // Autocorrelation; a lag without a pair in the excerpt counts 0.
  std::vector<float> r(maxLag + 2, 0.0f);
  float top = 0.0f;
  for (long L = 1; L <= maxLag + 1; ++L) {
    const long pairs = b - L - a + 1;
    if (pairs <= 0) continue;
    double s = 0.0;
    for (long i = a; i <= b - L; ++i) s += static_cast<double>(curve[i]) * curve[i + L];
    r[L] = static_cast<float>(s / static_cast<double>(pairs));
    top = std::max(top, r[L]);
  }
  if (!(top > 0.0f)) return false;  // no correlation at all: silent or constant excerpt
  for (long L = 1; L <= maxLag + 1; ++L) r[L] /= top;

  // Whitening against a running median of +-30 lags.
  std::vector<float> d(maxLag + 2, 0.0f);
  if (maxLag + 2 > 31) {
    for (long L = 1; L <= maxLag - 29; ++L)
      d[L] = r[L] - median(r, static_cast<int>(std::max(1L, L - 30)), static_cast<int>(L + 30));
  }
  for (float& v : d)
    if (v < 0.0f) v = 0.0f;

  // Five-lag comb score of every candidate period.
  long P = 0;
  float bestScore = 0.0f;
  for (long p = Lmax + 1; p <= 2 * Lmax + 1; ++p) {
    float score = At(d, (p - 1) / 4 + 1);
    score += At(d, (p - 1) / 2 + 1);
    score += At(d, 3 * (p - 1) / 4 + 1);
    score += At(d, p);
    score += At(d, 2 * p - 1);
    if (score > bestScore) {
      bestScore = score;
      P = p;
    }
  }
  if (P == 0) return false;  // no candidate with a positive score: no tempo

  // Peak profile at the eighths of two periods.
  float q[9] = {0};
  for (int j = 1; j <= 8; ++j) {
    const long cj = std::lround(static_cast<float>(j) * 0.25f * static_cast<float>(P - 1));
    float best = At(d, cj - 1);
    for (long i = cj; i <= cj + 3; ++i) best = std::max(best, At(d, i));
    q[j] = best;
  }
  float mean = 0.0f;
  for (int j = 1; j <= 8; ++j) mean += q[j];
  mean *= 0.125f;
  float var = 0.0f;
  for (int j = 1; j <= 8; ++j) var += (q[j] - mean) * (q[j] - mean);
  const float sigma = std::sqrt(var / 7.0f);

  const float A = ThreeLagSum(d, P) + ThreeLagSum(d, 2 * P);
  const float B = ThreeLagSum(d, std::lround(0.75f * static_cast<float>(P))) +
                  ThreeLagSum(d, std::lround(1.5f * static_cast<float>(P)));

  int meter;
  if (A > 0.0f && B / A >= 2.0f) {
    meter = 3;
  } else if (A <= 0.0f && B > 0.0f) {
    meter = 3;
  } else if (q[8] >= q[3] && q[8] >= q[6]) {
    meter = 4;
  } else {
    const float T1 = q[4] + 2.0f * sigma;
    const float T2 = q[8] + 2.0f * sigma;
    if ((q[3] > T1 && q[3] > T2) || (q[6] > T1 && q[6] > T2) || (q[3] > T1 && q[6] > T1))
      meter = 3;
    else
      meter = 4;
  }
  if (std::lround(static_cast<float>(meter) * 0.25f * static_cast<float>(P)) < Lmax + 1) meter *= 2;

  pacePeriod = static_cast<float>(P);
  beatsPerMeasure = meter;
  return true;
}

std::vector<float> TamuSync::MakeMask(float P, int periods) {
  const long size = std::lround(std::round(static_cast<float>(periods) * P)) + 3;
  std::vector<float> mask(std::max(size, 1L), 0.0f);
  const int h = static_cast<int>(std::floor(0.125f * P));
  if (periods < 1 || h < 1) return mask;

  const long offsets[3] = {std::lround(0.25f * P), std::lround(0.5f * P), std::lround(0.75f * P)};
  const long count = static_cast<long>(mask.size());
  auto set = [&](long i, float v) {
    if (i >= 0 && i < count) mask[i] = v;
  };
  for (int k = 1; k <= periods; ++k) {
    const long c = std::lround(static_cast<float>(k - 1) * P) + 1;
    for (int m = 1; m <= h; ++m) {
      const float w =
          std::max(0.0f, (1.0f / static_cast<float>(m + 1)) * (1.0f - static_cast<float>(m) / static_cast<float>(h)));
      set(c, 1.0f);
      if (c > m) {
        set(c - m, w);
        set(c + m, w);
      }
      for (long q : offsets) {
        set(c + q, 1.0f);
        set(c + q - m, w);
        set(c + q + m, w);
      }
    }
  }
  return mask;
}

int TamuSync::FindBeatSyncPoint(float, std::vector<float>& curve, float P, std::vector<float>& mask, int s) {
  const long M = static_cast<long>(mask.size());
  const long n = static_cast<long>(curve.size());
  long bestOffset = 0;
  double bestEnergy = -1.0;
  for (long o = 0; static_cast<float>(o) <= P - 1.0f; ++o) {
    float e = 0.0f;
    for (long i = 1; i <= M - 1; ++i) {
      const long idx = s + o + i - 1;
      if (idx >= n) break;  // past the end of the curve: zeros
      if (idx < 0) continue;
      const float v = mask[i] * curve[idx];
      e += v * v;
    }
    const double energy = std::sqrt(static_cast<double>(e));
    if (energy > bestEnergy) {
      bestEnergy = energy;
      bestOffset = o;
    }
  }
  return static_cast<int>(s + bestOffset);
}
