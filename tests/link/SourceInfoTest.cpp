// Source descriptions and their parameter capsule.
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "WireTestUtil.h"
#include "corvane/SourceInfo.h"
#include "link/WireSourceInfo.h"

using namespace tovcore::serialization;
using corvane::CapsuleParam;
using corvane::SourceInfo;
using linktest::J;
using linktest::Keys;
using linktest::Member;
using linktest::Read;
using linktest::Write;

namespace {

// The exact key set of a written default description: the first test compares it for equality, so
// a key added to or dropped from the writer fails there until this set follows. colorProfile is
// absent because a default profile is not written; setting only its name brings the count from 33
// to 34.
const std::set<std::string> kUnconditionalKeys{"parentprojectfile",
                                               "name",
                                               "mediaproducerdescription",
                                               "id",
                                               "duration",
                                               "pixelaspectratio",
                                               "alphachanneltype",
                                               "framesize",
                                               "framerate",
                                               "pixelformatlist",
                                               "fieldtype",
                                               "nativefieldtype",
                                               "audiochannellayout",
                                               "audiosamplerate",
                                               "initialcontentstate",
                                               "hasaudio",
                                               "hasvideo",
                                               "currenttime",
                                               "workinpoint",
                                               "workoutpoint",
                                               "alphamattecolorr",
                                               "alphamattecolorg",
                                               "alphamattecolorb",
                                               "starttime",
                                               "isdropframe",
                                               "isxmpwritable",
                                               "inpoint",
                                               "outpoint",
                                               "ismedia",
                                               "supportsvideorenderingsessions",
                                               "appspecificsourceinfo",
                                               "capsuleparams",
                                               "omniviaassetrequestinfo"};

// The sample parameter shared by the source, float and list tests. FloatParameter spells out the
// same values as JSON text, so a change here needs the same change there.
CapsuleParam FloatParam() {
  CapsuleParam p;
  p.InitFloatParam(corvane::ImmutableString::CreateDynamic("m"), u"U", true, 0.5, 0.0, 1.0, 2);
  return p;
}

// A description with every field away from its default.
SourceInfo FullSource() {
  // A new field should get a non-default value here too: a field lost in writing or reading goes
  // unnoticed by the round trip if it holds what the reader falls back to.
  SourceInfo s;
  s.mParentProjectFile = tovcore::filesupport::File(u"/p/show.tamu");
  s.mOmniviaAssetRequestInfo.mAssetInfo.mAssetIdentifier = "asset";
  s.mOmniviaAssetRequestInfo.mServerConnectInfo.mEARPort = "1";
  // The accented letter makes the round trip cover text outside ASCII.
  s.mName = u"Show \u00e9";
  s.mMediaProducerDescription = u"Vistarix";
  s.mID = tovcore::utility::Guid::CreateUnique();
  s.mDuration = corvane::RationalTime(1001, 30000);
  s.mPixelAspectRatio = tovmediatypes::PixelAspectRatio(10, 11);
  s.mAlphaChannelType = 2;
  s.mFrameSize = tovcore::geom::RectT<int>(0, 0, 1920, 1080);
  // A rate is written as its ticks per frame. This value is above 4294967295, so it survives only
  // if all 64 bits are carried.
  s.mFrameRate = tovmediatypes::FrameRate(8475667200);
  s.mPixelFormatList = {tovmediatypes::kPixelFormat_BGRA_4444_8u, tovmediatypes::PixelFormat(1, 2)};
  // 0 is also what the reader gives when the fieldtype key is missing, so this value cannot show
  // that the key was carried. The round trip of the default description, which holds 3, does that.
  s.mFieldType = 0;
  s.mNativeFieldType = 1;
  s.mAudioChannelLayout = {1, 2};
  s.mAudioSampleRate = tovmediatypes::FrameRate(5292000);
  s.mInitialContentState = tovcore::utility::Guid::CreateUnique();
  s.mHasAudio = s.mHasVideo = true;
  s.mCurrentTime = corvane::RationalTime(1, 2);
  s.mWorkInPoint = corvane::RationalTime(1, 3);
  s.mWorkOutPoint = corvane::RationalTime(7, 3);
  // 0.1 has no exact binary form, so the written number needs enough digits to read back as the
  // same float; 0.5 and 1.0 are exact.
  s.mAlphaMatteColorR = 0.1f;
  s.mAlphaMatteColorG = 0.5f;
  s.mAlphaMatteColorB = 1.0f;
  s.mStartTime = corvane::RationalTime(-1, 1);
  s.mIsDropFrame = false;
  s.mIsXMPWritable = true;
  s.mInPoint = corvane::RationalTime(0, 1);
  s.mOutPoint = corvane::RationalTime(5, 1);
  s.mIsMedia = s.mSupportsVideoRenderingSessions = true;
  // The quotes inside the text have to be escaped when it is written as a JSON string, and
  // restored on reading.
  s.mAppSpecificSourceInfo = "{\"k\":1}";
  s.mCapsuleParams.mParams.push_back(FloatParam());
  // Makes the writer emit the conditional colorProfile key, so the round trip covers it as well.
  s.mColorProfile.mName = "Rec709";
  return s;
}

}  // namespace

