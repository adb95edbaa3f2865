// The encoder program's readers of what the engine's link server answers:
// a source description and an audio session's answer (JSON text, after a
// first byte of 'j'), and a video frame block (any other first byte, then
// the block's bytes). Refusing is fine; a frame read must lie inside its
// block, and a description within its bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encoder/LinkSource.h"
#include "FuzzJSON.h"

namespace {
constexpr size_t kMaxFuzzBytes = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxFuzzBytes) return 0;
  if (data[0] == 'j') {
    const tovcore::serialization::JSONValuePtr value = fuzzjson::Parse(data + 1, size - 1);
    if (!value) return 0;
    try {
      const vxencoder::SourceDescription d = vxencoder::ReadSourceAnswer(*value);
      if (d.width < 0 || d.height < 0 || d.width > vxencoder::kMaxSourceSide || d.height > vxencoder::kMaxSourceSide ||
          d.channels > vxencoder::kMaxSourceChannels || d.duration < 0 ||
          d.duration > vxencoder::Rational(vxencoder::kMaxSourceSeconds))
        __builtin_trap();
    } catch (const std::exception&) {
    }
    try {
      vxencoder::ReadAudioSessionAnswer(*value);
    } catch (const std::exception&) {
    }
    return 0;
  }
  // The block as the engine maps it: a copy of its own, so that reading
  // past it is seen.
  const std::string block(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto* start = reinterpret_cast<const uint8_t*>(block.data());
  vxencoder::FrameView frame;
  std::string why;
  if (vxencoder::ReadFrameBlock(start, block.size(), frame, why)) {
    const uint8_t* end = frame.pixels + uint64_t(frame.rowBytes) * uint64_t(frame.height);
    if (frame.pixels < start || end > start + block.size() || frame.rowBytes < 4 * frame.width) __builtin_trap();
    volatile uint8_t sum = 0;
    for (int32_t y = 0; y < frame.height; ++y) sum += frame.pixels[int64_t(y) * frame.rowBytes + 4 * frame.width - 1];
    (void)sum;
  }
  return 0;
}
