// Command documents: their answers, the looks they set and the trace of a
// command that does not parse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "documents/CommandReader.h"
#include "documents/DocumentTestSupport.h"
#include "support/TestImages.h"
#include "support/TraceCapture.h"

namespace {

// A command succeeds when its text parses, even if it changes nothing or names an image that
// cannot be read; only unparsable or absent text fails. The look is therefore checked apart from
// the answer.
TEST(Commands, Answers) {
  doctest::ScratchFolder folder;
  const std::string first =
      folder.Write("first look.png", testimages::EncodePNG8(225, 15, 3, testimages::IdentityLookPixels()));
  testimages::Bytes red = testimages::IdentityLookPixels();
  // The pixels are RGB triples, so every third byte is a red value. Setting them all to 255 tells
  // this look from the identity look, whose first red value is 0.
  for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
  const std::string second = folder.Write("zweite Ä.png", testimages::EncodePNG8(225, 15, 3, red));
  const std::string success = "{ \"status\" : \"kQXSuccess\" }", failure = "{ \"status\" : \"kQXFailure\" }";
  struct Row {
    const char* what;
    std::string command;
    std::string answer;
    int look;  // red value of the look's first entry afterwards: 0, 255, or -1 for no look
    std::string trace;
  } rows[] = {
      {"a look", R"({"look": ")" + first + R"("})", success, 0, ""},
      {"a missing image: read, not applied", R"({"look": ")" + folder.Path() + R"(/none.png"})", success, -1, ""},
      {"other members change nothing", R"({"volume": 1, "looks": "x"})", success, -1, ""},
      {"an empty object", "{}", success, -1, ""},
      {"two looks: both in turn, the second in force", R"({"look": ")" + first + R"(", "look": ")" + second + R"("})",
       success, 255, ""},
      {"empty text", "", failure, -1, "Error parsing command: <>,  Reason: <unspecified file>(1): expected value"},
      {"not JSON", "look", failure, -1,
       "Error parsing command: <look>,  Reason: <unspecified file>(1): expected value"},
  };
  for (const Row& r : rows) {
    TraceCapture capture("QXSequence:5");
    // A new sequence for each row keeps a look set by one command from showing up in the next.
    const auto sequence = doctest::ReadText("{}");
    const char* answer = sequence->ExecuteTamuCommand(r.command.c_str());
    EXPECT_EQ(std::string(answer), r.answer) << r.what;
    EXPECT_TRUE(answer == Vistarix::kTamuCommandSuccess || answer == Vistarix::kTamuCommandFailure) << r.what;
    const auto options = sequence->GetOutputOptions();
    // Without output options there is no look, which -1 expresses because it cannot be a table
    // value.
    EXPECT_EQ(options ? int(options->lookTable[0]) : -1, r.look) << r.what;
    // An empty trace in a row means that messages are not checked, not that none may appear.
    if (!r.trace.empty()) {
      EXPECT_EQ(capture.Messages("QXSequence"), std::vector<std::string>{r.trace}) << r.what;
    }
  }
  // No text at all.
  EXPECT_STREQ(doctest::ReadText("{}")->ExecuteTamuCommand(nullptr), failure.c_str());
}

}  // namespace
