/*
 * Converts source descriptions, parameter capsules and single parameters to JSON objects and back.
 * Writer and reader spell each key as a separate literal, so a key, the type behind it and the
 * helper used for it have to change on both sides together. A capsule is an object around one list
 * of parameters. A parameter's object starts with the same four keys, and its type number then
 * decides which further keys are written and which the reader asks for. The converters work on
 * their arguments and locals alone and keep nothing between calls.
 */
#include "link/WireSourceInfo.h"

#include <cstring>

namespace tovcore {
namespace serialization {

using corvane::CapsuleParam;
using corvane::RationalTime;
using Vistarix::link::AudioChannelLayoutToJSON;
using Vistarix::link::ExtractAudioChannelLayout;

JSONValuePtr JSONConvert<corvane::SourceInfo>::ToJSON(const corvane::SourceInfo& v) {
  JSONValuePtr o = NewObject();
  AddToObjectGeneric(*o, "parentprojectfile", v.mParentProjectFile);
  AddToObjectGeneric(*o, "name", v.mName);
  AddToObjectGeneric(*o, "mediaproducerdescription", v.mMediaProducerDescription);
  AddToObjectGeneric(*o, "id", v.mID);
  AddToObjectGeneric(*o, "duration", v.mDuration);
  AddToObjectGeneric(*o, "pixelaspectratio", v.mPixelAspectRatio);
  AddToObjectGeneric(*o, "alphachanneltype", v.mAlphaChannelType);
  AddToObjectGeneric(*o, "framesize", v.mFrameSize);
  AddToObjectGeneric(*o, "framerate", v.mFrameRate);
  AddToObjectGeneric(*o, "pixelformatlist", v.mPixelFormatList);
  AddToObjectGeneric(*o, "fieldtype", v.mFieldType);
  AddToObjectGeneric(*o, "nativefieldtype", v.mNativeFieldType);
  // The channel layout has its own pair of helpers instead of the generic call; FromJSON reads
  // this key with ExtractAudioChannelLayout, so the two helpers have to agree on the form.
  AddToObject(*o, "audiochannellayout", AudioChannelLayoutToJSON(v.mAudioChannelLayout));
  AddToObjectGeneric(*o, "audiosamplerate", v.mAudioSampleRate);
  AddToObjectGeneric(*o, "initialcontentstate", v.mInitialContentState);
  AddToObjectGeneric(*o, "hasaudio", v.mHasAudio);
  AddToObjectGeneric(*o, "hasvideo", v.mHasVideo);
  AddToObjectGeneric(*o, "currenttime", v.mCurrentTime);
  AddToObjectGeneric(*o, "workinpoint", v.mWorkInPoint);
  AddToObjectGeneric(*o, "workoutpoint", v.mWorkOutPoint);
  AddToObjectGeneric(*o, "alphamattecolorr", v.mAlphaMatteColorR);
  AddToObjectGeneric(*o, "alphamattecolorg", v.mAlphaMatteColorG);
  AddToObjectGeneric(*o, "alphamattecolorb", v.mAlphaMatteColorB);
  AddToObjectGeneric(*o, "starttime", v.mStartTime);
  AddToObjectGeneric(*o, "isdropframe", v.mIsDropFrame);
  AddToObjectGeneric(*o, "isxmpwritable", v.mIsXMPWritable);
  AddToObjectGeneric(*o, "inpoint", v.mInPoint);
  AddToObjectGeneric(*o, "outpoint", v.mOutPoint);
  AddToObjectGeneric(*o, "ismedia", v.mIsMedia);
  AddToObjectGeneric(*o, "supportsvideorenderingsessions", v.mSupportsVideoRenderingSessions);
  AddToObjectGeneric(*o, "appspecificsourceinfo", v.mAppSpecificSourceInfo);
  AddToObjectGeneric(*o, "capsuleparams", v.mCapsuleParams);
  AddToObjectGeneric(*o, "omniviaassetrequestinfo", v.mOmniviaAssetRequestInfo);
  // This key is in mixed case, unlike the lower-case keys above, and the reader looks for the same
  // spelling. Leaving it out for an empty profile means that the reader keeps whatever profile its
  // constructor set.
  if (!v.mColorProfile.empty()) AddToObjectGeneric(*o, "colorProfile", v.mColorProfile);
  return o;
}

// Fills a default-constructed description key by key. The two kinds of extraction differ in how
// they deliver the value: a required one returns it and the assignment always overwrites the
// member, while an optional one is handed the member itself and so can leave it untouched. Moving
// a key from one kind to the other therefore changes what a message without that key produces.
corvane::SourceInfo JSONConvert<corvane::SourceInfo>::FromJSON(const boost::any& v) {
  corvane::SourceInfo info;
  const JSONObject& o = AsObject(v);
  // In the writer's key order; required keys replace the constructor
  // defaults even when absent, optional keys only when present.
  info.mParentProjectFile = ExtractPropertyFromObject<filesupport::File>(o, "parentprojectfile");
  info.mName = ExtractPropertyFromObject<std::u16string>(o, "name");
  ExtractOptionalPropertyFromObjectGeneric(o, "mediaproducerdescription", info.mMediaProducerDescription);
  info.mID = ExtractPropertyFromObject<utility::Guid>(o, "id");
  info.mDuration = ExtractPropertyFromObject<RationalTime>(o, "duration");
  info.mPixelAspectRatio = ExtractPropertyFromObject<tovmediatypes::PixelAspectRatio>(o, "pixelaspectratio");
  ExtractOptionalPropertyFromObjectGeneric(o, "alphachanneltype", info.mAlphaChannelType);
  info.mFrameSize = ExtractPropertyFromObject<geom::RectT<int>>(o, "framesize");
  info.mFrameRate = ExtractPropertyFromObject<tovmediatypes::FrameRate>(o, "framerate");
  info.mPixelFormatList = ExtractPropertyFromObject<std::vector<tovmediatypes::PixelFormat>>(o, "pixelformatlist");
  info.mFieldType = ExtractPropertyFromObject<int32_t>(o, "fieldtype");
  // When this key is absent the native field type keeps its constructor default; it is not taken
  // from the "fieldtype" read just before. A message with "fieldtype" 2 and no "nativefieldtype"
  // changes only mFieldType.
  ExtractOptionalPropertyFromObjectGeneric(o, "nativefieldtype", info.mNativeFieldType);
  info.mAudioChannelLayout = ExtractAudioChannelLayout(o, "audiochannellayout");
  // The sample rate is held in the same FrameRate type as the video frame rate, so it is read as
  // one and not as a plain number.
  info.mAudioSampleRate = ExtractPropertyFromObject<tovmediatypes::FrameRate>(o, "audiosamplerate");
  info.mInitialContentState = ExtractPropertyFromObject<utility::Guid>(o, "initialcontentstate");
  info.mHasAudio = ExtractPropertyFromObject<bool>(o, "hasaudio");
  info.mHasVideo = ExtractPropertyFromObject<bool>(o, "hasvideo");
  ExtractOptionalPropertyFromObjectGeneric(o, "currenttime", info.mCurrentTime);
  ExtractOptionalPropertyFromObjectGeneric(o, "workinpoint", info.mWorkInPoint);
  ExtractOptionalPropertyFromObjectGeneric(o, "workoutpoint", info.mWorkOutPoint);
  ExtractOptionalPropertyFromObjectGeneric(o, "alphamattecolorr", info.mAlphaMatteColorR);
  ExtractOptionalPropertyFromObjectGeneric(o, "alphamattecolorg", info.mAlphaMatteColorG);
  ExtractOptionalPropertyFromObjectGeneric(o, "alphamattecolorb", info.mAlphaMatteColorB);
  ExtractOptionalPropertyFromObjectGeneric(o, "starttime", info.mStartTime);
  ExtractOptionalPropertyFromObjectGeneric(o, "isdropframe", info.mIsDropFrame);
  ExtractOptionalPropertyFromObjectGeneric(o, "isxmpwritable", info.mIsXMPWritable);
  ExtractOptionalPropertyFromObjectGeneric(o, "inpoint", info.mInPoint);
  ExtractOptionalPropertyFromObjectGeneric(o, "outpoint", info.mOutPoint);
  ExtractOptionalPropertyFromObjectGeneric(o, "ismedia", info.mIsMedia);
  ExtractOptionalPropertyFromObjectGeneric(o, "supportsvideorenderingsessions", info.mSupportsVideoRenderingSessions);
  ExtractOptionalPropertyFromObjectGeneric(o, "appspecificsourceinfo", info.mAppSpecificSourceInfo);
  ExtractOptionalPropertyFromObjectGeneric(o, "capsuleparams", info.mCapsuleParams);
  ExtractOptionalPropertyFromObjectGeneric(o, "omniviaassetrequestinfo", info.mOmniviaAssetRequestInfo);
  ExtractOptionalPropertyFromObjectGeneric(o, "colorProfile", info.mColorProfile);
  return info;
}

JSONValuePtr JSONConvert<corvane::CapsuleParams>::ToJSON(const corvane::CapsuleParams& v) {
  JSONValuePtr o = NewObject();
  // The list sits under a key of its own instead of being the whole value, so the reader has to
  // open an object before it reaches the parameters.
  AddToObject(*o, "capParams", JSONConvertStdContainer<CapsuleParam>::ToJSON(v.mParams));
  return o;
}

corvane::CapsuleParams JSONConvert<corvane::CapsuleParams>::FromJSON(const boost::any& v) {
  const JSONObject& o = AsObject(v);
  corvane::CapsuleParams params;
  // The list is read as a required key, and its result replaces the parameters of the fresh
  // capsule as a whole.
  params.mParams = ExtractPropertyFromObject<std::vector<CapsuleParam>>(o, "capParams");
  return params;
}

namespace {

// The match name's characters up to its first zero byte.
std::string MatchNameText(const corvane::ImmutableString& name) {
  // The search is bounded by the stored size, so a name without a zero byte is taken whole. With
  // the four bytes 'a', 'b', 0, 0 the zero is found at offset 2 and the text is "ab"; with 'a',
  // 'b', 'c' and no zero, all three characters are used.
  const char* zero = static_cast<const char*>(std::memchr(name.data(), 0, name.size()));
  return std::string(name.data(), zero ? size_t(zero - name.data()) : name.size());
}

}  // namespace

JSONValuePtr JSONConvert<CapsuleParam>::ToJSON(const CapsuleParam& v) {
  JSONValuePtr o = NewObject();
  // Names and the animatable flag are written as empty when the parameter
  // has none (a default parameter, such as one read with an unknown type).
  const corvane::ImmutableString matchName = v.HasProperty(corvane::kCapsuleParamProp_MatchName)
                                                 ? v.Get<corvane::ImmutableString>(corvane::kCapsuleParamProp_MatchName)
                                                 : corvane::ImmutableString();
  const std::u16string uiName =
      v.HasProperty(corvane::kCapsuleParamProp_UIName) ? v.Get<std::u16string>(corvane::kCapsuleParamProp_UIName) : u"";
  // The && keeps Get from being called for a property that is not there; a missing flag is written
  // as false.
  const bool animatable =
      v.HasProperty(corvane::kCapsuleParamProp_Animatable) && v.Get<bool>(corvane::kCapsuleParamProp_Animatable);
  // Read once, so that the number written as "capPropType" and the branch that picks the remaining
  // keys cannot differ.
  const corvane::CapsuleParamType type = v.GetType();
  AddToObject(*o, "capPropMatchName", NewString(MatchNameText(matchName)));
  AddToObjectGeneric(*o, "capPropUIName", uiName);
  AddToObjectGeneric(*o, "capPropAnimatable", animatable);
  // Written as an unsigned number but read back as int32_t, so type values have to fit both.
  AddToObject(*o, "capPropType", NewUInt(static_cast<uint32_t>(type)));
  switch (type) {
    case corvane::kCapsuleParamType_Text:
    case corvane::kCapsuleParamType_Comment:
      // Text and comment parameters share this branch because both hold their default as a UTF-16
      // string. Only the type number tells them apart for the reader, which needs a different Init
      // call for each.
      AddToObjectGeneric(*o, "capPropDefault", v.Get<std::u16string>(corvane::kCapsuleParamProp_Default));
      break;
    case corvane::kCapsuleParamType_Float:
      // The reader asks for all four of these keys when it meets a float, so they belong together:
      // dropping one here would leave it without a limit or the number of decimals.
      AddToObjectGeneric(*o, "capPropDefault", v.Get<double>(corvane::kCapsuleParamProp_Default));
      AddToObjectGeneric(*o, "capPropMin", v.Get<double>(corvane::kCapsuleParamProp_Min));
      AddToObjectGeneric(*o, "capPropMax", v.Get<double>(corvane::kCapsuleParamProp_Max));
      AddToObjectGeneric(*o, "capPropDecimals", v.Get<int32_t>(corvane::kCapsuleParamProp_Decimals));
      break;
    case corvane::kCapsuleParamType_Boolean:
      AddToObjectGeneric(*o, "capPropDefault", v.Get<bool>(corvane::kCapsuleParamProp_Default));
      break;
    case corvane::kCapsuleParamType_Color: {
      const corvane::ColorRGBA& c = v.Get<corvane::ColorRGBA>(corvane::kCapsuleParamProp_Default);
      // The list carries no component names, so position alone gives the meaning: red, green,
      // blue, alpha. The reader uses indices 0 to 3 in the same order.
      const std::vector<float> components{c.red, c.green, c.blue, c.alpha};
      AddToObjectGeneric(*o, "capPropDefault", components);
      break;
    }
    // Other types get the four common keys and no "capPropDefault".
    default:
      break;
  }
  return o;
}

// Reads the common keys first, then lets the type choose how "capPropDefault" is read, since that
// one key holds a string, a number, a boolean or a list. The parameter is filled only by the Init
// call of a matching case. For an unknown type the names and flag already read are therefore
// dropped, and writing the result again does not give back the original object.
CapsuleParam JSONConvert<CapsuleParam>::FromJSON(const boost::any& v) {
  CapsuleParam param;
  const JSONObject& o = AsObject(v);
  const corvane::ImmutableString matchName = ExtractPropertyFromObject<corvane::ImmutableString>(o, "capPropMatchName");
  const std::u16string uiName = ExtractPropertyFromObject<std::u16string>(o, "capPropUIName");
  const bool animatable = ExtractPropertyFromObject<bool>(o, "capPropAnimatable");
  const int32_t type = ExtractPropertyFromObject<int32_t>(o, "capPropType");
  switch (type) {
    case corvane::kCapsuleParamType_Text:
      param.InitTextParam(matchName, uiName, animatable,
                          ExtractPropertyFromObject<std::u16string>(o, "capPropDefault"));
      break;
    case corvane::kCapsuleParamType_Float: {
      const double defaultValue = ExtractPropertyFromObject<double>(o, "capPropDefault");
      const double minimum = ExtractPropertyFromObject<double>(o, "capPropMin");
      const double maximum = ExtractPropertyFromObject<double>(o, "capPropMax");
      const int32_t decimals = ExtractPropertyFromObject<int32_t>(o, "capPropDecimals");
      param.InitFloatParam(matchName, uiName, animatable, defaultValue, minimum, maximum, decimals);
      break;
    }
    case corvane::kCapsuleParamType_Boolean:
      param.InitBooleanParam(matchName, uiName, animatable, ExtractPropertyFromObject<bool>(o, "capPropDefault"));
      break;
    case corvane::kCapsuleParamType_Color: {
      // Never read past the list: missing components are 0.
      const std::vector<float> c = ExtractPropertyFromObject<std::vector<float>>(o, "capPropDefault");
      corvane::ColorRGBA colour;
      // Each index is guarded on its own, so a short list fills from the front: [0.5, 0.25] gives
      // red 0.5, green 0.25, blue 0 and alpha 0. Components after the fourth are ignored.
      colour.red = c.size() > 0 ? c[0] : 0.0f;
      colour.green = c.size() > 1 ? c[1] : 0.0f;
      colour.blue = c.size() > 2 ? c[2] : 0.0f;
      colour.alpha = c.size() > 3 ? c[3] : 0.0f;
      param.InitColorParam(matchName, uiName, animatable, colour);
      break;
    }
    case corvane::kCapsuleParamType_Comment:
      // Same keys as a text parameter; the separate Init call is what keeps the comment type, so
      // the two cases cannot be merged as they are in the writer.
      param.InitCommentParam(matchName, uiName, animatable,
                             ExtractPropertyFromObject<std::u16string>(o, "capPropDefault"));
      break;
    default:
      break;  // an unknown type: the default parameter
  }
  return param;
}

}  // namespace serialization
}  // namespace tovcore
