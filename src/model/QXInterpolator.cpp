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
// takes both red neighbours: four loads give the eight corners. The lerps run
// in the order of the reference (green, blue, red) with separate multiplies
// and adds, so every lane computes exactly the reference's value.

#ifdef VX_INTERPOLATOR_X86

// The eight corners around one pixel, at `e` (entry (ib, ig, ir)), weighed
// with the pixel's weights: 1 - f and f for blue, green and red.
__attribute__((target("avx2"))) inline __m128 LerpCorners(const float* e, const float* wb, const float* fb,
                                                          const float* wg, const float* fg, const float* wr,
                                                          const float* fr) {
  const __m256 l00 = _mm256_loadu_ps(e), l01 = _mm256_loadu_ps(e + 64);
  const __m256 l10 = _mm256_loadu_ps(e + 1024), l11 = _mm256_loadu_ps(e + 1088);
  const __m256 vwg = _mm256_broadcast_ss(wg), vfg = _mm256_broadcast_ss(fg);
  const __m256 a0 = _mm256_add_ps(_mm256_mul_ps(l00, vwg), _mm256_mul_ps(l01, vfg));
  const __m256 a1 = _mm256_add_ps(_mm256_mul_ps(l10, vwg), _mm256_mul_ps(l11, vfg));
  const __m256 c =
      _mm256_add_ps(_mm256_mul_ps(a0, _mm256_broadcast_ss(wb)), _mm256_mul_ps(a1, _mm256_broadcast_ss(fb)));
  const __m128 c0 = _mm256_castps256_ps128(c), c1 = _mm256_extractf128_ps(c, 1);
  return _mm_add_ps(_mm_mul_ps(c0, _mm_broadcast_ss(wr)), _mm_mul_ps(c1, _mm_broadcast_ss(fr)));
}

// `count` is a multiple of 8.
__attribute__((target("avx2"))) void RangeU8AVX2(const float* table, uint8_t* p, size_t count) {
  const __m256 scale = _mm256_set1_ps(kScaleU8);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  const __m128 k255 = _mm_set1_ps(255.0f), kHalf = _mm_set1_ps(0.5f);
  const __m128i colourMask = _mm_set1_epi32(0x00FFFFFF);
  alignas(32) int32_t offset[8];
  alignas(32) float weight[6][8];  // rows: 1 - f and f of blue, green, red
  for (size_t n = 0; n < count; n += 8, p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i index[3];
    for (int c = 0; c < 3; ++c) {
      const __m256 x =
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8 * c), byteMask)), scale);
      index[c] = _mm256_cvttps_epi32(x);
      const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(index[c]));
      _mm256_store_ps(weight[2 * c], _mm256_sub_ps(one, f));
      _mm256_store_ps(weight[2 * c + 1], f);
    }
    const __m256i entry =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(index[0], 8), _mm256_slli_epi32(index[1], 4)), index[2]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(offset), _mm256_slli_epi32(entry, 2));
    __m128i out[8];
    for (int j = 0; j < 8; ++j) {
      const __m128 r = LerpCorners(table + offset[j], &weight[0][j], &weight[1][j], &weight[2][j], &weight[3][j],
                                   &weight[4][j], &weight[5][j]);
      out[j] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(r, k255), kHalf));
    }
    const __m128i q0 = _mm_packus_epi16(_mm_packus_epi32(out[0], out[1]), _mm_packus_epi32(out[2], out[3]));
    const __m128i q1 = _mm_packus_epi16(_mm_packus_epi32(out[4], out[5]), _mm_packus_epi32(out[6], out[7]));
    const __m128i o0 = _mm256_castsi256_si128(v), o1 = _mm256_extracti128_si256(v, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_or_si128(_mm_and_si128(colourMask, q0), _mm_andnot_si128(colourMask, o0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16),
                     _mm_or_si128(_mm_and_si128(colourMask, q1), _mm_andnot_si128(colourMask, o1)));
  }
}

// `count` is a multiple of 4.
__attribute__((target("avx2"))) void RangeF32AVX2(const float* table, float* p, size_t count) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(kScaleF32);
  alignas(16) int32_t offset[4];
  alignas(16) float weight[6][4];  // rows: 1 - f and f of blue, green, red
  for (size_t n = 0; n < count; n += 4, p += 16) {
    __m128 px[4] = {_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12)};
    __m128 ch[4] = {px[0], px[1], px[2], px[3]};
    _MM_TRANSPOSE4_PS(ch[0], ch[1], ch[2], ch[3]);  // ch[c] holds channel c of the four pixels
    __m128i index[3];
    for (int c = 0; c < 3; ++c) {
      // max(v, 0) answers 0 for NaN (its second operand), then min(., 1).
      const __m128 x = _mm_mul_ps(_mm_min_ps(_mm_max_ps(ch[c], zero), one), scale);
      index[c] = _mm_cvttps_epi32(x);
      const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(index[c]));
      _mm_store_ps(weight[2 * c], _mm_sub_ps(one, f));
      _mm_store_ps(weight[2 * c + 1], f);
    }
    const __m128i entry =
        _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(index[0], 8), _mm_slli_epi32(index[1], 4)), index[2]);
    _mm_store_si128(reinterpret_cast<__m128i*>(offset), _mm_slli_epi32(entry, 2));
    for (int j = 0; j < 4; ++j) {
      const __m128 r = LerpCorners(table + offset[j], &weight[0][j], &weight[1][j], &weight[2][j], &weight[3][j],
                                   &weight[4][j], &weight[5][j]);
      _mm_storeu_ps(p + 4 * j, _mm_blend_ps(r, px[j], 0x8));  // alpha from the pixel
    }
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
      const size_t body = (end - first) & ~size_t(3);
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
  const size_t units = InterpolationUnitCount();
  const float* table = static_cast<const float*>(mTableF32->Get());
  auto task = [&](int unit) {
    const std::pair<size_t, size_t> range = InterpolationUnitRange(count, units, size_t(unit));
    RunRange(table, pixels, range.first, range.second, depth);
  };
  if (sAsyncExecutorPtr && *sAsyncExecutorPtr)
    (*sAsyncExecutorPtr)->ExecuteOnAllProcessors(task, int(units));
  else
    tovcore::threads::ExecuteCPUBoundTaskOnAllProcessors(task, int(units));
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
