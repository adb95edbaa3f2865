// The encoder link's readers of the encoder program's answers (formats,
// presets, reports, started items) and the program's reader of a source
// description, from JSON text. Refusing is fine; what is read is written
// back and must read again the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/EncoderProtocol.h"
#include "FuzzJSON.h"

namespace {

constexpr size_t kMaxFuzzBytes = 64 * 1024;
namespace proto = corvane::encoderprotocol;

// Events must match in order and field by field. `fraction` is compared exactly, so a value that
// changes at all between writing and reading counts as different.
bool SameEvents(const std::vector<proto::Event>& a, const std::vector<proto::Event>& b) {
  // Keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].item != b[i].item || a[i].fraction != b[i].fraction ||
        a[i].files != b[i].files || a[i].code != b[i].code)
      return false;
  }
  return true;
}

// Gives each reader its own catch, so one that refuses the value does not stop those after it. A
// trap is no exception and still ends the run from inside `f`.
template <class F>
void Try(const F& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const tovcore::serialization::JSONValuePtr value = fuzzjson::Parse(data, size);
  if (!value) return 0;
  Try([&] {
    const auto formats = proto::FormatsFromJSON(*value);
    // The written JSON is a temporary that lives until this statement ends, long enough for the
    // reader.
    const auto again = proto::FormatsFromJSON(*proto::FormatsToJSON(formats));
    if (again.size() != formats.size()) __builtin_trap();
  });
  Try([&] {
    const auto presets = proto::PresetsFromJSON(*value);
    const auto again = proto::PresetsFromJSON(*proto::PresetsToJSON(presets));
    // Compares the number of presets, not their contents.
    if (again.size() != presets.size()) __builtin_trap();
  });
  Try([&] {
    const auto events = proto::EventsFromJSON(*value);
    if (!SameEvents(proto::EventsFromJSON(*proto::EventsToJSON(events)), events)) __builtin_trap();
  });
  Try([&] {
    const auto items = proto::ItemsFromJSON(*value);
    if (proto::ItemsFromJSON(*proto::ItemsToJSON(items)) != items) __builtin_trap();
  });
  Try([&] {
    const corvane::SourceInfo source = proto::SourceFromJSON(*value);
    const corvane::SourceInfo again = proto::SourceFromJSON(*proto::SourceToJSON(source));
    // The channel layout is compared by length alone; the other four fields by value.
    if (again.mID != source.mID || again.mName != source.mName || again.mFrameSize != source.mFrameSize ||
        again.mWorkOutPoint != source.mWorkOutPoint ||
        again.mAudioChannelLayout.size() != source.mAudioChannelLayout.size())
      __builtin_trap();
  });
  // Refused input returns 0 too, since libFuzzer gives other values a meaning of their own.
  return 0;
}
