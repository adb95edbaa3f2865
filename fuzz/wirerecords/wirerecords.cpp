// The readers of the link's records that peers send: source descriptions
// and their capsules, render options, binary references, client, server
// and collaborative-asset records, and the basic types they are made of.
// The input is a record name, a line break and the record's JSON text.
// Refusing is fine; a record that has a writer is written back, and reading
// that again must give the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include <boost/rational.hpp>

#include "link/WireFormat.h"

namespace {

using namespace tovcore::serialization;

constexpr size_t kMaxFuzzBytes = 64 * 1024;

template <class T>
std::string Write(const T& record) {
  try {
    return WriteJSONText(*JSONConvert<T>::ToJSON(record));
  } catch (const std::exception&) {
    __builtin_trap();  // a record that was read can always be written
  }
}

template <class T>
bool ReadFirst(const boost::any& value, T& record) {
  try {
    record = JSONConvert<T>::FromJSON(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

template <class T>
void ReadOnly(const boost::any& value) {
  T record;
  ReadFirst(value, record);
}

// Reads what was written; it must read.
template <class T>
T ReadBack(const std::string& written) {
  JSONTextLimits roomy;
  roomy.minValues = roomy.maxValues = size_t(1) << 24;
  try {
    return JSONConvert<T>::FromJSON(*ReadJSONText(written, roomy));
  } catch (const std::exception&) {
    __builtin_trap();
  }
}

template <class T>
void RoundTrip(const boost::any& value) {
  T first;
  if (!ReadFirst(value, first)) return;
  const std::string once = Write(first);
  const T second = ReadBack<T>(once);
  if (!(second == first) || Write(second) != once) __builtin_trap();
}

// Records without an equality of their own compare by their text.
template <class T>
void TextRoundTrip(const boost::any& value) {
  T first;
  if (!ReadFirst(value, first)) return;
  const std::string once = Write(first);
  if (Write(ReadBack<T>(once)) != once) __builtin_trap();
}

void ChannelLayout(const boost::any& value) {
  std::vector<tovmediatypes::AudioChannelDescription> first;
  try {
    first = Vistarix::link::AudioChannelLayoutFromJSON(value);
  } catch (const std::exception&) {
    return;
  }
  const std::string once = WriteJSONText(*Vistarix::link::AudioChannelLayoutToJSON(first));
  if (Vistarix::link::AudioChannelLayoutFromJSON(*ReadJSONText(once)) != first) __builtin_trap();
}

struct Reader {
  const char* name;
  void (*check)(const boost::any& value);
};
const Reader kReaders[] = {
    {"SourceInfo", &RoundTrip<corvane::SourceInfo>},
    {"CapsuleParams", &RoundTrip<corvane::CapsuleParams>},
    {"VideoRenderOptions", &ReadOnly<corvane::VideoRenderOptions>},
    {"AudioRenderOptions", &ReadOnly<corvane::AudioRenderOptions>},
    {"BinaryReferenceDescription", &ReadOnly<corvanemanager::processcoordinationprotocol::BinaryReferenceDescription>},
    {"ClientInfo", &ReadOnly<corvane::clientinfoprotocol::ClientInfo>},
    {"ServerConnection", &RoundTrip<corvanemanager::serverregistrationprotocol::ServerConnection>},
    {"OmniviaAssetInfo", &RoundTrip<corvane::OmniviaAssetInfo>},
    {"OmniviaServerConnectInfo", &RoundTrip<corvane::OmniviaServerConnectInfo>},
    {"OmniviaAssetRequestInfo", &RoundTrip<corvane::OmniviaAssetRequestInfo>},
    {"PixelAspectRatio", &RoundTrip<tovmediatypes::PixelAspectRatio>},
    {"FrameRate", &RoundTrip<tovmediatypes::FrameRate>},
    {"PixelFormat", &RoundTrip<tovmediatypes::PixelFormat>},
    {"ColorProfile", &RoundTrip<tovmediatypes::ColorProfile>},
    {"Rational", &RoundTrip<boost::rational<long long>>},
    {"Guid", &RoundTrip<tovcore::utility::Guid>},
    {"Rect", &TextRoundTrip<tovcore::geom::RectT<int>>},
    {"Binary", &TextRoundTrip<boost::shared_ptr<tovcore::utility::RecycledMemory>>},
    {"GuidList", &RoundTrip<std::vector<tovcore::utility::Guid>>},
    {"FloatList", &RoundTrip<std::vector<float>>},
    {"ChannelLayout", &ChannelLayout},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const char* newline = static_cast<const char*>(std::memchr(text, '\n', size));
  if (!newline) return 0;
  const std::string name(text, size_t(newline - text));
  JSONValuePtr value;
  try {
    value = ReadJSONText(newline + 1, size - size_t(newline + 1 - text));
  } catch (const std::exception&) {
    return 0;
  }
  for (const Reader& reader : kReaders)
    if (name == reader.name) reader.check(*value);
  return 0;
}
