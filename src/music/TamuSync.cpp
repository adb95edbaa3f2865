// Spectral front end: per-frame A-weighted ERB band energies and raw samples.
#include "music/TamuSync.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------
// FFTTransform

FFTTransform::WorkBuffer::WorkBuffer(const os::RealFFTPlan& plan)
    : fft(plan), input(plan.Size(), 0.0f), output(plan.OutputSize(), os::FFTComplex{0.0f, 0.0f}) {}

FFTTransform::FFTTransform(int order, int pooledWorkBuffers)
    : spec(order), busy(new std::atomic<bool>[std::max(pooledWorkBuffers, 0)]) {
  for (int i = 0; i < pooledWorkBuffers; ++i) {
    workBuffers.emplace_back(new WorkBuffer(spec));
    busy[i].store(false, std::memory_order_relaxed);
  }
}

FFTTransform::Lease::Lease(FFTTransform& owner) : mOwner(owner), mSlot(-1), mBuffer(nullptr) {
  for (size_t i = 0; i < owner.workBuffers.size(); ++i) {
    bool expected = false;
    if (owner.busy[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      mSlot = static_cast<int>(i);
      mBuffer = owner.workBuffers[i].get();
      return;
    }
  }
  // More concurrent callers than pooled buffers: this call gets its own.
  mExtra.reset(new WorkBuffer(owner.spec));
  mBuffer = mExtra.get();
}

FFTTransform::Lease::~Lease() {
  if (mSlot >= 0) mOwner.busy[mSlot].store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Helpers

std::vector<float> TamuHannWindow(int n) {
  std::vector<float> w(std::max(n, 0), 0.0f);
  for (int i = 0; i < n && n > 1; ++i) {
    const float angle = 6.2831855f * static_cast<float>(i) / static_cast<float>(n - 1);
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(angle)));
  }
  return w;
}

// Band b (1 .. count - 1, count = bands.size() - 1) sums the power of bins
// edges[b] - 1 .. edges[b + 1] - 2, floored at 1e-6; the top band is the
// floor itself. bands must hold zeros.
static void SumIntoBands(const std::vector<int>& edges, const float* power, int powerSize, std::vector<float>& bands) {
  const int count = static_cast<int>(bands.size()) - 1;
  if (count < 1) return;
  for (int b = 1; b < count && b + 1 < static_cast<int>(edges.size()); ++b) {
    const int lo = std::max(edges[b], 1);
    const int hi = std::min(edges[b + 1], powerSize + 1);
    float s = 0.0f;
    for (int m = lo; m < hi; ++m) s += power[m - 1];
    bands[b] = s < 1e-6f ? 1e-6f : s;
  }
  bands[count] = 1e-6f;
}

// The decimation of the kept sound at a rate: the largest power of two up to
// 16 that leaves four times the chroma analysis's highest bin below the new
// rate.
static int LowDecimation(int rate) {
  const int limit = TamuChromaBinLimit(kTamuChromaHalfLength, rate);
  const double topHz = limit * static_cast<double>(rate) / kTamuChromaFFTSize;
  int d = 16;
  while (d > 1 && rate / static_cast<double>(d) < 4.0 * topHz) d /= 2;
  return d;
}

// A low-pass of 8 d + 1 taps cutting at the decimated rate's Nyquist
// frequency (Blackman-windowed sinc, unit gain at DC); one tap for d = 1.
static std::vector<float> LowPassFilter(int d) {
  if (d <= 1) return std::vector<float>(1, 1.0f);
  const int taps = 8 * d + 1;
  const double middle = (taps - 1) / 2.0;
  const double fc = 0.5 / d;
  const double pi = 3.14159265358979323846;
  std::vector<double> h(taps);
  double sum = 0.0;
  for (int t = 0; t < taps; ++t) {
    const double x = t - middle;
    const double sinc = x == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * x) / (pi * x);
    const double w = 0.42 - 0.5 * std::cos(2.0 * pi * t / (taps - 1)) + 0.08 * std::cos(4.0 * pi * t / (taps - 1));
    h[t] = sinc * w;
    sum += h[t];
  }
  std::vector<float> out(taps);
  for (int t = 0; t < taps; ++t) out[t] = static_cast<float>(h[t] / sum);
  return out;
}

