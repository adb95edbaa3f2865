/*
 * Checks transform sizes and runs real forward FFTs through KissFFT. A plan only fixes the size;
 * the work object built from it owns the KissFFT configuration that Forward uses.
 */
#include "os/FFT.h"

#include <kiss_fftr.h>

#include <string>

namespace os {

// Forward casts FFTComplex pointers to KissFFT's type.
static_assert(sizeof(FFTComplex) == sizeof(kiss_fft_cpx), "complex layouts differ");

RealFFTPlan::RealFFTPlan(int order) : mOrder(order) {
  if (order < kMinOrder || order > kMaxOrder)
    throw FFTError("real FFT of order " + std::to_string(order) + " is not supported (orders " +
                   std::to_string(kMinOrder) + " to " + std::to_string(kMaxOrder) + ")");
}

int RealFFTPlan::OrderOfSize(long long size) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 12 & 11 is 8.
  if (size < 1 || (size & (size - 1)) != 0) return -1;
  int order = 0;
  while ((1LL << order) < size) ++order;
  return order;
}

RealFFTWork::RealFFTWork(const RealFFTPlan& plan) : mSize(plan.Size()), mConfig(nullptr) {
  kiss_fftr_cfg cfg = kiss_fftr_alloc(mSize, 0, nullptr, nullptr);
  if (!cfg) throw FFTError("KissFFT refused a real FFT of " + std::to_string(mSize) + " points");
  mConfig = cfg;
}

RealFFTWork::~RealFFTWork() {
  if (mConfig) kiss_fftr_free(mConfig);
}

void RealFFTWork::Forward(const float* input, FFTComplex* output) {
  kiss_fftr(static_cast<kiss_fftr_cfg>(mConfig), input, reinterpret_cast<kiss_fft_cpx*>(output));
}

}  // namespace os
