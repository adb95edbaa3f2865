// The audio bed's forms: an entry given as text names a layer tree, which
// is read with its own folder for its paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/DocumentTestSupport.h"
#include "media/QXClipMediaCache.h"
#include "model/QXLayer.h"

namespace {

// The files the sequence's media entries name, sorted.
std::vector<std::string> MediaFiles(const Vistarix::QXSequence& sequence) {
  std::vector<std::string> files;
  for (const auto& e : Vistarix::QXClipMediaCache::Of(sequence)->GetEntries())
    if (!e.second->mFile.IsEmpty()) files.push_back(e.second->mFile.GetFullPathUTF8());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(AudioBed, Forms) {
  doctest::ScratchFolder folder;
  folder.Write("beds/one.json", R"({"contents": {"type": "audio", "asset": "one.m4a"}})");
  folder.Write("beds/two.json", R"({"contents": {"type": "audio", "asset": "two.m4a"}})");
  const std::string d = folder.Path() + "/";
  struct Row {
    const char* what;
    std::string audio;
    std::vector<std::string> files;
  } rows[] = {
      {"an object with contents", R"({"contents": {"type": "audio", "asset": "bed.m4a"}})", {d + "bed.m4a"}},
      {"a path: the tree of that file, its assets beside it", R"("beds/one.json")", {d + "beds/one.m4a"}},
      // Each element given as text names its tree just as the whole bed can.
      {"an array of paths and nodes",
       R"(["beds/one.json", {"contents": {"type": "audio", "asset": "three.m4a"}}, "beds/two.json"])",
       {d + "beds/one.m4a", d + "beds/two.m4a", d + "three.m4a"}},
      {"an object without contents: each member an entry",
       R"({"a": {"contents": {"type": "audio", "asset": "a.m4a"}}, "b": "beds/two.json"})",
       {d + "a.m4a", d + "beds/two.m4a"}},
  };
  for (const Row& r : rows) {
    doctest::Host host;
    const auto sequence = doctest::ReadFile(
        folder.Write("show.json",
                     R"({"section": {"segments": [{"beginTime": 0, "duration": 2}], "audio": )" + r.audio + "}}"),
        &host);
    EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess}) << r.what;
    EXPECT_EQ(MediaFiles(*sequence), r.files) << r.what;
  }
}

}  // namespace
