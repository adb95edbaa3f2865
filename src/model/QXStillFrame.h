// A picture held in this process's memory: the 128-byte frame header (see
// QXFrameHeader.h) followed by the pixels, with an identity of its own. As a
// processcoordination::BinaryReference it stands wherever a frame in shared
// memory can, and layer updates and the display use its buffer in place.
//
// For users:
//   - MapIntoCurrentProcess() answers the header's address (null for an empty
//     frame); the pixels follow at + 128 (FrameBaseAddress). Nothing is
//     mapped, so UnmapFromCurrentProcess does nothing and the frame stays
//     usable.
//   - Size() is the header's total size word: 128 + the pixel area. Write at
//     most Size() - 128 bytes of pixels.
//   - A frame is filled by the thread that made it, then only read.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "corvane/BinaryReference.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace Vistarix {

class QXStillFrame : public processcoordination::BinaryReference {
 public:
  // A new frame for the description: format from its pixel properties, width
  // and height from the right and bottom of its bounds (a non-zero left or
  // top is not subtracted), its field type and aspect ratio; its rowBytes is
  // not used. The pixels are zero. Throws VistarixException for a width or
  // height that is not from 1 to kQXMaxFrameDimension or a frame whose size
  // does not fit the header's 32-bit size word; std::bad_alloc when memory
  // runs out.
  static boost::shared_ptr<QXStillFrame> Create(const QXVideoFrameInfo& info);

  // An empty frame: no buffer, zero GUID.
  QXStillFrame() = default;
  // Takes ownership of `buffer` (header then pixels, from malloc or calloc).
  QXStillFrame(uint8_t* buffer, const tovcore::utility::Guid& guid);
  ~QXStillFrame() override;
  QXStillFrame(const QXStillFrame&) = delete;
  QXStillFrame& operator=(const QXStillFrame&) = delete;

  // The header's total size, 0 for an empty frame.
  uint64_t Size() const override;
  void* MapIntoCurrentProcess() override;
  void UnmapFromCurrentProcess(void* address) override;

  const tovmediatypes::VideoFrameHeader* GetHeader() const {
    return reinterpret_cast<const tovmediatypes::VideoFrameHeader*>(mHeader);
  }
  // The first pixel, for the thread that fills the frame; null when empty.
  uint8_t* GetPixels() const;
  const tovcore::utility::Guid& GetGuid() const { return mGuid; }

 private:
  uint8_t* mHeader = nullptr;
  tovcore::utility::Guid mGuid;
};
using QXStillFramePtr = boost::shared_ptr<QXStillFrame>;

}  // namespace Vistarix
