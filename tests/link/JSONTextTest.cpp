// The JSON value model and its text codec.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "WireTestUtil.h"
#include "tovcore/BinaryText.h"
#include "tovcore/JSONText.h"
#include "tovcore/JSONValue.h"
#include "tovcore/RecycledMemory.h"

using namespace tovcore::serialization;
using linktest::J;
using linktest::Text;

// The spelling decides the kind as much as the value does: a plain integer is UInt, a minus sign
// makes it Int, and a fraction or exponent makes it Double even when the value is whole, as in
// 1e3.
TEST(JSONText, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    JSONKind kind;
  } cases[] = {
      {"0", JSONKind::UInt},
      {"18446744073709551615", JSONKind::UInt},
      {"-1", JSONKind::Int},
      {"-9223372036854775808", JSONKind::Int},
      {"1.0", JSONKind::Double},
      {"1e3", JSONKind::Double},
      {"18446744073709551616", JSONKind::Double},  // too large for 64 bits
      {"true", JSONKind::Bool},
      {"null", JSONKind::None},
      {"\"x\"", JSONKind::String},
      {"[]", JSONKind::Array},
      {"{}", JSONKind::Object},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(*J(c.text)), c.kind) << c.text;

  // any_cast needs the exact held type, so these lines also pin down unsigned long long and long
  // long as the types behind UInt and Int; another integer type of the same width would throw.
  EXPECT_EQ(boost::any_cast<unsigned long long>(*J("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(boost::any_cast<long long>(*J("-9223372036854775808")), std::numeric_limits<long long>::min());
}

TEST(JSONText, WritesEachKindSoItReadsBackTheSame) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "i", NewInt(-5));
  AddToObject(*object, "u", NewUInt(18446744073709551615ull));
  AddToObject(*object, "d", NewDouble(2.0));
  AddToObject(*object, "b", NewBool(false));
  AddToObject(*object, "s", NewString("a\"b\\c\n\x01"));
  AddToObject(*object, "n", NewNull());
  JSONValuePtr array = NewArray();
  AppendToArray(*array, NewInt(1));
  AppendToArray(*array, NewArray());
  AddToObject(*object, "a", array);
  // Members come out sorted by name, not in the order added above. The double is written as 2.0
  // because a bare 2 would read back as UInt.
  const std::string text = Text(object);
  EXPECT_EQ(text,
            "{\"a\":[1,[]],\"b\":false,\"d\":2.0,\"i\":-5,\"n\":null,\"s\":\"a\\\"b\\\\c\\n\\u0001\","
            "\"u\":18446744073709551615}");
  EXPECT_EQ(Text(J(text)), text);
}

TEST(JSONText, DoublesReadBackIdentical) {
  const double values[] = {0.1,
                           double(0.1f),  // a widened float keeps its exact value
                           1.0 / 3.0,
                           -0.0,
                           1e300,
                           5e-324,
                           std::numeric_limits<double>::max(),
                           123456789012345678.0,
                           0.023219954648526078};
  for (double v : values) {
    const std::string text = WriteJSONText(*NewDouble(v));
    JSONValuePtr back = J(text);
    ASSERT_EQ(KindOf(*back), JSONKind::Double) << text;
    const double got = boost::any_cast<double>(*back);
    // The bytes are compared because == would accept 0.0 for -0.0 and so miss a lost sign.
    EXPECT_EQ(std::memcmp(&got, &v, sizeof v), 0) << text;
  }
  // 0.1f widened is about 0.10000000149, so the short text 0.1 would read back as a different
  // double.
  EXPECT_NE(WriteJSONText(*NewDouble(double(0.1f))), "0.1");
  // Not finite: there is no JSON form.
  EXPECT_EQ(WriteJSONText(*NewDouble(std::nan(""))), "null");
}

