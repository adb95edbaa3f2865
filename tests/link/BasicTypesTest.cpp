// JSON forms of the link's basic types and the reading rules of every
// reader: absent keys, value kinds, numeric acceptance.
#include <cstring>
#include <limits>

#include <boost/rational.hpp>
#include <gtest/gtest.h>

#include "WireTestUtil.h"
#include "link/WireBasicTypes.h"
#include "tovcore/Serialization.h"

using namespace tovcore::serialization;
using linktest::J;
using linktest::Read;
using linktest::Write;
using Rational = boost::rational<long long>;

// Pins the exact JSON text that basic values are written as, and the value or exception that each
// given text reads back to. Most checks go through Read and Write from the test helpers; the
// others call the converters or the key extractors directly. Tests build their own input and share
// no state, so their order does not matter. Rejected input is checked by exception type, and by
// message text where the location of the bad element matters.
TEST(BasicTypes, Rationals) {
  // Dividing by the common factor 2 and moving the sign to the numerator turns 6/-4 into -3/2.
  EXPECT_EQ(Read<Rational>(R"({"value": 6, "scale": -4})"), Rational(-3, 2));
  EXPECT_EQ(Read<Rational>(R"({"value": 0, "scale": -7})"), Rational(0, 1));
  // The smallest 64-bit value has no positive counterpart, so this passes only if the reader does
  // not negate it when the scale is already positive.
  EXPECT_EQ(Read<Rational>(R"({"value": -9223372036854775808, "scale": 1})"),
            Rational(std::numeric_limits<long long>::min(), 1));
  // Keys come out in alphabetical order, which the literal comparisons throughout these tests
  // depend on.
  EXPECT_EQ(Write(Rational(3, 1)), R"({"scale":1,"value":3})");
  EXPECT_EQ(Write(Rational(-3, 2)), R"({"scale":2,"value":-3})");
  // The unset-time rational round trips exactly.
  const Rational unset(std::numeric_limits<long long>::max(), 1);
  EXPECT_EQ(Read<Rational>(Write(unset)), unset);

  // An absent integer key reads as 0, so a missing scale ends in the same exception as the
  // explicit zero below.
  EXPECT_THROW(Read<Rational>(R"({"value": 5})"), boost::bad_rational);
  EXPECT_THROW(Read<Rational>(R"({"value": 5, "scale": 0})"), boost::bad_rational);
  EXPECT_THROW(Read<Rational>(R"({"value": 2.5, "scale": 1})"), boost::bad_any_cast);
  EXPECT_THROW(Read<Rational>("[1, 2]"), boost::bad_any_cast);
  // Pairs whose normal form does not fit 64 bits are read errors, not
  // overflow (or a division trap).
  EXPECT_THROW(Read<Rational>(R"({"value": -9223372036854775808, "scale": -1})"), JSONReadError);
  // Making the scale positive would need 2^63, one more than the largest signed 64-bit value.
  EXPECT_THROW(Read<Rational>(R"({"value": 1, "scale": -9223372036854775808})"), JSONReadError);
  // The common factor here is 2^63 itself, so the pair reduces to 1/1. A range check made before
  // the reduction would wrongly reject it.
  EXPECT_EQ(Read<Rational>(R"({"value": -9223372036854775808, "scale": -9223372036854775808})"), Rational(1, 1));
}

