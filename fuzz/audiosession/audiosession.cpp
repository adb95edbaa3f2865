// What a peer asks of an audio rendering session: the render options as
// JSON text, then the start time and the block's sample count. The options
// are read as the link reads them and checked as the audio render handler
// checks them; a request the check lets through must give a block within
// the cap, at least one sample a channel, and a position that can grow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "link/VistarixAudioRenderer.h"
#include "link/WireFormat.h"

namespace {

using namespace tovcore::serialization;

constexpr size_t kMaxFuzzBytes = 64 * 1024;
constexpr size_t kTail = 8 + 8 + 4;  // start numerator, start denominator, sample count

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kTail || size > kMaxFuzzBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size - kTail);
  int64_t num = 0, den = 0;
  uint32_t count = 0;
  std::memcpy(&num, data + size - kTail, 8);
  std::memcpy(&den, data + size - kTail + 8, 8);
  std::memcpy(&count, data + size - kTail + 16, 4);
  if (den == 0 || den == std::numeric_limits<int64_t>::min() || num == std::numeric_limits<int64_t>::min()) return 0;
  corvane::AudioRenderOptions options;
  try {
    options = JSONConvert<corvane::AudioRenderOptions>::FromJSON(*ReadJSONText(text, JSONTextLimits()));
  } catch (const std::exception&) {
    return 0;
  }
  int64_t rate = 0, position = 0;
  const std::string why =
      Vistarix::CheckAudioSessionRequest(options, boost::rational<long long>(num, den), count, &rate, &position);
  if (!why.empty()) return 0;
  const uint64_t channels = options.GetAudioChannelLayout().size();
  const uint64_t samples = count / channels;
  if (channels == 0 || samples == 0 || samples * channels * 4 > Vistarix::AudioRenderer::kMaxBlockBytes)
    __builtin_trap();
  if (rate <= 0 || position < 0 || position > std::numeric_limits<int64_t>::max() / 2) __builtin_trap();
  return 0;
}
