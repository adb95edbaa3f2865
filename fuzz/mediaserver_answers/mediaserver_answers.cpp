// The media link's readers of the media server's answers: a source
// description, video render options, a render's answer and the objects
// given back with a render, from JSON text. Refusing is fine;
// what is read is written back and must read again the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/MediaServerProtocol.h"
#include "FuzzJSON.h"

namespace {
constexpr size_t kMaxFuzzBytes = 64 * 1024;
namespace proto = corvane::mediaserverprotocol;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const tovcore::serialization::JSONValuePtr value = fuzzjson::Parse(data, size);
  if (!value) return 0;
  try {
    const corvane::SourceInfo info = proto::DescriptionFromJSON(*value);
    const corvane::SourceInfo again = proto::DescriptionFromJSON(*proto::DescriptionToJSON(info));
    if (again.mFrameSize != info.mFrameSize || again.mAudioChannelLayout != info.mAudioChannelLayout ||
        again.mPixelFormatList != info.mPixelFormatList || again.mDuration != info.mDuration)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const corvane::VideoRenderOptions options = proto::VideoOptionsFromJSON(*value);
    if (!(proto::VideoOptionsFromJSON(*proto::VideoOptionsToJSON(options)) == options)) __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const proto::RenderAnswer answer = proto::RenderAnswerFromJSON(*value);
    const proto::RenderAnswer again = proto::RenderAnswerFromJSON(*proto::RenderAnswerToJSON(answer));
    if (again.object != answer.object || again.size != answer.size || again.reusable != answer.reusable)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  try {
    const auto objects = proto::ReturnedObjectsFromJSON(*value);
    if (objects.size() > proto::kMaxReturnedObjects ||
        proto::ReturnedObjectsFromJSON(*proto::ReturnedObjectsToJSON(objects)) != objects)
      __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
