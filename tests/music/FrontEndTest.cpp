// FFT layer and spectral front end.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>

#include "music/TamuSync.h"
#include "music/TamuVectorUtils.h"
#include "os/FFT.h"

namespace {

const double kPi = 3.14159265358979323846;

// Sums the definition directly, in double precision, for bins 0 to n/2 only, since a real input
// mirrors the rest. Taking k * i modulo n keeps the angle within one turn, so large products do
// not cost accuracy. The cost grows with the square of n.
std::vector<std::complex<double>> NaiveDFT(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k)
    for (size_t i = 0; i < n; ++i)
      out[k] += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * kPi * double(k * i % n) / double(n));
  return out;
}

TEST(RealFFT, MatchesTheDefinitionUnscaled) {
  for (int order : {1, 3, 10, 12}) {
    os::RealFFTPlan plan(order);
    os::RealFFTWork work(plan);
    std::vector<float> x(plan.Size());
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i * i) + (i == 0 ? 1.0 : 0.0));
    std::vector<os::FFTComplex> X(plan.OutputSize());
    work.Forward(x.data(), X.data());
    const auto expected = NaiveDFT(x);
    // Float rounding error follows the largest bin, not the bin being compared, so the tolerance
    // is relative to the peak. A transform scaled by 1/n would still fail.
    double scale = 0.0;
    for (const auto& e : expected) scale = std::max(scale, std::abs(e));
    for (size_t k = 0; k < X.size(); ++k) {
      EXPECT_NEAR(X[k].re, expected[k].real(), 1e-4 * scale) << "order " << order << " bin " << k;
      EXPECT_NEAR(X[k].im, expected[k].imag(), 1e-4 * scale) << "order " << order << " bin " << k;
    }
  }
}

// Orders 1 to 16 are valid, that is 2 to 65536 points. A size that is not a power of two has no
// order and gives -1.
TEST(RealFFT, RefusedPlansAreErrors) {
  EXPECT_THROW(os::RealFFTPlan(0), os::FFTError);
  EXPECT_THROW(os::RealFFTPlan(17), os::FFTError);
  EXPECT_THROW(os::RealFFTPlan(-3), os::FFTError);
  EXPECT_NO_THROW(os::RealFFTPlan(16));
  EXPECT_EQ(os::RealFFTPlan::OrderOfSize(65536), 16);
  EXPECT_EQ(os::RealFFTPlan::OrderOfSize(1000), -1);
  // A rate whose frame needs more than 65536 points cannot be analysed.
  TamuSync sync;
  EXPECT_THROW(sync.InitForThreading(0), std::invalid_argument);
  // A frame lasts about 1024/44100 s, which at this rate is some 69660 samples, more than the
  // largest transform holds.
  EXPECT_THROW(sync.InitForThreading(3000000), std::invalid_argument);
  // Both set-ups above failed, so the object still has no rate and cannot turn a duration into
  // frames.
  EXPECT_THROW(sync.SetAudioDurationInSamples(1000), std::logic_error);
}

// The plan is shared between threads while each thread has its own work object. Results are
// compared for exact equality because the same arithmetic runs in both cases; any difference would
// mean shared state.
TEST(RealFFT, ConcurrentCallersWithTheirOwnWorkAgreeWithSerial) {
  os::RealFFTPlan plan(11);
  std::vector<std::vector<float>> inputs(4, std::vector<float>(plan.Size()));
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < plan.Size(); ++i) inputs[t][i] = static_cast<float>(std::sin(0.01 * (t + 1) * i));
  std::vector<std::vector<os::FFTComplex>> serial(4, std::vector<os::FFTComplex>(plan.OutputSize()));
  {
    os::RealFFTWork work(plan);
    for (int t = 0; t < 4; ++t) work.Forward(inputs[t].data(), serial[t].data());
  }
  // All outputs are allocated before the threads start, so each thread writes only to its own
  // element and no vector grows meanwhile.
  std::vector<std::vector<os::FFTComplex>> parallel(4, std::vector<os::FFTComplex>(plan.OutputSize()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      os::RealFFTWork work(plan);
      for (int repeat = 0; repeat < 50; ++repeat) work.Forward(inputs[t].data(), parallel[t].data());
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < plan.OutputSize(); ++k) {
      EXPECT_EQ(serial[t][k].re, parallel[t][k].re);
      EXPECT_EQ(serial[t][k].im, parallel[t][k].im);
    }
}

