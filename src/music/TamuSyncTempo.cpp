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

// The period in fractional frames behind the whole-frame candidate P: the
// autocorrelation r peaks near every multiple k * P, and where the true period
// lies between two frames each peak is split between its two neighbouring
// lags. The centroid of each peak (above the lower of its two neighbours)
// places it between lags; the period is the line through the origin that best
// fits the k peaks, the far ones weighing most. Without a peak the period
// stays P; it never moves by more than a frame.
float RefinePeriod(const std::vector<float>& r, long P) {
  const long last = static_cast<long>(r.size()) - 2;  // r[last + 1] exists
  double numerator = 0.0, denominator = 0.0;
  for (long k = 1; k * P + k <= last; ++k) {
    long peak = k * P;
    for (long L = k * P - k; L <= k * P + k; ++L)
      if (L >= 2 && r[L] > r[peak]) peak = L;
    if (peak < 2 || peak > last) continue;
    const float base = std::min(r[peak - 1], r[peak + 1]);
    double weight = 0.0, moment = 0.0;
    for (long L = peak - 1; L <= peak + 1; ++L) {
      weight += r[L] - base;
      moment += (r[L] - base) * static_cast<double>(L);
    }
    if (!(weight > 0.0) || !(r[peak] > 0.0f)) continue;
    const double lag = moment / weight;
    numerator += r[peak] * static_cast<double>(k) * lag;
    denominator += r[peak] * static_cast<double>(k) * k;
  }
  if (!(denominator > 0.0)) return static_cast<float>(P);
  const double period = numerator / denominator;
  return static_cast<float>(std::max(P - 1.0, std::min(P + 1.0, period)));
}

// The frames [a, b] of the curve the period is read from: a 30-second
// excerpt that starts 15 seconds before the liveliest window of 201 frames
// between 20 % and 50 % of the piece.
void ChooseExcerpt(std::vector<float>& curve, int F, float frameSeconds, int& a, int& b) {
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
  const int before = static_cast<int>(std::floor(15.0f / frameSeconds));
  const int span = static_cast<int>(std::floor(30.0f / frameSeconds));
  a = std::max(c - before, 1);
  b = std::min(a + span, F);
}

// The evidence of a curve at every lag: its autocorrelation over the
// excerpt [a, b] (a lag without a pair counts 0), scaled to a largest value
// of 1, whitened against a running median of +-30 lags, and summed over the
// lag and its two neighbours: where a beat lasts a fractional number of
// frames, its peaks are split between two whole-frame lags, by a share that
// changes from one multiple to the next; a single lag would let that share
// choose the period and the meter (a 4/4 bar read as six beats, or as three
// steps). `correlation` keeps the scaled autocorrelation. Empty when the
// excerpt shows no correlation at all.
std::vector<float> LagEvidence(const std::vector<float>& x, long a, long b, long maxLag,
                               std::vector<float>& correlation) {
  correlation.assign(maxLag + 2, 0.0f);
  float top = 0.0f;
  for (long L = 1; L <= maxLag + 1; ++L) {
    const long pairs = b - L - a + 1;
    if (pairs <= 0) continue;
    double sum = 0.0;
    for (long i = a; i <= b - L; ++i) sum += static_cast<double>(x[i]) * x[i + L];
    correlation[L] = static_cast<float>(sum / static_cast<double>(pairs));
    top = std::max(top, correlation[L]);
  }
  if (!(top > 0.0f)) return std::vector<float>();
  for (long L = 1; L <= maxLag + 1; ++L) correlation[L] /= top;
  std::vector<float> d(maxLag + 2, 0.0f);
  if (maxLag + 2 > 31) {
    for (long L = 1; L <= maxLag - 29; ++L)
      d[L] = correlation[L] - median(correlation, static_cast<int>(std::max(1L, L - 30)), static_cast<int>(L + 30));
  }
  for (float& v : d)
    if (v < 0.0f) v = 0.0f;
  std::vector<float> summed(d.size(), 0.0f);
  for (long L = 1; L < static_cast<long>(d.size()); ++L) summed[L] = ThreeLagSum(d, L);
  return summed;
}

// The candidate period (Lmax + 1 .. 2 Lmax + 1 frames) of the best five-lag
// comb score, at the whole lags nearest to its quarter, half, three
// quarters, itself and twice itself; 0 when none scores above 0. A lag a
// frame off a multiple (such as 2P - 1), read through its neighbours, would
// credit a candidate at the bottom of the range with the peaks of a period
// just below it: a half bar would win over the bar.
long BestCombPeriod(const std::vector<float>& ds, long Lmax) {
  long P = 0;
  float bestScore = 0.0f;
  for (long p = Lmax + 1; p <= 2 * Lmax + 1; ++p) {
    const float fp = static_cast<float>(p);
    float score = At(ds, std::lround(0.25f * fp));
    score += At(ds, std::lround(0.5f * fp));
    score += At(ds, std::lround(0.75f * fp));
    score += At(ds, p);
    score += At(ds, 2 * p);
    if (score > bestScore) {
      bestScore = score;
      P = p;
    }
  }
  return P;
}

