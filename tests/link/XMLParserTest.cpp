// The libxml2 parser backend: event order, namespaces, entities and
// failures.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "link/LibXML2ParseHandler.h"
#include "tovcore/UTF.h"

using tovcore::xml::AbstractDocParser;
using tovcore::xml::AbstractParseHandler;
using tovcore::xml::AttributeList;
using tovcore::xml::LibXML2ParseHandler;
using tovcore::xml::LibXML2ParserFactory;

namespace {

std::string U8(const std::u16string& s) { return tovcore::UTF16to8(s); }

// Writes every event as one line.
class Recorder : public AbstractParseHandler {
 public:
  // The recorder does not own the events, so the vector must outlive the parser that holds the
  // recorder. throwOn is the beginning of an event line; null means that the handler does not
  // throw.
  explicit Recorder(std::vector<std::string>* events, const char* throwOn = nullptr)
      : mEvents(events), mThrowOn(throwOn) {}
  void StartDocument() override { Add("startDocument"); }
  void EndDocument() override { Add("endDocument"); }
  void StartElementNS(const std::u16string& q, const std::u16string& uri, const std::u16string& local,
                      const AttributeList& attributes) override {
    std::string line = "start " + U8(q) + " {" + U8(uri) + "} " + U8(local);
    // Attributes are written in the order they arrive, so an expected line fixes their order too.
    for (const auto& a : attributes)
      line +=
          " [" + U8(a.mQualifiedName) + " {" + U8(a.mNamespaceURI) + "} " + U8(a.mLocalName) + "=" + U8(a.mValue) + "]";
    Add(line);
  }
  void EndElementNS(const std::u16string& q, const std::u16string& uri, const std::u16string& local) override {
    Add("end " + U8(q) + " {" + U8(uri) + "} " + U8(local));
  }
  void StartCDATA() override { Add("startCDATA"); }
  void EndCDATA() override { Add("endCDATA"); }
  void Characters(const std::u16string& text) override { Add("chars " + U8(text)); }
  void Comment(const std::u16string& text) override { Add("comment " + U8(text)); }
  void StartPrefixMapping(const std::u16string& prefix, const std::u16string& uri) override {
    Add("startPrefix '" + U8(prefix) + "' " + U8(uri));
  }
  void EndPrefixMapping(const std::u16string& prefix) override { Add("endPrefix '" + U8(prefix) + "'"); }