TEST(SpectralFrontEnd, SetUpPerSampleRate) {
  struct Row {
    int rate, frameLength, fftSize, bandCount;
  };
  // The frame length is rate * 1024 / 44100, rounded, and the transform is the next power of two
  // that holds it: 48000 gives 1114.56, so 1115 and 2048.
  const Row rows[] = {{8000, 186, 256, 27},    {22050, 512, 512, 36},   {32000, 743, 1024, 39},
                      {44100, 1024, 1024, 42}, {48000, 1115, 2048, 43}, {96000, 2229, 4096, 49},
                      {192000, 4458, 8192, 56}};
  for (const Row& row : rows) {
    TamuSync sync;
    EXPECT_EQ(sync.priorFftSize, 8192);
    sync.InitForThreading(row.rate);
    EXPECT_EQ(sync.frameLength, row.frameLength) << row.rate;
    EXPECT_EQ(sync.fftSize, row.fftSize) << row.rate;
    EXPECT_EQ(sync.binCount, row.fftSize / 2) << row.rate;
    EXPECT_EQ(sync.bandCount, row.bandCount) << row.rate;
    EXPECT_EQ(sync.Hop(), row.frameLength) << row.rate;
    EXPECT_EQ(sync.priorFftSize, 2048) << row.rate;  // the job's request margin
    EXPECT_EQ(sync.analysisWindow.size(), static_cast<size_t>(row.fftSize));
    EXPECT_EQ(sync.aWeighting.size(), static_cast<size_t>(row.fftSize / 2 + 1));
    EXPECT_EQ(sync.bandEdges.size(), static_cast<size_t>(row.bandCount + 1));
    // This is the nominal duration, the same at each rate; FrameSeconds() uses the rounded frame
    // length instead.
    EXPECT_DOUBLE_EQ(sync.frameDuration, 1024.0 / 44100.0);
  }
}

