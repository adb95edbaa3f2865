// The rows of slideshow sequences: documents opened from files and memory
// are registered, answer through the host's callback, are found by their
// handle while registered and refused once closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/VistaroDispatchRows.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "support/TraceCapture.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

namespace {

using Vistarix::VistaroFunctionImpl;

struct Host {
  std::mutex mutex;
  std::vector<QXStatusEnum> statuses;
  std::vector<std::string> threads;
  static void Proc(_QXResult* r, QXStatusEnum status) {
    Host* self = static_cast<Host*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->statuses.push_back(status);
    self->threads.push_back(tovcore::threads::GetCurrentThreadName());
  }
};

void Drain() { Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll(); }

uintptr_t Open(const std::string& path, Host* host) {
  const std::u16string path16 = tovcore::UTF8to16(path);
  return VistaroFunctionImpl(kQXOpenClip, nullptr, const_cast<char16_t*>(path16.c_str()), nullptr, &Host::Proc, host);
}

Vistarix::QXSequence* SequenceOf(uintptr_t handle) {
  return static_cast<Vistarix::QXSequence*>(
      static_cast<Vistarix::QXBaseSequence*>(reinterpret_cast<BindingHeader*>(handle)->owner));
}

class SequenceRows : public ::testing::Test {
 protected:
  void SetUp() override {
    Vistarix::InstallSequenceResolvers();  // other tests of this program replace resolvers
    char pattern[] = "/tmp/vx-rows-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mFolder = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + mFolder + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(mFolder + "/" + name) << text;
    return mFolder + "/" + name;
  }
  std::string mFolder;
};

TEST_F(SequenceRows, OpenClipReadsDocumentsAndOpensEveryOtherFileAsAClip) {
  const std::string document = R"({"bounds": {"width": 640}})";
  struct Row {
    const char* what;
    std::string name;
    bool sequence;
    std::vector<QXStatusEnum> statuses;
  } rows[] = {
      {".json", "a.json", true, {kQXSuccess}},
      {".tamu", "a.tamu", true, {kQXSuccess}},
      {"a document that cannot be opened is registered all the same", "missing.json", true, {kQXFailure}},
      // Every other file is a clip; without a session it hears at once that
      // there is no file server.
      {"capitals", "a.JSON", false, {kQXOffline}},
      {"another extension", "a.mov", false, {kQXOffline}},
      {"no extension", "a", false, {kQXOffline}},
  };
  for (const Row& r : rows) {
    if (r.name != "missing.json") Write(r.name, document);
    Host host;
    const size_t before = Vistarix::RegisteredSequenceCount();
    const uintptr_t handle = Open(mFolder + "/" + r.name, &host);
    Drain();
    EXPECT_EQ(host.statuses, r.statuses) << r.what;
    ASSERT_NE(handle, 0u) << r.what;
    ASSERT_NE(handle, Vistarix::kUnknownSelectorResult) << r.what;
    const auto* object = static_cast<Vistarix::QXBaseSequence*>(reinterpret_cast<BindingHeader*>(handle)->owner);
    EXPECT_EQ(object->GetKind(), r.sequence ? Vistarix::kQXSequenceKind : Vistarix::kQXClipKind) << r.what;
    if (r.sequence) {
      EXPECT_EQ(host.threads, std::vector<std::string>(r.statuses.size(), "Tamu Sequence Thread")) << r.what;
    }
    EXPECT_EQ(Vistarix::RegisteredSequenceCount(), before + 1) << r.what;
    boost::weak_ptr<Vistarix::QXBaseSequence> watch;
    if (r.sequence)
      watch = SequenceOf(handle)->weak_from_this();
    else
      watch = static_cast<Vistarix::QXClip*>(const_cast<Vistarix::QXBaseSequence*>(object))->weak_from_this();
    EXPECT_EQ(VistaroFunctionImpl(kQXCloseClip, reinterpret_cast<void*>(handle), nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(Vistarix::RegisteredSequenceCount(), before) << r.what;
    // The last reference goes on the sequence executor.
    Drain();
    EXPECT_TRUE(watch.expired()) << r.what;
  }
}

TEST_F(SequenceRows, MemoryDocumentsAndDefinitions) {
  Host host;
  const char text[] = R"({"bounds": {"width": 800}})";
  const uintptr_t handle =
      VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text),
                          reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFFFFFFFFBull)), &Host::Proc, &host);
  Drain();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(host.statuses, std::vector<QXStatusEnum>{kQXSuccess});
  EXPECT_EQ(SequenceOf(handle)->GetFloatParameters().at("$width"), 800.0f);

  void* const h = reinterpret_cast<void*>(handle);
  auto provide = [h](const char* text, size_t length) {
    return VistaroFunctionImpl(kQXProvideLayerTreeDefinition, h, const_cast<char*>(text),
                               reinterpret_cast<void*>(uintptr_t(length)), nullptr, nullptr);
  };
  // The text runs to its NUL (MemoryDocumentRowsTest has the lengths).
  const char definitions[] = R"({"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {"bounds": {}}})";
  const size_t json = sizeof definitions - 1;
  EXPECT_EQ(provide(definitions, json), 0u);
  EXPECT_EQ(SequenceOf(handle)->GetSegmentDefinitions().size(), 1u);
  // Text that does not parse and no text return 0 as well and keep the
  // definitions.
  EXPECT_EQ(provide("{", 1), 0u);
  EXPECT_EQ(provide(R"({"A": {}} trailing bytes)", 9), 0u);
  EXPECT_EQ(provide(nullptr, 40), 0u);
  EXPECT_EQ(SequenceOf(handle)->GetSegmentDefinitions().size(), 1u);
  // A document from memory without text makes no sequence.
  EXPECT_EQ(VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, nullptr, reinterpret_cast<void*>(uintptr_t(10)),
                                &Host::Proc, &host),
            0u);
  EXPECT_EQ(SequenceOf(handle)->GetSegmentDefinitions().size(), 1u);
  // Commands answer the address of a constant text; the length is not used.
  auto command = [&](void* target, const char* text) {
    return reinterpret_cast<const char*>(VistaroFunctionImpl(kQXExecuteTamuCommand, target, const_cast<char*>(text),
                                                             reinterpret_cast<void*>(uintptr_t(3)), nullptr, nullptr));
  };
  EXPECT_STREQ(command(h, R"({"other": 1})"), "{ \"status\" : \"kQXSuccess\" }");
  EXPECT_STREQ(command(h, "not json"), "{ \"status\" : \"kQXFailure\" }");
  EXPECT_EQ(VistaroFunctionImpl(kQXFreeSequence, h, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(command(h, "{}"), nullptr);  // freed: nothing runs

  // Once freed, and for a handle the engine never made, the rows do nothing
  // and never read through the handle.
  TraceCapture trace("Vistarix:2");
  BindingHeader foreign{nullptr, nullptr};
  for (void* stale : {h, static_cast<void*>(&foreign), reinterpret_cast<void*>(0x8)}) {
    EXPECT_EQ(VistaroFunctionImpl(kQXProvideLayerTreeDefinition, stale, const_cast<char*>(definitions),
                                  reinterpret_cast<void*>(uintptr_t(json)), nullptr, nullptr),
              0u);
    EXPECT_EQ(VistaroFunctionImpl(kQXCloseClip, stale, nullptr, nullptr, nullptr, nullptr), 0u);
  }
  std::ostringstream refused;
  refused << "VistaroFunctionImpl: kQXProvideLayerTreeDefinition: no live sequence for handle " << h;
  EXPECT_EQ(trace.Messages().at(0), refused.str());
}

}  // namespace
