// Small value types carried inside the media link's records. The wire
// readers and writers give them their full form.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

namespace corvane {

// Where a collaborative asset is fetched from, with the credentials to do so.
struct OmniviaAssetRequestInfo {
  std::u16string mAssetID;
  std::u16string mURL;
  std::u16string mAuthToken;  // a credential: never traced
  std::u16string mUserName;   // never traced
  bool mIsCollaborative = false;
  std::vector<std::pair<std::string, std::string>> mHeaders;
};

// One parameter of a source's parameter capsule: property id -> value.
enum CapsuleParamType : int32_t {
  kCapsuleParamType_Text = 0,
  kCapsuleParamType_Float = 1,
  kCapsuleParamType_Boolean = 2,
  kCapsuleParamType_Color = 3,
  kCapsuleParamType_Comment = 4,
};
using CapsuleParamPropertyID = int32_t;
struct ColorRGBA {
  float red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const ColorRGBA& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
};
struct ImmutableString {
  std::string text;
  bool operator==(const ImmutableString& o) const { return text == o.text; }
};
using CapsuleParamValue = boost::variant<CapsuleParamType, ImmutableString, std::u16string, bool, int32_t, double, ColorRGBA>;
using CapsuleParam = std::map<CapsuleParamPropertyID, CapsuleParamValue>;
struct CapsuleParams {
  std::vector<CapsuleParam> mParams;
};

}  // namespace corvane

namespace tovmediatypes {
// A colour profile: a name and an opaque data block shared between copies.
struct ColorProfile {
  std::u16string mName;
  boost::shared_ptr<std::vector<uint8_t>> mData;
  bool IsEmpty() const { return mName.empty() && (!mData || mData->empty()); }
};
}  // namespace tovmediatypes
