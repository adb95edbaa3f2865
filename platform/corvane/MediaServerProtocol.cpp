/*
 * Turns source descriptions, render options, render answers and lists of returned objects into
 * JSON values and back, and names shared memory blocks so that a whole group can be found and
 * removed. The readers treat their input as unchecked: counts, sizes and numeric ranges are tested
 * before a result is returned, and a bad value ends the read with JSONReadError. Writer and reader
 * of a pair share key strings and limits, so a change to one needs the same change in the other. A
 * block tag is made once, passed on as a text line, parsed back, written into block ids and
 * finally used as a name prefix for cleanup. The functions keep no state between calls.
 */
#include "corvane/MediaServerProtocol.h"

#include <dirent.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "corvane/FrameBlock.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Serialization.h"

namespace corvane {
namespace mediaserverprotocol {
namespace {

namespace ser = tovcore::serialization;
using ser::JSONReadError;

template <class T>
void Put(ser::JSONValuePtr& object, const char* key, const T& value) {
  ser::AddToObjectGeneric(*object, key, value);
}
// Used for members read straight into a type. Members that may be absent, or need a size check
// first, go through GetVariantInObject instead, whose result is tested for null.
template <class T>
T Get(const ser::JSONObject& object, const char* key) {
  return ser::ExtractPropertyFromObject<T>(object, key);
}

// Both ends are inclusive. The value comes back unchanged, so callers can check in 64 bits and
// narrow in the same expression; narrowing first could wrap a huge number into the accepted range.
int64_t InRange(int64_t v, int64_t lo, int64_t hi, const char* key) {
  if (v < lo || v > hi)
    throw JSONReadError(std::string(key) + ": " + std::to_string(v) + " out of range " + std::to_string(lo) + ".." +
                        std::to_string(hi));
  return v;
}

// The length is measured on the stored string, in bytes, before it is converted to UTF-16, so an
// oversized text is refused without paying for the conversion. An absent member skips the check
// and is left to Get.
std::u16string BoundedText(const ser::JSONObject& object, const char* key) {
  ser::JSONValuePtr member = ser::GetVariantInObject(object, key);
  if (member && ser::AsString(*member).size() > kMaxTextBytes)
    throw JSONReadError(std::string(key) + ": text too long");
  return Get<std::u16string>(object, key);
}

ser::JSONValuePtr FormatsToJSON(const std::vector<tovmediatypes::PixelFormat>& formats) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& f : formats) ser::AppendToArray(*array, ser::NewUInt(f.AsUInt64()));
  return array;
}

// An absent member gives an empty list, while one with more than kMaxFormats entries throws before
// any entry is converted. The order of the entries is kept.
std::vector<tovmediatypes::PixelFormat> FormatsFromJSON(const ser::JSONObject& object, const char* key) {
  std::vector<tovmediatypes::PixelFormat> out;
  ser::JSONValuePtr member = ser::GetVariantInObject(object, key);
  if (!member) return out;
  const ser::JSONArray& array = ser::AsArray(*member);
  if (array.size() > kMaxFormats) throw JSONReadError(std::string(key) + ": too many formats");
  for (const auto& v : array) out.push_back(tovmediatypes::PixelFormat::FromUInt64(ser::AsIntegerBits(ser::Deref(v))));
  return out;
}

}  // namespace

// Writes the video and audio members whatever the two flags say; the reader skips the group whose
// flag is false. Values are not clamped here, so one outside the reader's range makes the read
// throw.
ser::JSONValuePtr DescriptionToJSON(const SourceInfo& info) {
  ser::JSONValuePtr o = ser::NewObject();
  Put(o, "name", info.mName);
  Put(o, "producer", info.mMediaProducerDescription);
  Put(o, "hasVideo", info.mHasVideo);
  Put(o, "hasAudio", info.mHasAudio);
  Put(o, "width", int64_t(info.mFrameSize.width));
  Put(o, "height", int64_t(info.mFrameSize.height));
  Put(o, "frameTicks", info.mFrameRate.GetTicks());
  Put(o, "parNumerator", int64_t(info.mPixelAspectRatio.GetNumerator()));
  Put(o, "parDenominator", int64_t(info.mPixelAspectRatio.GetDenominator()));
  Put(o, "fieldType", int64_t(info.mNativeFieldType));
  Put(o, "duration", info.mDuration);
  Put(o, "sampleTicks", info.mAudioSampleRate.GetTicks());
  ser::JSONValuePtr channels = ser::NewArray();
  for (auto c : info.mAudioChannelLayout) ser::AppendToArray(*channels, ser::NewUInt(c));
  ser::AddToObject(*o, "channels", channels);
  ser::AddToObject(*o, "formats", FormatsToJSON(info.mPixelFormatList));
  return o;
}

