// The parameter tables: "$" references to float parameters, segment
// parameters and the mapping of asset and type texts.
#include <gtest/gtest.h>

#include <string>

#include "documents/DocumentTestSupport.h"
#include "documents/DocumentTree.h"

namespace {

using Vistarix::ptree;

using doctest::Tree;

// Text that starts with "$" is looked up as a parameter, and other text must be a number from end
// to end, apart from white space around it. Whatever fails either way gives the caller's default.
TEST(ParameterTables, FloatReferences) {
  const auto sequence = doctest::ReadText("{}");  // 1080 x 720, zoom rate 0.05
  // The default of -7 is a value that no readable row produces, so a fallback cannot be mistaken
  // for a value that was read. "$zoomWidth" is 1080 x 1.05 = 1134.
  struct Row {
    const char* what;
    std::string value;  // the JSON value of "v"
    float expected;
  } rows[] = {
      {"a parameter", R"("$zoomWidth")", 1134},
      {"a misspelt parameter gives the default", R"("$widht")", -7},
      {"\"$\" alone names none", R"("$")", -7},
      {"the name is looked up whole, nothing trimmed", R"("$width ")", -7},
      {"a number", "640", 640},
      {"a number as text", R"("640")", 640},
      {"white space around", R"(" 640 ")", 640},
      {"text after the number", R"("640px")", -7},
      {"letters", R"("abc")", -7},
      {"an object", R"({"x": 1})", -7},
      {"an array", "[640]", -7},
      {"null", "null", -7},
  };
  for (const Row& r : rows)
    EXPECT_EQ(sequence->GetFloatParameterValue(Tree(R"({"v": )" + r.value + "}"), "v", -7.0f), r.expected) << r.what;
  EXPECT_EQ(sequence->GetFloatParameterValue(Tree("{}"), "bounds.width", -1.0f), -1.0f) << "a missing key";
  // A dotted key walks into nested objects, and the reference found there is resolved as at the
  // top level: "$centerY" is 720 / 2 = 360.
  EXPECT_EQ(sequence->GetFloatParameterValue(Tree(R"({"bounds": {"width": "$centerY"}})"), "bounds.width", 0), 360);
}

TEST(ParameterTables, SegmentParameters) {
  const auto sequence = doctest::NewSequence(nullptr);
  // "$photo1" appears twice in one object, and "n" in two segments, to fix the order in which
  // values replace each other. The middle segment has no parameters and must leave the table as it
  // is.
  const ptree first = Tree(R"({"segments": [
      {"parameters": {"$photo1": "img/a.jpg", "n": 5, "e": 1.50e1, "t": true, "z": null, "o": {"x": 1},
                      "$photo1": "img/b.jpg", "accent": "café/ß.jpg", "": "empty"}},
      {"beginTime": 0},
      {"parameters": {"n": "6", "late": "x"}}]})");
  // The segments go in one at a time, in document order, and add to the same table; a different
  // order would change which value of "n" survives.
  for (const ptree::value_type& segment : first.get_child("segments")) sequence->ParseParameters(segment);
  const std::map<std::string, std::u16string> expected = {
      {"$photo1", u"img/b.jpg"},  // the later member wins
      {"n", u"6"},                // and a later segment
      {"e", u"1.50e1"},           // a number's own text
      {"t", u"true"},
      {"z", u"null"},
      {"o", u""},
      {"accent", u"café/ß.jpg"},
      {"", u"empty"},
      {"late", u"x"},
  };
  // The whole map is compared, so an entry too many fails as well as a wrong one.
  EXPECT_EQ(sequence->GetStringParameters(), expected);

  // A text that is no key of the table comes back unchanged, which is how plain file names pass
  // through. "photo1" is such a text, because the key in the table includes the "$".
  struct Row {
    const char* what;
    std::u16string in, out;
  } rows[] = {
      {"a member name", u"$photo1", u"img/b.jpg"},
      {"no \"$\" convention: a name without it is its own key", u"photo1", u"photo1"},
      {"any member name maps", u"n", u"6"},
      {"the empty text maps to the empty name's value", u"", u"empty"},
      {"an unknown text is kept", u"img/c.jpg", u"img/c.jpg"},
      {"non-ASCII keys", u"accent", u"café/ß.jpg"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sequence->MapParameterToString(r.in), r.out) << r.what;
    // The 8-bit form takes UTF-8 and must find the same entries and give the same UTF-16 result.
    EXPECT_EQ(sequence->MapParameterToString(tovcore::UTF16to8(r.in)), r.out) << r.what << " (8-bit form)";
  }
}

}  // namespace
