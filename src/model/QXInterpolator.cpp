#include "model/QXInterpolator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VX_INTERPOLATOR_X86 1
#endif

// The results must be the same bytes on every path and every machine: no
// multiply-add fusing anywhere in this file (a fused a * b + c rounds once
// and moves .5 roundings of the 8-bit output).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace Vistarix {

// ---- aligned blocks ----

AlignedMemory128::AlignedMemory128(size_t size) : mMemory(nullptr), mSize(size) {
  const size_t rounded = (std::max<size_t>(size, 1) + 15) & ~size_t(15);
  mMemory = std::aligned_alloc(16, rounded);
  if (!mMemory) throw std::bad_alloc();
  std::memset(mMemory, 0, rounded);
}

AlignedMemory128::~AlignedMemory128() { std::free(mMemory); }

AlignedMemory128Ptr CreateAlignedMemory128(size_t size) { return AlignedMemory128Ptr(new AlignedMemory128(size)); }

// ---- the identity grid ----

namespace {

constexpr uint8_t kGridByte[16] = {0, 18, 36, 55, 73, 91, 109, 128, 146, 164, 182, 200, 219, 237, 255, 255};

struct IdentityTableU8 {
  uint8_t bytes[kInterpolationTableU8Bytes];
  constexpr IdentityTableU8() : bytes() {
    for (size_t o = 0; o < 16; ++o)
      for (size_t m = 0; m < 16; ++m)
        for (size_t i = 0; i < 16; ++i) {
          const size_t at = 4 * (o * 256 + m * 16 + i);
          bytes[at + 0] = kGridByte[o];
          bytes[at + 1] = kGridByte[m];
          bytes[at + 2] = kGridByte[i];
          bytes[at + 3] = 255;
        }
  }
};
constexpr IdentityTableU8 kIdentityTableU8{};

// Grid value of index k: min(k, 14) / 14 in single precision.
inline float GridValue(size_t k) { return float(std::min<size_t>(k, 14)) / 14.0f; }
inline float ClampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0
// trunc(c x 255 + 0.5) in single precision; c is within [0, 1] up to rounding.
inline uint8_t ToByte(float c) {
  const float x = c * 255.0f + 0.5f;
  return uint8_t(x > 0.0f ? (x < 255.0f ? int(x) : 255) : 0);
}

constexpr float kScaleU8 = 14.0f / 255.0f;  // 0.054901961 in single precision
constexpr float kScaleF32 = 14.0f;

// The processor-bound executor, created by the first interpolator and never
// destroyed: frames may still be recoloured on other threads while the
// process exits.
boost::shared_ptr<tovcore::threads::CPUBoundExecutor>* sAsyncExecutorPtr = nullptr;
std::once_flag sAsyncExecutorOnce;

// ---- the reference procedure: one pixel at a time ----

void InterpolatePixel(const float* table, const float in[3], float out[4]) {
  int index[3];
  float frac[3];
  for (int c = 0; c < 3; ++c) {
    index[c] = int(in[c]);
    frac[c] = in[c] - float(index[c]);
  }
  // Channels 0, 1, 2 are blue, green, red; the table is indexed (blue, green, red).
  const int ib = index[0], ig = index[1], ir = index[2];
  const float fb = frac[0], fg = frac[1], fr = frac[2];
  const float wb = 1.0f - fb, wg = 1.0f - fg, wr = 1.0f - fr;
  auto entry = [table](int b, int g, int r) { return table + 4 * (b * 256 + g * 16 + r); };
  for (int c = 0; c < 4; ++c) {
    float a[2][2];  // [b][r], along green first
    for (int b = 0; b < 2; ++b)
      for (int r = 0; r < 2; ++r) a[b][r] = entry(ib + b, ig, ir + r)[c] * wg + entry(ib + b, ig + 1, ir + r)[c] * fg;
    float cr[2];  // then along blue
    for (int r = 0; r < 2; ++r) cr[r] = a[0][r] * wb + a[1][r] * fb;
    out[c] = cr[0] * wr + cr[1] * fr;  // then along red
  }
}

void ReferenceRange(const float* table, void* pixels, size_t first, size_t end, QXChannelBitDepth depth) {
  if (depth == kQXChannelBitDepth8u) {
    uint8_t* p = static_cast<uint8_t*>(pixels) + 4 * first;
    for (size_t n = first; n < end; ++n, p += 4) {
      const float in[3] = {float(p[0]) * kScaleU8, float(p[1]) * kScaleU8, float(p[2]) * kScaleU8};
      float out[4];
      InterpolatePixel(table, in, out);
      p[0] = ToByte(out[0]);
      p[1] = ToByte(out[1]);
      p[2] = ToByte(out[2]);
    }
  } else {
    float* p = static_cast<float*>(pixels) + 4 * first;
    for (size_t n = first; n < end; ++n, p += 4) {
      float v[3];
      std::memcpy(v, p, sizeof v);
      const float in[3] = {ClampUnit(v[0]) * kScaleF32, ClampUnit(v[1]) * kScaleF32, ClampUnit(v[2]) * kScaleF32};
      float out[4];
      InterpolatePixel(table, in, out);
      std::memcpy(p, out, 3 * sizeof(float));
    }
  }
}

// ---- the vector paths ----
//
// Entries (b, g, r) and (b, g, r + 1) lie side by side, so one 256-bit load
// takes both red neighbours: four loads give a pixel's eight corners. Two
// pixels go through together: their channels, weights and results share one
// 256-bit register, the first pixel in the low half and the second in the
// high half. The lerps run in the order of the reference (green, blue, red)
// with separate multiplies and adds, so every lane computes exactly the
// reference's value.

#ifdef VX_INTERPOLATOR_X86

// Two pixels looked up at once. `eP` and `eQ` point at entry (ib, ig, ir) of
// each; `w` and `f` hold 1 - fraction and fraction of blue, green and red,
// [b g r - | b g r -] for the first and the second pixel. Answers the two
// results the same way, [b g r a | b g r a].
__attribute__((target("avx2"))) inline __m256 LerpPair(const float* eP, const float* eQ, __m256 w, __m256 f) {
  // Green and blue weights, each pixel's across all eight lanes (its two
  // red neighbours); red weights, each pixel's across its own half.
  const __m256 wg = _mm256_permute_ps(w, 0x55), fg = _mm256_permute_ps(f, 0x55);
  const __m256 wb = _mm256_permute_ps(w, 0x00), fb = _mm256_permute_ps(f, 0x00);
  const __m256 wgP = _mm256_permute2f128_ps(wg, wg, 0x00), fgP = _mm256_permute2f128_ps(fg, fg, 0x00);
  const __m256 wgQ = _mm256_permute2f128_ps(wg, wg, 0x11), fgQ = _mm256_permute2f128_ps(fg, fg, 0x11);
  const __m256 wbP = _mm256_permute2f128_ps(wb, wb, 0x00), fbP = _mm256_permute2f128_ps(fb, fb, 0x00);
  const __m256 wbQ = _mm256_permute2f128_ps(wb, wb, 0x11), fbQ = _mm256_permute2f128_ps(fb, fb, 0x11);
  const __m256 aP0 =
      _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(eP), wgP), _mm256_mul_ps(_mm256_loadu_ps(eP + 64), fgP));
  const __m256 aP1 =
      _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(eP + 1024), wgP), _mm256_mul_ps(_mm256_loadu_ps(eP + 1088), fgP));
  const __m256 aQ0 =
      _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(eQ), wgQ), _mm256_mul_ps(_mm256_loadu_ps(eQ + 64), fgQ));
  const __m256 aQ1 =
      _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(eQ + 1024), wgQ), _mm256_mul_ps(_mm256_loadu_ps(eQ + 1088), fgQ));
  const __m256 cP = _mm256_add_ps(_mm256_mul_ps(aP0, wbP), _mm256_mul_ps(aP1, fbP));  // [C(ir) | C(ir + 1)]
  const __m256 cQ = _mm256_add_ps(_mm256_mul_ps(aQ0, wbQ), _mm256_mul_ps(aQ1, fbQ));
  const __m256 lower = _mm256_permute2f128_ps(cP, cQ, 0x20), upper = _mm256_permute2f128_ps(cP, cQ, 0x31);
  return _mm256_add_ps(_mm256_mul_ps(lower, _mm256_permute_ps(w, 0xAA)),
                       _mm256_mul_ps(upper, _mm256_permute_ps(f, 0xAA)));
}

