// A frame block that a peer sent (the media link's renders, a host's
// frame): VideoFrame maps it only when its header fits the block, and then
// every byte of the pixel area its header describes lies inside the block;
// a clip's frame copy of it is made only when its rows lie in the block, and
// then the record agrees with the bytes copied.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/ClipFrameCopy.h"
#include "media/KroffVideoFrame.h"

namespace {

// The received block: the input's bytes, in memory of exactly that size.
class Block : public processcoordination::BinaryReference {
 public:
  Block(const uint8_t* data, size_t size) : mBytes(data, data + size) {}
  uint64_t Size() const override { return mBytes.size(); }
  void* MapIntoCurrentProcess() override { return mBytes.empty() ? nullptr : mBytes.data(); }
  void UnmapFromCurrentProcess(void*) override {}

 private:
  std::vector<uint8_t> mBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::shared_ptr<Block> block(new Block(data, size));
  Vistarix::VideoFrame* frame = Vistarix::VideoFrame::Make(block);
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  if (const auto* pixels = static_cast<const uint8_t*>(frame->Map(info))) {
    // Read the whole area the description names: out of the block, the
    // sanitizer stops here.
    uint64_t bytes = info.rowBytes > 0 ? uint64_t(info.rowBytes) : 0;
    const auto* h = frame->GetMappedHeader();
    // Rows of a packed format; the whole pixel size for any other.
    if ((h->formatProperties >> 14 & 0x3F) == 0x10) bytes *= uint64_t(info.bounds.bottom > 0 ? info.bounds.bottom : 0);
    volatile uint8_t sum = 0;
    for (uint64_t i = 0; i < bytes; ++i) sum = uint8_t(sum + pixels[i]);
    (void)sum;
  }
  delete frame;

  Vistarix::ClipFrameCopy copy;
  if (Vistarix::CopyFrameBlock(*block, copy, nullptr)) {
    const _QXGetFrameNotifyData& r = copy.record;
    if (r.width < 1 || r.height < 1 || r.dataSize < 0 || size_t(r.dataSize) != copy.pixels.size() ||
        r.pixels != copy.pixels.data() || int64_t(r.rowBytes) * r.height != r.dataSize ||
        copy.pixels.size() + 128 > size)
      std::abort();
  }
  return 0;
}
