// Wide documents: thousands of sublayers under one layer, audio entries under
// the root, and moving segments. Their reading must stay linear in the width:
// each list of children is sorted once it is complete and the tracks are
// searched once for all moving segments, which the reader's own work counts
// show without timing anything. The result is the one a sort after every
// child would give.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "documents/DocumentTestSupport.h"
#include "documents/ReadingWork.h"
#include "model/QXLayer.h"
#include "model/QXTrack.h"

namespace {

using doctest::Frames;
using doctest::HasRun;

std::string Sublayers(int count) {
  std::ostringstream out;
  out << R"({"bounds": {"width": 100, "height": 100}, "sublayers": [)";
  for (int i = 0; i < count; ++i)
    out << (i ? "," : "") << R"({"zPosition": )" << i % 3 << R"(, "bounds": {"width": )" << i << "}}";
  out << "]}";
  return out.str();
}

std::string AudioEntries(int segments, int entries) {
  std::ostringstream out;
  out << R"({"section": {"segments": [)";
  for (int i = 0; i < segments; ++i) out << (i ? "," : "") << R"({"beginTime": )" << i << R"(, "duration": 1})";
  out << R"(], "audio": [)";
  for (int i = 0; i < entries; ++i) out << (i ? "," : "") << R"({"contents": {"type": "audio", "asset": ""}})";
  out << "]}}";
  return out.str();
}

// Segments moving in or pushed from the four sides in turn.
const char* const kMoves[4][2] = {
    {"moveIn", "fromRight"}, {"push", "fromTop"}, {"moveIn", "fromLeft"}, {"push", "fromBottom"}};

std::string MovingSegments(int count) {
  std::ostringstream out;
  out << R"({"bounds": {"width": 1000, "height": 500}, "section": {"segments": [)";
  for (int i = 0; i < count; ++i)
    out << (i ? "," : "") << R"({"beginTime": )" << 2 * i << R"(, "duration": 2, "transition": {"type": ")"
        << kMoves[i % 4][0] << R"(", "subtype": ")" << kMoves[i % 4][1] << R"(", "duration": 1}})";
  out << "]}}";
  return out.str();
}

TEST(WideDocuments, ListsOfChildrenAreSortedOnceTheyAreComplete) {
  constexpr int kWide = 3000;
  struct Row {
    const char* what;
    std::string document;
    int layers;
  } rows[] = {
      {"a wide sublayer list", Sublayers(kWide), kWide + 1},
      {"many audio entries under the root", AudioEntries(1000, 1000), 2000},
  };
  for (const Row& r : rows) {
    doctest::Host host;
    const uint64_t before = Vistarix::ThisThreadReadingWork().sortedChildren;
    const auto sequence = doctest::ReadText(r.document, &host);
    const uint64_t sorted = Vistarix::ThisThreadReadingWork().sortedChildren - before;
    ASSERT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess}) << r.what;
    // A sort after every child would sort about layers^2 / 2 of them.
    EXPECT_LE(sorted, uint64_t(3 * r.layers)) << r.what;
    EXPECT_GE(sorted, uint64_t(r.layers - 1)) << r.what;
  }

  // The sublayers come in ascending z and, for equal z, in document order
  // (their widths count up in the document).
  const auto sequence = doctest::ReadText(Sublayers(kWide));
  const auto& top = sequence->GetRootSceneGraph()->mChildren;
  ASSERT_EQ(top.size(), 1u);
  const auto& children = top[0]->mChildren;
  ASSERT_EQ(children.size(), size_t(kWide));
  for (size_t i = 1; i < children.size(); ++i) {
    const auto& a = children[i - 1]->mProperties;
    const auto& b = children[i]->mProperties;
    const float za = a.Property(Vistarix::kQXZPosition), zb = b.Property(Vistarix::kQXZPosition);
    ASSERT_TRUE(za < zb || (za == zb && a.Property(Vistarix::kQXWidth) < b.Property(Vistarix::kQXWidth)))
        << "child " << i;
  }
  EXPECT_EQ(children.front()->mProperties.Property(Vistarix::kQXWidth), 0.0f);
  EXPECT_EQ(children.back()->mProperties.Property(Vistarix::kQXWidth), float(kWide - 1));
}

TEST(WideDocuments, MovingSegmentsAreScaledInOnePassOverTheTracks) {
  constexpr int kSegments = 2000;
  doctest::Host host;
  const uint64_t before = Vistarix::ThisThreadReadingWork().searchedTracks;
  const auto sequence = doctest::ReadText(MovingSegments(kSegments), &host);
  const uint64_t searched = Vistarix::ThisThreadReadingWork().searchedTracks - before;
  ASSERT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess});
  const auto tracks = sequence->GetTracks();
  ASSERT_EQ(tracks.size(), size_t(kSegments + 1));  // and "root"
  // A search per moving segment would look at segments x tracks.
  EXPECT_LE(searched, 2 * tracks.size());

  // Every segment's centre runs from its side, in pixels, to the middle.
  std::map<std::string, boost::shared_ptr<Vistarix::ClipEntry>> entries;
  for (const auto& track : tracks) {
    const auto clips = track->GetClipEntries();
    if (!clips.empty()) entries[track->GetName()] = clips.begin()->second;
  }
  const std::pair<int64_t, float> kFrom[4] = {{0, 1500.0f}, {0, -250.0f}, {0, -500.0f}, {0, 750.0f}};
  const std::pair<int64_t, float> kTo[4] = {{30, 500.0f}, {30, 250.0f}, {30, 500.0f}, {30, 250.0f}};
  for (int i = 0; i < kSegments; ++i) {
    const auto& entry = entries["-transition-" + std::to_string(i)];
    ASSERT_TRUE(entry) << "segment " << i;
    const bool horizontal = i % 2 == 0;
    const auto& keys = horizontal ? entry->mCenterXKeys : entry->mCenterYKeys;
    ASSERT_TRUE(HasRun(Frames(keys), {kFrom[i % 4], kTo[i % 4]})) << "segment " << i;
    EXPECT_TRUE((horizontal ? entry->mCenterYKeys : entry->mCenterXKeys).empty()) << "segment " << i;
  }
}

}  // namespace
