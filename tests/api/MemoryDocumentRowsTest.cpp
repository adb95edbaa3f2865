// The rows that take a document text from the host's memory (a slideshow and
// the segment definitions): the text runs to its first NUL whatever length
// the host passes, and no further than the largest document the readers
// take.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/VistaroDispatchRows.h"
#include "model/QXSequence.h"
#include "support/TraceCapture.h"

namespace {

using Vistarix::VistaroFunctionImpl;

struct Host {
  std::mutex mutex;
  std::vector<QXStatusEnum> statuses;
  static void Proc(_QXResult* r, QXStatusEnum status) {
    Host* self = static_cast<Host*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->statuses.push_back(status);
  }
};

void Drain() { Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll(); }

Vistarix::QXSequence* SequenceOf(uintptr_t handle) {
  return static_cast<Vistarix::QXSequence*>(
      static_cast<Vistarix::QXBaseSequence*>(reinterpret_cast<BindingHeader*>(handle)->owner));
}

void* Length(size_t n) { return reinterpret_cast<void*>(uintptr_t(n)); }

uintptr_t OpenFromMemory(const char* text, size_t length, Host* host) {
  return VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text), Length(length), &Host::Proc,
                             host);
}

void Free(uintptr_t handle) {
  VistaroFunctionImpl(kQXFreeSequence, reinterpret_cast<void*>(handle), nullptr, nullptr, nullptr, nullptr);
}

// What the host may pass as the length of a text of n bytes.
struct LengthRow {
  const char* what;
  size_t (*length)(size_t n);
};
const LengthRow kLengths[] = {
    {"length 0", [](size_t) { return size_t(0); }},
    {"a length shorter than the text", [](size_t n) { return n / 3; }},
    {"the text's own length", [](size_t n) { return n; }},
    {"a length past the text and its NUL", [](size_t n) { return n + 1000; }},
    {"the largest length", [](size_t) { return size_t(0xFFFFFFFFu); }},
};

TEST(MemoryDocumentRows, ADocumentIsReadToItsNulWhateverTheLength) {
  Vistarix::InstallSequenceResolvers();
  // What follows the NUL is not JSON: read, it would fail the document.
  const char text[] = "{\"bounds\": {\"width\": 800}, \"zoomRate\": 0.25}\0 not json";
  const size_t n = std::strlen(text);
  for (const LengthRow& r : kLengths) {
    Host host;
    const uintptr_t handle = OpenFromMemory(text, r.length(n), &host);
    Drain();
    ASSERT_NE(handle, 0u) << r.what;
    EXPECT_EQ(host.statuses, std::vector<QXStatusEnum>{kQXSuccess}) << r.what;
    EXPECT_EQ(SequenceOf(handle)->GetFloatParameters().at("$width"), 800.0f) << r.what;
    EXPECT_EQ(SequenceOf(handle)->GetFloatParameters().at("$zoomWidth"), 1000.0f) << r.what;
    Free(handle);
  }
  // An empty text, whatever its length, is no document.
  Host host;
  const uintptr_t handle = OpenFromMemory("", 40, &host);
  Drain();
  EXPECT_EQ(host.statuses, std::vector<QXStatusEnum>{kQXFailure});
  Free(handle);
}

TEST(MemoryDocumentRows, DefinitionsAreReadToTheirNulWhateverTheLength) {
  Vistarix::InstallSequenceResolvers();
  Host host;
  const uintptr_t handle = OpenFromMemory("{}", 2, &host);
  Drain();
  ASSERT_NE(handle, 0u);
  void* const h = reinterpret_cast<void*>(handle);
  auto provide = [h](const char* text, size_t length) {
    return VistaroFunctionImpl(kQXProvideLayerTreeDefinition, h, const_cast<char*>(text), Length(length), nullptr,
                               nullptr);
  };
  const char definitions[] =
      "{\"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23\": {}, \"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A24\": {}}\0 not json";
  const size_t n = std::strlen(definitions);
  for (const LengthRow& r : kLengths) {
    EXPECT_EQ(provide("{}", 2), 0u);
    ASSERT_TRUE(SequenceOf(handle)->GetSegmentDefinitions().empty()) << r.what;
    EXPECT_EQ(provide(definitions, r.length(n)), 0u) << r.what;
    EXPECT_EQ(SequenceOf(handle)->GetSegmentDefinitions().size(), 2u) << r.what;
  }
  Free(handle);
}

TEST(MemoryDocumentRows, ATextPastTheDocumentLimitIsRefusedWithoutReadingOn) {
  Vistarix::InstallSequenceResolvers();
  // A valid document padded with blanks to one byte over 64 MiB; the row
  // stops looking one byte after the limit, so a NUL further on is never
  // reached, and the reader refuses the text as too large.
  std::string text = "{\"bounds\": {\"width\": 800}}";
  text.resize((size_t(64) << 20) + 1, ' ');
  text += std::string(16, ' ');
  TraceCapture trace("QXSequence:5");
  Host host;
  const uintptr_t handle = OpenFromMemory(text.c_str(), 10, &host);
  Drain();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(host.statuses, std::vector<QXStatusEnum>{kQXFailure});
  ASSERT_FALSE(trace.Messages().empty());
  EXPECT_NE(trace.Messages().back().find("larger than 64 MiB"), std::string::npos) << trace.Messages().back();
  EXPECT_EQ(SequenceOf(handle)->GetFloatParameters().count("$width"), 0u);
  Free(handle);

  // Exactly at the limit the document is read.
  text.resize(size_t(64) << 20);
  Host atLimit;
  const uintptr_t read = OpenFromMemory(text.c_str(), 0, &atLimit);
  Drain();
  EXPECT_EQ(atLimit.statuses, std::vector<QXStatusEnum>{kQXSuccess});
  Free(read);
}

}  // namespace
