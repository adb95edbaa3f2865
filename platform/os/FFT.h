// Real forward FFT of power-of-two length, backed by KissFFT.
//
// A RealFFTPlan describes one transform size and is shared read-only by any
// number of callers. Each concurrent caller owns a RealFFTWork (KissFFT's real
// transform keeps scratch space inside its configuration, so one configuration
// must never serve two calls at once). Transforms are single-threaded.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace os {

// Raised when a transform cannot be planned (size out of range, no memory).
class FFTError : public std::runtime_error {
 public:
  explicit FFTError(const std::string& what) : std::runtime_error(what) {}
};

// One complex output value; X[k] = sum over n of x[n] * exp(-2 pi i k n / N).
struct FFTComplex {
  float re;
  float im;
};

class RealFFTPlan {
 public:
  static constexpr int kMinOrder = 1;   // 2 points
  static constexpr int kMaxOrder = 16;  // 65536 points

  // Plans a transform of 2^order points; throws FFTError outside 1..16.
  explicit RealFFTPlan(int order);

  // log2(size) when `size` is a power of two, else -1.
  static int OrderOfSize(long long size);

  int Order() const { return mOrder; }
  int Size() const { return 1 << mOrder; }
  // Number of complex output values, Size() / 2 + 1.
  int OutputSize() const { return Size() / 2 + 1; }

 private:
  int mOrder;
};

// The per-caller state of one transform size: KissFFT configuration with its
// twiddles and scratch. Not shareable between concurrent calls.
class RealFFTWork {
 public:
  // Throws FFTError when KissFFT refuses the configuration.
  explicit RealFFTWork(const RealFFTPlan& plan);
  ~RealFFTWork();
  RealFFTWork(const RealFFTWork&) = delete;
  RealFFTWork& operator=(const RealFFTWork&) = delete;

  int Size() const { return mSize; }

  // Forward transform of `input` (Size() floats) into `output`
  // (Size() / 2 + 1 values), unscaled. Input and output must not overlap.
  void Forward(const float* input, FFTComplex* output);

 private:
  int mSize;
  void* mConfig;  // kiss_fftr_cfg
};

}  // namespace os
