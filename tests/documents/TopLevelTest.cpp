// The slideshow's top level: size and zoom parameters, the source
// description, the cache window, segment definitions, the global look and
// the audio transition points.
#include <gtest/gtest.h>

#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "documents/DocumentTestSupport.h"
#include "media/QXClipMediaCache.h"
#include "model/QXLayer.h"
#include "support/TestImages.h"
#include "support/TraceCapture.h"

namespace {

using doctest::Host;
using Vistarix::QXSequence;

// The zoom sizes are the bounds times (1 + zoomRate), with a rate of 0.05 when none is usable, and
// the centre is half the bounds. A width of 1919.9 counts as 1919, which gives 1919 x 1.05 =
// 2014.95 and a centre of 959.5.
TEST(SlideShowTopLevel, FloatParameters) {
  struct Row {
    const char* what;
    std::string document;
    float width, height, zoomWidth, zoomHeight, centerX, centerY;
  } rows[] = {
      // Float arithmetic: 720 x (1 + 0.05f) is 755.99994, never 756.
      {"defaults", "{}", 1080, 720, 1134, 755.99994f, 540, 360},
      {"bounds as digit strings", R"({"bounds": {"width": "640", "height": " 480 "}})", 640, 480, 672, 503.99997f, 320,
       240},
      {"the whole part of the width", R"({"bounds": {"width": 1919.9}})", 1919, 720, 2014.95f, 755.99994f, 959.5, 360},
      {"a width that is no number", R"({"bounds": {"width": "abc", "height": [1]}})", 1080, 720, 1134, 755.99994f, 540,
       360},
      {"zoom rate 0.1", R"({"bounds": {"width": 1920, "height": 1080}, "zoomRate": 0.1})", 1920, 1080, 2112, 1188, 960,
       540},
      {"a zoom rate out of float range", R"({"zoomRate": 1e39})", 1080, 720, 1134, 755.99994f, 540, 360},
  };
  for (const Row& r : rows) {
    const auto sequence = doctest::ReadText(r.document);
    const std::map<std::string, float> p = sequence->GetFloatParameters();
    // With the size fixed at six, the lookups below cover the whole map, and an extra parameter
    // fails here.
    EXPECT_EQ(p.size(), 6u) << r.what;
    EXPECT_EQ(p.at("$width"), r.width) << r.what;
    EXPECT_EQ(p.at("$height"), r.height) << r.what;
    EXPECT_EQ(p.at("$zoomWidth"), r.zoomWidth) << r.what;
    EXPECT_EQ(p.at("$zoomHeight"), r.zoomHeight) << r.what;
    EXPECT_EQ(p.at("$centerX"), r.centerX) << r.what;
    EXPECT_EQ(p.at("$centerY"), r.centerY) << r.what;
  }
  // Guards the table itself: if both literals rounded to the same float, the rows could not tell
  // 755.99994 from 756.
  EXPECT_NE(755.99994f, 756.0f);
}

// A decimal comma, as a user's locale might have it.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(SlideShowTopLevel, NumbersReadTheSameInAnyProcessLocale) {
  // The new locale owns the facet and deletes it with its last copy. The global locale is
  // process-wide, so it is put back as soon as the document is read, before anything is checked.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  const auto sequence = doctest::ReadText(R"({"bounds": {"width": 1000.5}, "zoomRate": 0.5})");
  std::locale::global(previous);
  // The width counts as 1000, so 1000 x (1 + 0.5) = 1500. Had the 0.5 been lost to the decimal
  // comma, the default rate of 0.05 would give 1050.
  EXPECT_EQ(sequence->GetFloatParameters().at("$zoomWidth"), 1500.0f);
}

TEST(SlideShowTopLevel, SourceDescriptionAndRoot) {
  const auto sequence = doctest::ReadText("{}");
  // Both rates are the length of one frame or sample on the same clock: 8467200000 x 30 and
  // 5760000 x 44100 are both 254016000000 ticks a second.
  EXPECT_EQ(sequence->GetVideoFrameRate().GetTicks(), 8467200000);  // 1/30 s
  EXPECT_EQ(sequence->GetAudioSampleRate().GetTicks(), 5760000);    // 1/44100 s
  const auto root = sequence->GetRootSceneGraph();
  EXPECT_TRUE(root->mFitToSurface);
  // The colour comes as a bare pointer without a length, so its four floats are copied into a
  // vector to be compared as a whole.
  const float* background = root->mProperties.BackgroundColor();
  EXPECT_EQ(std::vector<float>(background, background + 4), (std::vector<float>{0, 0, 0, 1}));
}

