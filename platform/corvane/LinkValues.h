// Small value types carried inside the media link's records: colours,
// colour profiles, the collaborative-asset records and the parameters of a
// source's parameter capsule.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include "tovcore/ImmutableString.h"
#include "tovcore/RecycledMemory.h"

namespace tovui {
namespace penwick {
// A colour as four floats.
struct ColorRGBA {
  float red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const ColorRGBA& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
  bool operator!=(const ColorRGBA& o) const { return !(*this == o); }
};
}  // namespace penwick
}  // namespace tovui

namespace tovmediatypes {
// A colour profile: a name and an opaque data block. Copies share the block.
struct ColorProfile {
  std::string mName;  // UTF-8
  boost::shared_ptr<tovcore::utility::RecycledMemory> mData;

  bool HasData() const { return mData && mData->mData && mData->mSize != 0; }
  // Neither a name nor data.
  bool empty() const { return mName.empty() && !HasData(); }
  // Equal names and equal data bytes.
  bool operator==(const ColorProfile& o) const {
    if (mName != o.mName || HasData() != o.HasData()) return false;
    if (!HasData()) return true;
    return mData->mSize == o.mData->mSize && std::memcmp(mData->mData, o.mData->mData, size_t(mData->mSize)) == 0;
  }
  bool operator!=(const ColorProfile& o) const { return !(*this == o); }
};
}  // namespace tovmediatypes

namespace corvane {

using ImmutableString = tovcore::utility::ImmutableString;
using ColorRGBA = tovui::penwick::ColorRGBA;

// ---- collaborative-asset records ----

// The identity of one asset of the collaborative-asset service.
struct OmniviaAssetInfo {
  std::string mProductionIdentifier;
  std::string mProductionRevision;
  std::string mAssetIdentifier;
  bool operator==(const OmniviaAssetInfo& o) const {
    return mProductionIdentifier == o.mProductionIdentifier && mProductionRevision == o.mProductionRevision &&
           mAssetIdentifier == o.mAssetIdentifier;
  }
};

// How to reach the collaborative-asset service. mUserName and mAuthToken
// are credentials: they travel on the link but are never traced.
struct OmniviaServerConnectInfo {
  std::string mServerDiscoveryURL;
  std::string mEARPort;  // a port, as text
  std::string mUserName;
  std::string mAuthToken;
  std::string mAuthTokenType;
  // Not carried on the link; false in a default record and after a read.
  bool mIsResolved = false;
  // Request headers; several values may share a name.
  std::multimap<ImmutableString, ImmutableString> mHeaders;

  bool operator==(const OmniviaServerConnectInfo& o) const {
    return mServerDiscoveryURL == o.mServerDiscoveryURL && mEARPort == o.mEARPort && mUserName == o.mUserName &&
           mAuthToken == o.mAuthToken && mAuthTokenType == o.mAuthTokenType && mIsResolved == o.mIsResolved &&
           mHeaders == o.mHeaders;
  }
};

// A request for one asset: where the service is and which asset.
struct OmniviaAssetRequestInfo {
  OmniviaServerConnectInfo mServerConnectInfo;
  OmniviaAssetInfo mAssetInfo;
  bool operator==(const OmniviaAssetRequestInfo& o) const {
    return mServerConnectInfo == o.mServerConnectInfo && mAssetInfo == o.mAssetInfo;
  }
};

// Member names of link records that hold credentials; a trace of link
// messages writes them redacted (tovcore::serialization::WriteJSONTextForTrace).
inline const std::vector<std::string>& CredentialKeys() {
  static const std::vector<std::string> keys{"mAuthToken", "mUserName"};
  return keys;
}

// ---- parameter capsule ----

enum CapsuleParamType : int32_t {
  kCapsuleParamType_None = -1,
  kCapsuleParamType_Text = 0,
  kCapsuleParamType_Float = 1,
  kCapsuleParamType_Boolean = 2,
  kCapsuleParamType_Color = 3,
  kCapsuleParamType_Comment = 4,
};

enum CapsuleParamPropertyID : int32_t {
  kCapsuleParamProp_Type = 0,        // CapsuleParamType
  kCapsuleParamProp_MatchName = 1,   // ImmutableString
  kCapsuleParamProp_UIName = 2,      // UTF-16 text
  kCapsuleParamProp_Animatable = 3,  // bool
  kCapsuleParamProp_Default = 4,     // by type: UTF-16 text, double, bool or ColorRGBA
  kCapsuleParamProp_Min = 5,         // double (float parameters)
  kCapsuleParamProp_Max = 6,         // double (float parameters)
  kCapsuleParamProp_Decimals = 7,    // int32_t (float parameters)
};

using CapsuleParamValue =
    boost::variant<CapsuleParamType, ImmutableString, std::u16string, bool, int32_t, double, ColorRGBA>;

// One parameter: a map from property to value. A default parameter has the
// type kCapsuleParamType_None, animatable false and nothing else; callers
// apply exactly one initialiser to a fresh parameter.
class CapsuleParam {
 public:
  using PropertyMap = std::map<CapsuleParamPropertyID, CapsuleParamValue>;

