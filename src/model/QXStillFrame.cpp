/*
 * Builds a picture in ordinary heap memory, as one block with the frame header in front and the
 * pixels behind it. Create checks the size, allocates the zeroed block, fills in the header and
 * hands the block to a new frame, which frees it on destruction. The other methods only read that
 * header or give out addresses inside the block, so an address obtained from a frame is good only
 * while the frame lives.
 */
#include "model/QXStillFrame.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "model/QXFrameHeader.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

using tovmediatypes::VideoFrameHeader;

boost::shared_ptr<QXStillFrame> QXStillFrame::Create(const QXVideoFrameInfo& info) {
  const int32_t width = info.bounds.right, height = info.bounds.bottom;
  // Checked before any size is computed, so the pixel size below is worked out from positive,
  // bounded dimensions only.
  if (width <= 0 || height <= 0 || width > kQXMaxFrameDimension || height > kQXMaxFrameDimension) {
    TOV_TRACE("QXStillFrame", 1, "QXStillFrame::Create: refused the size " << width << " x " << height);
    throw VistarixException(u"QXStillFrame::Create: frame size out of range", true, false);
  }
  const tovmediatypes::PixelFormat format = PixelFormatFromProperties(info.pixelProperties);
  const uint64_t pixelBytes = tovmediatypes::PixelFormatSize(format, width, height);
  const uint64_t total = VideoFrameHeader::kSize + pixelBytes;
  // The header's total size word has 32 bits. With a 128-byte header, 8294400 bytes of pixels give
  // a total of 8294528; the largest pixel area that passes is 4294967167 bytes.
  if (total > UINT32_MAX) {
    TOV_TRACE("QXStillFrame", 1, "QXStillFrame::Create: refused " << pixelBytes << " bytes of pixels");
    throw VistarixException(u"QXStillFrame::Create: frame too large", true, false);
  }
  // Zero-filled: a still frame may be handed to other processes, and a caller
  // that fills only part of it must not hand over old heap contents.
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, size_t(total)));
  // calloc reports failure by returning null, so it is turned into the exception callers expect
  // from an allocation.
  if (!buffer) throw std::bad_alloc();
  // A compressed format has no rows of fixed length; its whole pixel area is entered as a single
  // row.
  const int32_t rowBytes = IsUncompressedFormat(format.properties)
                               ? tovmediatypes::UncompressedPixelFormatRowBytes(format, width)
                               : int32_t(pixelBytes);
  const tovmediatypes::PixelAspectRatio par(info.pixelAspectNumerator, info.pixelAspectDenominator);
  auto* h = reinterpret_cast<VideoFrameHeader*>(buffer);
  h->headerSize = VideoFrameHeader::kSize;
  h->version = VideoFrameHeader::kVersion;
  h->totalSize = uint32_t(total);
  h->formatName = format.name;
  h->formatProperties = format.properties;
  h->boundsRight = width;
  h->boundsBottom = height;
  h->fieldType = uint32_t(info.fieldType);
  h->field40 = 1;
  h->width2 = h->width3 = width;
  h->height2 = h->height3 = height;
  h->parNumerator = par.GetNumerator();
  h->parDenominator = par.GetDenominator();
  h->rowBytes = rowBytes;
  boost::shared_ptr<QXStillFrame> frame;
  try {
    frame.reset(new QXStillFrame(buffer, tovcore::utility::Guid::CreateUnique()));
  } catch (...) {
    std::free(buffer);
    throw;
  }
  TOV_TRACE("QXStillFrame", 6,
            "QXStillFrame::Create(this, size)(w,h): (" << static_cast<const void*>(frame.get()) << ", " << total
                                                       << "),(" << width << ", " << height << ")");
  return frame;
}

QXStillFrame::QXStillFrame(uint8_t* buffer, const tovcore::utility::Guid& guid) : mHeader(buffer), mGuid(guid) {}

QXStillFrame::~QXStillFrame() {
  TOV_TRACE("QXStillFrame", 6, "QXStillFrame::~QXStillFrame(this): (" << static_cast<const void*>(this) << ")");
  // Must stay the counterpart of calloc or malloc, not delete. For an empty frame the pointer is
  // null and free does nothing.
  std::free(mHeader);
}

uint64_t QXStillFrame::Size() const { return mHeader ? GetHeader()->totalSize : 0; }

void* QXStillFrame::MapIntoCurrentProcess() { return mHeader; }

void QXStillFrame::UnmapFromCurrentProcess(void*) {}

// The offset is added to a byte pointer, so it counts bytes. The null test comes first because the
// offset is read from the header itself.
uint8_t* QXStillFrame::GetPixels() const { return mHeader ? mHeader + FramePixelOffset(*GetHeader()) : nullptr; }

}  // namespace Vistarix
