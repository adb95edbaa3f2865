// The document entries: every outcome of a reading reaches the host as one
// open notification on the sequence executor, with the reader's trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/DocumentEntry.h"
#include "documents/DocumentTree.h"
#include "support/TraceCapture.h"
#include "documents/DocumentTestSupport.h"

namespace {

using doctest::Host;
using Vistarix::QXBaseSequence;

// The error lines of the reader (category "QXSequence", level 5).
std::vector<std::string> ErrorLines(TraceCapture& capture) { return capture.Messages("QXSequence"); }

// Each text is read by a sequence of its own, with a fresh host and trace capture. A row names the
// one status the host must get and the one error line, if any, that must go with it.
TEST(DocumentEntry, MemoryOutcomes) {
  const std::string deep(100000, '[');
  // These two texts sit on either side of the nesting limit. Both are well formed, so depth is the
  // only reason for refusing the second.
  const std::string nested512 = std::string(512, '[') + std::string(512, ']');
  const std::string nested513 = std::string(513, '[') + std::string(513, ']');
  struct Row {
    const char* what;
    std::string text;
    // Valid JSON of any shape counts as success, even a bare number. Failure comes from text that
    // does not parse, from a limit, or from a section whose required parts are missing or do not
    // convert.
    QXStatusEnum status;
    std::string trace;  // the one error line, "" for none
  } rows[] = {
      {"an empty object", "{}", kQXSuccess, ""},
      {"a scalar reads as a document without section", "42", kQXSuccess, ""},
      {"an array likewise", "[1, 2]", kQXSuccess, ""},
      {"empty text", "", kQXFailure, "Error parsing:  : on line: 1  :expected value"},
      {"white space only", " \n ", kQXFailure, "Error parsing:  : on line: 2  :expected value"},
      {"a syntax error after a valid prefix", "{\n  \"bounds\": {\"width\": 640},\n  \"x\": }", kQXFailure,
       "Error parsing:  : on line: 3  :expected value"},
      {"garbage after the document", "{} x", kQXFailure, "Error parsing:  : on line: 1  :garbage after data"},
      {"512 levels are read", nested512, kQXSuccess, ""},
      {"513 levels are refused", nested513, kQXFailure,
       "Error parsing:  : on line: 1  :nesting deeper than 512 levels"},
      {"100000 levels are refused before parsing", deep, kQXFailure,
       "Error parsing:  : on line: 1  :nesting deeper than 512 levels"},
      {"brackets inside strings do not nest", "{\"a\": \"" + deep + "\"}", kQXSuccess, ""},
      {"a section without segments", "{\"section\": {}}", kQXFailure, "Error parsing: No such node (section.segments)"},
      {"a transition point that is no number",
       "{\"section\": {\"segments\": [], \"audio\": {\"transitionPoints\": [1, \"x\"]}}}", kQXFailure,
       "Error parsing: conversion of data to type \"d\" failed"},
  };
  for (const Row& r : rows) {
    TraceCapture capture("QXSequence:5");
    Host host;
    // ReadText drains the executor before it returns, so the host's lists are complete when they
    // are read below.
    doctest::ReadText(r.text, &host);
    // Comparing the whole list, not just its last status, also fails the row if a second
    // notification arrives.
    EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{r.status}) << r.what;
    const std::vector<std::string> lines = ErrorLines(capture);
    if (r.trace.empty())
      EXPECT_TRUE(lines.empty()) << r.what << ": " << (lines.empty() ? "" : lines[0]);
    else
      EXPECT_EQ(lines, std::vector<std::string>{r.trace}) << r.what;
  }
}

TEST(DocumentEntry, MemoryTextEndsAtItsFirstNul) {
  // The host's length is not used: the text is read up to the NUL only.
  const char text[] = "{\"bounds\": {\"width\": 640}}\0 garbage";
  // The full array size would take in the garbage, 3 would cut the text down to an unfinished
  // object, and 0 would leave nothing. Success with all three shows that none of them is used.
  for (uint32_t length : {uint32_t(sizeof text), 3u, 0u}) {
    Host host;
    const auto sequence = doctest::NewSequence(&host);
    sequence->CreateSequenceFromMemory(text, length);
    doctest::DrainSequenceExecutor();
    EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess}) << length;
    // The document's bounds.width becomes the parameter $width, so 640 proves that the text was
    // read through to its end.
    EXPECT_EQ(sequence->GetFloatParameters().at("$width"), 640.0f);
  }
  // No text at all reads as empty text.
  TraceCapture capture("QXSequence:5");
  Host host;
  // The sequence is a temporary that the test lets go of at the end of this statement, and the
  // failure must still reach the host. The host therefore has to outlive the drain on the next
  // line.
  doctest::NewSequence(&host)->CreateSequenceFromMemory(nullptr, 10);
  doctest::DrainSequenceExecutor();
  EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXFailure});
  EXPECT_EQ(ErrorLines(capture), std::vector<std::string>{"Error parsing:  : on line: 1  :expected value"});
}

