// JSON forms of the media-type framework's basic types on the media link:
//   PixelAspectRatio        {"numerator", "denominator"} (unsigned)
//   FrameRate               {"ticksperframe"}; absent as a key: unset
//   PixelFormat             {"fourcc", "properties"}; absent "properties": 0x3C000
//   AudioChannelDescription {"channellabel"} (signed), as list elements
//   ColorProfile            {"colorProfileName", "colorProfileData"}, both optional
#pragma once
#include <vector>

#include "corvane/LinkValues.h"
#include "tovcore/Serialization.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"

namespace tovcore {
namespace serialization {

template <>
struct JSONConvert<tovmediatypes::PixelAspectRatio> {
  static JSONValuePtr ToJSON(const tovmediatypes::PixelAspectRatio& v);
  static tovmediatypes::PixelAspectRatio FromJSON(const boost::any& v);
};

template <>
struct JSONConvert<tovmediatypes::FrameRate> {
  static JSONValuePtr ToJSON(const tovmediatypes::FrameRate& v);
  static tovmediatypes::FrameRate FromJSON(const boost::any& v);
};

template <>
struct JSONConvert<tovmediatypes::PixelFormat> {
  static JSONValuePtr ToJSON(const tovmediatypes::PixelFormat& v);
  static tovmediatypes::PixelFormat FromJSON(const boost::any& v);
};

template <>
struct JSONConvert<tovmediatypes::ColorProfile> {
  static JSONValuePtr ToJSON(const tovmediatypes::ColorProfile& v);
  static tovmediatypes::ColorProfile FromJSON(const boost::any& v);
};

}  // namespace serialization
}  // namespace tovcore

namespace Vistarix {
namespace link {

// The property word a pixel format without "properties" reads with.
constexpr tovmediatypes::PixelFormatProperties kAbsentPixelFormatProperties = 0x3C000;

// Channel layouts: arrays of {"channellabel": signed integer}. (A channel
// description is a plain 32-bit number in memory, so it has these
// functions instead of a JSONConvert of its own.)
tovcore::serialization::JSONValuePtr AudioChannelLayoutToJSON(
    const std::vector<tovmediatypes::AudioChannelDescription>& layout);
std::vector<tovmediatypes::AudioChannelDescription> AudioChannelLayoutFromJSON(const boost::any& value);
// The required-key rule for a channel layout (absent: empty list).
std::vector<tovmediatypes::AudioChannelDescription> ExtractAudioChannelLayout(
    const tovcore::serialization::JSONObject& object, const char* key);

}  // namespace link
}  // namespace Vistarix