TEST(SpectralFrontEnd, BandEdgesWindowAndWeightsAt44100) {
  TamuSync sync;
  sync.InitForThreading(44100);
  EXPECT_EQ(std::vector<int>(sync.bandEdges.begin(), sync.bandEdges.begin() + 6), (std::vector<int>{0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(sync.bandEdges[42], 511);
  // The table counts from 1, so entry 1 is the bin at 0 Hz, where the weight is zero.
  EXPECT_EQ(sync.aWeighting[1], 0.0f);
  EXPECT_EQ(sync.analysisWindow.front(), 0.0f);
  EXPECT_NEAR(sync.analysisWindow.back(), 0.0f, 1e-6);
  EXPECT_NEAR(sync.analysisWindow[511], 1.0f, 1e-5);
  // The real frame length is exact at 44.1 kHz: times are unchanged there.
  EXPECT_EQ(sync.FrameSeconds(), sync.frameDuration);

  // Entry k stands for (k - 1) * 25 Hz here: entry 41 is 1000 Hz, 5 is 100 Hz and 401 is 10 kHz.
  // The weights apply to power, hence 10 * log10.
  TamuSync at25k;
  at25k.InitForThreading(25600);  // bins 25 Hz apart
  ASSERT_EQ(at25k.fftSize, 1024);
  EXPECT_NEAR(at25k.aWeighting[41], 1.0f, 1e-5);                    // 1 kHz
  EXPECT_NEAR(10 * std::log10(at25k.aWeighting[5]), -19.1, 0.05);   // 100 Hz
  EXPECT_NEAR(10 * std::log10(at25k.aWeighting[401]), -2.5, 0.05);  // 10 kHz
}

TEST(SpectralFrontEnd, FrameTablesAndSilence) {
  TamuSync sync;
  sync.InitForThreading(44100);
  // The count is the whole hops in the duration plus one, so 1000 samples give 1 frame and 10240
  // give 11. A negative duration counts as empty.
  sync.SetAudioDurationInSamples(1000);
  EXPECT_EQ(sync.FrameCount(), 1);
  sync.SetAudioDurationInSamples(-5);
  EXPECT_EQ(sync.FrameCount(), 1);
  sync.SetAudioDurationInSamples(10 * 1024);
  EXPECT_EQ(sync.FrameCount(), 11);

  std::vector<float> zeros(2048, 0.0f);
  sync.AddSTFTBin(3, zeros.data(), 1024);
  // Bands are stored at 1 to 42 with slot 0 unused. Silence leaves a small positive floor in each
  // band instead of zero.
  ASSERT_EQ(sync.bandSpectrogram[3].size(), 43u);
  EXPECT_EQ(sync.bandSpectrogram[3][0], 0.0f);
  for (int b = 1; b <= 42; ++b) EXPECT_EQ(sync.bandSpectrogram[3][b], 1e-6f) << b;

  // Valid frames are 0 to 10, so both calls must be ignored and leave frame 3 the only one filled.
  sync.AddSTFTBin(11, zeros.data(), 1024);
  sync.AddSTFTBin(-1, zeros.data(), 1024);
  for (int f = 0; f < sync.FrameCount(); ++f) EXPECT_EQ(sync.bandSpectrogram[f].empty(), f != 3) << f;
}

TEST(SpectralFrontEnd, TheKeptSoundIsTheLowBandDecimatedOnceOverTheHops) {
  // Frames 1115 samples apart at 48 kHz read 2048 samples each; the kept
  // sound covers each hop once, 16 times fewer samples, and holds a low tone
  // (110 Hz) at its level and a high one (5 kHz, which would fold down) not.
  struct Row {
    double frequency, amplitude;
  };
  // After decimation by 16 the rate is 3000 Hz, so an unfiltered 5 kHz tone would reappear at 1
  // kHz with full strength.
  for (const Row row : {Row{110.0, 0.5}, Row{5000.0, 0.0}}) {
    TamuSync sync;
    sync.InitForThreading(48000);
    sync.SetAudioDurationInSamples(48000);
    ASSERT_EQ(sync.lowDecimation, 16);
    EXPECT_EQ(sync.lowSamples.size(), size_t((sync.FrameCount() * 1115 + 15) / 16));
    // The extra hop and the 2048 samples keep the last frame's window inside the buffer.
    std::vector<float> sound(size_t(sync.FrameCount() + 1) * 1115 + 2048, 0.0f);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = float(0.5 * std::sin(2 * kPi * row.frequency * i / 48000.0));
    for (int f = 0; f < sync.FrameCount(); ++f) sync.AddSTFTBin(f, sound.data() + size_t(f) * 1115, 1115);
    double power = 0.0;
    // Eight samples at either end are left out of the level, since the filter meets the edges of
    // the sound there. A sine's amplitude is the square root of twice its mean power.
    const size_t n = sync.lowSamples.size() - 8;
    for (size_t i = 8; i < n; ++i) power += double(sync.lowSamples[i]) * sync.lowSamples[i];
    EXPECT_NEAR(std::sqrt(2.0 * power / double(n - 8)), row.amplitude, 0.01) << row.frequency;
  }
  TamuSync sync;
  sync.InitForThreading(48000);
  EXPECT_NEAR(sync.FrameSeconds(), 1115.0 / 48000.0, 1e-15);
}

// The A-weighted band levels of equal-amplitude sines at 1 kHz and 100 Hz
// differ by the A-weighting at 100 Hz, 19.1 dB. At 44.1 kHz the bins are
// 43 Hz apart and the window's main lobe reaches 129 Hz, where the weight is
// 3 dB higher, so the difference comes out smaller there.
TEST(SpectralFrontEnd, AWeightedLevelsOfTwoSines) {
  struct Row {
    int rate;
    double tolerance;
  };
  for (const Row row : {Row{44100, 1.0}, Row{48000, 0.5}, Row{96000, 0.5}}) {
    const int rate = row.rate;
    TamuSync sync;
    sync.InitForThreading(rate);
    sync.SetAudioDurationInSamples(rate);
    // Analyses one window of a sine as the given frame and returns its total level in dB. Bands
    // still at the silence floor are not counted. The two tones use separate frames, so neither
    // replaces the other.
    auto level = [&](double frequency, int frame) {
      std::vector<float> x(sync.WindowSamples());
      for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * kPi * frequency * i / rate));
      sync.AddSTFTBin(frame, x.data(), sync.Hop());
      double total = 0.0;
      for (int b = 1; b <= sync.bandCount; ++b)
        total += sync.bandSpectrogram[frame][b] > 1e-6f ? sync.bandSpectrogram[frame][b] : 0.0f;
      return 10.0 * std::log10(total);
    };
    EXPECT_NEAR(level(1000.0, 0) - level(100.0, 1), 19.1, row.tolerance) << rate;
  }
}

TEST(VectorUtilities, MediansAndHelpers) {
  EXPECT_EQ(median(std::vector<float>{3, 1, 2}), 2.0f);
  EXPECT_EQ(median(std::vector<float>{4, 1, 3, 2}), 2.5f);
  std::vector<float> v{9, 5, 7, 6};
  // Both ends of a range are included: 1 to 3 takes 5, 7 and 6, while 1 to 2 averages 5 and 7.
  EXPECT_EQ(median(v, 1, 3), 6.0f);
  EXPECT_EQ(VecMedian(v, 1, 2), 6.0f);
  EXPECT_EQ(VecMedian(v, 0, 0), 9.0f);

  // Slot 0 holds 100 to show which helpers skip it: the maximum, sum and length start at slot 1,
  // but MaxBandVector includes it.
  std::vector<float> w{100, 2, -3, 5};
  EXPECT_EQ(IndexMax(w), 3);
  EXPECT_EQ(ValueMax(w), 5.0f);
  EXPECT_EQ(MaxBandVector(w), 100.0f);
  EXPECT_EQ(sum(w), 4.0f);
  EXPECT_EQ(sum(w, 2, 1), 0.0f);
  EXPECT_EQ(length(w), 3);
  // The extracted range is again stored from slot 1, behind a zero.
  EXPECT_EQ(Extract(w, 2, 3), (std::vector<float>{0, -3, 5}));
  EXPECT_NEAR(
      StdDev(w, 1, 3),
      std::sqrt(((2 - 4 / 3.0) * (2 - 4 / 3.0) + (-3 - 4 / 3.0) * (-3 - 4 / 3.0) + (5 - 4 / 3.0) * (5 - 4 / 3.0)) / 2),
      1e-5);
  // A single value has no spread; the n - 1 divisor used above would be zero here.
  EXPECT_EQ(StdDev(w, 2, 2), 0.0f);
  Rectify(w);
  EXPECT_EQ(w, (std::vector<float>{100, 2, 0, 5}));
  // Slots from 1 on are divided by 100, the maximum with slot 0 included, and slot 0 itself stays
  // as it was.
  NormalizeInplace(w);
  EXPECT_EQ(w, (std::vector<float>{100, 0.02f, 0, 0.05f}));
}

TEST(FileNames, ExtensionsAreCut) {
  EXPECT_EQ(RemoveFileExtension("/music/song.mp3"), "/music/song");
  EXPECT_EQ(RemoveFileExtension("/music/song.m4a"), "/music/song");
  EXPECT_EQ(RemoveFileExtension("ab"), "ab");
  TamuSync sync;
  EXPECT_EQ(sync.CreateFilePathFromAudioPath("/x/track.mp3", ".tamu"), "/x/track.tamu");
  // Unlike the call above, this one takes the path from the object and drops the directory as well
  // as the extension.
  sync.audioPath = "/x/y/track.m4a";
  EXPECT_EQ(sync.CreateMainTamuFileNameFromAudioPath(), "track");
}

}  // namespace
