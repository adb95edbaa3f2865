/*
 * Turns what passes between the engine and the encoder program into JSON and back. Each writer has
 * a reader that looks up the same keys, so a key changed in one must be changed in the other. The
 * readers go through the small helpers at the top, which hold counts and text lengths to the
 * header's bounds, and they throw at the first bad value, so a caller gets a whole result or none.
 * TemporaryOutputPath stands apart: it works on path text alone and never touches the disk.
 */
#include "corvane/EncoderProtocol.h"

#include <cmath>

#include "tovcore/Serialization.h"

namespace corvane {
namespace encoderprotocol {
namespace {

namespace ser = tovcore::serialization;
using ser::JSONReadError;

template <class T>
T Get(const ser::JSONObject& object, const char* key) {
  return ser::ExtractPropertyFromObject<T>(object, key);
}

// Hands back a reference rather than a copy, so `value` has to outlive the loop that walks the
// result. A count equal to `most` passes: 64 formats are read, 65 are refused.
const ser::JSONArray& BoundedArray(const boost::any& value, size_t most, const char* what) {
  const ser::JSONArray& array = ser::AsArray(value);
  if (array.size() > most)
    throw JSONReadError(std::string(what) + ": " + std::to_string(array.size()) + " over " + std::to_string(most));
  return array;
}

// A text of at most `most` UTF-16 units (its UTF-8 form is bounded first).
std::u16string BoundedText(const boost::any& value, size_t most, const char* what) {
  // A UTF-16 unit takes at most 3 bytes in UTF-8 (a surrogate pair takes 4 for its two units), so
  // a text within the limit cannot fail here. For 256 units that is 768 bytes, and anything longer
  // is refused before the cost of converting it.
  if (ser::AsString(value).size() > most * 3) throw JSONReadError(std::string(what) + ": text too long");
  std::u16string text = ser::JSONConvert<std::u16string>::FromJSON(value);
  // The byte check alone is too loose: 768 ASCII letters pass it but make 768 units.
  if (text.size() > most) throw JSONReadError(std::string(what) + ": text too long");
  return text;
}

std::u16string BoundedMember(const ser::JSONObject& object, const char* key, size_t most) {
  ser::JSONValuePtr member = ser::GetVariantInObject(object, key);
  // Has to come before the dereference below. The key also serves as the label in the error text.
  if (!member) throw JSONReadError(std::string(key) + ": missing");
  return BoundedText(*member, most, key);
}

// Indexed by Event::Kind, so the order must follow that enum. The writer and the reader both use
// these texts, which makes them part of the message format.
const char* const kKindNames[] = {"progress", "finished", "error"};

}  // namespace

ser::JSONValuePtr FormatsToJSON(const std::map<std::u16string, EncoderInfo>& formats) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& f : formats) {
    ser::JSONValuePtr o = ser::NewObject();
    ser::AddToObjectGeneric(*o, "name", f.first);
    ser::AddToObject(*o, "firstCode", ser::NewUInt(f.second.mType.mFirstCode));
    ser::AddToObject(*o, "secondCode", ser::NewUInt(f.second.mType.mSecondCode));
    ser::AddToObject(*o, "flags", ser::NewUInt(f.second.mFlags));
    ser::AddToObject(*o, "userData", ser::NewUInt(f.second.mUserData));
    ser::AppendToArray(*array, o);
  }
  return array;
}

std::map<std::u16string, EncoderInfo> FormatsFromJSON(const boost::any& value) {
  std::map<std::u16string, EncoderInfo> formats;
  for (const auto& v : BoundedArray(value, kMaxFormats, "formats")) {
    const ser::JSONObject& o = ser::AsObject(ser::Deref(v));
    EncoderInfo info;
    info.mType.mFirstCode = Get<uint32_t>(o, "firstCode");
    info.mType.mSecondCode = Get<uint32_t>(o, "secondCode");
    info.mFlags = Get<uint64_t>(o, "flags");
    info.mUserData = Get<uint64_t>(o, "userData");
    // Entries are keyed by name, so of two formats with the same name the later one wins and the
    // map ends up smaller than the array.
    formats[BoundedMember(o, "name", kMaxNameUnits)] = info;
  }
  return formats;
}

ser::JSONValuePtr PresetsToJSON(const PresetMap& presets) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& p : presets) {
    ser::JSONValuePtr o = ser::NewObject();
    ser::AddToObjectGeneric(*o, "id", p.first);
    ser::AddToObjectGeneric(*o, "name", p.second.mName);
    ser::AppendToArray(*array, o);
  }
  return array;
}

