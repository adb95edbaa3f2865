// The colour lookup interpolator: one or two looks (output options) composed
// into a padded 16 x 16 x 16 table, applied to frames on the processor with
// trilinear interpolation, and kept as an 8-bit table that the display uploads
// as a 3D texture so that the GPU applies the same look.
//
// For the display device:
//   - GetInterpolationTableU8() answers 16384 bytes: 16 x 16 x 16 texels of
//     4 unsigned bytes in the order blue, green, red, 255 (upload as BGRA,
//     unsigned bytes). Texel (o, m, i) is at byte 4 x (o x 256 + m x 16 + i):
//     red index i along the first texture axis, green m along the second,
//     blue o along the third. Grid value of index k: min(k, 14) / 14, so the
//     texture coordinate of a channel value c in [0, 1] is (c x 14 + 0.5) / 16.
//   - The pointer stays valid while the interpolator lives (the identity
//     table lives for the whole process).
//   - The dirty flag says the table changed since the last upload. It is per
//     interpolator: a device that shows one interpolator on several textures
//     must remember per texture which interpolator it last uploaded.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroOutputOptions.h>

namespace Vistarix {

// One pixel of four unsigned 8-bit channels: blue, green, red, alpha.
struct QXPixelU8 {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t alpha;
};
static_assert(sizeof(QXPixelU8) == 4, "a pixel is 4 bytes");

// One heap block aligned to 16 bytes, freed with its owner.
class AlignedMemory128 {
 public:
  explicit AlignedMemory128(size_t size);
  ~AlignedMemory128();
  AlignedMemory128(const AlignedMemory128&) = delete;
  AlignedMemory128& operator=(const AlignedMemory128&) = delete;
  void* Get() const { return mMemory; }
  size_t Size() const { return mSize; }

 private:
  void* mMemory;
  size_t mSize;
};
using AlignedMemory128Ptr = boost::shared_ptr<AlignedMemory128>;
// A new zero-filled block of `size` bytes; throws std::bad_alloc.
AlignedMemory128Ptr CreateAlignedMemory128(size_t size);

// One float table entry: blue, green, red and a fourth component that is 1.0.
struct alignas(16) Padded3DInterpolationEntryF32 {
  float component[4];
};
static_assert(sizeof(Padded3DInterpolationEntryF32) == 16, "an entry is 16 bytes");

constexpr size_t kInterpolationGridSize = 16;
constexpr size_t kInterpolationEntryCount = 4096;
constexpr size_t kInterpolationTableF32Bytes = kInterpolationEntryCount * sizeof(Padded3DInterpolationEntryF32);
constexpr size_t kInterpolationTableU8Bytes = kInterpolationEntryCount * 4;

// The 8-bit table of the identity grid: entry (o, m, i) = {v(o), v(m), v(i), 255}
// with v = 0, 18, 36, 55, 73, 91, 109, 128, 146, 164, 182, 200, 219, 237, 255, 255.
extern const uint8_t (&kSV_Identity)[kInterpolationTableU8Bytes];

// The pixels [first, second) that work unit `unit` of `units` covers in a
// frame of `pixelCount` pixels. Every unit but the last covers P pixels,
// P = (N / U + 3) rounded down to a multiple of 4; the last covers the rest.
// No unit reaches past N; units that start at or past N are empty.
std::pair<size_t, size_t> InterpolationUnitRange(size_t pixelCount, size_t units, size_t unit);
// The number of threads that share one frame: half the processors, at
// least one.
size_t InterpolationUnitCount();
// The number of units a frame of `pixelCount` pixels is cut into for
// `threads` threads: several per thread, so that the threads share the
// frame as each comes free, but none below a few thousand pixels; one (no
// fan-out) for one thread or a small frame.
size_t InterpolationChunkCount(size_t pixelCount, size_t threads);

class QXInterpolator {
 public:
  // Builds the table that applies `first`, then `second`; either may be empty,
  // both empty give the identity. Records must hold a full look table (the
  // holders check the size words before keeping a record). A build that
  // fails leaves the identity, never a half-built table.
  static boost::shared_ptr<QXInterpolator> Create(boost::shared_ptr<_QXOutputOptions> first,
                                                  boost::shared_ptr<_QXOutputOptions> second);

  // Applies the look in place to `byteCount` bytes of pixels of depth 0 or 5
  // (other depths, and identity interpolators, leave them unchanged). Float
  // channels outside [0, 1] are looked up as their nearest end (NaN as 0).
  // Alpha is never written. Safe from any number of threads at once; the
  // work runs on the calling thread and processor-bound workers, half the
  // processors in all, and the call returns when all is done.
  void Interpolate3D(void* pixels, unsigned int byteCount, QXChannelBitDepth depth) const;
  // The same on the calling thread only, as one unit (for callers that split
  // the work themselves).
  void Interpolate3DRange(void* pixels, size_t firstPixel, size_t endPixel, QXChannelBitDepth depth) const;

  // The 8-bit table, or the shared identity table when there is none.
  const uint8_t* GetInterpolationTableU8() const;
  // The float table (4096 entries), null for an identity interpolator.
  const Padded3DInterpolationEntryF32* GetInterpolationTableF32() const;
  // True when frames pass through unchanged (no table, or the 8-bit table
  // equals kSV_Identity).
  bool IsIdentity() const { return mIsIdentity; }

  void SetClean() { mDirty = false; }
  void SetDirty() { mDirty = true; }
  bool IsDirty() const { return mDirty; }

 private:
  QXInterpolator() = default;
  void Build(const boost::shared_ptr<_QXOutputOptions>& first, const boost::shared_ptr<_QXOutputOptions>& second);
  void ApplyTable(const _QXOutputOptions& options);

  AlignedMemory128Ptr mTableF32;
  AlignedMemory128Ptr mTableU8;
  // Marked and cleared by the render threads of every surface that shows it.
  std::atomic<bool> mDirty{true};
  bool mIsIdentity = true;
};
using QXInterpolatorPtr = boost::shared_ptr<QXInterpolator>;

// Diagnostics: the 65536 raw bytes of a float table, or the 10125 bytes of a
// record's look table, into the file at `path` (created or truncated);
// nothing when the file cannot be opened.
void DumpInternalTable(const Padded3DInterpolationEntryF32* table, const char* path);
void DumpInputTable(boost::shared_ptr<_QXOutputOptions> options, const char* path);

// The reference form of the per-pixel procedure, one pixel at a time on
// plain floats; the fast paths give exactly its results.
void Interpolate3DReference(const Padded3DInterpolationEntryF32* table, void* pixels, size_t firstPixel,
                            size_t endPixel, QXChannelBitDepth depth);

}  // namespace Vistarix