TEST(SourceInfoWire, DefaultIsWrittenWithAllUnconditionalKeys) {
  auto value = JSONConvert<SourceInfo>::ToJSON(SourceInfo());
  EXPECT_EQ(Keys(value), kUnconditionalKeys);
  EXPECT_EQ(kUnconditionalKeys.size(), 33u);
  EXPECT_EQ(Member(value, "isdropframe"), "true");
  EXPECT_EQ(Member(value, "alphachanneltype"), "1");
  EXPECT_EQ(Member(value, "fieldtype"), "3");
  EXPECT_EQ(Member(value, "nativefieldtype"), "4");
  // An unset rate is not left out or written as 0; it goes out as the largest signed 64-bit value.
  EXPECT_EQ(Member(value, "framerate"), R"({"ticksperframe":9223372036854775807})");
  EXPECT_EQ(Member(value, "audiosamplerate"), R"({"ticksperframe":9223372036854775807})");
  EXPECT_EQ(Member(value, "capsuleparams"), R"({"capParams":[]})");
  // Unset in and out points are the invalid time, the largest 64-bit value over scale 1. This
  // keeps them distinct from 0, which is a usable point.
  EXPECT_EQ(Member(value, "inpoint"), R"({"scale":1,"value":9223372036854775807})");
  EXPECT_EQ(Member(value, "outpoint"), R"({"scale":1,"value":9223372036854775807})");
  EXPECT_EQ(Member(value, "id"), R"("00000000-0000-0000-0000-000000000000")");
  EXPECT_EQ(Member(value, "alphamattecolorr"), "0.0");
  EXPECT_EQ(Member(value, "pixelaspectratio"), R"({"denominator":1,"numerator":1})");

  SourceInfo withProfile;
  withProfile.mColorProfile.mName = "P3";
  auto keys = Keys(JSONConvert<SourceInfo>::ToJSON(withProfile));
  EXPECT_EQ(keys.size(), 34u);
  EXPECT_TRUE(keys.count("colorProfile"));
}

TEST(SourceInfoWire, RoundTrips) {
  // Kept in one object because FullSource makes new identifiers on each call; the results of two
  // calls would not compare equal.
  const SourceInfo full = FullSource();
  EXPECT_EQ(Read<SourceInfo>(Write(full)), full);
  EXPECT_EQ(Read<SourceInfo>(Write(SourceInfo())), SourceInfo());
}

TEST(SourceInfoWire, ReadingAnEmptyObject) {
  // A missing key is no error, unlike a key whose value has the wrong kind.
  const SourceInfo read = Read<SourceInfo>("{}");
  SourceInfo expected;
  expected.mFieldType = 0;  // a required key: its empty value replaces the default 3
  EXPECT_EQ(read, expected);
  // These defaults are spelled out because the comparison above takes its expected values from the
  // same constructor and would still pass if one of them changed.
  EXPECT_TRUE(read.mIsDropFrame);
  EXPECT_EQ(read.mAlphaChannelType, 1);
  EXPECT_EQ(read.mNativeFieldType, 4);
  EXPECT_TRUE(read.mFrameRate.IsUnset());
  EXPECT_EQ(read.mInPoint, corvane::kInvalidRationalTime);
}