PresetMap PresetsFromJSON(const boost::any& value) {
  PresetMap presets;
  for (const auto& v : BoundedArray(value, kMaxPresets, "presets")) {
    const ser::JSONObject& o = ser::AsObject(ser::Deref(v));
    // As with the formats, a repeated identifier keeps the last entry. The name is bounded, but an
    // empty one is accepted.
    presets[Get<tovcore::utility::Guid>(o, "id")] = PresetInfo{BoundedMember(o, "name", kMaxNameUnits)};
  }
  return presets;
}

ser::JSONValuePtr EventsToJSON(const std::vector<Event>& events) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const Event& e : events) {
    ser::JSONValuePtr o = ser::NewObject();
    ser::AddToObjectGeneric(*o, "item", e.item);
    ser::AddToObject(*o, "kind", ser::NewString(kKindNames[e.kind]));
    // Only the member that belongs to the kind is sent. A fraction set on a finished event is
    // dropped here and reads back as the default 0.
    switch (e.kind) {
      case Event::kProgress:
        ser::AddToObject(*o, "fraction", ser::NewDouble(e.fraction));
        break;
      case Event::kFinished: {
        ser::JSONValuePtr files = ser::NewArray();
        for (const auto& f : e.files) ser::AppendToArray(*files, ser::JSONConvert<std::u16string>::ToJSON(f));
        ser::AddToObject(*o, "files", files);
        break;
      }
      case Event::kError:
        ser::AddToObject(*o, "code", ser::NewInt(e.code));
        break;
    }
    ser::AppendToArray(*array, o);
  }
  return array;
}

std::vector<Event> EventsFromJSON(const boost::any& value) {
  std::vector<Event> events;
  const ser::JSONArray& array = BoundedArray(value, kMaxEvents, "events");
  // Reserving is done after the bound check, so a count taken from the message cannot ask for room
  // for more than kMaxEvents events.
  events.reserve(array.size());
  for (const auto& v : array) {
    const ser::JSONObject& o = ser::AsObject(ser::Deref(v));
    Event e;
    e.item = Get<tovcore::utility::Guid>(o, "item");
    const std::string kind = Get<std::string>(o, "kind");
    if (kind == kKindNames[Event::kProgress]) {
      e.kind = Event::kProgress;
      e.fraction = Get<double>(o, "fraction");
      // Written as a negated range test so that NaN is refused too: each comparison with NaN is
      // false, and testing for below 0 or above 1 would let it through. Both ends, 0 and 1, are
      // accepted.
      if (!(e.fraction >= 0.0 && e.fraction <= 1.0)) throw JSONReadError("fraction: not in [0, 1]");
    } else if (kind == kKindNames[Event::kFinished]) {
      e.kind = Event::kFinished;
      ser::JSONValuePtr files = ser::GetVariantInObject(o, "files");
      // A missing list is an error, while an empty one is accepted and leaves the event with no
      // files.
      if (!files) throw JSONReadError("files: missing");
      for (const auto& f : BoundedArray(*files, kMaxFiles, "files"))
        e.files.push_back(BoundedText(ser::Deref(f), kMaxPathUnits, "files"));
    } else if (kind == kKindNames[Event::kError]) {
      e.kind = Event::kError;
      e.code = Get<int32_t>(o, "code");
    } else {
      // The unknown kind is quoted only up to 32 bytes, which keeps the error text short whatever
      // was received.
      throw JSONReadError("kind: unknown event " + kind.substr(0, 32));
    }
    events.push_back(std::move(e));
  }
  return events;
}

ser::JSONValuePtr ItemsToJSON(const std::vector<tovcore::utility::Guid>& items) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& g : items) ser::AppendToArray(*array, ser::JSONConvert<tovcore::utility::Guid>::ToJSON(g));
  return array;
}

std::vector<tovcore::utility::Guid> ItemsFromJSON(const boost::any& value) {
  std::vector<tovcore::utility::Guid> items;
  for (const auto& v : BoundedArray(value, kMaxItems, "items"))
    items.push_back(ser::JSONConvert<tovcore::utility::Guid>::FromJSON(ser::Deref(v)));
  return items;
}

