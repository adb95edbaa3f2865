// The reader of what a peer sends the message layer: JSON text into a value
// tree (with its size, depth and value caps) and the tree into a message
// frame. Refusing is fine; what is read is written back, and reading that
// again must write the same text: no value changes kind or is lost on the
// way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovcore/JSONText.h"
#include "tovmarshal/MessageFrames.h"

namespace {

using namespace tovcore::serialization;
using tovmarshal::MessageFrame;

constexpr size_t kMaxFuzzBytes = 256 * 1024;

std::string Write(const MessageFrame& f) {
  switch (f.kind) {
    case MessageFrame::kRequest:
      return tovmarshal::WriteRequestFrame(f.id, f.name, f.params);
    case MessageFrame::kNotification:
      return tovmarshal::WriteNotificationFrame(f.name, f.params);
    case MessageFrame::kResult:
      return tovmarshal::WriteResultFrame(f.id, f.result);
    case MessageFrame::kError:
      return tovmarshal::WriteErrorFrame(f.id, f.code, f.message);
  }
  __builtin_trap();
}

void CheckValue(const std::string& text) {
  JSONTextStats stats;
  JSONValuePtr value;
  try {
    value = ReadJSONText(text, JSONTextLimits(), &stats);
  } catch (const JSONTextError&) {
    return;
  }
  if (!value || stats.values == 0 || stats.values > MaxJSONValues(text.size(), JSONTextLimits())) __builtin_trap();
  // What the tree holds stays within the bound its holders are charged.
  if (stats.bytes > MaxJSONTreeBytes(text.size(), JSONTextLimits())) __builtin_trap();
  const std::string once = WriteJSONText(*value);
  // A tree read from a text of n bytes writes back no larger than a few
  // times n (escapes, ".0" after integral doubles) and reads again.
  JSONTextLimits roomy;
  roomy.maxValues = stats.values;
  roomy.minValues = stats.values;
  const std::string twice = WriteJSONText(*ReadJSONText(once, roomy));
  if (once != twice) __builtin_trap();
}

void CheckFrame(const std::string& text) {
  MessageFrame frame;
  std::string why;
  size_t held = 0;
  if (!tovmarshal::ReadMessageFrame(text, frame, why, &held)) {
    if (why.empty()) __builtin_trap();  // a refusal always says why
    return;
  }
  if (held == 0) __builtin_trap();
  const std::string once = Write(frame);
  // The written form is compact: where it is denser in values than a
  // peer's frame may be, reading it again is refused by that rule alone.
  JSONTextStats stats;
  JSONTextLimits roomy;
  roomy.minValues = roomy.maxValues = size_t(1) << 24;
  ReadJSONText(once, roomy, &stats);
  if (stats.values > MaxJSONValues(once.size(), JSONTextLimits())) return;
  MessageFrame again;
  if (!tovmarshal::ReadMessageFrame(once, again, why)) __builtin_trap();
  if (again.kind != frame.kind || again.id != frame.id || again.name != frame.name || again.code != frame.code ||
      again.message != frame.message || again.params.size() != frame.params.size())
    __builtin_trap();
  if (Write(again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckValue(text);
  CheckFrame(text);
  return 0;
}