// Scaled channels of two pixels, [b g r a | b g r a], into their weights and
// the float offsets of their entries (ib, ig, ir) at offsets[0] and
// offsets[4]. The alpha lanes give weights that are never used.
__attribute__((target("avx2"))) inline void PairWeights(__m256 x, __m256& w, __m256& f, int32_t offsets[8]) {
  // Shifted by 10, 6 and 2, the indices sum to 4 x (ib x 256 + ig x 16 + ir); alpha is shifted out.
  const __m256i shift = _mm256_setr_epi32(10, 6, 2, 32, 10, 6, 2, 32);
  const __m256i index = _mm256_cvttps_epi32(x);
  f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(index));
  w = _mm256_sub_ps(_mm256_set1_ps(1.0f), f);
  _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), _mm256_sllv_epi32(index, shift));
  offsets[0] += offsets[1] + offsets[2];
  offsets[4] += offsets[5] + offsets[6];
}

// `count` is a multiple of 8.
__attribute__((target("avx2"))) void RangeU8AVX2(const float* table, uint8_t* p, size_t count) {
  const __m256 scale = _mm256_set1_ps(kScaleU8);
  const __m256 k255 = _mm256_set1_ps(255.0f), kHalf = _mm256_set1_ps(0.5f);
  const __m256i pixelOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i colourMask = _mm256_set1_epi32(0x00FFFFFF);
  alignas(32) int32_t offsets[4][8];
  for (size_t n = 0; n < count; n += 8, p += 32) {
    // All four pairs' weights first, then their lookups: the loads of one
    // pair never wait for the offsets of the next.
    __m256 w[4], f[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * k));
      PairWeights(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), scale), w[k], f[k], offsets[k]);
    }
    __m256i out[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 r = LerpPair(table + offsets[k][0], table + offsets[k][4], w[k], f[k]);
      out[k] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(r, k255), kHalf));
    }
    // Packed to bytes the pixels stand in the order 0 2 4 6 1 3 5 7.
    const __m256i packed =
        _mm256_packus_epi16(_mm256_packus_epi32(out[0], out[1]), _mm256_packus_epi32(out[2], out[3]));
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_blendv_epi8(pixels, _mm256_permutevar8x32_epi32(packed, pixelOrder), colourMask));
  }
}