ser::JSONValuePtr SourceToJSON(const SourceInfo& source) {
  ser::JSONValuePtr o = ser::NewObject();
  ser::AddToObjectGeneric(*o, "id", source.mID);
  // SourceFromJSON throws on a name over the limit, so a long one is shortened here instead of
  // making the whole source unreadable: 300 units go out as 256.
  ser::AddToObjectGeneric(*o, "name", source.mName.substr(0, kMaxNameUnits));
  ser::AddToObjectGeneric(*o, "hasVideo", source.mHasVideo);
  ser::AddToObjectGeneric(*o, "hasAudio", source.mHasAudio);
  ser::AddToObjectGeneric(*o, "width", int64_t(source.mFrameSize.width));
  ser::AddToObjectGeneric(*o, "height", int64_t(source.mFrameSize.height));
  ser::AddToObjectGeneric(*o, "frameTicks", source.mFrameRate.GetTicks());
  ser::AddToObjectGeneric(*o, "sampleTicks", source.mAudioSampleRate.GetTicks());
  ser::AddToObjectGeneric(*o, "channels", uint64_t(source.mAudioChannelLayout.size()));
  ser::AddToObjectGeneric(*o, "duration", source.mDuration);
  ser::AddToObjectGeneric(*o, "workInPoint", source.mWorkInPoint);
  ser::AddToObjectGeneric(*o, "workOutPoint", source.mWorkOutPoint);
  return o;
}

SourceInfo SourceFromJSON(const boost::any& value) {
  const ser::JSONObject& o = ser::AsObject(value);
  SourceInfo source;
  source.mID = Get<tovcore::utility::Guid>(o, "id");
  source.mName = BoundedMember(o, "name", kMaxNameUnits);
  source.mHasVideo = Get<bool>(o, "hasVideo");
  source.mHasAudio = Get<bool>(o, "hasAudio");
  // Read at 64 bits and checked before narrowing to int. Narrowed first, a width of 4294967297
  // would turn into 1 and pass. Zero is allowed for either side.
  const int64_t width = Get<int64_t>(o, "width"), height = Get<int64_t>(o, "height");
  if (width < 0 || width > kMaxFrameSide || height < 0 || height > kMaxFrameSide)
    throw JSONReadError("frame size out of range");
  source.mFrameSize = tovcore::geom::RectT<int>(0, 0, int(width), int(height));
  source.mFrameRate = tovmediatypes::FrameRate(Get<int64_t>(o, "frameTicks"));
  source.mAudioSampleRate = tovmediatypes::FrameRate(Get<int64_t>(o, "sampleTicks"));
  const uint64_t channels = Get<uint64_t>(o, "channels");
  // Must stay ahead of the assign below, where this count decides how many descriptions are
  // allocated.
  if (channels > kMaxChannels) throw JSONReadError("channels: over " + std::to_string(kMaxChannels));
  source.mAudioChannelLayout.assign(size_t(channels), tovmediatypes::AudioChannelDescription(0));
  source.mDuration = Get<RationalTime>(o, "duration");
  source.mWorkInPoint = Get<RationalTime>(o, "workInPoint");
  source.mWorkOutPoint = Get<RationalTime>(o, "workOutPoint");
  return source;
}

// For "/out/clip.mp4" the result is "/out/.clip.<item>.part.mp4". The item's identifier keeps two
// items with the same output path from sharing a temporary file.
std::string TemporaryOutputPath(const std::string& outputPath, const tovcore::utility::Guid& item) {
  const size_t slash = outputPath.find_last_of('/');
  // Keeps the trailing slash, so the parts can simply be joined at the end. A path without a slash
  // gives an empty folder and the result stays relative.
  const std::string folder = slash == std::string::npos ? std::string() : outputPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A dot in first place marks a hidden file, not an extension: ".clip" is all stem.
  const bool hasExtension = dot != std::string::npos && dot != 0;
  std::string stem = hasExtension ? name.substr(0, dot) : name;
  std::string extension = hasExtension ? name.substr(dot) : std::string();
  // A file name has at most 255 bytes: the stem is cut (at a character's
  // start) to leave room for the rest.
  const std::string middle = "." + item.ToUTF8String() + ".part";
  constexpr size_t kMaxName = 255;
  // An extension over 127 bytes is dropped whole. Without this limit the unsigned subtraction
  // below could wrap round to a huge room.
  if (extension.size() > kMaxName / 2) extension.clear();
  // The 1 is for the leading dot. With a 36-character item text, `middle` has 42 bytes, so ".mp4"
  // leaves 255 - 1 - 42 - 4 = 208 bytes for the stem.
  const size_t room = kMaxName - 1 - middle.size() - extension.size();
  if (stem.size() > room) {
    // The byte at `cut` is the first one dropped, and it exists because the stem is longer than
    // `room`. While it is a UTF-8 continuation byte the cut moves back: if a two-byte character
    // sits at 207 and 208 and the room is 208, the cut becomes 207 and the character goes
    // entirely.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return folder + "." + stem + middle + extension;
}

}  // namespace encoderprotocol
}  // namespace corvane
