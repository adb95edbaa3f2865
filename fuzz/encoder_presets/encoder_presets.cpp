// The encoder program's reader of preset files. Refusing is fine; a preset
// that reads is written back and must read again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encoder/EncoderPresets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vxencoder::kMaxPresetFileBytes + 16) return 0;
  vxencoder::EncoderPreset preset, again;
  std::string why;
  if (!vxencoder::ParsePresetText(std::string(reinterpret_cast<const char*>(data), size), preset, why)) return 0;
  const std::string text = vxencoder::WritePresetText(preset);
  if (!vxencoder::ParsePresetText(text, again, why) || vxencoder::WritePresetText(again) != text) __builtin_trap();
  return 0;
}