// Share of a peak's height by which another must exceed it to count as
// clearly above it.
constexpr float kClearMargin = 0.05f;

// The measure of period P from the evidence: 3 or 4 steps of a quarter
// period. The evidence at the peaks of the eighths of two periods (q[1 ..
// 8]) decides unless the lags of three quarters and three halves of the
// period clearly outweigh the period and twice it, or `lowSaysThree`.
int ChooseMeter(const std::vector<float>& ds, long P, bool lowSaysThree) {
  float q[9] = {0};
  for (int j = 1; j <= 8; ++j) {
    const long cj = std::lround(static_cast<float>(j) * 0.25f * static_cast<float>(P - 1));
    float best = At(ds, cj - 1);
    for (long i = cj; i <= cj + 3; ++i) best = std::max(best, At(ds, i));
    q[j] = best;
  }
  float mean = 0.0f;
  for (int j = 1; j <= 8; ++j) mean += q[j];
  mean *= 0.125f;
  float var = 0.0f;
  for (int j = 1; j <= 8; ++j) var += (q[j] - mean) * (q[j] - mean);
  const float sigma = std::sqrt(var / 7.0f);

  const float A = At(ds, P) + At(ds, 2 * P);
  const float B =
      At(ds, std::lround(0.75f * static_cast<float>(P))) + At(ds, std::lround(1.5f * static_cast<float>(P)));
  if ((A > 0.0f && B / A >= 2.0f) || lowSaysThree) return 3;
  if (A <= 0.0f && B > 0.0f) return 3;
  if (q[8] >= q[3] && q[8] >= q[6]) return 4;
  // Three steps need the peaks at three quarters of the period or at three
  // halves of it to stand clearly above those of the period and of twice it:
  // by two standard deviations of the profile, and by a twentieth of their
  // height where the profile is flat. Where a beat is struck on every step
  // (four to the floor) every peak is nearly as high, and an edit inside the
  // excerpt (the bars moved by two beats, which pairs the bars before it
  // with those after it at three quarters of the period) would otherwise
  // tip a 4/4 bar into six beats.
  const float T1 = q[4] + std::max(2.0f * sigma, kClearMargin * q[4]);
  const float T2 = q[8] + std::max(2.0f * sigma, kClearMargin * q[8]);
  if ((q[3] > T1 && q[3] > T2) || (q[6] > T1 && q[6] > T2) || (q[3] > T1 && q[6] > T1)) return 3;
  return 4;
}

// The low-frequency onsets (kick drum and bass) mark the bar more plainly
// than every onset, where a waltz's snares on 2 and 3 weigh as much as its
// kick on 1: where their lags of three quarters and three halves of the
// period clearly outweigh the period and twice it, the measure is three
// steps.
bool LowSaysThree(const std::vector<float>& lowCurve, long a, long b, long maxLag, long P) {
  std::vector<float> lowCorrelation;
  const std::vector<float> low = LagEvidence(lowCurve, a, b, maxLag, lowCorrelation);
  const float lowA = At(low, P) + At(low, 2 * P);
  const float lowB =
      At(low, std::lround(0.75f * static_cast<float>(P))) + At(low, std::lround(1.5f * static_cast<float>(P)));
  return lowB > 0.0f && lowB >= 2.0f * lowA;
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

  int a = 0, b = 0;
  ChooseExcerpt(curve, F, frameSeconds, a, b);
  std::vector<float> r;
  const std::vector<float> ds = LagEvidence(curve, a, b, maxLag, r);
  if (ds.empty()) return false;  // no correlation at all: silent or constant excerpt
  const long P = BestCombPeriod(ds, Lmax);
  if (P == 0) return false;  // no candidate with a positive score: no tempo

  const bool lowThree = lowCurve.size() == curve.size() && LowSaysThree(lowCurve, a, b, maxLag, P);
  int meter = ChooseMeter(ds, P, lowThree);
  // A measure shorter than the pace's shortest period counts its steps twice.
  if (std::lround(static_cast<float>(meter) * 0.25f * static_cast<float>(P)) < Lmax + 1) meter *= 2;

  // The candidates are whole frames; the grid needs the period between them,
  // or a bar of 86.1 frames drifts a frame every ten bars.
  pacePeriod = RefinePeriod(r, P);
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
