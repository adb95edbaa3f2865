/*
 * Converts the basic media types to JSON objects and back. Writers fill a fresh object; readers
 * first require the value to be an object or array and then pick out the keys, raising
 * JSONReadError on a wrong kind. Optional keys are read into a field that already holds its
 * fallback, so their absence leaves that fallback in place. Channel layouts use free functions
 * that add the element index and the key to an error on its way out.
 */
#include "link/WireBasicTypes.h"

namespace tovcore {
namespace serialization {

JSONValuePtr JSONConvert<tovmediatypes::PixelAspectRatio>::ToJSON(const tovmediatypes::PixelAspectRatio& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "numerator", NewUInt(v.GetNumerator()));
  AddToObject(*object, "denominator", NewUInt(v.GetDenominator()));
  return object;
}

tovmediatypes::PixelAspectRatio JSONConvert<tovmediatypes::PixelAspectRatio>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  const unsigned int numerator = ExtractPropertyFromObject<unsigned int>(object, "numerator");
  const unsigned int denominator = ExtractPropertyFromObject<unsigned int>(object, "denominator");
  return tovmediatypes::PixelAspectRatio(numerator, denominator);
}

JSONValuePtr JSONConvert<tovmediatypes::FrameRate>::ToJSON(const tovmediatypes::FrameRate& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "ticksperframe", NewInt(v.GetTicks()));
  return object;
}

tovmediatypes::FrameRate JSONConvert<tovmediatypes::FrameRate>::FromJSON(const boost::any& v) {
  // Inside a present object a missing "ticksperframe" is 0 ticks; only an
  // absent frame-rate key reads as unset (the default FrameRate).
  const JSONObject& object = AsObject(v);
  return tovmediatypes::FrameRate(ExtractPropertyFromObject<long long>(object, "ticksperframe"));
}

// Both words go out as unsigned numbers; the fourcc is not written as text.
JSONValuePtr JSONConvert<tovmediatypes::PixelFormat>::ToJSON(const tovmediatypes::PixelFormat& v) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "fourcc", NewUInt(v.name));
  AddToObject(*object, "properties", NewUInt(v.properties));
  return object;
}

tovmediatypes::PixelFormat JSONConvert<tovmediatypes::PixelFormat>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  tovmediatypes::PixelFormat format;
  format.name = ExtractPropertyFromObject<unsigned int>(object, "fourcc");
  // Must come before the optional read, which overwrites it only if the key is there: {"fourcc":
  // 5} gives properties 0x3C000, while an explicit "properties": 0 gives 0.
  format.properties = Vistarix::link::kAbsentPixelFormatProperties;
  ExtractOptionalPropertyFromObjectGeneric(object, "properties", format.properties);
  return format;
}

// Empty parts are left out, so a profile with neither name nor data becomes {} and reads back as a
// default profile.
JSONValuePtr JSONConvert<tovmediatypes::ColorProfile>::ToJSON(const tovmediatypes::ColorProfile& v) {
  JSONValuePtr object = NewObject();
  if (!v.mName.empty()) AddToObject(*object, "colorProfileName", NewString(v.mName));
  if (v.HasData()) AddToObjectGeneric(*object, "colorProfileData", v.mData);
  return object;
}

tovmediatypes::ColorProfile JSONConvert<tovmediatypes::ColorProfile>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  tovmediatypes::ColorProfile profile;
  ExtractOptionalPropertyFromObjectGeneric(object, "colorProfileName", profile.mName);
  ExtractOptionalPropertyFromObjectGeneric(object, "colorProfileData", profile.mData);
  return profile;
}

}  // namespace serialization
}  // namespace tovcore

namespace Vistarix {
namespace link {

using namespace tovcore::serialization;

JSONValuePtr AudioChannelLayoutToJSON(const std::vector<tovmediatypes::AudioChannelDescription>& layout) {
  JSONValuePtr array = NewArray();
  for (tovmediatypes::AudioChannelDescription channel : layout) {
    JSONValuePtr object = NewObject();
    // Written signed: a label with the bits 0xFFFFFFFF appears as -1, and the reader's cast
    // restores the same 32 bits. Array order is channel order.
    AddToObject(*object, "channellabel", NewInt(static_cast<int32_t>(channel)));
    AppendToArray(*array, object);
  }
  return array;
}

// All or nothing: one bad element fails the whole layout, so no caller sees a shortened channel
// list.
std::vector<tovmediatypes::AudioChannelDescription> AudioChannelLayoutFromJSON(const boost::any& value) {
  const JSONArray& array = AsArray(value);
  std::vector<tovmediatypes::AudioChannelDescription> layout;
  layout.reserve(array.size());
  for (size_t i = 0; i < array.size(); ++i) {
    try {
      const JSONObject& object = AsObject(Deref(array[i]));
      layout.push_back(
          static_cast<tovmediatypes::AudioChannelDescription>(ExtractPropertyFromObject<int>(object, "channellabel")));
    } catch (const JSONReadError& e) {
      // Adds the position counted from zero, so a fault in the third channel is marked "[2]".
      throw e.InKey(("[" + std::to_string(i) + "]").c_str());
    }
  }
  return layout;
}

std::vector<tovmediatypes::AudioChannelDescription> ExtractAudioChannelLayout(const JSONObject& object,
                                                                              const char* key) {
  JSONValuePtr member = GetVariantInObject(object, key);
  // Only a missing key gives the empty list; a member that is present but not an array throws.
  if (!member) return {};
  try {
    return AudioChannelLayoutFromJSON(*member);
  } catch (const JSONReadError& e) {
    // Adds the outer key to an error that may already carry an element index, so the full path to
    // the bad value is known.
    throw e.InKey(key);
  }
}

}  // namespace link
}  // namespace Vistarix
