// The messages between the encoder link and the encoder program
// (helpers/encoder), and the JSON forms of what they carry. Every message is
// a request the engine sends; the program answers on the message layer. The
// program's reports (progress, end, errors of its output items) come back
// as the answers of a standing NextEvents request, which the program holds
// until it has something to report.
//
// Errors the program answers: kErrorRefused (a request it will not do: a
// preset it does not offer, an unreadable preset file, an output path it
// will not write, an item that has started) and kErrorUnknown (no such
// format, group or item), each with a text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/EncoderLink.h"
#include "tovcore/JSONValue.h"

namespace corvane {
namespace encoderprotocol {

constexpr char kProgramName[] = "vistarix-encoder";

// [token] -> {"value": the encoder's version}
constexpr char kHello[] = "Encoder.Hello";
// [] -> {"value": [format...]}, format {"name", "firstCode", "secondCode", "flags", "userData"}
constexpr char kGetFormats[] = "Encoder.GetFormats";
// [first code, second code] -> {"value": [preset...]}, preset {"id", "name"}
constexpr char kGetPresets[] = "Encoder.GetPresets";
// [project path, host kind, source description or null] -> {"value": group id}
constexpr char kCreateGroup[] = "Encoder.CreateGroup";
// [group, first code, second code, output path] -> {"value": {"item": GUID, "presets": [preset...]}}
constexpr char kCreateOutputItem[] = "Encoder.CreateOutputItem";
// [item, preset GUID] -> {}
constexpr char kSetPreset[] = "Encoder.SetPreset";
// [item, path] -> {}
constexpr char kSetPresetFile[] = "Encoder.SetPresetFile";
// [item, kind, in, out] -> {}
constexpr char kSetRange[] = "Encoder.SetRange";
// [item, option] -> {}
constexpr char kSetOutputOption[] = "Encoder.SetOutputOption";
// [link server endpoint "127.0.0.1:<port>" or ""] -> {"value": [GUID of
// each item started]}: the items pull their sources from that endpoint.
constexpr char kStartEncoding[] = "Encoder.StartEncoding";
// [item] -> {"value": state}
constexpr char kQueryItemState[] = "Encoder.QueryItemState";
// [item] -> {}
constexpr char kCancelItem[] = "Encoder.CancelItem";
// [] -> {"value": [event...]}, answered once at least one event waits;
// event {"item", "kind": "progress" with "fraction" | "finished" with
// "files" | "error" with "code"}. A newer NextEvents answers the one
// still waiting with no events.
constexpr char kNextEvents[] = "Encoder.NextEvents";

// The version the program reports, the one the engine requires.
constexpr int64_t kEncoderVersion = 7;

constexpr int kErrorRefused = 1;
constexpr int kErrorUnknown = 2;

// Bounds of what the engine reads from the program.
constexpr size_t kMaxFormats = 64;
constexpr size_t kMaxPresets = 256;
constexpr size_t kMaxNameUnits = 256;
constexpr size_t kMaxEvents = 1024;
constexpr size_t kMaxItems = 1024;
constexpr size_t kMaxFiles = 16;
constexpr size_t kMaxPathUnits = 4096;
constexpr int64_t kMaxFrameSide = 65535;
constexpr size_t kMaxChannels = 32;

// One report of the program.
struct Event {
  enum Kind { kProgress, kFinished, kError };
  Kind kind = kProgress;
  tovcore::utility::Guid item;
  double fraction = 0;
  std::vector<std::u16string> files;
  int32_t code = 0;
};

tovcore::serialization::JSONValuePtr FormatsToJSON(const std::map<std::u16string, EncoderInfo>& formats);
std::map<std::u16string, EncoderInfo> FormatsFromJSON(const boost::any& value);
tovcore::serialization::JSONValuePtr PresetsToJSON(const PresetMap& presets);
PresetMap PresetsFromJSON(const boost::any& value);
tovcore::serialization::JSONValuePtr EventsToJSON(const std::vector<Event>& events);
// Each reader raises tovcore::serialization::JSONReadError for a value out
// of the bounds above (counts, text lengths, a fraction that is no number
// in [0, 1]).
std::vector<Event> EventsFromJSON(const boost::any& value);

tovcore::serialization::JSONValuePtr ItemsToJSON(const std::vector<tovcore::utility::Guid>& items);
std::vector<tovcore::utility::Guid> ItemsFromJSON(const boost::any& value);

// The temporary file the program writes an item's output to: hidden,
// beside the output, named after the output and the item, with the
// output's extension (which names the container to tools that go by it),
// and no longer than a file name may be. The program renames it over the
// output when the item is done; the encoder link removes it when the
// program goes while the item is encoding.
std::string TemporaryOutputPath(const std::string& outputPath, const tovcore::utility::Guid& item);

// What the program is told of a source: its identifier (under which it
// asks the engine's link server for frames and audio), name, picture size
// and rate, audio rate and channel count, duration and work area. The
// channel layout's descriptions are not sent (the reader makes as many
// unknown ones).
tovcore::serialization::JSONValuePtr SourceToJSON(const SourceInfo& source);
SourceInfo SourceFromJSON(const boost::any& value);

}  // namespace encoderprotocol
}  // namespace corvane
