// Segment definitions and the lookup of layer trees by GUID text or path.
#include <gtest/gtest.h>

#include <string>

#include "documents/DocumentTestSupport.h"
#include "documents/DocumentTree.h"
#include "documents/SegmentDefinitions.h"
#include "support/TraceCapture.h"

namespace {

using tovcore::filesupport::File;
using tovcore::utility::Guid;
using Vistarix::ConvertStringToGuid;

// ConvertStringToGuid reports failure by returning the null GUID. Text that spells the null GUID
// therefore cannot be told apart from text that is refused, and its row expects false.
TEST(SegmentDefinitions, GuidText) {
  const std::string canonical = "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23";
  Guid expected;
  // The expected value comes from Guid::Parse directly, which gives the three accepted spellings
  // one common value to match.
  ASSERT_TRUE(Guid::Parse(canonical.data(), canonical.size(), &expected));
  struct Row {
    const char* what;
    std::string text;
    // The rows without dashes, with moved dashes and with a path are each 36 characters long, the
    // same as a GUID, so the length alone does not make text a GUID.
    bool isGuid;
  } rows[] = {
      {"upper case, the canonical form", canonical, true},
      {"lower case", "6f1c2a9e-3b7d-4e5a-9c21-0d4b8e7f1a23", true},
      {"mixed case", "6f1C2a9E-3b7d-4e5a-9C21-0d4b8e7f1a23", true},
      {"35 characters", canonical.substr(0, 35), false},
      {"37 characters", canonical + "0", false},
      {"the null GUID", "00000000-0000-0000-0000-000000000000", false},
      {"a first character that is no hex digit", "G" + canonical.substr(1), false},
      {"braces", "{6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A2}", false},
      {"no dashes, padded to 36", "6F1C2A9E3B7D4E5A9C210D4B8E7F1A23abcd", false},
      {"dashes moved", "6F1C2A9E3-B7D-4E5A-9C21-0D4B8E7F1A23", false},
      {"a path", "photos/beach-0001-holiday-2024-a.jpg", false},
      {"empty", "", false},
  };
  for (const Row& r : rows) {
    const Guid g = ConvertStringToGuid(r.text);
    EXPECT_EQ(!g.IsNull(), r.isGuid) << r.what;
    if (r.isGuid) {
      EXPECT_EQ(g, expected) << r.what;
    }
  }
}

// Definitions are replaced as a whole, not merged: once "C" has been read, "A" and "B" are gone.
// Text that fails to parse leaves the earlier set in place and adds one error line.
TEST(SegmentDefinitions, ReplacedOnlyByTextThatParses) {
  TraceCapture capture("QXSequence:5");
  const auto sequence = doctest::NewSequence(nullptr);
  // The keys are collected anew at each call, so every check sees the definitions as they are at
  // that point.
  auto keys = [&] {
    std::vector<std::string> k;
    for (const auto& c : sequence->GetSegmentDefinitions()) k.push_back(c.first);
    return k;
  };
  const std::string first = R"({"A": {}, "B": {}})", second = R"({"C": {}})";
  sequence->ProvideSegmentDefinition(first.c_str(), uint32_t(first.size()));
  EXPECT_EQ(keys(), (std::vector<std::string>{"A", "B"}));
  sequence->ProvideSegmentDefinition(second.c_str(), 1);  // the length is not used
  EXPECT_EQ(keys(), std::vector<std::string>{"C"});
  // Text that does not parse, no text, and nesting past the limit keep them.
  const std::string deep(2000, '[');
  // The four texts are an object cut short, empty text, a null pointer and 2000 open brackets.
  // Each must add exactly one message, which makes the count of 4 below.
  for (const char* bad : {"{\"D\": ", "", static_cast<const char*>(nullptr), deep.c_str()})
    sequence->ProvideSegmentDefinition(bad, 100);
  EXPECT_EQ(keys(), std::vector<std::string>{"C"});
  EXPECT_EQ(capture.Messages("QXSequence").size(), 4u);
  // This is the line for the object cut short. The words "segment definition" are the context that
  // tells it from an error in a document, where the context is empty.
  EXPECT_EQ(capture.Messages("QXSequence")[0], "Error parsing: segment definition : on line: 1  :expected value");
  // Read up to an embedded NUL.
  const char withNul[] = "{\"E\": {}}\0{\"F\": ";
  // The size passed covers the whole array, including the unfinished "F" object behind the NUL.
  // Had that part been read, parsing would have failed and "C" would have stayed.
  sequence->ProvideSegmentDefinition(withNul, sizeof withNul);
  EXPECT_EQ(keys(), std::vector<std::string>{"E"});
}

// A reference that has the form of a GUID is looked up among the definitions, and other text is
// opened as a file relative to the document. Each row checks the tree found and the file that its
// own relative paths will resolve against.
TEST(SegmentDefinitions, LayerTreesByReference) {
  doctest::ScratchFolder folder;
  const std::string show = folder.Write("shows/trip/show.json", "{}");
  // The trees lie next to the folder "trip", so "../trees/tree.json" reaches them only when it is
  // resolved from the document's folder.
  folder.Write("shows/trees/tree.json", R"({"bounds": {"width": 7}})");
  folder.Write("shows/trees/bad.json", R"({"bounds": )");
  const auto sequence = doctest::NewSequence(nullptr);
  const std::string definitions = R"({"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {"bounds": {"width": 9}}})";
  sequence->ProvideSegmentDefinition(definitions.c_str(), 0);
  const File document(tovcore::UTF8to16(show));
  // This path marks an output that was not written. A GUID without a definition still sets the
  // output to the document, while a file that cannot be opened leaves this path standing.
  const File before(u"/unchanged");
  struct Row {
    const char* what;
    std::string reference;
    double width;  // -1: an empty tree
    std::string treeFile;
    std::string trace;
  } rows[] = {
      {"a definition by GUID, resolving against the document", "6f1c2a9e-3b7d-4e5a-9c21-0d4b8e7f1a23", 9, show, ""},
      {"a GUID without a definition", "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A24", -1, show, ""},
      {"a file beside the document's folder, resolving against itself", "../trees/tree.json", 7,
       folder.Path() + "/shows/trees/tree.json", ""},
      {"a file that cannot be opened", "../trees/none.json", -1, "/unchanged",
       "Error opening file: " + folder.Path() + "/shows/trees/none.json"},
      {"a folder", "../trees", -1, "/unchanged", "Error opening file: " + folder.Path() + "/shows/trees"},
      // A device is never read: its text would never end (or never come).
      {"a device", "/dev/zero", -1, "/unchanged", "Error opening file: /dev/zero"},
  };
  for (const Row& r : rows) {
    // A new capture for each row keeps the messages of earlier rows out of the comparison.
    TraceCapture capture("QXSequence:5");
    File treeFile = before;
    const Vistarix::ptree tree = sequence->GetJsonTreeFromPath(r.reference, document, treeFile);
    // The default of -1 comes back when the tree has no width, which is how an empty tree shows
    // itself here.
    EXPECT_EQ(Vistarix::ReadDouble(tree, "bounds.width", -1), r.width) << r.what;
    EXPECT_EQ(treeFile.GetFullPathUTF8(), r.treeFile) << r.what;
    if (!r.trace.empty()) {
      EXPECT_EQ(capture.Messages("QXSequence"), std::vector<std::string>{r.trace}) << r.what;
    }
  }
  // A file that does not parse is traced and its error goes on to the reader.
  TraceCapture capture("QXSequence:5");
  File treeFile = before;
  EXPECT_THROW(sequence->GetJsonTreeFromPath("../trees/bad.json", document, treeFile),
               boost::property_tree::json_parser::json_parser_error);
  EXPECT_EQ(capture.Messages("QXSequence"),
            std::vector<std::string>{"Error parsing file: " + folder.Path() + "/shows/trees/bad.json"});
  // The file was found but did not parse, and the output still holds its old value. A caller that
  // catches the error can go on using the path it had.
  EXPECT_EQ(treeFile.GetFullPathUTF8(), "/unchanged");
}

}  // namespace