// `count` is a multiple of 2.
__attribute__((target("avx2"))) void RangeF32AVX2(const float* table, float* p, size_t count) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(kScaleF32);
  alignas(32) int32_t offsets[8];
  for (size_t n = 0; n < count; n += 2, p += 8) {
    const __m256 pixels = _mm256_loadu_ps(p);
    // max(v, 0) answers 0 for NaN (its second operand), then min(., 1).
    __m256 w, f;
    PairWeights(_mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(pixels, zero), one), scale), w, f, offsets);
    const __m256 r = LerpPair(table + offsets[0], table + offsets[4], w, f);
    _mm256_storeu_ps(p, _mm256_blend_ps(r, pixels, 0x88));  // alpha from the pixels
  }
}

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif  // VX_INTERPOLATOR_X86

void RunRange(const float* table, void* pixels, size_t first, size_t end, QXChannelBitDepth depth) {
  if (first >= end) return;
#ifdef VX_INTERPOLATOR_X86
  if (HasAVX2()) {
    if (depth == kQXChannelBitDepth8u) {
      const size_t body = (end - first) & ~size_t(7);
      RangeU8AVX2(table, static_cast<uint8_t*>(pixels) + 4 * first, body);
      first += body;
    } else {
      const size_t body = (end - first) & ~size_t(1);
      RangeF32AVX2(table, static_cast<float*>(pixels) + 4 * first, body);
      first += body;
    }
  }
#endif
  ReferenceRange(table, pixels, first, end, depth);  // the tail (or every pixel without AVX2), one at a time
}

}  // namespace

const uint8_t (&kSV_Identity)[kInterpolationTableU8Bytes] = kIdentityTableU8.bytes;

// ---- the unit split ----