// The hints count only as a pair: with one absent or -1, both sides stay at 10. Zero is a real
// value, so a test for "greater than zero" would wrongly drop the fifth row.
TEST(SlideShowTopLevel, CacheWindow) {
  struct Row {
    const char* what;
    std::string hints;
    double before, after;
  } rows[] = {
      {"no hints: the cache keeps its size", "", 10, 10},
      {"both hints", R"("cacheWindowMinusHint": 5, "cacheWindowPlusHint": 15,)", 5, 15},
      {"only one hint", R"("cacheWindowPlusHint": 15,)", 10, 10},
      {"one hint given as -1", R"("cacheWindowMinusHint": 5, "cacheWindowPlusHint": -1,)", 10, 10},
      {"zero hints are given", R"("cacheWindowMinusHint": 0, "cacheWindowPlusHint": 0,)", 0, 0},
  };
  for (const Row& r : rows) {
    // Each non-empty hint text ends in a comma because another member follows it; an empty one
    // leaves valid JSON too.
    const auto sequence = doctest::ReadText("{" + r.hints + R"("initialStartTimeHint": 2.5})");
    const auto cache = Vistarix::QXClipMediaCache::Of(*sequence);
    EXPECT_EQ(cache->GetWindowBefore(), r.before) << r.what;
    EXPECT_EQ(cache->GetWindowAfter(), r.after) << r.what;
    // The first window at the start hint, over a show of no segments.
    EXPECT_EQ(cache->GetLastWindowTime(), 2.5) << r.what;
    EXPECT_EQ(cache->GetDurationTicks(), 0) << r.what;
    // Nothing to load: the cache reported the first window at once.
    EXPECT_TRUE(sequence->IsInitialMediaLoaded()) << r.what;
    // The cache hands out a weak reference to its sequence, which has to be locked before it can
    // be compared.
    EXPECT_EQ(cache->GetSequence().lock(), sequence) << r.what;
  }
}

TEST(SlideShowTopLevel, SegmentDefinitionMaps) {
  const std::string provided = R"({"AAAAAAAA-0000-0000-0000-000000000001": {"n": 1}})";
  struct Row {
    const char* what;
    std::string document;
    std::vector<std::string> keys;
  } rows[] = {
      {"layertree_map wins over layerTreeMap", R"({"layertree_map": {"B": {}}, "layerTreeMap": {"C": {}}})", {"B"}},
      {"layerTreeMap alone", R"({"layerTreeMap": {"C": {}, "D": {}}})", {"C", "D"}},
      {"no map keeps what the host provided", "{}", {"AAAAAAAA-0000-0000-0000-000000000001"}},
  };
  for (const Row& r : rows) {
    const auto sequence = doctest::NewSequence(nullptr);
    // The definition has to be in place before the document is read, since the last row checks
    // that reading leaves it alone. The first two rows show that a map in the document replaces it
    // rather than adding to it.
    sequence->ProvideSegmentDefinition(provided.c_str(), uint32_t(provided.size()));
    sequence->CreateSequenceFromMemory(r.document.c_str(), uint32_t(r.document.size()));
    std::vector<std::string> keys;
    for (const auto& child : sequence->GetSegmentDefinitions()) keys.push_back(child.first);
    EXPECT_EQ(keys, r.keys) << r.what;
  }
}