// The literals with bad bytes are split before the b because b is a hex digit and would otherwise
// be taken into the \x escape. The trailing \xC3 is a lead byte with nothing after it, so it is
// replaced as well.
TEST(JSONText, StringsAreUTF8) {
  EXPECT_EQ(boost::any_cast<std::string>(*J("\"\\u00e9\\ud83d\\ude00\"")), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(WriteJSONText(*NewString("\xC3\xA9\xF0\x9F\x98\x80")), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
  // A byte that is not UTF-8 is written as U+FFFD, so the text stays valid.
  EXPECT_EQ(WriteJSONText(*NewString("a\xFF"
                                     "b\xC3")),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  // The reader is stricter than the writer: it refuses a stray byte instead of replacing it.
  EXPECT_THROW(J("\"a\xFF\""), JSONTextError);
}

TEST(JSONText, DuplicateNamesKeepTheLast) { EXPECT_EQ(Text(J("{\"a\":1,\"b\":2,\"a\":3}")), "{\"a\":3,\"b\":2}"); }

TEST(JSONText, RejectsWhatIsNotOneJSONValue) {
  const char* bad[] = {"", "   ", "{", "[1,]", "{\"a\"}", "01", "1 2", "{'a':1}", "[1]x", "nul", "\"\\x\""};
  for (const char* text : bad) {
    try {
      J(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JSONTextError& e) {
      EXPECT_EQ(e.GetReason(), JSONTextError::kSyntax) << text;
      EXPECT_STRNE(e.what(), "") << text;
    }
  }
  // White space around the value is accepted, whereas a second value or stray text after it, as in
  // "1 2" and "[1]x", is a syntax error.
  EXPECT_EQ(KindOf(*J(" \n[1] \t")), JSONKind::Array);
}

TEST(JSONText, CapsSizeAndDepth) {
  JSONTextLimits limits;
  limits.maxBytes = 16;
  limits.maxDepth = 3;
  // Three levels under a limit of three pass, so the depth limit is inclusive.
  EXPECT_NO_THROW(ReadJSONText("[[[1]]]", limits));
  try {
    // At 9 bytes this text is within the size limit, so depth alone can refuse it.
    ReadJSONText("[[[[1]]]]", limits);
    ADD_FAILURE();
  } catch (const JSONTextError& e) {
    EXPECT_EQ(e.GetReason(), JSONTextError::kTooDeep);
  }
  try {
    // The 16 characters and their two quotes make 18 bytes, over the limit of 16, with no nesting
    // involved.
    ReadJSONText("\"0123456789abcdef\"", limits);
    ADD_FAILURE();
  } catch (const JSONTextError& e) {
    EXPECT_EQ(e.GetReason(), JSONTextError::kTooLarge);
  }
  // A hostile nesting far past the default cap is refused, not recursed into.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(ReadJSONText(deep), JSONTextError);
}

TEST(JSONText, RefusesToWriteUnsupportedContent) {
  boost::any notAKind = int(3);  // only long long is an integer
  EXPECT_THROW(WriteJSONText(notAKind), JSONTextError);
}

TEST(JSONText, TraceTextRedactsCredentials) {
  JSONValuePtr inner = NewObject();
  AddToObject(*inner, "mAuthToken", NewString("s3cr3t"));
  AddToObject(*inner, "mUserName", NewString("alice"));
  AddToObject(*inner, "mEARPort", NewString("443"));
  JSONValuePtr array = NewArray();
  AppendToArray(*array, inner);
  // The names are matched at depth: the members to hide sit in an object inside the call's
  // parameter array. mEARPort is not listed, so its value must stay readable in the trace.
  const std::string text = WriteJSONTextForTrace(*BuildCall("com.example.Open", array), {"mAuthToken", "mUserName"});
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_NE(text.find("\"443\""), std::string::npos);
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
}

TEST(JSONValue, ObjectsAndArrays) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "b", NewInt(1));
  AddToObject(*object, std::u16string(u"\u00e9"), NewInt(2));
  AddToObject(*object, "a", JSONValuePtr());  // null becomes a value of no kind
  const JSONObject& members = AsObject(*object);
  // The name was added as UTF-16 and is found by its UTF-8 bytes, the form in which names are
  // kept.
  EXPECT_TRUE(ObjectHasProperty(members, "\xC3\xA9", false));
  EXPECT_FALSE(ObjectHasProperty(members, "c", false));
  // An absent member gives a null pointer, while a member added as null gives a pointer to an
  // empty value, so a caller can tell the two apart.
  EXPECT_FALSE(GetVariantInObject(members, "c"));
  ASSERT_TRUE(GetVariantInObject(members, "a"));
  EXPECT_TRUE(GetVariantInObject(members, "a")->empty());
  EXPECT_EQ(Text(object), "{\"a\":null,\"b\":1,\"\xC3\xA9\":2}");  // byte order of names

  boost::any notObject = 1ll;
  EXPECT_THROW(AddToObject(notObject, "x", NewInt(1)), std::invalid_argument);
  EXPECT_THROW(AppendToArray(notObject, NewInt(1)), std::invalid_argument);
}

TEST(JSONValue, CallsSplitBack) {
  JSONValuePtr params = NewArray();
  AppendToArray(*params, NewString("p"));
  JSONValuePtr call = BuildCall("com.example.Do", params);
  EXPECT_EQ(Text(call), "{\"method\":\"com.example.Do\",\"params\":[\"p\"]}");
  std::string name;
  JSONArray got;
  SplitCall(*J(Text(call)), name, got);
  EXPECT_EQ(name, "com.example.Do");
  ASSERT_EQ(got.size(), 1u);
  // A member of the wrong kind and a missing member or non-object fail with different exception
  // types, so code that splits a peer's call has to expect both.
  EXPECT_THROW(SplitCall(*J("{\"method\":1,\"params\":[]}"), name, got), boost::bad_any_cast);
  EXPECT_THROW(SplitCall(*J("{\"method\":\"m\"}"), name, got), JSONReadError);
  EXPECT_THROW(SplitCall(*J("[]"), name, got), JSONReadError);
}

TEST(JSONValue, WrongKindErrorsSayWhatWasExpected) {
  try {
    // The number 1 is not converted to true.
    AsBool(*J("1"));
    ADD_FAILURE();
  } catch (const boost::bad_any_cast& e) {
    EXPECT_STREQ(e.what(), "expected a boolean, found unsigned integer");
  }
}

// Three bytes become four characters of six bits each: 00 FF 10 splits into 0, 15, 60 and 16,
// giving AP8Q. That case passes its length explicitly because the bytes start with a NUL.
TEST(BinaryText, Base64) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const Case& c : cases) {
    std::string text;
    tovcore::utility::EncodeBinaryDataToUTF8String(c.bytes.data(), c.bytes.size(), text);
    EXPECT_EQ(text, c.text);
    std::vector<uint8_t> back;
    ASSERT_TRUE(tovcore::utility::DecodeBinaryDataFromUTF8String(c.text, back)) << c.text;
    EXPECT_EQ(std::string(back.begin(), back.end()), c.bytes);
  }
  // Decoding is strict, so each byte sequence has a single accepted text. Zh== is refused because
  // h (33) leaves a set bit among the four that padding discards, where g (32) leaves zeros.
  const char* bad[] = {"Zg", "Zg=", "Zm9v!A==", "Z===", "====", "Zg==Zg==", "Zh==", "Zm9=", " Zg==", "Zm\n9v"};
  for (const char* text : bad) {
    // The vector starts with one byte in it, so finding it empty shows that a failed decode clears
    // the output.
    std::vector<uint8_t> back{1};
    EXPECT_FALSE(tovcore::utility::DecodeBinaryDataFromUTF8String(text, back)) << text;
    EXPECT_TRUE(back.empty());
  }
}