std::pair<size_t, size_t> InterpolationUnitRange(size_t pixelCount, size_t units, size_t unit) {
  if (units == 0 || unit >= units) return {pixelCount, pixelCount};
  const size_t size = (pixelCount / units + 3) & ~size_t(3);
  const size_t first = std::min(unit * size, pixelCount);
  const size_t end = unit + 1 == units ? pixelCount : std::min((unit + 1) * size, pixelCount);
  return {first, end};
}

size_t InterpolationUnitCount() { return size_t(std::max(1, tovcore::threads::CPUCount() / 2)); }

size_t InterpolationChunkCount(size_t pixelCount, size_t threads) {
  // A chunk takes a thread a fraction of a millisecond: a thread that starts
  // late, or is held up, leaves its share to the others.
  constexpr size_t kChunksPerThread = 8;
  constexpr size_t kMinimumChunkPixels = 16384;
  if (threads <= 1) return 1;
  return std::max<size_t>(1, std::min(threads * kChunksPerThread, pixelCount / kMinimumChunkPixels));
}

void Interpolate3DReference(const Padded3DInterpolationEntryF32* table, void* pixels, size_t firstPixel,
                            size_t endPixel, QXChannelBitDepth depth) {
  if (!table || !pixels || (depth != kQXChannelBitDepth8u && depth != kQXChannelBitDepth32f)) return;
  ReferenceRange(table->component, pixels, firstPixel, endPixel, depth);
}

// ---- the interpolator ----

boost::shared_ptr<QXInterpolator> QXInterpolator::Create(boost::shared_ptr<_QXOutputOptions> first,
                                                         boost::shared_ptr<_QXOutputOptions> second) {
  boost::shared_ptr<QXInterpolator> interpolator(new QXInterpolator);
  std::call_once(sAsyncExecutorOnce, [] {
    sAsyncExecutorPtr =
        new boost::shared_ptr<tovcore::threads::CPUBoundExecutor>(tovcore::threads::CreateCPUBoundExecutor());
  });
  if (first || second) interpolator->Build(first, second);
  return interpolator;
}

void QXInterpolator::Build(const boost::shared_ptr<_QXOutputOptions>& first,
                           const boost::shared_ptr<_QXOutputOptions>& second) {
  try {
    mTableU8 = CreateAlignedMemory128(kInterpolationTableU8Bytes);
    mTableF32 = CreateAlignedMemory128(kInterpolationTableF32Bytes);
    auto* f32 = static_cast<Padded3DInterpolationEntryF32*>(mTableF32->Get());
    auto* u8 = static_cast<uint8_t*>(mTableU8->Get());
    for (size_t o = 0; o < 16; ++o)
      for (size_t m = 0; m < 16; ++m)
        for (size_t i = 0; i < 16; ++i) {
          float* e = f32[o * 256 + m * 16 + i].component;
          e[0] = ClampUnit(GridValue(o));
          e[1] = ClampUnit(GridValue(m));
          e[2] = ClampUnit(GridValue(i));
          e[3] = 1.0f;
        }
    std::memcpy(u8, kSV_Identity, kInterpolationTableU8Bytes);
    if (first) ApplyTable(*first);
    if (second) ApplyTable(*second);
    for (size_t n = 0; n < kInterpolationEntryCount; ++n) {
      u8[4 * n + 0] = ToByte(f32[n].component[0]);
      u8[4 * n + 1] = ToByte(f32[n].component[1]);
      u8[4 * n + 2] = ToByte(f32[n].component[2]);
      u8[4 * n + 3] = 255;
    }
    mIsIdentity = std::memcmp(u8, kSV_Identity, kInterpolationTableU8Bytes) == 0;
  } catch (const std::exception& e) {
    // A half-built table would turn every frame black: act as the identity.
    mTableF32.reset();
    mTableU8.reset();
    mIsIdentity = true;
    TOV_TRACE("QXInterpolator", 1, "QXInterpolator::Create failed, using the identity: " << e.what());
  }
  mDirty = true;
}

