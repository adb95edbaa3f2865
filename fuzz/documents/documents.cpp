// The document readers over text a host could hand in: as a slideshow read
// from memory, as segment definitions that a fixed slideshow then uses, as
// one layer tree read into a window, and as a command. Any input must end in
// exactly one open notification per slideshow, and in no crash, leak or
// undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/rational.hpp>

#include "documents/DocumentTree.h"
#include "model/QXLayer.h"
#include "model/QXSequence.h"

namespace {
constexpr size_t kMaxFuzzBytes = 1 << 20;

// Open notifications only: the same procedure also hears asset requests.
int sNotifications = 0;
void Notify(_QXResult*, QXStatusEnum status) {
  if (status == kQXSuccess || status == kQXFailure) ++sNotifications;
}

// Two segments and the audio bed named by GUID: the definitions come from
// the input.
const char kUsesDefinitions[] = R"({"bounds": {"width": 640, "height": 360}, "section": {
  "look": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23",
  "audio": "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E",
  "segments": [
    {"beginTime": 0, "duration": 2, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23",
     "parameters": {"$photo": "p.jpg"}, "transition": {"type": "moveIn", "subtype": "fromLeft", "duration": 1}},
    {"beginTime": 2, "duration": 2, "layerTree": "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E",
     "transition": {"type": "fade", "subtype": "inOut", "duration": 0.5}}]}})";

boost::shared_ptr<Vistarix::QXSequence> NewSequence() {
  return Vistarix::QXSequence::Create(boost::rational<long long>(0, 1), &Notify, nullptr);
}

void Settle(int expected) {
  Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll();
  if (sNotifications != expected) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int before = sNotifications;
  {
    const auto sequence = NewSequence();
    sequence->CreateSequenceFromMemory(text.c_str(), uint32_t(size));
    Settle(before + 1);
  }
  {
    const auto sequence = NewSequence();
    sequence->ProvideSegmentDefinition(text.c_str(), uint32_t(size));
    sequence->CreateSequenceFromMemory(kUsesDefinitions, sizeof kUsesDefinitions);
    Settle(before + 2);
    // The answer is one of the two constant texts.
    const char* answer = sequence->ExecuteTamuCommand(text.c_str());
    if (answer[0] != '{') __builtin_trap();
    // One layer tree straight into a window, with the audio fade.
    Vistarix::ptree tree;
    try {
      Vistarix::ParseDocumentText(text, tree);
      sequence->JsonLayerTree("fuzz", tree, tovcore::filesupport::File(), sequence->GetRootSceneGraph(), 1.5, 30, 4.0,
                              true);
    } catch (const std::exception&) {
      // Refused text, and the errors a layer tree may raise (a missing key
      // path), end here as they end a document's reading.
    }
  }
  return 0;
}