 private:
  // Stores the line before it throws, so the event that raised the exception is the last one
  // recorded. The rfind at position 0 is a prefix test: "start b" matches "start b {} b" but not
  // "startDocument".
  void Add(const std::string& line) {
    mEvents->push_back(line);
    if (mThrowOn && line.rfind(mThrowOn, 0) == 0) throw std::runtime_error("handler gives up");
  }
  std::vector<std::string>* mEvents;
  const char* mThrowOn;
};

// The parser takes over the recorder, while the events stay with the caller and can be read after
// the parse. Passing an empty vector is not required, but the recorder only appends.
std::unique_ptr<AbstractDocParser> MakeParser(std::vector<std::string>* events, const char* throwOn = nullptr) {
  return LibXML2ParserFactory().GetParser(std::make_unique<Recorder>(events, throwOn));
}

// Comparing one text instead of two vectors makes a failure print both event lists in full.
std::string Joined(const std::vector<std::string>& events) {
  std::string all;
  for (const auto& e : events) all += e + "\n";
  return all;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-xml-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the path is taken from pattern after
    // the call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    mPath = pattern;
  }
  // Runs on an early return from a failed ASSERT too, and removes whatever the test put in the
  // directory.
  ~TempDir() { std::filesystem::remove_all(mPath); }
  // The temporary stream is closed at the end of its statement, so the file is complete when the
  // path is returned. Binary mode keeps the bytes as given.
  std::string Write(const std::string& name, const std::string& contents) const {
    const std::string path = (mPath / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

 private:
  std::filesystem::path mPath;
};

}  // namespace

TEST(LibXML2Parser, EventOrderWithNamespacesCDATAAndComments) {
  std::vector<std::string> events;
  auto parser = MakeParser(&events);
  EXPECT_TRUE(parser->HasNamespaceSupport());
  const int result = parser->ParseBuffer(
      "<?xml version=\"1.0\"?>\n<!-- c1 -->"
      "<root xmlns=\"urn:d\" xmlns:b=\"urn:b\" xmlns:a=\"urn:a\" a:x=\"1\" y=\"2\">"
      "<a:child>t&amp;u</a:child><![CDATA[<raw>]]><plain xmlns=\"\"/></root>");
  EXPECT_EQ(result, 0);
  // Prefix mappings start before their element, in the order they were declared: '', b, a. They
  // end after it in the order '', a, b, which is neither that order nor its reverse. The text
  // t&amp;u comes as three Characters calls, so a handler must join the pieces itself. An empty
  // xmlns is reported as a mapping of '' to an empty URI.
  const std::vector<std::string> expected{
      "startDocument",
      "comment  c1 ",
      "startPrefix '' urn:d",
      "startPrefix 'b' urn:b",
      "startPrefix 'a' urn:a",
      "start root {urn:d} root [a:x {urn:a} x=1] [y {} y=2]",
      "start a:child {urn:a} child",
      "chars t",
      "chars &",
      "chars u",
      "end a:child {urn:a} child",
      "startCDATA",
      "chars <raw>",
      "endCDATA",
      "startPrefix '' ",
      "start plain {} plain",
      "end plain {} plain",
      "endPrefix ''",
      "end root {urn:d} root",
      "endPrefix ''",
      "endPrefix 'a'",
      "endPrefix 'b'",
      "endDocument",
  };
  EXPECT_EQ(Joined(events), Joined(expected));
}

TEST(LibXML2Parser, BufferEndsAtItsFirstNul) {
  std::vector<std::string> events;
  auto parser = MakeParser(&events);
  // The length of 14 is given because a plain literal would stop at the NUL. The parser sees just
  // the four characters before it, which form a complete document.
  EXPECT_EQ(parser->ParseBuffer(std::string("<a/>\0<<garbage", 14)), 0);
  EXPECT_EQ(parser->ParseBuffer(""), 10);
  // A NUL in front leaves nothing to parse, so this fails with 10 exactly like the empty string
  // above.
  EXPECT_EQ(parser->ParseBuffer(std::string("\0<a/>", 5)), 10);
}

TEST(LibXML2Parser, MalformedDocumentsFailAfterTheEventsSoFar) {
  std::vector<std::string> events;
  auto parser = MakeParser(&events);
  EXPECT_EQ(parser->ParseBuffer("<a><b></a>"), 10);
  // An ASSERT, because the next lines index the vector. Entry 0 is startDocument, so the two
  // elements are entries 1 and 2. A handler has thus already acted on part of a document that then
  // fails.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], "start a {} a");
  EXPECT_EQ(events[2], "start b {} b");
  EXPECT_FALSE(static_cast<LibXML2ParseHandler*>(parser.get())->GetLastError().empty());
}

TEST(LibXML2Parser, ThrowingHandlerStopsTheParse) {
  std::vector<std::string> events;
  auto parser = MakeParser(&events, "start b");
  // The exception does not leave ParseBuffer: it becomes the result 10, with its message in
  // GetLastError. The throw comes while the mapping of p is still open.
  EXPECT_EQ(parser->ParseBuffer("<a xmlns:p=\"urn:p\"><b/><c/><d/></a>"), 10);
  EXPECT_EQ(events.back(), "start b {} b");  // nothing after the throw
  EXPECT_NE(static_cast<LibXML2ParseHandler*>(parser.get())->GetLastError().find("handler gives up"),
            std::string::npos);

  // The same parser parses the next document from a clean state.
  events.clear();
  // No endPrefix 'p' may show up here, which would be left over from the aborted parse. The
  // recorder would still throw on "start b", but this document has no such element.
  EXPECT_EQ(parser->ParseBuffer("<x xmlns:q=\"urn:q\"/>"), 0);
  EXPECT_EQ(Joined(events),
            "startDocument\nstartPrefix 'q' urn:q\nstart x {} x\nend x {} x\nendPrefix 'q'\nendDocument\n");
}

TEST(LibXML2Parser, InternalEntitiesAreSubstituted) {
  std::vector<std::string> events;
  auto parser = MakeParser(&events);
  // The entity is used once in an attribute and once in content, as the two arrive through
  // different callbacks.
  EXPECT_EQ(parser->ParseBuffer("<!DOCTYPE r [<!ENTITY e \"hello\">]><r a=\"&e;\">&e;&lt;</r>"), 0);
  const std::string all = Joined(events);
  EXPECT_NE(all.find("[a {} a=hello]"), std::string::npos) << all;
  EXPECT_NE(all.find("chars hello"), std::string::npos) << all;
  EXPECT_NE(all.find("chars <"), std::string::npos) << all;
}

TEST(LibXML2Parser, ExternalEntitiesAreNeverLoaded) {
  TempDir dir;
  const std::string secret = dir.Write("secret.txt", "TOP-SECRET-CONTENT");
  // Loading this DTD would turn &leak; into the marker text, so the search below covers it as well
  // as the plain text file.
  const std::string dtd = dir.Write("evil.dtd", "<!ENTITY leak \"TOP-SECRET-CONTENT\">");
  // The external entity is reached from content, nested content, an attribute, a parameter entity,
  // the external subset and an HTTP address.
  const std::string documents[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret + "\">]><r><i>&x;</i></r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r a=\"&x;\"/>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r>&leak;</r>",
      "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&leak;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r>&x;</r>",
  };
  for (const std::string& document : documents) {
    std::vector<std::string> events;
    auto parser = MakeParser(&events);
    // The result is ignored, because what matters for every document is that the marker text does
    // not reach the handler.
    parser->ParseBuffer(document);
    EXPECT_EQ(Joined(events).find("TOP-SECRET"), std::string::npos) << document;
  }
  // A document that uses an external entity in its content is refused.
  std::vector<std::string> events;
  auto parser = MakeParser(&events);
  EXPECT_EQ(parser->ParseBuffer(documents[0]), 10);
  EXPECT_NE(static_cast<LibXML2ParseHandler*>(parser.get())->GetLastError().find("external entity"), std::string::npos);
  // A declared but unused external entity does no harm.
  EXPECT_EQ(parser->ParseBuffer("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r/>"), 0);
}

TEST(LibXML2Parser, EntityExpansionIsBounded) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    // Each level holds ten references to the one below: lol1 to lol, lol2 to lol1, and so on.
    // Fully expanded, lol9 would be 10^9 copies of the first text.
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]><lolz>&lol9;</lolz>";
  size_t characters = 0;
  // Counts the characters instead of storing them, so the test's own memory stays small however
  // far the expansion gets.
  struct Counter : AbstractParseHandler {
    explicit Counter(size_t* n) : count(n) {}
    void Characters(const std::u16string& text) override { *count += text.size(); }
    size_t* count;
  };
  auto parser = LibXML2ParserFactory().GetParser(std::make_unique<Counter>(&characters));
  EXPECT_EQ(parser->ParseBuffer(laughs), 10);
  // Some text may be delivered before the parse gives up, but less than ten million characters of
  // it.
  EXPECT_LT(characters, size_t(10000000));
}

