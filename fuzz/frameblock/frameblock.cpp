// The player's reading of a rendered frame block that another process
// wrote: the frame header's sizes and offsets against the block's size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tovplayer/ClipVideoStream.h"

namespace {

constexpr size_t kMaxFuzzBytes = 1 << 16;

// A block of the input's bytes, as the media link hands it over.
class MemoryBlock : public processcoordination::BinaryReference {
 public:
  MemoryBlock(const uint8_t* data, size_t size) : mBytes(data, data + size) {}
  uint64_t Size() const override { return mBytes.size(); }
  void* MapIntoCurrentProcess() override { return mBytes.empty() ? nullptr : mBytes.data(); }
  void UnmapFromCurrentProcess(void*) override {}

 private:
  std::vector<uint8_t> mBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  processcoordination::BinaryReferencePtr block(new MemoryBlock(data, size));
  boost::shared_ptr<tovplayer::LinkFrameData> frame = tovplayer::LinkFrameData::Wrap(block);
  if (!frame) return 0;
  // What the display reads of an accepted frame lies inside the block.
  const auto* base = static_cast<const uint8_t*>(block->MapIntoCurrentProcess());
  const uint8_t* pixels = frame->GetVideoFrameBaseAddress();
  if (pixels < base || pixels > base + size) __builtin_trap();
  volatile uint32_t sum = frame->GetVideoFrameHeader()->totalSize + frame->GetVideoFrameHeader()->rowBytes;
  (void)sum;
  return 0;
}
