/*
 * Copies a rendered frame out of a mapped block into memory the caller owns. The header is checked
 * first, and that check also yields the byte count which sizes the copy; the block is unmapped
 * again whether or not the header passed.
 */
#include "media/ClipFrameCopy.h"

#include <cstring>
#include <limits>

#include "base/KroffTypes.h"
#include "model/QXFrameHeader.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

namespace {
using tovmediatypes::VideoFrameHeader;

// The reason a mapped header cannot be copied from, or null.
const char* CheckCopyableHeader(const VideoFrameHeader* h, uint64_t available, uint64_t& bytes) {
  if (const char* why = CheckFrameHeader(h, available)) return why;
  if (!IsUncompressedFormat(h->formatProperties)) return "not a packed pixel format";
  if (h->boundsRight < 1 || h->boundsRight > kQXMaxFrameDimension || h->boundsBottom < 1 ||
      h->boundsBottom > kQXMaxFrameDimension)
    return "frame size out of range";
  if (h->rowBytes <= 0) return "row bytes not positive";
  const uint32_t bpp =
      tovmediatypes::PixelFormatBytesPerPixel(tovmediatypes::PixelFormat(h->formatName, h->formatProperties));
  // A format with no known pixel size (0) skips this test. At 4 bytes a pixel, a width of 1920
  // needs rows of at least 7680 bytes.
  if (bpp != 0 && uint64_t(h->rowBytes) < uint64_t(h->boundsRight) * bpp) return "rows shorter than the width";
  bytes = uint64_t(h->rowBytes) * uint64_t(h->boundsBottom);
  // The count is stored in the record's int32_t dataSize.
  if (bytes > uint64_t(std::numeric_limits<int32_t>::max())) return "pixel data over 2 GB";
  const uint64_t first = FramePixelOffset(*h);
  // Testing `first` on its own keeps the subtraction from wrapping below zero; adding the two
  // instead could overflow.
  if (first > available || bytes > available - first) return "pixels beyond the block";
  return nullptr;
}
}  // namespace

bool CopyFrameBlock(processcoordination::BinaryReference& block, ClipFrameCopy& out, std::string* why) {
  const uint64_t available = block.Size();
  if (available < VideoFrameHeader::kSize) {
    if (why) *why = "block smaller than a frame header";
    return false;
  }
  void* base = block.MapIntoCurrentProcess();
  if (!base) {
    if (why) *why = "block cannot be mapped";
    return false;
  }
  const auto* h = static_cast<const VideoFrameHeader*>(base);
  uint64_t bytes = 0;
  const char* bad = CheckCopyableHeader(h, available, bytes);
  if (!bad) {
    out.pixels.assign(FrameBaseAddress(h), FrameBaseAddress(h) + bytes);
    std::memset(&out.record, 0, sizeof out.record);
    out.record.rowBytes = h->rowBytes;
    out.record.width = h->boundsRight;
    out.record.height = h->boundsBottom;
    out.record.pixelAspectNumerator = h->parNumerator;
    out.record.pixelAspectDenominator = h->parDenominator;
    out.record.sameRowOrder = SameRowOrder(h->formatProperties) ? 1 : 0;
    out.record.dataSize = int32_t(bytes);
    // Taken after the assign, which may move the buffer. It points into this object's vector, so a
    // copied ClipFrameCopy would still point at the original's pixels.
    out.record.pixels = out.pixels.data();
    out.depth =
        h->formatName == tovmediatypes::kPixelFormat_BGRX_4444_32f.name ? kQXChannelBitDepth32f : kQXChannelBitDepth8u;
  }
  block.UnmapFromCurrentProcess(base);
  if (bad && why) *why = bad;
  return !bad;
}

}  // namespace Vistarix