TEST(RecycledMemory, BuffersAreReusedAndBorrowedOnesNeverRecycled) {
  using tovcore::utility::MemoryRecycler;
  using tovcore::utility::RecycledMemory;
  // The pool is shared by the whole process; emptying it keeps blocks left by earlier tests from
  // being handed out here.
  MemoryRecycler::Purge();
  uint8_t* first = nullptr;
  {
    auto block = RecycledMemory::Create(1000);
    ASSERT_TRUE(block->mData);
    EXPECT_EQ(block->mSize, 1000u);
    EXPECT_GE(block->mCapacity, 1000u);
    first = block->mData;
  }
  EXPECT_GT(MemoryRecycler::PooledBytes(), 0u);
  // The released block has room for at least 1000 bytes, so a request for 900 gets the same
  // address back.
  auto again = RecycledMemory::Create(900);
  EXPECT_EQ(again->mData, first);

  static uint8_t stack[16];
  const uint64_t before = MemoryRecycler::PooledBytes();
  // Dropping the last reference to borrowed memory must leave the pool as it was; otherwise a
  // later Create could hand out a buffer its owner still uses.
  RecycledMemory::Borrow(stack, sizeof stack, nullptr).reset();
  EXPECT_EQ(MemoryRecycler::PooledBytes(), before);
  // A size of zero still yields an object, but its data pointer is null.
  EXPECT_FALSE(RecycledMemory::Create(0)->mData);
}