std::string RemoveFileExtension(std::string path) {
  size_t p = path.find_last_of(".mp3");
  if (p == std::string::npos || p + 1 != path.size()) p = path.find_last_of(".m4a");
  if (p == std::string::npos || p < 3) return path;
  return path.substr(0, p - 3);
}

// ---------------------------------------------------------------------------
// TamuSync

TamuSync::TamuSync()
    : frameDuration(kTamuFrameDuration),
      hopMultiplier(1),
      sampleRate(0),
      frameLength(0),
      frameLengthSamples(0.0),
      fftSize(2048),
      priorFftSize(8192),
      binCount(1024),
      bandCount(0),
      frameCount(0),
      lowDecimation(1),
      onsetCurvesReady(false) {}

TamuSync::~TamuSync() = default;

double TamuSync::FrameSeconds() const {
  if (sampleRate <= 0 || Hop() <= 0) return frameDuration;
  return static_cast<double>(Hop()) / static_cast<double>(sampleRate);
}

double TamuSync::FrameTime(long frame) const {
  // Frame f reads the samples from (f - 1) x hop on, fftSize of them. Its
  // level rises with a sound that enters any part of that window, so the
  // window's start would put every transition up to a window early.
  const double centre = sampleRate > 0 ? 0.5 * fftSize / static_cast<double>(sampleRate) : 0.5 * frameDuration;
  return static_cast<double>(frame - 1) * FrameSeconds() + centre;
}

std::vector<char> TamuSync::LowBands() const {
  std::vector<char> low(std::max(bandCount, 0) + 1, 0);
  if (sampleRate <= 0 || fftSize <= 0) return low;
  const double binHz = static_cast<double>(sampleRate) / fftSize;
  for (int b = 1; b < bandCount && b + 1 < static_cast<int>(bandEdges.size()); ++b) {
    const int topBin = bandEdges[b + 1] - 2;
    low[b] = bandEdges[b + 1] > bandEdges[b] && topBin * binHz < 150.0;
  }
  return low;
}

void TamuSync::InitForThreading(int rate) {
  sampleRate = rate;
  frameDuration = kTamuFrameDuration;
  priorFftSize = fftSize;
  InitSpectrogramSession(rate);
}

void TamuSync::InitSamplesPerSecond(int rate) {
  priorFftSize = fftSize;
  InitSpectrogramSession(rate);
}

void TamuSync::InitSpectrogramSession(double rate) {
  const double length = frameDuration * rate + 0.5;
  if (!(length >= 1.0) || length > static_cast<double>(1 << os::RealFFTPlan::kMaxOrder))
    throw std::invalid_argument("music analysis: unsupported sample rate " + std::to_string(rate));
  const int newFrameLength = static_cast<int>(length);
  int newFftSize = 1;
  while (newFftSize < newFrameLength) newFftSize *= 2;
  const int order = os::RealFFTPlan::OrderOfSize(newFftSize);
  // Plan first: a refused plan leaves the object as it was.
  boost::shared_ptr<FFTTransform> plan(new FFTTransform(order));

  frameLength = newFrameLength;
  frameLengthSamples = newFrameLength;
  fftSize = newFftSize;
  analysisWindow = TamuHannWindow(fftSize);
  binCount = fftSize / 2;
  bandCount = InitializeFrequencyBandRanges(rate, binCount);

  bandSpectrogram.clear();
  bandSpectrogram.resize(1);
  frameCount = 1;
  lowDecimation = LowDecimation(static_cast<int>(rate));
  lowFilter = LowPassFilter(lowDecimation);
  lowSamples.assign(1, 0.0f);
  onsetCurvesReady = false;
  onsetCurve.clear();
  accentCurve.clear();
  lowCurve.clear();
  fftTransform = plan;
}

