// The encoder program's handling of the engine's requests: a JSON array of
// calls ({"method", "params"}), dispatched one after the other as the
// message layer does (too few parameters refused, an exception answered as
// a failure). Every request is answered once, at once, except the standing
// NextEvents, which may wait for a report.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "corvane/EncoderProtocol.h"
#include "encoder/EncoderService.h"
#include "FuzzJSON.h"
#include "tovmarshal/MessageRegistrar.h"
#include "tovmarshal/Responder.h"

namespace {

constexpr size_t kMaxFuzzBytes = 64 * 1024;
constexpr size_t kMaxCalls = 64;
namespace ser = tovcore::serialization;

// The jobs end at once, writing nothing.
vxencoder::JobOutcome Stop(const vxencoder::JobSpec&, const boost::function<void(double)>& progress,
                           const std::atomic<bool>&) {
  progress(0.5);
  vxencoder::JobOutcome outcome;
  outcome.state = corvane::kOutputItemState_SourceUnavailable;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const ser::JSONValuePtr value = fuzzjson::Parse(data, size);
  if (!value || ser::KindOf(*value) != ser::JSONKind::Array) return 0;
  tovmarshal::MessageRegistrar registrar;
  vxencoder::EncoderService service(registrar, boost::function<bool(const vxencoder::EncoderPreset&)>(), &Stop);
  size_t calls = 0;
  for (const ser::JSONValuePtr& call : ser::AsArray(*value)) {
    if (++calls > kMaxCalls) break;
    std::string name;
    tovmarshal::Params params;
    try {
      ser::SplitCall(ser::Deref(call), name, params);
    } catch (const std::exception&) {
      continue;
    }
    tovmarshal::MessageRegistrar::Lease handler = registrar.Acquire(name);
    if (!handler || params.size() < handler->NumParams()) continue;
    // A standing NextEvents is answered later, from the service's threads.
    auto answers = boost::make_shared<std::atomic<int>>(0);
    tovmarshal::Responder responder([answers](const ser::JSONValuePtr&, int, const std::u16string&) { ++*answers; });
    try {
      handler->HandleRequest(responder, params);
    } catch (const std::exception&) {
      continue;  // the message layer answers it as a failure
    }
    if (*answers > 1) __builtin_trap();
    if (*answers == 0 && name != corvane::encoderprotocol::kNextEvents) __builtin_trap();
  }
  return 0;
}
