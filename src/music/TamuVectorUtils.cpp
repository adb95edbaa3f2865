/*
 * Does elementwise arithmetic, sums, maxima, spread and medians on float vectors. Whole-vector
 * loops start at 1 to pass over the placeholder, but MaxBandVector and the one-argument median
 * include element 0. Ranges lo to hi include both ends and are not checked against the size. The
 * medians work on a copy, so the caller's order survives.
 */
#include "music/TamuVectorUtils.h"

#include <algorithm>
#include <cmath>

// The result gets its own placeholder, so v[lo] lands at index 1; with lo above hi only the
// placeholder comes back.
std::vector<float> Extract(std::vector<float>& v, int lo, int hi) {
  std::vector<float> out(1, 0.0f);
  for (int i = lo; i <= hi; ++i) out.push_back(v[i]);
  return out;
}

// The length of b sets the loop, so a must be at least as long.
void AddInPlace(std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 1; i < b.size(); ++i) a[i] += b[i];
}

void AddInPlace(std::vector<std::vector<float>>& m, float c) {
  for (size_t r = 1; r < m.size(); ++r)
    for (size_t i = 1; i < m[r].size(); ++i) m[r][i] += c;
}

void SubtractInPlace(std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 1; i < b.size(); ++i) a[i] -= b[i];
}

void MultiplyInPlace(std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 1; i < b.size(); ++i) a[i] *= b[i];
}

void Rectify(std::vector<float>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] < 0.0f) v[i] = 0.0f;
}

void Rectify(std::vector<std::vector<float>>& m) {
  for (size_t r = 1; r < m.size(); ++r) Rectify(m[r]);
}

void DivideInPlace(std::vector<float>& v, float c) {
  for (size_t i = 1; i < v.size(); ++i) v[i] /= c;
}

// Here a sets the loop, unlike the other pairwise functions, so b must be at least as long.
void DivideInPlace(std::vector<float>& a, std::vector<float>& b) {
  for (size_t i = 1; i < a.size(); ++i) a[i] /= b[i];
}

int IndexMax(std::vector<float>& v) {
  if (v.size() < 3) return 1;
  int best = 1;
  for (size_t i = 2; i < v.size(); ++i)
    if (v[i] > v[best]) best = static_cast<int>(i);
  return best;
}

float ValueMax(std::vector<float>& v) {
  float best = v[1];
  for (size_t i = 2; i < v.size(); ++i) best = std::max(best, v[i]);
  return best;
}

int length(const std::vector<float>& v) { return static_cast<int>(v.size()) - 1; }

float MaxBandVector(const std::vector<float>& v) {
  float best = v[0];
  for (size_t i = 1; i < v.size(); ++i) best = std::max(best, v[i]);
  return best;
}

// Element 0 takes part in finding the divisor but is not itself scaled.
void NormalizeInplace(std::vector<float>& v) {
  if (v.size() < 2) return;
  float top = MaxBandVector(v);
  for (size_t i = 1; i < v.size(); ++i) v[i] /= top;
}

float sum(std::vector<float>& v, int lo, int hi) {
  float s = 0.0f;
  for (int i = lo; i <= hi; ++i) s += v[i];
  return s;
}

float sum(std::vector<float>& v) {
  if (v.size() < 2) return 0.0f;
  return sum(v, 1, static_cast<int>(v.size()) - 1);
}

float CalcMean(std::vector<float>& v, int lo, int hi) {
  if (v.empty()) return 0.0f;
  return sum(v, lo, hi) / static_cast<float>(hi - lo + 1);
}

float StdDev(std::vector<float>& v, int lo, int hi) {
  if (hi - lo < 1) return 0.0f;
  double mean = 0.0;
  for (int i = lo; i <= hi; ++i) mean += v[i];
  mean /= (hi - lo + 1);
  double sq = 0.0;
  for (int i = lo; i <= hi; ++i) sq += (v[i] - mean) * (v[i] - mean);
  // Dividing by one less than the count is why a single value returns early. For 2, 4 and 6 the
  // squared deviations add to 8, and the root of 8 / 2 is 2.
  return static_cast<float>(std::sqrt(sq / (hi - lo)));
}

float max(const std::vector<float>& v, int lo, int hi) {
  float best = v[lo];
  for (int i = lo + 1; i <= hi; ++i) best = std::max(best, v[i]);
  return best;
}

float max(const std::vector<float>& v) { return max(v, 1, static_cast<int>(v.size()) - 1); }

// Median by partial selection around position n/2 of the sorted order.
static float MedianOfCopy(std::vector<float> values) {
  const size_t n = values.size();
  auto mid = values.begin() + n / 2;
  // Puts the value of sorted position n/2 in place with nothing larger before it, which the even
  // case relies on: 4, 1, 3, 2 gives 3 here, 2 as the lower middle and 2.5 as the median.
  std::nth_element(values.begin(), mid, values.end());
  if (n % 2 == 1) return *mid;
  // The lower middle value is the largest of the elements before n/2.
  float lower = *std::max_element(values.begin(), mid);
  return (lower + *mid) * 0.5f;
}

float median(const std::vector<float>& v) { return MedianOfCopy(v); }

float median(const std::vector<float>& v, int lo, int hi) {
  return MedianOfCopy(std::vector<float>(v.begin() + lo, v.begin() + hi + 1));
}

float VecMedian(std::vector<float>& v, int lo, int hi) {
  std::vector<float> copy(v.begin() + lo, v.begin() + hi + 1);
  return median(copy);
}