TEST(SourceInfoWire, WrongKindsFailTheRead) {
  struct Case {
    const char* text;
    // For a nested value this can be the inner key, such as mAssetInfo or colorProfileData.
    const char* key;  // named in the error
  } cases[] = {
      {R"({"hasvideo": 1})", "hasvideo"},
      {R"({"fieldtype": 1.5})", "fieldtype"},
      {R"({"name": 7})", "name"},
      {R"({"id": "not-a-guid"})", "id"},
      {R"({"id": "0A1B2C3D"})", "id"},
      {R"({"framerate": 100})", "framerate"},
      {R"({"framesize": {"size": {"x": "1"}}})", "size"},
      {R"({"pixelformatlist": [{"fourcc": -1.0}]})", "pixelformatlist"},
      {R"({"audiochannellayout": [1]})", "audiochannellayout"},
      {R"({"isdropframe": "true"})", "isdropframe"},
      {R"({"alphamattecolorr": "0"})", "alphamattecolorr"},
      {R"({"capsuleparams": []})", "capsuleparams"},
      {R"({"omniviaassetrequestinfo": {"mAssetInfo": []}})", "mAssetInfo"},
      {R"({"colorProfile": {"colorProfileData": "@@@@"}})", "colorProfileData"},
  };
  for (const Case& c : cases) {
    // The read has to throw. If it returns, the failure is recorded without ending the test, so
    // the remaining cases still run; an exception of another type is not caught here and ends the
    // test.
    try {
      Read<SourceInfo>(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const boost::bad_any_cast& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.text << ": " << e.what();
    }
  }
  EXPECT_THROW(Read<SourceInfo>("[]"), boost::bad_any_cast);
  // Kept out of the table because the exception differs: the kinds are right, but the missing
  // scale leaves a zero denominator, which the rational type refuses.
  EXPECT_THROW(Read<SourceInfo>(R"({"duration": {"value": 1}})"), boost::bad_rational);
}

TEST(CapsuleParamWire, FloatParameter) {
  // Minimum and maximum are given as the whole numbers 0 and 1, yet are held as doubles and
  // written back as 0.0 and 1.0.
  const char* text = R"({"capPropMatchName": "m", "capPropUIName": "U", "capPropAnimatable": true, "capPropType": 1,)"
                     R"( "capPropDefault": 0.5, "capPropMin": 0, "capPropMax": 1, "capPropDecimals": 2})";
  const CapsuleParam p = Read<CapsuleParam>(text);
  EXPECT_EQ(p, FloatParam());
  EXPECT_EQ(p.Get<double>(corvane::kCapsuleParamProp_Min), 0.0);
  // Compares the whole text, so it also fixes the key order: sorted by name, whatever order the
  // input had.
  EXPECT_EQ(Write(p), R"({"capPropAnimatable":true,"capPropDecimals":2,"capPropDefault":0.5,"capPropMatchName":"m",)"
                      R"("capPropMax":1.0,"capPropMin":0.0,"capPropType":1,"capPropUIName":"U"})");
  // The text cannot tell a signed 2 from an unsigned one, so the kinds are checked on the value
  // tree: the type is unsigned, the decimals signed.
  auto value = JSONConvert<CapsuleParam>::ToJSON(p);
  EXPECT_EQ(KindOf(*GetVariantInObject(AsObject(*value), "capPropType")), JSONKind::UInt);
  EXPECT_EQ(KindOf(*GetVariantInObject(AsObject(*value), "capPropDecimals")), JSONKind::Int);
}

TEST(CapsuleParamWire, ColourParameter) {
  // Whole and fractional components may be mixed in one list; all are written back as fractions.
  const CapsuleParam p = Read<CapsuleParam>(R"({"capPropType": 3, "capPropDefault": [1, 0.5, 0, 1]})");
  const corvane::ColorRGBA c = p.Get<corvane::ColorRGBA>(corvane::kCapsuleParamProp_Default);
  EXPECT_EQ(c, (corvane::ColorRGBA{1.0f, 0.5f, 0.0f, 1.0f}));
  EXPECT_EQ(Member(JSONConvert<CapsuleParam>::ToJSON(p), "capPropDefault"), "[1.0,0.5,0.0,1.0]");
  // A short list is never read past its end: missing components are 0.
  const CapsuleParam shortList = Read<CapsuleParam>(R"({"capPropType": 3, "capPropDefault": [0.25]})");
  EXPECT_EQ(shortList.Get<corvane::ColorRGBA>(corvane::kCapsuleParamProp_Default),
            (corvane::ColorRGBA{0.25f, 0.0f, 0.0f, 0.0f}));
  // A colour without a default is accepted and gets the default colour, whereas a default that is
  // not a list fails the read.
  const CapsuleParam none = Read<CapsuleParam>(R"({"capPropType": 3})");
  EXPECT_EQ(none.Get<corvane::ColorRGBA>(corvane::kCapsuleParamProp_Default), corvane::ColorRGBA());
  EXPECT_THROW(Read<CapsuleParam>(R"({"capPropType": 3, "capPropDefault": 1})"), boost::bad_any_cast);
}

TEST(CapsuleParamWire, OtherTypesAndDefaults) {
  // No type: a text parameter.
  const CapsuleParam text = Read<CapsuleParam>(R"({"capPropMatchName": "t", "capPropDefault": "hi"})");
  EXPECT_EQ(text.GetType(), corvane::kCapsuleParamType_Text);
  EXPECT_EQ(text.Get<std::u16string>(corvane::kCapsuleParamProp_Default), u"hi");
  EXPECT_EQ(Read<CapsuleParam>(Write(text)), text);

  CapsuleParam comment, boolean;
  comment.InitCommentParam(corvane::ImmutableString::CreateDynamic("c"), u"C", false, u"note");
  // The explicit length 3 keeps the zero character and the x after it in the name. The written
  // name ends at the zero, leaving "b".
  boolean.InitBooleanParam(corvane::ImmutableString::CreateDynamic(std::string("b\0x", 3)), u"B", true, true);
  EXPECT_EQ(Read<CapsuleParam>(Write(comment)), comment);
  EXPECT_EQ(Member(JSONConvert<CapsuleParam>::ToJSON(boolean), "capPropMatchName"), "\"b\"");
  EXPECT_EQ(Member(JSONConvert<CapsuleParam>::ToJSON(boolean), "capPropDefault"), "true");

  // An unknown type reads as the default parameter; names are not kept,
  // and the default parameter writes and reads back as itself.
  const CapsuleParam unknown =
      Read<CapsuleParam>(R"({"capPropMatchName": "x", "capPropAnimatable": true, "capPropType": 9})");
  EXPECT_EQ(unknown, CapsuleParam());
  EXPECT_EQ(unknown.GetType(), corvane::kCapsuleParamType_None);
  // The None type is written as the largest unsigned 32-bit number, and no default value key is
  // written.
  EXPECT_EQ(Write(unknown),
            R"({"capPropAnimatable":false,"capPropMatchName":"","capPropType":4294967295,"capPropUIName":""})");
  EXPECT_EQ(Read<CapsuleParam>(Write(unknown)), CapsuleParam());

  // A parameter lacking what its type needs cannot be written.
  CapsuleParam broken;
  // Only the type is set, so the writer looks up a value the float type needs and finds none.
  broken.SetProperty(corvane::kCapsuleParamProp_Type, corvane::kCapsuleParamType_Float);
  EXPECT_THROW(Write(broken), std::out_of_range);
  // Now the default is present but holds a boolean where a float parameter needs a number, so the
  // error changes from a missing value to a wrong type.
  broken.SetProperty(corvane::kCapsuleParamProp_Default, true);
  EXPECT_THROW(Write(broken), boost::bad_get);
}

TEST(CapsuleParamWire, ParameterLists) {
  corvane::CapsuleParams params;
  // Pairs a filled parameter with a default one, to show that the default one keeps its place in
  // the list instead of being dropped.
  params.mParams = {FloatParam(), CapsuleParam()};
  const corvane::CapsuleParams back = Read<corvane::CapsuleParams>(Write(params));
  EXPECT_EQ(back, params);
  EXPECT_TRUE(Read<corvane::CapsuleParams>("{}").mParams.empty());
  // Both the list and its elements are checked for kind: first an element that is not an object,
  // then an object in place of the list.
  EXPECT_THROW(Read<corvane::CapsuleParams>(R"({"capParams": [1]})"), boost::bad_any_cast);
  EXPECT_THROW(Read<corvane::CapsuleParams>(R"({"capParams": {}})"), boost::bad_any_cast);
}