TEST(DocumentEntry, TooLargeADocumentIsRefused) {
  // An array filled with blanks would parse, so only its size can refuse it. The two brackets take
  // the text 2 bytes over the limit.
  const std::string text = "[" + std::string(Vistarix::kMaxDocumentBytes, ' ') + "]";
  TraceCapture capture("QXSequence:5");
  Host host;
  doctest::ReadText(text, &host);
  EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXFailure});
  EXPECT_EQ(ErrorLines(capture),
            std::vector<std::string>{"Error parsing:  : on line: 0  :document larger than 64 MiB"});
}

TEST(DocumentEntry, FileOutcomes) {
  doctest::ScratchFolder folder;
  // The same valid text goes under four names, so the extension alone explains any difference
  // between them.
  const std::string good = "{\"bounds\": {\"width\": 800}}";
  folder.Write("show.json", good);
  folder.Write("show.tamu", good);
  folder.Write("show.JSON", good);
  folder.Write("show.txt", good);
  folder.Write("bad.json", "{\"bounds\": ");
  struct Row {
    const char* what;
    std::string name;
    // An empty list means that the host hears nothing at all. A file whose extension is not
    // accepted gives neither a notification nor an error line, unlike a missing file, which gives
    // both.
    std::vector<QXStatusEnum> statuses;
    std::string trace;
  } rows[] = {
      {".json", "show.json", {kQXSuccess}, ""},
      {".tamu", "show.tamu", {kQXSuccess}, ""},
      {"the extension in capitals is not a document", "show.JSON", {}, ""},
      {"another extension is not a document", "show.txt", {}, ""},
      {"a file that does not parse", "bad.json", {kQXFailure}, "Error parsing:  : on line: 1  :expected value"},
      // Reported at once rather than by the open time-out 30 s later.
      {"a missing file", "missing.json", {kQXFailure}, "Error opening file: " + folder.Path() + "/missing.json"},
  };
  for (const Row& r : rows) {
    TraceCapture capture("QXSequence:5");
    Host host;
    const auto sequence = doctest::ReadFile(folder.Path() + "/" + r.name, &host);
    EXPECT_EQ(host.Statuses(), r.statuses) << r.what;
    const std::vector<std::string> lines = ErrorLines(capture);
    if (r.trace.empty())
      EXPECT_TRUE(lines.empty()) << r.what;
    else
      EXPECT_EQ(lines, std::vector<std::string>{r.trace}) << r.what;
    // The width is looked up only after a success, because at() throws when the parameter is
    // absent.
    if (r.statuses == std::vector<QXStatusEnum>{kQXSuccess}) {
      EXPECT_EQ(sequence->GetFloatParameters().at("$width"), 800.0f) << r.what;
    }
  }
}

TEST(DocumentEntry, TheNotificationComesOnceOnTheSequenceExecutor) {
  Host host;
  const auto sequence = doctest::ReadText("{}", &host);
  doctest::DrainSequenceExecutor();  // nothing further is queued
  // This has to be an ASSERT: the lines below index the first thread and record, which do not
  // exist if no notification came.
  ASSERT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess});
  EXPECT_EQ(host.threads[0], QXBaseSequence::kExecutorName);
  // The host's procedure stored a copy of the record, so it can be examined here after the call
  // that delivered it has ended.
  const _QXResult& r = host.records[0];
  EXPECT_EQ(r.senderKind, uint32_t(kQXSenderClipOrSequence));
  EXPECT_EQ(r.binding, sequence->GetBindingHeader());
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.dataSize, 0u);
  EXPECT_EQ(r.time.numerator, 0);
  EXPECT_EQ(r.time.denominator, 1);
  // The GUID is compared byte by byte, and it ties the notification to this particular opening of
  // the sequence.
  EXPECT_EQ(0, std::memcmp(&r.guid, &sequence->GetOpenGuid(), sizeof r.guid));
}

TEST(DocumentEntry, ParseErrorTraceText) {
  TraceCapture capture("QXSequence:5");
  // The line is put together from context, file, line number and message. With an empty context
  // and file it becomes "Error parsing:  : on line: 1  :", which is where the double spaces in the
  // tests above come from.
  Vistarix::GiveParseError("ctx", boost::property_tree::json_parser::json_parser_error("msg", "file", 7));
  // Without a parser error the line ends after the context, the same form as for a missing node or
  // a failed conversion.
  Vistarix::GiveParseError("only the context");
  EXPECT_EQ(capture.Messages("QXSequence"),
            (std::vector<std::string>{"Error parsing: ctx :file on line: 7  :msg", "Error parsing: only the context"}));
}

}  // namespace
