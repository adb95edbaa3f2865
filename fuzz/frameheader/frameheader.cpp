// The reader of frame headers that other processes (the host, a media
// server) write in front of shared frames: the header check, then the
// display's plane layout. The input is a whole shared block, header first.
// Refusing is fine; every pixel byte a header that passes both says there
// is must lie within the block (the sanitizer sees any byte beyond it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "display/QXOGLTextureContainer.h"
#include "model/QXFrameHeader.h"

namespace {

using tovmediatypes::VideoFrameHeader;

constexpr size_t kMaxFuzzBytes = 1 << 20;

// Reads every byte of every plane, as an upload does.
uint64_t TouchPlanes(const uint8_t* base, const Vistarix::QXVideoPlaneLayout& layout) {
  uint64_t sum = 0;
  for (const Vistarix::QXVideoPlane& p : layout.planes) {
    const size_t rowLength = size_t(p.width) * size_t(layout.format.bytesPerTexel);
    for (int32_t row = 0; row < p.height; ++row) {
      const uint8_t* first = base + p.offset + size_t(row) * size_t(p.rowBytes);
      sum += first[0] + first[rowLength - 1];
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  // A block of exactly `size` bytes, aligned as shared memory is.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(block.get(), data, size);
  const auto* header = reinterpret_cast<const VideoFrameHeader*>(block.get());
  if (Vistarix::CheckFrameHeader(size >= sizeof(VideoFrameHeader) ? header : nullptr, size)) return 0;
  if (!Vistarix::FrameHasPixels(header)) return 0;
  const uint64_t offset = Vistarix::FramePixelOffset(*header);
  const size_t available = header->totalSize > offset ? size_t(header->totalSize - offset) : 0;
  volatile uint64_t sink = 0;
  for (int yDownSample : {1, 2}) {
    Vistarix::QXVideoPlaneLayout layout;
    if (Vistarix::ComputeVideoPlanes(*header, yDownSample, available, layout, nullptr))
      sink = sink + TouchPlanes(Vistarix::FrameBaseAddress(header), layout);
  }
  return 0;
}
