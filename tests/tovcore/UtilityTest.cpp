/*
 * Checks the core helpers one by one: GUID text and order, UTF conversion, path splitting, debug
 * switches and the error fallback. The debug switches are state shared by the whole process, so
 * both of their tests call Reload to drop what they set, and the second first removes its
 * environment variables and file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "tovcore/Config.h"
#include "tovcore/DebugDatabase.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovcore/UTF.h"

using tovcore::utility::Guid;

TEST(Guid, PrintsUpperCaseAndParsesBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Guid g = Guid::CreateUnique();
    std::string text = g.ToUTF8String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[14], '4');  // version 4
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'f') << text;
    Guid back;
    ASSERT_TRUE(Guid::Parse(text.c_str(), text.size(), &back));
    EXPECT_EQ(back, g);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Guid, TextMapsToBytesInFieldOrder) {
  Guid g;
  ASSERT_TRUE(Guid::Parse("00112233-4455-6677-8899-aabbccddeeff", 36, &g));
  EXPECT_EQ(g.data1, 0x00112233u);
  EXPECT_EQ(g.data2, 0x4455);
  EXPECT_EQ(g.data3, 0x6677);
  EXPECT_EQ(g.data4[0], 0x88);
  EXPECT_EQ(g.data4[7], 0xFF);
  EXPECT_EQ(g.ToUTF8String(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(Guid, RejectsAnythingButThe36CharacterForm) {
  const char* bad[] = {
      "00112233-4455-6677-8899-aabbccddeef",    // 35
      "00112233-4455-6677-8899-aabbccddeeff0",  // 37
      "001122334-455-6677-8899-aabbccddeeff",   // dash misplaced
      "00112233-4455-6677-8899-aabbccddeefg",   // not hex
      "{0112233-4455-6677-8899-aabbccddeeff",  "",
  };
  for (const char* t : bad) {
    // Starts from a random GUID and not zeros, so that a failed parse that wrote even part of its
    // output would differ from the copy.
    Guid g = Guid::CreateUnique(), before = g;
    EXPECT_FALSE(Guid::Parse(t, strlen(t), &g)) << t;
    EXPECT_EQ(g, before);
  }
  Guid g;
  EXPECT_FALSE(Guid::Parse(static_cast<const char*>(nullptr), 36, &g));
}

TEST(Guid, OrdersByTwoSignedWords) {
  Guid a, b;
  // On a little-endian machine this is the top byte of the second 64-bit word, so 0x80 sets its
  // sign bit. The first words are equal, and an unsigned comparison would put b after a.
  b.data4[7] = 0x80;  // makes the second word negative
  EXPECT_TRUE(b < a);
  EXPECT_FALSE(a < b);
}

TEST(UTF, RoundTripsAndReplacesBadInput) {
  // Split before the e because a hex escape takes in every hex digit that follows: \x9Fe would be
  // read as one escape.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x8E\xB5";
  std::u16string u = tovcore::UTF8to16(text);
  EXPECT_EQ(u.size(), 8u);  // the note is a surrogate pair
  EXPECT_EQ(tovcore::UTF16to8(u), text);
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},
      {"\xE2\x82", u"\uFFFD"},
      {"\xC0\xAF", u"\uFFFD"},      // overlong
      {"\xED\xA0\x80", u"\uFFFD"},  // encoded surrogate
  };
  // A truncated or invalid sequence gives one U+FFFD, not one per byte: E2 82 and ED A0 80 each
  // become a single mark. The b after FF is kept.
  for (const auto& c : cases) EXPECT_EQ(tovcore::UTF8to16(c.in), c.out) << c.in;
  const char16_t lone[] = {u'x', 0xD800, u'y'};
  EXPECT_EQ(tovcore::UTF16to8(lone, 3), "x\xEF\xBF\xBDy");
  // The byte E9 is widened by its value, not read as UTF-8. Widened as a signed char it would
  // become FFE9.
  EXPECT_EQ(tovcore::ASCIIToUTF16("A\xE9"), std::u16string(u"A\u00E9"));
}

TEST(File, ExtensionNameAndParent) {
  tovcore::filesupport::File f(u"/photos/trip/Beach.JPEG");
  EXPECT_EQ(f.GetExtension(true), u".JPEG");
  EXPECT_EQ(f.GetExtension(false), u"JPEG");
  EXPECT_EQ(f.GetName(), u"Beach.JPEG");
  EXPECT_EQ(f.GetParent().GetFullPath(), u"/photos/trip");
  EXPECT_EQ(f.GetParent().Append(u"x.png").GetFullPath(), u"/photos/trip/x.png");
  EXPECT_EQ(tovcore::filesupport::File(u"/a/.hidden").GetExtension(true), u"");
}

TEST(DebugDatabase, DefaultsAndOverrides) {
  EXPECT_FALSE(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers"));
  EXPECT_TRUE(tovcore::debug::GetBool("TAMU_EnableDisplayPerformanceTimers"));
  tovcore::debug::SetBool("TAMU_EnablePerformanceTimers", true);
  EXPECT_TRUE(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers"));
  tovcore::debug::Reload();
  EXPECT_FALSE(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers"));
  EXPECT_TRUE(tovcore::debug::GetBool("NotKnown", true));
}

TEST(DebugDatabase, SwitchesComeFromTheEnvironmentAndAFile) {
  const std::string file = std::string(VX_BUILD_DIR) + "/debug-switches-test.txt";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("TAMU_EnableDisplayPerformanceTimers=0\nFromFile=1\n", f);
    std::fclose(f);
  }
  setenv("VISTARIX_DEBUG_FILE", file.c_str(), 1);
  setenv("VISTARIX_DEBUG", "TAMU_EnablePerformanceTimers=1,FromFile=0", 1);
  tovcore::debug::Reload();
  EXPECT_TRUE(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers"));
  EXPECT_FALSE(tovcore::debug::GetBool("TAMU_EnableDisplayPerformanceTimers"));
  // The fallback here is true, so false can only come from a stored value: the environment's 0,
  // which replaced the file's 1.
  EXPECT_FALSE(tovcore::debug::GetBool("FromFile", true));  // the environment is read after the file
  unsetenv("VISTARIX_DEBUG_FILE");
  unsetenv("VISTARIX_DEBUG");
  std::remove(file.c_str());
  tovcore::debug::Reload();
  EXPECT_FALSE(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers"));
  EXPECT_TRUE(tovcore::debug::GetBool("TAMU_EnableDisplayPerformanceTimers"));
}

TEST(Config, RaiseErrorWithoutAManagerThrowsTheDefaultText) {
  try {
    // With no manager to translate it, the text after the equals sign is used and the key before
    // it is dropped. FAIL is reached if the call returns.
    tovcore::config::RaiseError(tovcore::config::kErrorLevel_Error, "$$$/Core/Err=Cannot open");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot open");
  }
}
