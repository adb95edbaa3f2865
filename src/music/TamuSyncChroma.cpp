// Chroma and measures: a fine low-frequency spectrum per grid segment, folded
// into twelve pitch classes, and the grid position within a measure where the
// harmony changes most (the downbeat phase).
#include "music/TamuSync.h"
#include "music/TamuVectorUtils.h"

#include <algorithm>
#include <cmath>

int TamuChromaBinLimit(int halfLength, int rate) {
  if (rate <= 0 || halfLength <= 0) return 0;
  const float binWidth = static_cast<float>(halfLength) / static_cast<float>(rate);
  const int limit = static_cast<int>(std::floor(350.0f / binWidth));
  return std::min(limit, halfLength);
}

void TamuSync::ChromaSpectrogram(float, std::vector<float>& gridPoints, int& sampleRateOut, int& halfLength) {
  sampleRateOut = sampleRate;
  halfLength = kTamuChromaHalfLength;

  chromaSpectra.resize(gridPoints.size());
  for (auto& entry : chromaSpectra) entry.clear();
  if (gridPoints.size() < 3) return;

  // Segment shape from the first grid interval: L' frames after a margin of q.
  const int L = static_cast<int>(gridPoints[2] - gridPoints[1] - 1.0f);
  const int q = static_cast<int>(std::floor(static_cast<double>(L) * 0.125));
  const int segmentFrames = std::max(L - 2 * q, 0);
  // Each frame contributes its hop, so segments never repeat audio; the
  // segment is cut at the transform length. The kept sound is decimated by
  // d: a transform of 1/d the length at 1/d the rate has the same bins, and
  // d^2 times the power restores the full rate's scale.
  const int hop = Hop();
  const long d = std::max(lowDecimation, 1);
  const long wanted = static_cast<long>(segmentFrames) * hop;
  const int W = static_cast<int>(std::min<long>(wanted, kTamuChromaFFTSize) / d);
  const std::vector<float> window = TamuHannWindow(W);
  int order = 16;
  for (long k = d; k > 1; k /= 2) --order;
  const float scale = static_cast<float>(d * d);

  FFTTransform transform(order, 1);
  FFTTransform::WorkBuffer& work = *transform.workBuffers[0];
  std::vector<float>& input = work.input;
  std::vector<os::FFTComplex>& output = work.output;

  const int limit = std::min(TamuChromaBinLimit(halfLength, sampleRate), static_cast<int>(output.size()) - 1);
  const int stored = FrameCount();
  const long kept = static_cast<long>(lowSamples.size());
  for (size_t i = 1; i < gridPoints.size(); ++i) {
    std::fill(input.begin(), input.end(), 0.0f);
    const long firstFrame = static_cast<long>(gridPoints[i] + static_cast<float>(q) - 1.0f);
    const long lastFrame = std::min<long>(firstFrame + segmentFrames, stored - 1);
    // The sound of frames max(firstFrame, 0) .. lastFrame - 1, placed from
    // the segment's start (firstFrame's hop).
    const long origin = firstFrame * hop;
    const long from = std::max(firstFrame, 0L) * hop;
    const long to = lastFrame * hop;
    const long n0 = origin >= 0 ? (origin + d - 1) / d : -((-origin) / d);
    for (long s = 0; s < W; ++s) {
      const long n = n0 + s;
      const long position = n * d;
      if (position < from || position >= to || n < 0 || n >= kept) continue;
      input[s] = lowSamples[n] * window[s];
    }
    work.fft.Forward(input.data(), output.data());

    std::vector<float>& spectrum = chromaSpectra[i];
    spectrum.assign(limit + 1, 0.0f);
    for (int k = 1; k <= limit; ++k)
      spectrum[k] = scale * (output[k - 1].re * output[k - 1].re + output[k - 1].im * output[k - 1].im) + kTamuEpsilon;
  }
}