TEST(LibXML2Parser, LeavesLibXML2ProcessDefaultsAlone) {
  // The libxml2 call sets the default and returns the previous one, so reading the value means
  // setting something and then putting the old value back.
  const int before = xmlSubstituteEntitiesDefault(0);
  xmlSubstituteEntitiesDefault(before);
  std::vector<std::string> events;
  MakeParser(&events)->ParseBuffer("<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>");
  // Reads the value left by the parse and restores the original in the same call, so a failure
  // here does not affect later tests.
  const int after = xmlSubstituteEntitiesDefault(before);
  EXPECT_EQ(after, before);
}

TEST(LibXML2Parser, ParseDocument) {
  TempDir dir;
  std::vector<std::string> events;
  auto parser = MakeParser(&events);
  // The two bytes are one character in UTF-8. It has to survive the conversion to UTF-16 for the
  // handler and back again in the recorder.
  const std::string path = dir.Write("doc.xml", "<doc>\xC3\xA9</doc>");
  EXPECT_EQ(parser->ParseDocument(tovcore::UTF8to16(path)), 0);
  EXPECT_NE(Joined(events).find("chars \xC3\xA9"), std::string::npos);
  events.clear();
  EXPECT_EQ(parser->ParseDocument(tovcore::UTF8to16(path + ".missing")), 10);
  // A file that cannot be opened fails before the first event, so not even startDocument is
  // recorded.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser->ParseDocument(tovcore::UTF8to16(dir.Write("empty.xml", ""))), 10);
}

TEST(LibXML2Parser, ParseDocumentRefusesWhatIsNotARegularFileOrIsTooLarge) {
  TempDir dir;
  const std::string fifo = dir.Write("fifo.xml", "");
  // The file was written only to get a path in the directory. It has to go first, since mkfifo
  // fails on a name that exists.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the cap, as a sparse file: never read.
  const std::string huge = dir.Write("huge.xml", "<doc/>");
  // The file still begins with a valid <doc/> followed by NULs, and a buffer ends at its first
  // NUL. If the size were not checked, this document could parse successfully.
  std::filesystem::resize_file(huge, LibXML2ParseHandler::kMaxDocumentBytes + 1);
  struct Row {
    const char* what;
    std::string path;
  } rows[] = {
      {"a FIFO (opening it must not wait for a writer)", fifo},
      {"a device that never ends", "/dev/zero"},
      {"a file larger than the cap", huge},
  };
  for (const Row& row : rows) {
    std::vector<std::string> events;
    auto parser = MakeParser(&events);
    // An open that waited for a writer would hang the test here rather than fail it.
    EXPECT_EQ(parser->ParseDocument(tovcore::UTF8to16(row.path)), 10) << row.what;
    EXPECT_TRUE(events.empty()) << row.what;
  }
  // A small document still reads.
  std::vector<std::string> events;
  EXPECT_EQ(MakeParser(&events)->ParseDocument(tovcore::UTF8to16(dir.Write("small.xml", "<doc/>"))), 0);
}