// The first case is 2^32 - 5, whose low 32 bits are -5 as a signed int.
TEST(BasicTypes, NumbersAcceptTheirKinds) {
  // Integers take unsigned or signed integers and keep the low bits.
  EXPECT_EQ(Read<int>("4294967291"), -5);
  // 65537 is 65536 + 1, so the low 16 bits leave 1.
  EXPECT_EQ(Read<unsigned short>("65537"), 1);
  EXPECT_EQ(Read<unsigned long long>("-1"), 18446744073709551615ull);
  // The kind of the number decides, not its value: a whole number written with a fraction is still
  // refused.
  EXPECT_THROW(Read<int>("2.0"), boost::bad_any_cast);
  EXPECT_THROW(Read<int>("\"2\""), boost::bad_any_cast);
  EXPECT_THROW(Read<int>("true"), boost::bad_any_cast);
  EXPECT_THROW(Read<int>("null"), boost::bad_any_cast);
  // Doubles take any number; floats round the double.
  EXPECT_EQ(Read<double>("2"), 2.0);
  EXPECT_EQ(Read<double>("-2"), -2.0);
  EXPECT_EQ(Read<double>("2.5"), 2.5);
  EXPECT_EQ(Read<float>("0.1"), 0.1f);
  EXPECT_THROW(Read<double>("false"), boost::bad_any_cast);
  // Booleans take only booleans.
  EXPECT_TRUE(Read<bool>("true"));
  EXPECT_THROW(Read<bool>("1"), boost::bad_any_cast);
  // Writers by signedness.
  EXPECT_EQ(Write(int(-5)), "-5");
  EXPECT_EQ(Write(uint16_t(7)), "7");
  EXPECT_EQ(linktest::Text(JSONConvert<unsigned int>::ToJSON(7u)), "7");
  // Both signednesses print as "7", so the text cannot tell them apart and the kind is checked
  // separately.
  EXPECT_EQ(KindOf(*JSONConvert<unsigned int>::ToJSON(7u)), JSONKind::UInt);
  EXPECT_EQ(KindOf(*JSONConvert<int>::ToJSON(7)), JSONKind::Int);
  // A float is written as the double of equal value, which is not the double nearest to 0.1.
  EXPECT_EQ(Write(0.1f), Write(double(0.1f)));
}