TEST(SlideShowTopLevel, GlobalLook) {
  doctest::ScratchFolder folder;
  using testimages::EncodePNG8;
  using testimages::IdentityLookPixels;
  folder.Write("looks/warm.png", EncodePNG8(225, 15, 3, IdentityLookPixels()));
  // One column short of the required 225. The refusal names 896 row bytes, which is 224 x 4,
  // because the image is checked after it has been decoded to BGRA.
  folder.Write("looks/small.png", EncodePNG8(224, 15, 3, IdentityLookPixels(3, 224, 15)));
  struct Row {
    const char* what;
    std::string look;
    bool applied;
    std::string trace;
  } rows[] = {
      {"a path beside the document", "looks/warm.png", true, ""},
      {"an absolute path", folder.Path() + "/looks/warm.png", true, ""},
      // Travels with the root clip to the media cache; nothing is opened now.
      {"GUID text", "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23", false, ""},
      {"a missing image", "looks/none.png", false, ""},
      {"an image too small for the grid", "looks/small.png", false,
       "QXSequence::CreateLookTable: refused a look image of 224 x 15, row bytes 896 (BGRA); it needs 225 x 15"},
  };
  for (const Row& r : rows) {
    // The capture starts before the document is read, because a refusal is traced during reading.
    TraceCapture capture("QXSequence:5");
    const std::string path = folder.Write("show.json", R"({"section": {"segments": [], "look": ")" + r.look + R"("}})");
    Host host;
    const auto sequence = doctest::ReadFile(path, &host);
    // A look that is missing or refused does not fail the document: the host gets a single success
    // in every row.
    EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess}) << r.what;
    const auto options = sequence->GetOutputOptions();
    EXPECT_EQ(bool(options), r.applied) << r.what;
    if (options) {
      const std::vector<uint8_t> expected = IdentityLookPixels();
      // The table must hold the very bytes the PNG was made from, so red and blue left swapped by
      // the BGRA decoding would fail here.
      EXPECT_EQ(0, std::memcmp(options->lookTable, expected.data(), expected.size())) << r.what;
    }
    // Rows without an expected trace do not check the messages at all, so an empty string does not
    // mean that nothing was traced.
    if (!r.trace.empty()) {
      EXPECT_EQ(capture.Messages("QXSequence"), std::vector<std::string>{r.trace}) << r.what;
    }
  }
}

// Points may come from an object in place, from a file or from a segment definition. Whatever
// yields none gives an empty list, and the document still opens with success.
TEST(SlideShowTopLevel, AudioTransitionPoints) {
  doctest::ScratchFolder folder;
  folder.Write("audio/bed.json", R"({"transitionPoints": [0, 2.5]})");
  const std::string guid = "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E";
  // The map ends in a comma because "section" follows it in the documents below.
  const std::string map = R"("layertree_map": {")" + guid + R"(": {"transitionPoints": [4, 8, 12]}},)";
  struct Row {
    const char* what;
    std::string document;
    std::vector<double> points;
  } rows[] = {
      {"an object's points",
       R"({"section": {"segments": [], "audio": {"transitionPoints": [1.5, 3.0, "4.5"]}}})",
       {1.5, 3.0, 4.5}},
      {"points of the file a path names", R"({"section": {"segments": [], "audio": "audio/bed.json"}})", {0, 2.5}},
      {"points of the definition GUID text names",
       "{" + map + R"("section": {"segments": [], "audio": ")" + guid + R"("}})",
       {4, 8, 12}},
      {"lower-case GUID text names it too",
       "{" + map + R"("section": {"segments": [], "audio": "b2d4f6a8-1c3e-4a5b-8d7f-9e0a1b2c3d4e"}})",
       {4, 8, 12}},
      {"GUID text without a definition", R"({"section": {"segments": [], "audio": ")" + guid + R"("}})", {}},
      {"an array has none", R"({"section": {"segments": [], "audio": [{"transitionPoints": [1]}]}})", {}},
      {"a file that cannot be read", R"({"section": {"segments": [], "audio": "audio/none.json"}})", {}},
      {"points given as one number are none", R"({"section": {"segments": [], "audio": {"transitionPoints": 3}}})", {}},
  };
  for (const Row& r : rows) {
    Host host;
    // The document is written at the top of the scratch folder, so "audio/bed.json" resolves to
    // the file written beside it above.
    const auto sequence = doctest::ReadFile(folder.Write("show.json", r.document), &host);
    EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess}) << r.what;
    EXPECT_EQ(sequence->GetAudioTransitionPoints(), r.points) << r.what;
  }
}

}  // namespace