int TamuSync::InitializeFrequencyBandRanges(double rate, int bins) {
  const int bands = static_cast<int>(std::floor(21.4 * std::log10(0.00437 * rate / 2.0 + 1.0)));
  bandEdges.assign(std::max(bands, 0) + 1, 0);
  for (int i = 1; i <= bands; ++i) {
    const float f = static_cast<float>((std::pow(10.0, i / 21.4) - 1.0) / 0.00437);
    const float scaled = 2.0f * f * static_cast<float>(bins);
    bandEdges[i] = static_cast<int>(std::floor(static_cast<double>(scaled) / rate + 0.5));
  }
  if (bands >= 1) bandEdges[bands] = bins - 1;

  aWeighting.assign(bins + 1, 0.0f);
  for (int k = 1; k <= bins; ++k) {
    const double f = (k - 1) * rate / (2.0 * bins);
    const double f2 = f * f;
    const double f8 = f2 * f2 * f2 * f2;
    const double a = f2 + 424.31867740600904;
    const double d = f2 + 148698928.24308902;
    const double gain = 3.5041384e16 * f8 / (a * a * (f2 + 11589.0930520225) * (f2 + 544440.6704605728) * d * d);
    aWeighting[k] = static_cast<float>(gain);
  }
  return bands;
}

void TamuSync::SetAudioDurationInSamples(int totalSamples) {
  const int hop = Hop();
  if (hop <= 0) throw std::logic_error("music analysis: SetAudioDurationInSamples before initialisation");
  const int frames = std::max(totalSamples, 0) / hop + 1;
  bandSpectrogram.resize(frames);
  frameCount = frames;
  const long long covered = static_cast<long long>(frames) * hop;
  lowSamples.assign(static_cast<size_t>((covered + lowDecimation - 1) / lowDecimation), 0.0f);
}

void TamuSync::AddSTFTBin(int frameIndex, float* samples, int /*count*/) {
  if (frameIndex < 0 || frameIndex >= FrameCount() || !fftTransform || analysisWindow.empty()) return;

  FFTTransform::Lease work(*fftTransform);
  float* x = work->input.data();
  for (int i = 0; i < fftSize; ++i) x[i] = samples[i] * analysisWindow[i];
  os::FFTComplex* X = work->output.data();
  work->fft.Forward(x, X);

  const float denominator = static_cast<float>(static_cast<double>(fftSize) * frameLengthSamples);
  // Power per bin, A-weighted; x is reused to hold it.
  float* power = x;
  for (int k = 0; k < binCount; ++k) {
    const float magnitude = X[k].re * X[k].re + X[k].im * X[k].im;
    power[k] = (2.0f * magnitude / denominator + kTamuEpsilon) * aWeighting[k + 1];
  }

  std::vector<float> bands(bandCount + 1, 0.0f);
  SumIntoBands(bandEdges, power, binCount, bands);

  bandSpectrogram[frameIndex] = std::move(bands);

  // The frame's share of the decimated sound: the samples whose position
  // lies in its hop (the later ones belong to the next frame), each filtered
  // forwards from its position (WindowSamples leaves room for the filter
  // past the hop). Frames write disjoint samples.
  const long long d = lowDecimation;
  const long long begin = static_cast<long long>(frameIndex) * Hop();
  const long long first = (begin + d - 1) / d;
  const long long end = std::min<long long>((begin + Hop() + d - 1) / d, static_cast<long long>(lowSamples.size()));
  const float* h = lowFilter.data();
  const int taps = static_cast<int>(lowFilter.size());
  for (long long n = first; n < end; ++n) {
    const float* in = samples + (n * d - begin);
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    int t = 0;
    for (; t + 3 < taps; t += 4) {
      a0 += h[t] * in[t];
      a1 += h[t + 1] * in[t + 1];
      a2 += h[t + 2] * in[t + 2];
      a3 += h[t + 3] * in[t + 3];
    }
    for (; t < taps; ++t) a0 += h[t] * in[t];
    lowSamples[static_cast<size_t>(n)] = (a0 + a1) + (a2 + a3);
  }
}

void TamuSync::MapFrequenceToERB(std::vector<int>& edges, std::vector<float>& power, std::vector<float>& bands) {
  std::fill(bands.begin(), bands.end(), 0.0f);
  SumIntoBands(edges, power.data(), static_cast<int>(power.size()), bands);
}

void TamuSync::TerminateSpectrogramSession() { analysisWindow.clear(); }

std::string TamuSync::CreateFilePathFromAudioPath(std::string path, std::string suffix) {
  return RemoveFileExtension(path) + suffix;
}

std::string TamuSync::CreateMainTamuFileNameFromAudioPath() {
  std::string base = RemoveFileExtension(audioPath);
  const size_t slash = base.find_last_of('/');
  return slash == std::string::npos ? base : base.substr(slash + 1);
}