TEST(BasicTypes, FloatListsWidenAndRound) {
  EXPECT_EQ(Read<std::vector<float>>("[0.5, 2]"), (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(Write(std::vector<float>{0.5f}), "[0.5]");
  EXPECT_THROW(Read<std::vector<float>>("{}"), boost::bad_any_cast);
  try {
    Read<std::vector<float>>("[1, \"x\"]");
    // Reached only when the read returned without throwing, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const JSONReadError& e) {
    // The index counts from zero, so the second element is reported as [1]. The integer before it
    // is accepted as a float.
    EXPECT_STREQ(e.what(), "\"[1]\": expected a number, found string");
  }
}

TEST(BasicTypes, Geometry) {
  tovcore::geom::PointT<int> p;
  p.x = -5;
  p.y = 7;
  EXPECT_EQ(Write(p), R"({"x":-5,"y":7})");
  EXPECT_EQ(Read<tovcore::geom::PointT<int>>(R"({"x": 4294967291})").x, -5);
  EXPECT_EQ(Write(tovcore::geom::RectT<int>(10, 20, 640, 480)),
            R"({"size":{"x":640,"y":480},"topleft":{"x":10,"y":20}})");
  EXPECT_EQ(Read<tovcore::geom::RectT<int>>(R"({"size":{"x":640,"y":480},"topleft":{"x":10,"y":20}})"),
            tovcore::geom::RectT<int>(10, 20, 640, 480));
  // Absent nested objects leave the rectangle at its default instead of failing.
  EXPECT_EQ(Read<tovcore::geom::RectT<int>>("{}"), tovcore::geom::RectT<int>());
  EXPECT_THROW(Read<tovcore::geom::RectT<int>>(R"({"size": [1, 2]})"), boost::bad_any_cast);
}

TEST(BasicTypes, FrameRatesAndPixelFormats) {
  using tovmediatypes::FrameRate;
  using tovmediatypes::PixelFormat;
  auto o = J("{}");
  // An absent frame rate means unset, the largest tick count, whereas an empty object further down
  // is a present rate whose absent ticks read as 0.
  EXPECT_EQ(ExtractPropertyFromObject<FrameRate>(AsObject(*o), "framerate").GetTicks(),
            std::numeric_limits<long long>::max());
  EXPECT_EQ(Read<FrameRate>(R"({"ticksperframe": 100})").GetTicks(), 100);
  EXPECT_EQ(Read<FrameRate>("{}").GetTicks(), 0);
  // The tick count is larger than 32 bits can hold, so a narrower field would show up here.
  EXPECT_EQ(Write(FrameRate(10594584000)), R"({"ticksperframe":10594584000})");

  // Absent properties take the default 0x3C000, while the explicit 0 on the next line must be kept
  // as 0.
  EXPECT_EQ(Read<PixelFormat>(R"({"fourcc": 1})"), PixelFormat(1, 0x3C000));
  EXPECT_EQ(Read<PixelFormat>(R"({"fourcc": 1, "properties": 0})"), PixelFormat(1, 0));
  EXPECT_EQ(Write(tovmediatypes::kPixelFormat_BGRA_4444_8u),
            "{\"fourcc\":" + std::to_string(tovmediatypes::kPixelFormat_BGRA_4444_8u.name) +
                ",\"properties\":" + std::to_string(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties) + "}");
  EXPECT_THROW(Read<std::vector<PixelFormat>>("[1]"), boost::bad_any_cast);

  EXPECT_EQ(Write(tovmediatypes::PixelAspectRatio(10, 11)), R"({"denominator":11,"numerator":10})");
  // 20/22 and 10/11 must compare equal, the common factor being 2.
  EXPECT_EQ(Read<tovmediatypes::PixelAspectRatio>(R"({"numerator": 20, "denominator": 22})"),
            tovmediatypes::PixelAspectRatio(10, 11));
  EXPECT_EQ(Read<tovmediatypes::PixelAspectRatio>("{}"), tovmediatypes::PixelAspectRatio());
}

TEST(BasicTypes, ChannelLayouts) {
  using Vistarix::link::AudioChannelLayoutFromJSON;
  using Vistarix::link::AudioChannelLayoutToJSON;
  EXPECT_EQ(linktest::Text(AudioChannelLayoutToJSON({1, 2})), R"([{"channellabel":1},{"channellabel":2}])");
  // An empty entry becomes label 0 and keeps its place in the list.
  EXPECT_EQ(AudioChannelLayoutFromJSON(*J(R"([{"channellabel": 3}, {}])")),
            (std::vector<tovmediatypes::AudioChannelDescription>{3, 0}));
  EXPECT_THROW(AudioChannelLayoutFromJSON(*J("[3]")), boost::bad_any_cast);
  EXPECT_THROW(AudioChannelLayoutFromJSON(*J("{}")), boost::bad_any_cast);
}

TEST(BasicTypes, Guids) {
  using tovcore::utility::Guid;
  const Guid g = Guid::CreateUnique();
  EXPECT_EQ(Read<Guid>(Write(g)), g);
  // 36 characters of GUID plus the two JSON quotes.
  EXPECT_EQ(Write(g).size(), 38u);
  EXPECT_EQ(Read<Guid>("\"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\""),
            Read<Guid>("\"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D\""));
  // Only the first 36 characters are the GUID.
  EXPECT_EQ(Read<Guid>("\"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}\""),
            Read<Guid>("\"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D\""));
  auto empty = J("{}");
  EXPECT_TRUE(ExtractPropertyFromObject<Guid>(AsObject(*empty), "id").IsNull());
  // The entries fail in turn for being empty, cut short, one character short, having an underscore
  // for the last hyphen, having a non-hex digit, and being a number.
  const char* bad[] = {"\"\"",
                       "\"0A1B2C3D\"",
                       "\"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5\"",
                       "\"0A1B2C3D-4E5F-6A7B-8C9D_0E1F2A3B4C5D\"",
                       "\"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G\"",
                       "12"};
  for (const char* text : bad) EXPECT_THROW(Read<Guid>(text), boost::bad_any_cast) << text;
}

TEST(BasicTypes, Texts) {
  EXPECT_EQ(Read<std::u16string>("\"\\u00e9t\\u00e9\""), u"\u00e9t\u00e9");
  EXPECT_EQ(Write(std::u16string(u"\u00e9")), "\"\xC3\xA9\"");
  EXPECT_THROW(Read<std::u16string>("1"), boost::bad_any_cast);
  // The length 5 is passed explicitly so that the string really holds the NUL; the writer must
  // then stop there and keep just "ab".
  EXPECT_EQ(linktest::Text(EightBitTextToJSON(std::string("ab\0cd", 5))), "\"ab\"");
  // Reading does not stop at a NUL: 2 + 1 + 2 characters all survive.
  EXPECT_EQ(Read<std::string>("\"ab\\u0000cd\"").size(), 5u);
  EXPECT_EQ(Read<tovcore::filesupport::File>("\"/tmp/x.mov\"").GetFullPath(), u"/tmp/x.mov");
  EXPECT_EQ(Write(tovcore::filesupport::File(u"/tmp/\u00e9.mov")), "\"/tmp/\xC3\xA9.mov\"");
  EXPECT_EQ(Read<tovcore::utility::ImmutableString>("\"m\"").str(), "m");
  // A folder reads like a file; absent it is the empty folder.
  EXPECT_EQ(Read<tovcore::filesupport::Dir>("\"/tmp/\\u00e9\"").GetFullPath(), u"/tmp/\u00e9");
  EXPECT_THROW(Read<tovcore::filesupport::Dir>("[]"), boost::bad_any_cast);
  auto none = J("{}");
  EXPECT_TRUE(ExtractPropertyFromObject<tovcore::filesupport::Dir>(AsObject(*none), "folder").IsEmpty());
}

TEST(BasicTypes, ColourProfilesAndBinaryBlocks) {
  tovmediatypes::ColorProfile empty;
  EXPECT_EQ(Write(empty), "{}");
  EXPECT_TRUE(Read<tovmediatypes::ColorProfile>("{}").empty());

  tovmediatypes::ColorProfile profile;
  profile.mName = "sRGB";
  // The block holds exactly the three bytes copied next, without a terminator. Three bytes encode
  // to four base64 characters with no padding.
  profile.mData = tovcore::utility::RecycledMemory::Create(3);
  std::memcpy(profile.mData->mData, "foo", 3);
  EXPECT_EQ(Write(profile), R"({"colorProfileData":"Zm9v","colorProfileName":"sRGB"})");
  const tovmediatypes::ColorProfile back = Read<tovmediatypes::ColorProfile>(Write(profile));
  EXPECT_EQ(back, profile);
  // Equality above compares contents, and this shows that the profile read back owns a separate
  // block.
  EXPECT_NE(back.mData, profile.mData);

  // Three characters are not a complete base64 group of four.
  EXPECT_THROW(Read<tovmediatypes::ColorProfile>(R"({"colorProfileData": "Zm9"})"), boost::bad_any_cast);
  EXPECT_THROW(Read<tovmediatypes::ColorProfile>(R"({"colorProfileData": 1})"), boost::bad_any_cast);
  EXPECT_THROW(Read<tovmediatypes::ColorProfile>("[]"), boost::bad_any_cast);
  try {
    Read<tovmediatypes::ColorProfile>(R"({"colorProfileData": "!!!!"})");
    ADD_FAILURE();
  } catch (const JSONReadError& e) {
    EXPECT_NE(std::string(e.what()).find("colorProfileData"), std::string::npos) << e.what();
  }
}

TEST(BasicTypes, RequiredAndOptionalKeyRules) {
  auto o = J(R"({"present": 5, "wrong": "x"})");
  const JSONObject& object = AsObject(*o);
  EXPECT_EQ(ExtractPropertyFromObject<int>(object, "absent"), 0);
  EXPECT_EQ(ExtractPropertyFromObject<int>(object, "present"), 5);
  // 9 differs from both the default 0 and the stored 5, so an untouched field can be told from an
  // overwritten one.
  int field = 9;
  ExtractOptionalPropertyFromObjectGeneric(object, "absent", field);
  EXPECT_EQ(field, 9);
  ExtractOptionalPropertyFromObjectGeneric(object, "present", field);
  EXPECT_EQ(field, 5);
  try {
    ExtractOptionalPropertyFromObjectGeneric(object, "wrong", field);
    ADD_FAILURE();
  } catch (const JSONReadError& e) {
    EXPECT_STREQ(e.what(), "\"wrong\": expected an integer, found string");
  }
  // A failed read must leave the field as it was, here the 5 from the previous step.
  EXPECT_EQ(field, 5);
}
