/*
 * Writes the header that precedes a frame's pixels and checks such a header against the size of
 * its block before the pixels are used. The checker returns null for an acceptable header and
 * otherwise a fixed text naming the first failed test. Its order matters: the block must be known
 * to hold a header before any field is read, and sizes must be positive before they are cast to
 * unsigned.
 */
#include "model/QXFrameHeader.h"

#include <cstring>

namespace Vistarix {

using tovmediatypes::VideoFrameHeader;

void WriteFrameHeader(VideoFrameHeader& h, uint32_t totalSize, const tovmediatypes::PixelFormat& format, int32_t width,
                      int32_t height, uint32_t fieldType, uint32_t parNumerator, uint32_t parDenominator,
                      int32_t rowBytes) {
  // Fields not assigned below stay zero.
  std::memset(&h, 0, sizeof h);
  h.headerSize = VideoFrameHeader::kSize;
  h.version = VideoFrameHeader::kVersion;
  h.totalSize = totalSize;
  h.formatName = format.name;
  h.formatProperties = format.properties;
  h.boundsRight = width;
  h.boundsBottom = height;
  h.fieldType = fieldType;
  h.field40 = 1;
  h.width2 = h.width3 = width;
  h.height2 = h.height3 = height;
  h.parNumerator = parNumerator;
  h.parDenominator = parDenominator;
  h.rowBytes = rowBytes;
}

void WriteBGRAFrameHeader(VideoFrameHeader& h, uint32_t totalSize, int32_t width, int32_t height, uint32_t parNumerator,
                          uint32_t parDenominator, int32_t rowBytes) {
  WriteFrameHeader(h, totalSize, tovmediatypes::kPixelFormat_BGRA_4444_8u, width, height, 0, parNumerator,
                   parDenominator, rowBytes);
}

const char* CheckFrameHeader(const VideoFrameHeader* h, uint64_t available) {
  if (!h) return "no header";
  if (available < VideoFrameHeader::kSize) return "block smaller than a header";
  if (h->headerSize != VideoFrameHeader::kSize) return "header size is not 128";
  if (h->version < 1 || h->version > VideoFrameHeader::kVersion) return "unknown header version";
  if (h->totalSize > available) return "total size beyond the block";
  // A total of 128 or less describes a header alone and passes without a picture size.
  if (h->totalSize <= VideoFrameHeader::kSize) return nullptr;  // no pixels: nothing more to check
  if (h->boundsRight <= 0 || h->boundsBottom <= 0 || h->rowBytes <= 0) return "no picture size or row bytes";
  const uint64_t first = FramePixelOffset(*h);
  uint64_t bytes = uint64_t(h->rowBytes);
  if (IsUncompressedFormat(h->formatProperties)) {
    const uint32_t bpp =
        tovmediatypes::PixelFormatBytesPerPixel(tovmediatypes::PixelFormat(h->formatName, h->formatProperties));
    // Widened to 64 bits so the product cannot overflow. At 4 bytes a pixel, a width of 1920 needs
    // rows of at least 7680 bytes; a format whose pixel size comes back as 0 skips this test.
    if (bpp && uint64_t(h->rowBytes) < uint64_t(h->boundsRight) * bpp) return "rows shorter than the width";
    bytes = uint64_t(h->rowBytes) * uint64_t(h->boundsBottom);
  }
  // Testing the offset first keeps the subtraction from wrapping below zero, and subtracting
  // avoids a sum that could overflow.
  if (first > available || bytes > available - first) return "pixels beyond the block";
  return nullptr;
}

}  // namespace Vistarix