void TamuSync::GeneratePcFilters(int H, int R, std::vector<std::vector<float>>& filters) {
  int octaves = 0;
  for (int o = 4; o >= 1; --o) {
    if (32.703 * std::pow(2.0, o) <= R / 2.0) {
      octaves = o;
      break;
    }
  }
  filters.resize(std::max(H, 0));
  for (int k = 1; k < H; ++k) filters[k].resize(13, 0.0f);
  if (octaves < 1) return;

  double f0 = 32.703;
  for (int p = 1; p <= 12; ++p) {
    if (p > 1) f0 *= 1.0594630943592953;
    const double b = 2.0 * f0 * H / R;
    for (int j = 1; j <= octaves; ++j) {
      const double s = std::pow(2.0, j - 1);
      const long lo = static_cast<long>(std::ceil(b * 0.9715319411536059 * s));
      const long hi = static_cast<long>(std::floor(s * b * 1.029302236643492));
      if (lo > hi) continue;
      const float weight = static_cast<float>(1.0 / static_cast<double>(hi + 1 - lo));
      for (long k = std::max(lo, 1L); k <= hi && k < H; ++k) filters[k][p] = weight;
    }
  }
}

void TamuSync::ComputeChromaVectors(int limit, const std::vector<std::vector<float>>& filters,
                                    std::vector<std::vector<float>>& chromaVectors) {
  chromaVectors.assign(chromaSpectra.size(), std::vector<float>());
  const int usable = std::min<int>(limit, static_cast<int>(filters.size()) - 1);
  std::vector<float> whitened;
  for (size_t i = 1; i < chromaSpectra.size(); ++i) {
    std::vector<float>& S = chromaSpectra[i];
    std::vector<float> levels(13, 0.0f);
    if (limit < 2 || static_cast<int>(S.size()) < limit + 1) {
      const float floorLevel = static_cast<float>(20.0 * std::log10(static_cast<double>(kTamuEpsilon)));
      for (int p = 1; p <= 12; ++p) levels[p] = std::max(floorLevel, 0.0f);
      chromaVectors[i] = levels;
      continue;
    }
    whitened.assign(limit + 1, 0.0f);
    for (int k = 1; k <= limit - 1; ++k) {
      const float med = (k <= limit - 2) ? VecMedian(S, std::max(1, k - 3), std::min(k + 3, limit - 1)) : 0.0f;
      whitened[k] = std::max(S[k] - med, 0.0f);
    }
    for (int p = 1; p <= 12; ++p) {
      float s = 0.0f;
      for (int k = 1; k <= std::min(limit - 1, usable); ++k) s += filters[k][p] * whitened[k];
      const float level = static_cast<float>(20.0 * std::log10(static_cast<double>(s + kTamuEpsilon)));
      levels[p] = std::max(level, 0.0f);
    }
    chromaVectors[i] = levels;
  }
}

namespace {

// The harmonic change into every point (element 0 a placeholder), scaled to
// a largest value of 1, plus the low-frequency onsets likewise scaled.
std::vector<float> MeasureChanges(std::vector<std::vector<float>>& chromaVectors, const std::vector<float>* lowOnsets) {
  const int C = static_cast<int>(chromaVectors.size());
  auto level = [](const std::vector<float>& v, int p) { return p < static_cast<int>(v.size()) ? v[p] : 0.0f; };
  float top = 0.0f;
  for (int i = 1; i < C; ++i)
    for (int p = 1; p <= 12; ++p) top = std::max(top, level(chromaVectors[i], p));

  std::vector<std::array<float, 13>> norm(C);
  for (int i = 1; i < C; ++i) {
    float total = 0.0f;
    for (int p = 1; p <= 12; ++p) {
      norm[i][p] = std::max(0.0f, level(chromaVectors[i], p) - (top - 60.0f)) + kTamuEpsilon;
      total += norm[i][p];
    }
    for (int p = 1; p <= 12; ++p) norm[i][p] /= total;
  }

  std::vector<float> D(C, 0.0f);
  float dTop = 0.0f;
  for (int i = 2; i < C; ++i) {
    float s = 0.0f;
    for (int p = 1; p <= 12; ++p) s += std::max(0.0f, norm[i][p] - norm[i - 1][p]);
    D[i] = s;
    dTop = std::max(dTop, s);
  }
  if (dTop > 0.0f)
    for (int i = 1; i < C; ++i) D[i] /= dTop;
  // Harmony alone misses a measure start where the chord stays; the kick
  // drum and the bass mark it all the same (and the snare, which the
  // A-weighted accent favours, does not).
  if (lowOnsets) {
    float lowTop = 0.0f;
    for (int i = 1; i < C && i < static_cast<int>(lowOnsets->size()); ++i) lowTop = std::max(lowTop, (*lowOnsets)[i]);
    if (lowTop > 0.0f)
      for (int i = 1; i < C && i < static_cast<int>(lowOnsets->size()); ++i) D[i] += (*lowOnsets)[i] / lowTop;
  }

  return D;
}

// The phase (1 .. m) whose points change most on average over the points
// first .. last (1-based, inclusive); 0 when none is there.
int WinningPhase(const std::vector<float>& D, int m, long first, long last) {
  std::vector<float> sums(m + 1, 0.0f);
  std::vector<int> counts(m + 1, 0);
  for (long k = first; k <= last; k += m)
    for (int j = 1; j <= m && k + j - 1 <= last; ++j) {
      sums[j] += D[k + j - 1];
      counts[j] += 1;
    }
  int winner = 0;
  float best = 0.0f;
  for (int j = 1; j <= m; ++j) {
    if (counts[j] == 0) continue;
    const float mean = sums[j] / static_cast<float>(counts[j]);
    if (winner == 0 || mean > best) {
      winner = j;
      best = mean;
    }
  }
  return winner;
}

}  // namespace

