// The 128-byte header (version 6) in front of every frame buffer, in the
// byte layout shared with other applications and the host (little-endian).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tovmediatypes {

struct VideoFrameHeader {
  uint32_t headerSize;        // 0: 128
  uint32_t version;           // 4: 6
  uint32_t totalSize;         // 8: header and pixels, in bytes
  uint32_t formatName;        // 12: four-character code, first character first
  uint32_t formatProperties;  // 16: property word
  int32_t boundsLeft;         // 20
  int32_t boundsTop;          // 24
  int32_t boundsRight;        // 28: the width
  int32_t boundsBottom;       // 32: the height
  uint32_t fieldType;         // 36
  uint32_t field40;           // 40: 1
  uint32_t field44;           // 44
  uint32_t field48;           // 48
  int32_t width2;             // 52
  int32_t height2;            // 56
  uint32_t parNumerator;      // 60
  uint32_t parDenominator;    // 64
  int32_t rowBytes;           // 68
  uint32_t field72;           // 72
  uint32_t field76;           // 76
  int32_t width3;             // 80
  int32_t height3;            // 84
  uint32_t field88;           // 88
  uint32_t extraOffset;       // 92: pixels start this far past the 128 bytes (version 6 and later)
  uint8_t reserved[32];       // 96

  static constexpr uint32_t kSize = 128;
  static constexpr uint32_t kVersion = 6;

  // Offset of the first pixel from the header's address.
  size_t PixelOffset() const { return size_t(kSize) + (version > 5 ? size_t(extraOffset) : 0); }
  bool HasPixels() const { return totalSize > kSize; }
};

static_assert(sizeof(VideoFrameHeader) == 128, "the frame header is 128 bytes");
static_assert(offsetof(VideoFrameHeader, formatName) == 12, "frame header layout");
static_assert(offsetof(VideoFrameHeader, formatProperties) == 16, "frame header layout");
static_assert(offsetof(VideoFrameHeader, boundsLeft) == 20, "frame header layout");
static_assert(offsetof(VideoFrameHeader, fieldType) == 36, "frame header layout");
static_assert(offsetof(VideoFrameHeader, parNumerator) == 60, "frame header layout");
static_assert(offsetof(VideoFrameHeader, rowBytes) == 68, "frame header layout");
static_assert(offsetof(VideoFrameHeader, width3) == 80, "frame header layout");
static_assert(offsetof(VideoFrameHeader, extraOffset) == 92, "frame header layout");
static_assert(offsetof(VideoFrameHeader, reserved) == 96, "frame header layout");

}  // namespace tovmediatypes