SourceInfo DescriptionFromJSON(const boost::any& value) {
  const ser::JSONObject& o = ser::AsObject(value);
  SourceInfo info;
  info.mName = BoundedText(o, "name");
  info.mMediaProducerDescription = BoundedText(o, "producer");
  info.mHasVideo = Get<bool>(o, "hasVideo");
  info.mHasAudio = Get<bool>(o, "hasAudio");
  info.mIsMedia = true;
  // The id is not part of the JSON. Reading the same description twice gives two different ids, so
  // they can't be used to match sources.
  info.mID = tovcore::utility::Guid::CreateUnique();
  info.mDuration = Get<RationalTime>(o, "duration");
  if (info.mDuration < 0) throw JSONReadError("duration: negative");
  if (info.mHasVideo) {
    const int64_t w = InRange(Get<int64_t>(o, "width"), 1, kMaxFrameDimension, "width");
    const int64_t h = InRange(Get<int64_t>(o, "height"), 1, kMaxFrameDimension, "height");
    // Only the size travels, so the rectangle is rebuilt with its origin at 0,0.
    info.mFrameSize = tovcore::geom::RectT<int>(0, 0, int(w), int(h));
    info.mFrameRate =
        tovmediatypes::FrameRate(InRange(Get<int64_t>(o, "frameTicks"), 1, tovmediatypes::kTicksUnset, "frameTicks"));
    const int64_t pn = InRange(Get<int64_t>(o, "parNumerator"), 1, UINT32_MAX, "parNumerator");
    const int64_t pd = InRange(Get<int64_t>(o, "parDenominator"), 1, UINT32_MAX, "parDenominator");
    info.mPixelAspectRatio = tovmediatypes::PixelAspectRatio(uint32_t(pn), uint32_t(pd));
    info.mNativeFieldType = int32_t(InRange(Get<int64_t>(o, "fieldType"), 0, 3, "fieldType"));
    // Only the native field type is sent; the effective one starts out equal to it.
    info.mFieldType = info.mNativeFieldType;
    info.mPixelFormatList = FormatsFromJSON(o, "formats");
  }
  if (info.mHasAudio) {
    // 1 kHz to 768 kHz.
    info.mAudioSampleRate =
        tovmediatypes::FrameRate(InRange(Get<int64_t>(o, "sampleTicks"), tovmediatypes::kTicksPerSecond / 768000,
                                         tovmediatypes::kTicksPerSecond / 1000, "sampleTicks"));
    ser::JSONValuePtr member = ser::GetVariantInObject(o, "channels");
    if (!member) throw JSONReadError("channels: missing");
    const ser::JSONArray& array = ser::AsArray(*member);
    if (array.empty() || array.size() > kMaxChannels) throw JSONReadError("channels: count out of range");
    for (const auto& v : array) info.mAudioChannelLayout.push_back(uint32_t(ser::AsIntegerBits(ser::Deref(v))));
  }
  return info;
}

ser::JSONValuePtr RenderAnswerToJSON(const RenderAnswer& answer) {
  ser::JSONValuePtr o = ser::NewObject();
  Put(o, "object", answer.object);
  Put(o, "size", answer.size);
  Put(o, "reusable", answer.reusable);
  return o;
}

// The size is held to the cap before the caller sees it. A missing "reusable" reads as false,
// whereas a present one has to convert to a boolean.
RenderAnswer RenderAnswerFromJSON(const boost::any& value) {
  const ser::JSONObject& o = ser::AsObject(value);
  RenderAnswer answer;
  answer.object = Get<std::string>(o, "object");
  answer.size = Get<uint64_t>(o, "size");
  if (answer.size > processcoordination::kMaxBinaryDataBytes) throw JSONReadError("size: over the cap");
  ser::JSONValuePtr reusable = ser::GetVariantInObject(o, "reusable");
  answer.reusable = reusable && ser::AsBool(*reusable);
  return answer;
}

ser::JSONValuePtr ReturnedObjectsToJSON(const std::vector<tovcore::utility::Guid>& objects) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& g : objects) ser::AppendToArray(*array, ser::JSONConvert<tovcore::utility::Guid>::ToJSON(g));
  return array;
}

// All or nothing: one entry that doesn't parse throws and the ids already read are dropped.
// Duplicates are kept.
std::vector<tovcore::utility::Guid> ReturnedObjectsFromJSON(const boost::any& value) {
  const ser::JSONArray& array = ser::AsArray(value);
  if (array.size() > kMaxReturnedObjects) throw JSONReadError("returned objects: too many");
  std::vector<tovcore::utility::Guid> out;
  for (const auto& v : array) {
    tovcore::utility::Guid g;
    const std::string& text = ser::AsString(ser::Deref(v));
    if (!tovcore::utility::Guid::Parse(text.data(), text.size(), &g))
      throw JSONReadError("returned objects: not a GUID");
    out.push_back(g);
  }
  return out;
}