void TamuSync::FindMeasures(int m, std::vector<std::vector<float>>& chromaVectors, int& downbeatPhase,
                            const std::vector<float>* lowOnsets) {
  downbeatPhase = 1;
  const int C = static_cast<int>(chromaVectors.size());
  if (m < 1 || C < 2) return;

  const std::vector<float> D = MeasureChanges(chromaVectors, lowOnsets);
  std::vector<int> votes(m + 1, 0);
  for (long b = 1;; ++b) {
    const long nominalEnd = 4 * b * m;
    const int winner = WinningPhase(D, m, 4 * (b - 1) * m + 1, std::min<long>(nominalEnd, C - 1));
    if (winner) votes[winner] += 1;
    if (nominalEnd >= C - 1) break;
  }
  int phase = 1;
  for (int j = 2; j <= m; ++j)
    if (votes[j] > votes[phase]) phase = j;
  downbeatPhase = phase;
}

std::vector<int> TamuSync::LocalMeasurePhases(int m, std::vector<std::vector<float>>& chromaVectors, int globalPhase,
                                              const std::vector<float>* lowOnsets) {
  const int C = static_cast<int>(chromaVectors.size());
  std::vector<int> phases(std::max(C, 1), globalPhase);
  if (m < 1 || C < 2) return phases;
  const std::vector<float> D = MeasureChanges(chromaVectors, lowOnsets);
  // One vote for every two measures (count[0] takes the votes of none).
  const long span = 2L * m;
  std::vector<int> winners;
  for (long start = 1; start <= C - 1; start += span)
    winners.push_back(WinningPhase(D, m, start, std::min<long>(start + span - 1, C - 1)));
  const long blocks = static_cast<long>(winners.size());
  for (long b = 0; b < blocks; ++b) {
    // The phase four of the five votes around this one agree on; or, where
    // the votes alternate between two phases half a measure apart (two
    // starts of one long measure: at a slow pace, the bars of a two-bar
    // measure), the more voted of those two when four votes are for them.
    // At either end of the piece the five votes are the first or last five.
    std::vector<int> count(m + 1, 0);
    const long from = std::max(0L, std::min(b - 2, blocks - 5));
    for (long k = from; k <= std::min(blocks - 1, from + 4); ++k) count[winners[k]] += 1;
    int phase = globalPhase;
    for (int j = 1; j <= m; ++j)
      if (j != globalPhase && count[j] >= 4) phase = j;
    if (phase == globalPhase && m % 2 == 0) {
      const int half = m / 2;
      for (int j = 1; j <= half; ++j) {
        const int other = j + half;
        if ((globalPhase - j) % half == 0 || count[j] + count[other] < 4) continue;
        phase = count[j] >= count[other] ? j : other;
      }
    }
    for (long i = 1 + b * span; i <= std::min<long>((b + 1) * span, C - 1); ++i) phases[i] = phase;
  }
  return phases;
}