void QXInterpolator::ApplyTable(const _QXOutputOptions& options) {
  AlignedMemory128Ptr look = CreateAlignedMemory128(kInterpolationTableF32Bytes);
  auto* t = static_cast<Padded3DInterpolationEntryF32*>(look->Get());
  for (size_t o = 0; o < 16; ++o)
    for (size_t m = 0; m < 16; ++m)
      for (size_t i = 0; i < 16; ++i) {
        const size_t r = std::min<size_t>(i, 14), g = std::min<size_t>(m, 14), b = std::min<size_t>(o, 14);
        const uint8_t* rgb = options.lookTable + 3 * (b * 225 + g * 15 + r);
        float* e = t[o * 256 + m * 16 + i].component;
        e[0] = ClampUnit(float(rgb[2]) / 255.0f);
        e[1] = ClampUnit(float(rgb[1]) / 255.0f);
        e[2] = ClampUnit(float(rgb[0]) / 255.0f);
        e[3] = 1.0f;
      }
  // The current table, read as 4096 float pixels, is looked up through the new look.
  RunRange(t->component, mTableF32->Get(), 0, kInterpolationEntryCount, kQXChannelBitDepth32f);
  mDirty = true;
}

void QXInterpolator::Interpolate3D(void* pixels, unsigned int byteCount, QXChannelBitDepth depth) const {
  if (mIsIdentity || !mTableF32 || !pixels) return;
  if (depth != kQXChannelBitDepth8u && depth != kQXChannelBitDepth32f) return;
  const size_t count = depth == kQXChannelBitDepth8u ? byteCount / 4 : byteCount / 16;
  if (count == 0) return;
  const float* table = static_cast<const float*>(mTableF32->Get());
  const size_t threads = InterpolationUnitCount();
  const size_t chunks = InterpolationChunkCount(count, threads);
  if (chunks == 1) {
    RunRange(table, pixels, 0, count, depth);  // too small to share: no worker is woken
    return;
  }
  auto task = [&](int chunk) {
    const std::pair<size_t, size_t> range = InterpolationUnitRange(count, chunks, size_t(chunk));
    RunRange(table, pixels, range.first, range.second, depth);
  };
  if (sAsyncExecutorPtr && *sAsyncExecutorPtr)
    (*sAsyncExecutorPtr)->ExecuteOnProcessors(task, int(chunks), int(threads));
  else
    tovcore::threads::ExecuteCPUBoundTask(task, int(chunks), int(threads));
}

void QXInterpolator::Interpolate3DRange(void* pixels, size_t firstPixel, size_t endPixel,
                                        QXChannelBitDepth depth) const {
  if (mIsIdentity || !mTableF32 || !pixels) return;
  if (depth != kQXChannelBitDepth8u && depth != kQXChannelBitDepth32f) return;
  RunRange(static_cast<const float*>(mTableF32->Get()), pixels, firstPixel, endPixel, depth);
}

const uint8_t* QXInterpolator::GetInterpolationTableU8() const {
  if (mTableU8) return static_cast<const uint8_t*>(mTableU8->Get());
  // Built on first need and never destroyed: the display's render thread
  // may still read it while the process exits.
  static const AlignedMemory128Ptr* const sStaticIdentityTable = [] {
    AlignedMemory128Ptr block = CreateAlignedMemory128(kInterpolationTableU8Bytes);
    std::memcpy(block->Get(), kSV_Identity, kInterpolationTableU8Bytes);
    return new AlignedMemory128Ptr(block);
  }();
  return static_cast<const uint8_t*>((*sStaticIdentityTable)->Get());
}

const Padded3DInterpolationEntryF32* QXInterpolator::GetInterpolationTableF32() const {
  return mTableF32 ? static_cast<const Padded3DInterpolationEntryF32*>(mTableF32->Get()) : nullptr;
}

// ---- diagnostics ----

namespace {
void WriteFile(const void* bytes, size_t size, const char* path) {
  if (!bytes || !path) return;
  std::FILE* file = std::fopen(path, "wb");
  if (!file) return;
  std::fwrite(bytes, 1, size, file);
  std::fclose(file);
}
}  // namespace

void DumpInternalTable(const Padded3DInterpolationEntryF32* table, const char* path) {
  WriteFile(table, kInterpolationTableF32Bytes, path);
}

void DumpInputTable(boost::shared_ptr<_QXOutputOptions> options, const char* path) {
  if (options) WriteFile(options->lookTable, QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE, path);
}

}  // namespace Vistarix