  CapsuleParam() {
    mProperties[kCapsuleParamProp_Type] = kCapsuleParamType_None;
    mProperties[kCapsuleParamProp_Animatable] = false;
  }

  void InitSharedProperties(const ImmutableString& matchName, const std::u16string& uiName, bool animatable) {
    mProperties[kCapsuleParamProp_MatchName] = matchName;
    mProperties[kCapsuleParamProp_UIName] = uiName;
    mProperties[kCapsuleParamProp_Animatable] = animatable;
  }
  void InitTextParam(const ImmutableString& matchName, const std::u16string& uiName, bool animatable,
                     const std::u16string& defaultValue) {
    InitTyped(matchName, uiName, animatable, kCapsuleParamType_Text);
    mProperties[kCapsuleParamProp_Default] = defaultValue;
  }
  void InitFloatParam(const ImmutableString& matchName, const std::u16string& uiName, bool animatable,
                      double defaultValue, double minimum, double maximum, int32_t decimals) {
    InitTyped(matchName, uiName, animatable, kCapsuleParamType_Float);
    mProperties[kCapsuleParamProp_Default] = defaultValue;
    mProperties[kCapsuleParamProp_Min] = minimum;
    mProperties[kCapsuleParamProp_Max] = maximum;
    mProperties[kCapsuleParamProp_Decimals] = decimals;
  }
  void InitBooleanParam(const ImmutableString& matchName, const std::u16string& uiName, bool animatable,
                        bool defaultValue) {
    InitTyped(matchName, uiName, animatable, kCapsuleParamType_Boolean);
    mProperties[kCapsuleParamProp_Default] = defaultValue;
  }
  void InitColorParam(const ImmutableString& matchName, const std::u16string& uiName, bool animatable,
                      ColorRGBA defaultValue) {
    InitTyped(matchName, uiName, animatable, kCapsuleParamType_Color);
    mProperties[kCapsuleParamProp_Default] = defaultValue;
  }
  void InitCommentParam(const ImmutableString& matchName, const std::u16string& uiName, bool animatable,
                        const std::u16string& defaultValue) {
    InitTyped(matchName, uiName, animatable, kCapsuleParamType_Comment);
    mProperties[kCapsuleParamProp_Default] = defaultValue;
  }

  CapsuleParamType GetType() const {
    auto it = mProperties.find(kCapsuleParamProp_Type);
    const CapsuleParamType* type = it == mProperties.end() ? nullptr : boost::get<CapsuleParamType>(&it->second);
    return type ? *type : kCapsuleParamType_None;
  }
  bool HasProperty(CapsuleParamPropertyID id) const { return mProperties.count(id) != 0; }
  // The property's value as T: std::out_of_range when it is missing,
  // boost::bad_get when it holds another kind.
  template <class T>
  const T& Get(CapsuleParamPropertyID id) const {
    return boost::get<T>(mProperties.at(id));
  }
  void SetProperty(CapsuleParamPropertyID id, const CapsuleParamValue& value) { mProperties[id] = value; }
  const PropertyMap& GetProperties() const { return mProperties; }

  bool operator==(const CapsuleParam& o) const { return mProperties == o.mProperties; }
  bool operator!=(const CapsuleParam& o) const { return !(*this == o); }

 private:
  void InitTyped(const ImmutableString& matchName, const std::u16string& uiName, bool animatable,
                 CapsuleParamType type) {
    InitSharedProperties(matchName, uiName, animatable);
    mProperties[kCapsuleParamProp_Type] = type;
  }

  PropertyMap mProperties;
};

struct CapsuleParams {
  std::vector<CapsuleParam> mParams;
  bool operator==(const CapsuleParams& o) const { return mParams == o.mParams; }
};

}  // namespace corvane
