// Typed reads with defaults: the documented rules, and the same answer as
// Boost's stream translator in the classic locale for every text, also
// where the reader takes its faster path.
#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <string>

#include "documents/DocumentTree.h"

namespace {

using Vistarix::ptree;

// The reference the readers are held to. It returns `def` when the value is missing or its text
// does not translate, and the classic locale fixes the decimal point whatever the process uses.
template <class T>
T ByStream(const ptree& tree, T def) {
  return tree.get<T>("v", def,
                     boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T>(
                         std::locale::classic()));
}

// NaN is unequal even to itself, so two NaNs are matched explicitly. 0 and -0 compare equal, so
// the sign of a zero is not checked.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(DocumentValues, AsTheStreamReadsThem) {
  const char* const texts[] = {
      "0",
      "-0",
      "5",
      "-5",
      "+5",
      "05",
      "1.5",
      "1.50e1",
      "1E-3",
      "1e+3",
      " 7 ",
      "\t7\n",
      "7x",
      "x7",
      "5.",
      ".5",
      "-.5",
      "1e",
      "1e+",
      "--1",
      "nan",
      "NaN",
      "inf",
      "-infinity",
      "0x10",
      "1e39",
      "1e-39",
      "1e-46",
      "1e308",
      "1e309",
      "4.9e-324",
      "123456789012345678901234567890",
      "0.1",
      "3.4028235e38",
      "3.4028236e38",
      "",
      " ",
      "1 2",
      "true",
      "false",
      "1",
      "yes",
      "01",
      "00",
      "2",
  };
  for (const char* t : texts) {
    ptree tree;
    tree.put("v", t);
    // None of the texts reads as -7, so getting -7 back means the text was refused.
    EXPECT_TRUE(Same(Vistarix::ReadDouble(tree, "v", -7.0), ByStream<double>(tree, -7.0))) << "double: " << t;
    // Floats need their own comparison because their range ends sooner: 1e39 is a valid double but
    // gives the default here.
    EXPECT_TRUE(Same(Vistarix::ReadFloat(tree, "v", -7.0f), ByStream<float>(tree, -7.0f))) << "float: " << t;
    // Read with both defaults, because a refused text such as "yes" returns the default and with
    // false alone would look like a text read as false.
    EXPECT_EQ(Vistarix::ReadBool(tree, "v", false), ByStream<bool>(tree, false)) << "bool: " << t;
    EXPECT_EQ(Vistarix::ReadBool(tree, "v", true), ByStream<bool>(tree, true)) << "bool: " << t;
  }
}

TEST(DocumentValues, Rules) {
  ptree tree;
  Vistarix::ParseDocumentText(R"({"n": 1.50e1, "s": " 640 ", "o": {"x": 1}, "a": [1], "big": 1e39, "b": "1"})", tree);
  EXPECT_EQ(Vistarix::ReadDouble(tree, "n", 0), 15);
  EXPECT_EQ(Vistarix::ReadDouble(tree, "s", 0), 640);
  EXPECT_EQ(Vistarix::ReadDouble(tree, "o", -1), -1);  // an object is no number
  EXPECT_EQ(Vistarix::ReadDouble(tree, "a", -1), -1);
  EXPECT_EQ(Vistarix::ReadDouble(tree, "missing", -1), -1);
  EXPECT_EQ(Vistarix::ReadDouble(tree, "big", -1), 1e39);
  EXPECT_EQ(Vistarix::ReadFloat(tree, "big", -1), -1);  // beyond a float
  EXPECT_TRUE(Vistarix::ReadBool(tree, "b", false));
  // An object keeps its members as children and has no text of its own, so the result is empty.
  EXPECT_EQ(Vistarix::ReadText(tree, "o"), "");
  EXPECT_EQ(Vistarix::ReadText(tree, "n"), "1.50e1");  // a number's own text
}

}  // namespace