ser::JSONValuePtr VideoOptionsToJSON(const VideoRenderOptions& options) {
  ser::JSONValuePtr o = ser::NewObject();
  ser::AddToObject(*o, "formats", FormatsToJSON(options.GetPixelFormats()));
  // The engine's options are not range-checked where they are set: what is
  // sent is brought into the range the server reads.
  auto clamp = [](int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); };
  // Zero is accepted for width and height here, unlike in a source description, where the minimum
  // is 1. Downsample factors start at 1, so a factor of 0 is sent as 1 and one of 100 as 64.
  Put(o, "width", clamp(options.GetBounds().first, 0, kMaxFrameDimension));
  Put(o, "height", clamp(options.GetBounds().second, 0, kMaxFrameDimension));
  Put(o, "downsampleX", clamp(options.GetDownsampleFactor().first, 1, 64));
  Put(o, "downsampleY", clamp(options.GetDownsampleFactor().second, 1, 64));
  Put(o, "quality", clamp(options.GetRenderQuality(), 0, 4));
  Put(o, "fieldType", clamp(options.GetFieldType(), 0, 3));
  return o;
}

VideoRenderOptions VideoOptionsFromJSON(const boost::any& value) {
  const ser::JSONObject& o = ser::AsObject(value);
  VideoRenderOptions options;
  options.SetPixelFormats(FormatsFromJSON(o, "formats"));
  options.SetBounds(int32_t(InRange(Get<int64_t>(o, "width"), 0, kMaxFrameDimension, "width")),
                    int32_t(InRange(Get<int64_t>(o, "height"), 0, kMaxFrameDimension, "height")));
  options.SetDownsampleFactor(int32_t(InRange(Get<int64_t>(o, "downsampleX"), 1, 64, "downsampleX")),
                              int32_t(InRange(Get<int64_t>(o, "downsampleY"), 1, 64, "downsampleY")));
  options.SetRenderQuality(uint32_t(InRange(Get<int64_t>(o, "quality"), 0, 4, "quality")));
  options.SetFieldType(int32_t(InRange(Get<int64_t>(o, "fieldType"), 0, 3, "fieldType")));
  return options;
}

// Takes the leading bytes of a fresh GUID, so a tag must not be longer than a GUID.
BlockTag NewBlockTag() {
  const tovcore::utility::Guid g = tovcore::utility::Guid::CreateUnique();
  BlockTag tag;
  std::memcpy(tag.data(), &g, tag.size());
  return tag;
}

// Each byte becomes two uppercase digits, high half first: 0xA7 gives 'A' (10) then '7'. No line
// ending is added.
std::string BlockTagLine(const BlockTag& tag) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line = "BLOCKS ";
  for (uint8_t b : tag) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  return line;
}

// Accepts exactly what BlockTagLine produces: lowercase digits, a trailing newline or extra spaces
// give false. On false the caller's tag is left untouched, because digits are gathered in a local
// copy.
bool ReadBlockTagLine(const std::string& line, BlockTag& tag) {
  constexpr size_t kStart = 7;  // "BLOCKS "
  // The length test also keeps the indexing below inside the string.
  if (line.size() != kStart + 2 * tag.size() || line.compare(0, kStart, "BLOCKS ") != 0) return false;
  BlockTag read;
  for (size_t i = 0; i < read.size(); ++i) {
    int digits[2];
    for (int d = 0; d < 2; ++d) {
      const char c = line[kStart + 2 * i + size_t(d)];
      digits[d] = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (digits[d] < 0) return false;
    }
    // "A7" gives 10 << 4 | 7, which is 167.
    read[i] = uint8_t(digits[0] << 4 | digits[1]);
  }
  tag = read;
  return true;
}

// Overwrites the leading bytes of the request id with the tag and keeps the rest. The same pair
// gives the same block id, and requests under one tag must differ in the kept bytes to get
// distinct blocks.
tovcore::utility::Guid TaggedBlock(const BlockTag& tag, const tovcore::utility::Guid& request) {
  tovcore::utility::Guid g = request;
  std::memcpy(&g, tag.data(), tag.size());
  return g;
}

// The request part of the name is cut off, so the default GUID used to build it has no effect on
// the prefix. This depends on SharedObjectName ending in those 16 digits; a suffix or a separator
// among them would break the match.
std::string TaggedBlockNamePrefix(const BlockTag& tag) {
  const std::string name = processcoordination::SharedObjectName(TaggedBlock(tag, tovcore::utility::Guid()));
  return name.substr(0, name.size() - 16);  // less the hexadecimal digits of the last eight bytes
}

// Returns how many names were removed, which is 0 if the folder can't be opened. Unlinking takes
// away the name; memory that a process still has mapped stays valid until it is unmapped.
size_t RemoveTaggedBlocks(const BlockTag& tag) {
  // The names shm_open makes are the entries of /dev/shm, without the slash.
  const std::string prefix = TaggedBlockNamePrefix(tag).substr(1);
  // Names are collected first and unlinked after the folder is closed, so the listing isn't
  // changed while readdir walks it.
  std::vector<std::string> found;
  if (DIR* folder = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(folder))
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(entry->d_name);
    ::closedir(folder);
  }
  size_t removed = 0;
  // shm_unlink wants the leading slash back. A name that has vanished since the listing fails here
  // and is simply not counted.
  for (const std::string& name : found)
    if (::shm_unlink(("/" + name).c_str()) == 0) ++removed;
  return removed;
}

}  // namespace mediaserverprotocol
}  // namespace corvane
