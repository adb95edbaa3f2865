// The 128-byte version-6 frame header in front of every frame buffer of the
// layer model (tovmediatypes::VideoFrameHeader, little-endian), how this
// system writes it and how a reader checks one it did not write.
//
// For readers (the display's texture upload among them):
//   - the first pixel is at the header + 128, plus the extra offset (byte 92)
//     when the version (byte 4) is greater than 5: FrameBaseAddress;
//   - a header whose total size (byte 8) is 128 or less carries no pixels:
//     FrameHasPixels;
//   - row bytes (byte 68) describe rows only for uncompressed packed formats
//     (IsUncompressedFormat); for any other format they hold the whole pixel
//     size, so never compute rowBytes x height for them.
#pragma once
#include <cstdint>
#include <cstddef>

#include "tovmediatypes/PixelFormat.h"
#include "tovmediatypes/VideoFrameHeader.h"

static_assert(sizeof(size_t) >= 8, "pixel offsets are computed in 64 bits");

namespace Vistarix {

// The largest width or height of a frame this system makes.
constexpr int32_t kQXMaxFrameDimension = 16384;

// Bits 14 to 19 of a properties word are binary 010000: bits 14-17 clear,
// bit 18 set, bit 19 clear.
inline bool IsUncompressedFormat(tovmediatypes::PixelFormatProperties word) { return ((word >> 14) & 0x3Fu) == 0x10u; }

// Writes the header of a frame this system makes: zeroes its 128 bytes, then
// 128, version 6, the total size, the format's name and properties, bounds
// 0, 0, width, height, the field type, 1 at byte 40, the size again at bytes
// 52 and 80, the aspect ratio, the row bytes; the extra offset stays 0.
void WriteFrameHeader(tovmediatypes::VideoFrameHeader& header, uint32_t totalSize,
                      const tovmediatypes::PixelFormat& format, int32_t width, int32_t height, uint32_t fieldType,
                      uint32_t parNumerator, uint32_t parDenominator, int32_t rowBytes);
// Writes the header of an own 8-bit BGRA frame: 128, version 6, the total
// size, "bgra", the properties of kPixelFormat_BGRA_4444_8u, the size in its
// three places, the aspect ratio, the row bytes, extra offset 0, the rest 0.
void WriteBGRAFrameHeader(tovmediatypes::VideoFrameHeader& header, uint32_t totalSize, int32_t width, int32_t height,
                          uint32_t parNumerator, uint32_t parDenominator, int32_t rowBytes);

inline bool FrameHasPixels(const tovmediatypes::VideoFrameHeader* header) { return header && header->HasPixels(); }
// Offset of the first pixel from the header, in 64 bits (128 + a hostile
// extra offset must not wrap).
inline uint64_t FramePixelOffset(const tovmediatypes::VideoFrameHeader& header) { return header.PixelOffset(); }
inline const uint8_t* FrameBaseAddress(const tovmediatypes::VideoFrameHeader* header) {
  return header ? reinterpret_cast<const uint8_t*>(header) + FramePixelOffset(*header) : nullptr;
}

// Checks a header found at the start of a block of `available` bytes that
// another process (or the host) wrote: header size 128, a version from 1 to
// 6, a total size within the block, and, when it carries pixels, a positive
// size and row bytes whose rows (or whole pixel area, for formats that are not
// uncompressed) end within the block after the extra offset. Null when
// usable, otherwise why not.
const char* CheckFrameHeader(const tovmediatypes::VideoFrameHeader* header, uint64_t available);

}  // namespace Vistarix
