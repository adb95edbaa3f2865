// Document paths: the "../" collapse, relative and absolute paths against
// the document's folder, and assets the host resolves by GUID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/KroffTypes.h"
#include "documents/DocumentPaths.h"
#include "model/QXCallbackManager.h"
#include "tovcore/UTF.h"

namespace {

using tovcore::filesupport::File;
using tovcore::utility::Guid;
using Vistarix::Filepath2File;
using Vistarix::RemoveDoubleDotsFromPath;

std::string U8(const std::u16string& s) { return tovcore::UTF16to8(s); }
std::u16string U16(const std::string& s) { return tovcore::UTF8to16(s); }

// Each "../" removes the component before it, so "/m/a/b/../../p.jpg" loses b, then a, and becomes
// "/m/p.jpg". The search is for the three units "../" and does not check that they start a
// component: in "ab../c" the b is taken for the separator and a for the component, which leaves
// "c". A final ".." has no slash after it and is not matched.
TEST(DocumentPaths, CollapseOfDoubleDots) {
  struct Row {
    const char* what;
    std::string in, out;
  } rows[] = {
      {"one level", "a/b/../c", "a/c"},
      {"backslashes", "a\\b\\..\\c", "a/c"},
      {"two levels", "/m/a/b/../../p.jpg", "/m/p.jpg"},
      {"more than the path has: kept from the start", "x/../../y", "../y"},
      {"a leading ../ has nothing to climb", "../x", "../x"},
      {"nor two of them", "../../x", "../../x"},
      {"nor one after the root", "/../x", "/../x"},
      {"the root is never climbed above", "/a/../../x", "/../x"},
      {"after a kept ../ the rest collapses", "../a/../b", "../b"},
      {"a deep climb", "a/b/c/../../../../d", "../d"},
      {"the unit before ../ and the component before it go", "ab../c", "c"},
      {"a lone .. at the end stays", "a/..", "a/.."},
      {"./ stays", "./a/./b", "./a/./b"},
      {"nothing to do", "", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(U8(RemoveDoubleDotsFromPath(U16(r.in))), r.out) << r.what;
}

// Leading "../" parts climb out of the document's folder one by one: from "/data/shows/trip/",
// "../../x.jpg" gives "/data/x.jpg". Later ones in a relative path stay in the text. The check for
// an absolute path looks for a slash before backslashes are turned round, so "\data" is joined to
// the folder and leaves the double slash in "trip//data".
TEST(DocumentPaths, ResolvingAgainstTheDocument) {
  struct Row {
    const char* what;
    std::string document, path, file;
  } rows[] = {
      {"relative", "/data/shows/trip/show.json", "photos/p1.jpg", "/data/shows/trip/photos/p1.jpg"},
      {"backslashes climb too", "/data/shows/trip/show.json", "..\\common\\look.png", "/data/shows/common/look.png"},
      {"two climbs", "/data/shows/trip/show.json", "../../x.jpg", "/data/x.jpg"},
      {"climbs stop at the root", "/data/shows/trip/show.json", "../../../../../x.jpg", "/x.jpg"},
      {"../ inside the text is the OS's", "/data/shows/trip/show.json", "a/../b.jpg", "/data/shows/trip/a/../b.jpg"},
      {"absolute, collapsed", "/data/shows/trip/show.json", "/data/media/a/b/../../p.jpg", "/data/media/p.jpg"},
      {"a leading backslash is relative", "/data/shows/trip/show.json", "\\data\\p.jpg",
       "/data/shows/trip//data/p.jpg"},
      {"the empty text names the folder", "/data/shows/trip/show.json", "", "/data/shows/trip/"},
      {"the document's own folder collapsed", "/data/a/../shows/show.json", "p.jpg", "/data/shows/p.jpg"},
      {"a document in the root", "/show.json", "p.jpg", "/p.jpg"},
      {"above the root of a root document", "/show.json", "../p.jpg", "/p.jpg"},
      // Memory documents and documents opened by a relative path resolve
      // against the working directory; a memory document has no folder to
      // climb out of.
      {"memory: the working directory", "", "photos/p1.jpg", "photos/p1.jpg"},
      {"memory: a leading ../ is dropped", "", "../x.jpg", "x.jpg"},
      {"memory: and so is every further one", "", "../../..\\m.jpg", "m.jpg"},
      {"memory: ../ inside the text stays", "", "../a/../m.jpg", "a/../m.jpg"},
      {"a relative document", "shows/show.json", "p.jpg", "shows/p.jpg"},
      {"climbing out of a relative document's folder", "shows/show.json", "../p.jpg", "p.jpg"},
      {"and past the working directory", "shows/show.json", "../../p.jpg", "../p.jpg"},
      {"a bare document name", "show.json", "p.jpg", "p.jpg"},
      {"a bare document name, climbing", "show.json", "../p.jpg", "../p.jpg"},
  };
  // Paths are compared as text, not as places on a disk, so a "../" or a double slash that is kept
  // has to appear in the expected value too.
  for (const Row& r : rows)
    EXPECT_EQ(Filepath2File(U16(r.path), File(U16(r.document))).GetFullPathUTF8(), r.file) << r.what;
}

// The host's side of the asset request: it writes `answer` into the buffer.
struct AssetHost {
  std::u16string answer;
  // When false, no closing zero is written, and the code that reads the buffer has to stop at its
  // end.
  bool terminate = true;
  int calls = 0;
  // A copy of the request, taken during the call so that its fields can be checked after GUID2File
  // has returned.
  _QXResult seen{};
  // A static function has no object of its own, so the host comes back through refCon, the pointer
  // given when the callback was registered.
  static void Proc(_QXResult* r, QXStatusEnum status) {
    AssetHost* self = static_cast<AssetHost*>(r->refCon);
    ++self->calls;
    self->seen = *r;
    EXPECT_EQ(status, kQXGUIDToFile);
    char16_t* buffer = static_cast<char16_t*>(r->data);
    // dataSize counts bytes, while the answer is counted in UTF-16 units: 8192 bytes are 4096
    // units.
    const size_t units = r->dataSize / sizeof(char16_t);
    // An answer longer than the buffer is cut to fit: of 5000 units, 4096 are copied.
    const size_t n = std::min(self->answer.size(), units);
    std::memcpy(buffer, self->answer.data(), n * sizeof(char16_t));
    // The zero is written only when there is room behind the text; a full buffer stays without one
    // whatever the flag says.
    if (self->terminate && n < units) buffer[n] = 0;
  }
};

// The file is found in two steps: the host is asked through the callback for a path, and the
// answer is then resolved against the document's folder. An empty answer therefore gives the
// folder itself, as an empty path does in the test above.
TEST(DocumentPaths, AssetsByGuid) {
  const File document(u"/data/shows/trip/show.json");
  const Guid asset = Guid::CreateUnique();
  struct Row {
    const char* what;
    std::u16string answer;
    bool terminate;
    std::string file;
  } rows[] = {
      {"an absolute answer", u"/media/p.jpg", true, "/media/p.jpg"},
      {"a relative answer resolves in the folder", u"p.jpg", true, "/data/shows/trip/p.jpg"},
      {"no answer is the empty relative path", u"", true, "/data/shows/trip/"},
      {"an answer filling the buffer without its zero", std::u16string(5000, u'a'), false,
       "/data/shows/trip/" + std::string(Vistarix::kAssetPathUnits, 'a')},
  };
  Vistarix::QXCallbackManager& registry = Vistarix::QXCallbackManager::Instance();
  for (const Row& r : rows) {
    // A new host for each row starts its call count at zero, so the count below belongs to this
    // request alone.
    AssetHost host{r.answer, r.terminate};
    const _QXGUID callback = registry.RegisterProc(&AssetHost::Proc, &host, false, nullptr);
    const File file = Vistarix::GUID2File(asset, document, callback);
    // The registry holds a pointer to the host, which is a local of this loop. It has to be
    // unregistered before the row ends, or the registry would keep a pointer to an object that is
    // gone.
    registry.UnregisterProc(callback);
    EXPECT_EQ(file.GetFullPathUTF8(), r.file) << r.what;
    // The checks after this one read the copied request, which still holds its initial zeros if
    // the callback was not called, so the test stops here in that case.
    ASSERT_EQ(host.calls, 1) << r.what;
    EXPECT_EQ(host.seen.status, uint32_t(kQXGUIDToFile)) << r.what;
    EXPECT_EQ(host.seen.senderKind, 0u) << r.what;
    EXPECT_EQ(host.seen.binding, nullptr) << r.what;
    EXPECT_EQ(host.seen.dataSize, 8192u) << r.what;
    EXPECT_EQ(host.seen.refCon, &host) << r.what;
    EXPECT_EQ(Vistarix::ConvertGUID(host.seen.guid), asset) << r.what;
  }
  // Nobody registered under the callback: the empty relative path.
  EXPECT_EQ(Vistarix::GUID2File(asset, document, Vistarix::ConvertGUID(Guid::CreateUnique())).GetFullPathUTF8(),
            "/data/shows/trip/");
}

}  // namespace
