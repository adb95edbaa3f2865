// Layer animations: a layer's timing in its window, the curves, one row per
// key path, the media keyframes, the media a layer names, and the cap of 128
// keyframe records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/KroffTypes.h"
#include "documents/DocumentTestSupport.h"
#include "documents/DocumentTree.h"
#include "documents/LayerTreeReader.h"
#include "media/QXClipMediaCache.h"
#include "model/ClipEntry.h"
#include "model/QXLayer.h"
#include "support/TraceCapture.h"

namespace {

using tovcore::filesupport::File;
using tovcore::utility::Guid;
using Vistarix::ClipEntry;
using Vistarix::KeyframeScalar;
using Vistarix::KeyframeVector;
using Vistarix::ptree;
using Vistarix::QXSequence;

// Expected times in the tests below are written in frames and multiplied by this when they are
// compared with raw clip times such as mStartTime. The parse calls pass 30 frames per second, so
// one second is 30 * kFrame ticks.
constexpr int64_t kFrame = doctest::kFrameTicks;
using doctest::EntryOf;
using doctest::Tree;

// A layer node read under the root in the window [begin, begin + duration).
boost::shared_ptr<ClipEntry> ReadLayer(const boost::shared_ptr<QXSequence>& sequence, const std::string& node,
                                       double begin = 0, double duration = 1, const File& document = File()) {
  // The name has to be built before the read: the layer takes the next number of the count, and
  // once the read has advanced the count this would name a layer that does not exist. The count is
  // shared by all sequences, so no other thread may be reading documents in the meantime.
  const std::string name = "n-layerTree-" + std::to_string(Vistarix::PeekLayerTreeCount());
  sequence->JsonLayerTree("n", Tree(node), document, sequence->GetRootSceneGraph(), begin, 30, duration, false);
  // Callers assert that the result is not null, since a layer that was dropped has no entry under
  // the predicted name.
  return EntryOf(*sequence, name);
}

// Reduces keys to (frame, value) pairs so that a whole list can be compared at once. The curves
// are lost here, so tests of control points look at the keys themselves.
std::vector<std::pair<int64_t, float>> Scalars(const std::vector<KeyframeScalar>& keys) {
  return doctest::Frames(keys);
}

// The lists of an entry by keyframe type.
const std::vector<KeyframeScalar>* ScalarList(const ClipEntry& e, int type) {
  // Types 9 and 12 hold several values per key and are compared separately by the caller. They and
  // type 10 have no case here and give null.
  switch (type) {
    case 1:
      return &e.mVolumeKeys;
    case 2:
      return &e.mOpacityKeys;
    case 3:
      return &e.mCenterXKeys;
    case 4:
      return &e.mCenterYKeys;
    case 5:
      return &e.mTopLeftOriginXKeys;
    case 6:
      return &e.mTopLeftOriginYKeys;
    case 7:
      return &e.mWidthKeys;
    case 8:
      return &e.mHeightKeys;
    case 11:
      return &e.mZPositionKeys;
    case 13:
      return &e.mAngleKeys;
  }
  return nullptr;
}

// A 4 x 4 matrix as 16 floats in a row. Element 3 ends the first row and element 12 starts the
// last, which is how the transform rows tell a transposed matrix from a plain one.
std::vector<float> Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
// The matrix is taken by value, so the edits stay in the copy that is returned. Indices are not
// checked and must lie in 0 to 15.
std::vector<float> Changed(std::vector<float> m, std::initializer_list<std::pair<int, float>> elements) {
  for (const auto& e : elements) m[e.first] = e.second;
  return m;
}

// Each row reads one layer with a single animation and then looks at the keyframe types from 1 to
// 13, not just the wanted ones, so an animation that also writes into a foreign list fails too.
TEST(Animations, OneRowPerKeyPath) {
  // The layer: opacity 0.7, centre (10, 25), 100 x 50, x translation 100
  // (transform m14, element 12). Each animation runs over the whole clip,
  // frames 0 to 30, so the model adds no keys of its own.
  const auto sequence = doctest::ReadText(R"({"section": {"segments": []}})");  // $centerX 540
  // One expected FROM and TO keyframe. The type is the number ScalarList switches on; scalar types
  // use only element 0 of the two vectors, type 9 uses 16 elements and type 12 uses four, in the
  // order r, g, b, a.
  struct Pair {
    int type;
    std::vector<float> from, to;
  };
  struct Row {
    const char* what;
    std::string keyPath;
    // JSON members placed after the duration. An empty string adds no comma either, which keeps
    // the node valid JSON.
    std::string values;
    // Types not named here must have no keys, so an empty list says that the key path is ignored
    // without losing the layer.
    std::vector<Pair> pairs;
  } rows[] = {
      {"volume: TO defaults to 0", "volume", R"("fromValue": 0.5)", {{1, {0.5f}, {0}}}},
      {"opacity: both default to the layer's", "opacity", "", {{2, {0.7f}, {0.7f}}}},
      {"opacity: TO defaults to FROM", "opacity", R"("fromValue": 0.2)", {{2, {0.2f}, {0.2f}}}},
      {"opacity as text; \"$\" is no number here",
       "opacity",
       R"("fromValue": "0.5", "toValue": "$centerX")",
       {{2, {0.5f}, {0.5f}}}},
      {"position: x then y, each TO defaulting to its FROM",
       "position",
       R"("fromValue": {"x": 3}, "toValue": {"y": 20})",
       {{3, {3}, {3}}, {4, {25}, {20}}}},
      {"bounds: width, x, height, y",
       "bounds",
       R"("fromValue": {"width": 1, "x": 2, "height": 3, "y": 4}, "toValue": {"width": 5})",
       {{7, {1}, {5}}, {5, {2}, {2}}, {8, {3}, {3}}, {6, {4}, {4}}}},
      {"zPosition defaults to 0", "zPosition", R"("toValue": 2)", {{11, {0}, {2}}}},
      {"transform without keys: the layer's transpose",
       "transform",
       "",
       {{9, Changed(Identity(), {{3, 100}, {12, 0}}), Changed(Identity(), {{3, 100}, {12, 0}})}}},
      {"transform m12 is element 1",
       "transform",
       R"("fromValue": {"m12": 7})",
       {{9, Changed(Identity(), {{1, 7}, {3, 100}, {12, 0}}), Changed(Identity(), {{1, 7}, {3, 100}, {12, 0}})}}},
      {"affineTransform: the translation in elements 12 and 13",
       "affineTransform",
       R"("toValue": {"X": 5, "Y": 7})",
       {{9, Changed(Identity(), {{12, 100}}), Changed(Identity(), {{12, 5}, {13, 7}})}}},
      {"affineTransform: lower-case TO translation keys are read too",
       "affineTransform",
       R"("toValue": {"x": 5, "y": 7})",
       {{9, Changed(Identity(), {{12, 100}}), Changed(Identity(), {{12, 5}, {13, 7}})}}},
      {"affineTransform: b in element 1, c in element 4",
       "affineTransform",
       R"("fromValue": {"b": 0.5, "c": 0.25})",
       {{9, Changed(Identity(), {{1, 0.5f}, {4, 0.25f}, {12, 100}}),
         Changed(Identity(), {{1, 0.5f}, {4, 0.25f}, {12, 100}})}}},
      {"angle", "angle", R"("toValue": 90)", {{13, {0}, {90}}}},
      {"transform.rotation.z is the angle", "transform.rotation.z", R"("toValue": 90)", {{13, {0}, {90}}}},
      {"backgroundColor: TO defaults to 0, not to FROM",
       "backgroundColor",
       R"("fromValue": {"r": 1, "a": 1})",
       {{12, {1, 0, 0, 1}, {0, 0, 0, 0}}}},
      {"position.x from a float parameter", "position.x", R"("fromValue": "$centerX")", {{3, {540}, {540}}}},
      {"position.x: an unknown parameter is the layer's centre",
       "position.x",
       R"("fromValue": "$nope")",
       {{3, {10}, {10}}}},
      {"position.y reads fromValue itself", "position.y", R"("toValue": 5)", {{4, {25}, {5}}}},
      {"bounds.size.width", "bounds.size.width", R"("fromValue": 640)", {{7, {640}, {640}}}},
      {"bounds.size.height", "bounds.size.height", "", {{8, {50}, {50}}}},
      {"transform.scale",
       "transform.scale",
       R"("toValue": 2)",
       {{9, Identity(), Changed(Identity(), {{0, 2}, {5, 2}})}}},
      {"transform.scale.x",
       "transform.scale.x",
       R"("fromValue": 0.5, "toValue": 2)",
       {{9, Changed(Identity(), {{0, 0.5f}}), Changed(Identity(), {{0, 2}})}}},
      {"transform.scale.y",
       "transform.scale.y",
       R"("fromValue": 0.5)",
       {{9, Changed(Identity(), {{5, 0.5f}}), Identity()}}},
      {"a key path in other capitals", "Opacity", R"("toValue": 0)", {}},
      {"a member the table does not list", "position.z", R"("toValue": 0)", {}},
  };
  for (const Row& r : rows) {
    // The node gives each default a value of its own, such as 0.7, 10, 25, 100 and 50, so a
    // default taken from the wrong property shows up in the comparison.
    const std::string node = R"({"opacity": 0.7, "position": {"x": 10, "y": 25}, "bounds": {"width": 100,
        "height": 50}, "transform": {"m14": 100}, "animations": [{"keyPath": ")" +
                             r.keyPath + R"(", "beginTime": 0, "duration": 1)" +
                             (r.values.empty() ? "" : ", " + r.values) + "}]}";
    // The sequence is shared by the rows, but each read makes a layer with a new name, so keys
    // from earlier rows cannot appear in this entry.
    const auto entry = ReadLayer(sequence, node);
    ASSERT_TRUE(entry) << r.what;
    for (int type = 1; type <= 13; ++type) {
      const Pair* want = nullptr;
      for (const Pair& p : r.pairs)
        if (p.type == type) want = &p;
      if (type == 9 || type == 12) {
        const auto& keys = type == 9 ? entry->mTransform3DKeys : entry->mBackgroundColorKeys;
        if (!want) {
          EXPECT_TRUE(keys.empty()) << r.what << ", type " << type;
          continue;
        }
        // Stops the test before keys[0] and keys[1] are read from a list that is too short.
        ASSERT_EQ(keys.size(), 2u) << r.what;
        EXPECT_EQ(keys[0].mTime, 0) << r.what;
        EXPECT_EQ(keys[1].mTime, 30 * kFrame) << r.what;
        EXPECT_EQ(keys[0].mValues, want->from) << r.what;
        EXPECT_EQ(keys[1].mValues, want->to) << r.what;
        continue;
      }
      const auto* keys = ScalarList(*entry, type);
      // Only type 10 leaves here, because 9 and 12 were dealt with above and the others have a
      // list.
      if (!keys) continue;
      // An animation of one second at 30 frames per second gives a key at frame 0 and one at frame
      // 30. A type the row does not name expects an empty list.
      const std::vector<std::pair<int64_t, float>> expected =
          want ? std::vector<std::pair<int64_t, float>>{{0, want->from[0]}, {30, want->to[0]}}
               : std::vector<std::pair<int64_t, float>>{};
      EXPECT_EQ(Scalars(*keys), expected) << r.what << ", type " << type;
    }
  }
}

// The curve sits on the FROM keyframe, which governs the stretch up to the TO keyframe. Each row
// checks the linear flag and the two inner control points separately, as they can disagree: an
// unknown name is linear while its points stay at -1.
TEST(Animations, Curves) {
  const auto sequence = doctest::ReadText("{}");
  struct Row {
    const char* what;
    std::string timing;
    bool linear;
    // The two inner control points, found in mPoints[1] and mPoints[2]. A value of -1 stands for a
    // coordinate the document did not give.
    float c1x, c1y, c2x, c2y;
  } rows[] = {
      {"linear", R"("linear")", true, 0.25f, 0.25f, 0.75f, 0.75f},
      {"easeIn", R"("easeIn")", false, 0.25f, 0.25f, 1, 1},
      {"easeOut", R"("easeOut")", false, 0, 0, 0.75f, 0.75f},
      {"easeInOut", R"("easeInOut")", false, 0, 0, 1, 1},
      {"a name in other capitals: linear with nothing given", R"("EaseIn")", true, -1, -1, -1, -1},
      {"control points", R"({"c1x": 0.42, "c1y": 0.0, "c2x": 0.58, "c2y": 1.0})", false, 0.42f, 0, 0.58f, 1},
      {"some control points", R"({"c1x": 0.42, "c1y": 0.0})", false, 0.42f, 0, -1, -1},
  };
  for (const Row& r : rows) {
    // position: both pairs carry the animation's curve.
    const auto entry = ReadLayer(sequence, R"({"animations": [{"keyPath": "position", "duration": 1,
        "toValue": {"x": 1, "y": 1}, "timingFunction": )" +
                                               r.timing + "}]}");
    ASSERT_TRUE(entry) << r.what;
    // One position animation fills both lists, so a curve set on the first pair alone would fail
    // for the second.
    for (const auto* keys : {&entry->mCenterXKeys, &entry->mCenterYKeys}) {
      ASSERT_EQ(keys->size(), 2u) << r.what;
      const auto& from = (*keys)[0].mControlPoints;
      EXPECT_EQ(from.mIsLinear, r.linear) << r.what;
      EXPECT_EQ(from.mPoints[1].x, r.c1x) << r.what;
      EXPECT_EQ(from.mPoints[1].y, r.c1y) << r.what;
      EXPECT_EQ(from.mPoints[2].x, r.c2x) << r.what;
      EXPECT_EQ(from.mPoints[2].y, r.c2y) << r.what;
      // The TO keyframe is always linear.
      const auto& to = (*keys)[1].mControlPoints;
      EXPECT_TRUE(to.mIsLinear) << r.what;
      EXPECT_EQ(to.mPoints[1].x, 0.25f) << r.what;
      EXPECT_EQ(to.mPoints[2].y, 0.75f) << r.what;
    }
  }
}

// Calls JsonParseAnimations directly because ReadLayer has no parameter for the media offset.
// Window and layer times are in seconds, the expected results in frames.
TEST(Animations, LayerTiming) {
  const auto sequence = doctest::ReadText("{}");
  struct Row {
    const char* what;
    // A non-empty string must end with a comma, since the animations member follows it directly in
    // the node.
    std::string layer;  // the node's own timing keys
    double begin, duration, offset;
    bool made;
    // The start is where time 0 of the media would fall on the timeline, so start plus in is where
    // the layer appears. In the offset row the layer begins at 10 + 2 = 12 s, frame 360; the
    // offset of 1.5 s gives in = 45, start = 360 - 45 = 315 and out = 45 + 90 = 135. Its animation
    // moves by the same 45 frames, to 45 and 75.
    int64_t start, in, out;
    int64_t from, to;  // of an opacity animation given by `animation`, -1 for none
    std::string animation;
  } rows[] = {
      {"the whole window", "", 10, 5, 0, true, 300, 0, 150, -1, -1, ""},
      {"a video with an offset", R"("beginTime": 2.0, "duration": 3.0,)", 10, 5, 1.5, true, 315, 45, 135, 45, 75,
       R"("beginTime": 0, "duration": 1)"},
      {"no time at all: dropped", R"("duration": 0.0,)", 10, 5, 0, false, 0, 0, 0, -1, -1, ""},
      {"beginning at the window's end: dropped", R"("beginTime": 5.0,)", 10, 5, 0, false, 0, 0, 0, -1, -1, ""},
      {"beginning after the window: made whole", R"("beginTime": 6.0,)", 10, 5, 0, true, 480, 0, 150, -1, -1, ""},
      {"running past the window: made whole", R"("beginTime": 2.0, "duration": 10.0,)", 10, 5, 0, true, 360, 0, 300, -1,
       -1, ""},
      {"an animation limited to the layer's end", "", 0, 4, 0, true, 0, 0, 120, 90, 120,
       R"("beginTime": 3, "duration": 2)"},
      // The limit compares with the end on the timeline: a later window
      // leaves the same animation whole.
      {"the same animation in a later window", "", 10, 4, 0, true, 300, 0, 120, 90, 150,
       R"("beginTime": 3, "duration": 2)"},
      {"an animation without duration makes nothing", "", 0, 4, 0, true, 0, 0, 120, -1, -1, R"("beginTime": 1)"},
      {"nor one of duration -1", "", 0, 4, 0, true, 0, 0, 120, -1, -1, R"("duration": -1)"},
  };
  for (const Row& r : rows) {
    // Every row needs its own name because the rows share a sequence; a repeated name could let
    // EntryOf find the entry of another row.
    const std::string name = "timing-" + std::string(r.what);
    const std::string node =
        "{" + r.layer + R"("animations": [)" +
        (r.animation.empty() ? "" : R"({"keyPath": "opacity", "fromValue": 1, "toValue": 0, )" + r.animation + "}") +
        "]}";
    Vistarix::QXLayerProperties props;
    // The empty file and empty asset leave the layer without media, so the only keys come from the
    // row's animation.
    sequence->JsonParseAnimations(name, Tree(node), props, File(), u"", r.begin, 30, r.duration, r.offset, true, false,
                                  false, Vistarix::kDocumentMediaVideo, Guid(), 1.0f);
    const auto entry = EntryOf(*sequence, name);
    EXPECT_EQ(bool(entry), r.made) << r.what;
    // Rows that expect the layer to be dropped end here, as there is no entry to examine.
    if (!entry) continue;
    EXPECT_EQ(entry->mStartTime, r.start * kFrame) << r.what;
    EXPECT_EQ(entry->mInTime, r.in * kFrame) << r.what;
    EXPECT_EQ(entry->mOutTime, r.out * kFrame) << r.what;
    if (r.from < 0) {
      EXPECT_TRUE(entry->mOpacityKeys.empty()) << r.what;
    } else {
      // The model may extend the list to the clip's span with copies.
      EXPECT_TRUE(doctest::HasRun(Scalars(entry->mOpacityKeys), {{r.from, 1.0f}, {r.to, 0.0f}})) << r.what;
    }
  }
}

// The volume list is compared as a whole, including keys that share a time, so a change in how
// many keys are written is noticed even where the audible level stays the same.
TEST(Animations, MediaKeyframes) {
  doctest::Host host;
  const auto sequence = doctest::NewSequence(&host);
  struct Row {
    const char* what;
    std::string node;
    bool audio, photo, fadeOut;
    double duration, offset;
    // Frames and levels. A fade covers 2 s, or 60 frames: a 60 s clip ends at frame 1800 and fades
    // from 1740. With an offset of 5 s both move by 150, to 1950 and 1890. A clip of 1.5 s ends at
    // 45, where the fade would start at -15 and is held at 0. In the row that is cut short, the
    // level at 1860 is 1 - 1860 / 1920 = 0.03125.
    std::vector<std::pair<int64_t, float>> volume;
  } rows[] = {
      {"the layer's volume", "{}", true, false, false, 60, 0, {{0, 0.8f}}},
      // The fade ends at the clip's end and fades from the layer's own level.
      {"fading out over the last 2 seconds",
       "{}",
       true,
       false,
       true,
       60,
       0,
       {{0, 0.8f}, {0, 0.8f}, {1740, 0.8f}, {1800, 0}}},
      {"the fade follows the media offset",
       "{}",
       true,
       false,
       true,
       60,
       5,
       {{0, 0.8f}, {150, 0.8f}, {1890, 0.8f}, {1950, 0}}},
      {"a window shorter than the fade: never before the clip's start",
       "{}",
       true,
       false,
       true,
       1.5,
       0,
       {{0, 0.8f}, {0, 0.8f}, {0, 0.8f}, {45, 0}}},
      {"a volume animation replaces the layer's volume",
       R"({"animations": [{"keyPath": "volume", "fromValue": 0.3,
          "toValue": 0.6, "duration": 2}]})",
       true,
       false,
       false,
       60,
       0,
       {{0, 0.3f}, {60, 0.6f}, {1800, 0.6f}}},
      // With a volume animation the fade starts from the level the
      // animation has reached, after its keys.
      {"and keeps it until the fade",
       R"({"animations": [{"keyPath": "volume", "fromValue": 0.3,
          "toValue": 0.6, "duration": 2}]})",
       true,
       false,
       true,
       60,
       0,
       {{0, 0.3f}, {60, 0.6f}, {1740, 0.6f}, {1800, 0}}},
      {"a level held to the clip's end gives way to the fade",
       R"({"animations": [{"keyPath": "volume", "fromValue": 0.5,
          "toValue": 0.5, "duration": 10}]})",
       true,
       false,
       true,
       10,
       5,
       {{150, 0.5f}, {390, 0.5f}, {450, 0}}},
      {"an animation the fade cuts short: the level it has at the cut",
       R"({"animations": [{"keyPath": "volume", "fromValue": 1,
          "toValue": 0, "duration": 64}]})",
       true,
       false,
       true,
       64,
       0,
       {{0, 1.0f}, {1860, 0.03125f}, {1920, 0}}},
      {"a photo never gets a volume", "{}", false, true, false, 60, 0, {}},
  };
  for (const Row& r : rows) {
    const std::string name = std::string("media-") + r.what;
    Vistarix::QXLayerProperties props;
    // The document path and asset name together give the layer its media, without which there
    // would be no volume keys from the layer. The last argument, 0.8, is the layer's own volume
    // that the rows without a volume animation expect.
    sequence->JsonParseAnimations(name, Tree(r.node), props, File(u"/data/show.json"), u"a.m4a", 0, 30, r.duration,
                                  r.offset, r.audio, r.photo, r.fadeOut, Vistarix::kDocumentMediaAudio, Guid(), 0.8f);
    const auto entry = EntryOf(*sequence, name);
    ASSERT_TRUE(entry) << r.what;
    EXPECT_EQ(Scalars(entry->mVolumeKeys), r.volume) << r.what;
    // No row gives a timing function, so the animated keys have to be linear just like those of
    // the layer's volume and the fade.
    for (const auto& k : entry->mVolumeKeys) EXPECT_TRUE(k.mControlPoints.mIsLinear) << r.what;
  }
  // Without an asset there is no media: no volume, no fade, no media entry.
  TraceCapture capture("QXSequence:6");
  Vistarix::QXLayerProperties props;
  // Audio, a fade and a volume are all requested here, so the missing asset is the only reason for
  // the empty volume list.
  sequence->JsonParseAnimations("no-media", Tree("{}"), props, File(), u"", 0, 30, 60, 0, true, false, true,
                                Vistarix::kDocumentMediaVideo, Guid(), 0.8f);
  const auto entry = EntryOf(*sequence, "no-media");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->mVolumeKeys.empty());
  EXPECT_EQ(entry->mKind, uint32_t(Vistarix::kQXClipEntryAnimationOnly));
  EXPECT_EQ(capture.Messages("QXSequence"), std::vector<std::string>{"ParseCSVFile: AddClip Animation : "});
}

// A bed whose volume rises along a curve and is still rising when the fade
// begins: up to the fade the mixer hears the curve the document gives, then
// a straight line from that level down to silence, with the keys in time
// order. The reference is the curve itself, not the reader's keys.
TEST(Animations, TheBedFadesFromTheLevelItsVolumeAnimationReached) {
  // Declared before the sequence that holds its address, so it is destroyed after it.
  doctest::Host host;
  const auto sequence = doctest::ReadText(R"({"section": {
      "segments": [{"beginTime": 0, "duration": 60, "transition": {"type": "fade", "subtype": "in", "duration": 1}}],
      "audio": {"contents": {"type": "audio", "asset": "/media/bed.m4a"},
                "animations": [{"keyPath": "volume", "fromValue": 0.2, "toValue": 1.0, "duration": 60,
                                "timingFunction": {"c1x": 0.5, "c1y": 0.0, "c2x": 0.5, "c2y": 1.0}}]}}})",
                                          &host);
  ASSERT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXSuccess});
  boost::shared_ptr<ClipEntry> bed;
  // The bed's track is recognised by its name starting with "section.audio"; rfind with position 0
  // can match only at the start. If several tracks match, the last one is used.
  for (const auto& track : sequence->GetTracks())
    if (track->GetName().rfind("section.audio", 0) == 0) bed = EntryOf(*sequence, track->GetName());
  ASSERT_TRUE(bed);
  const auto& keys = bed->mVolumeKeys;
  // Equal times are allowed, but a key that goes back in time is not.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i - 1].mTime, keys[i].mTime) << "key " << i;

  // 0.2 + 0.8 y(u), y the cubic with the control values 0, 0, 1, 1 in the
  // fraction u of the animation's 1800 frames.
  auto curve = [](double frame) {
    // The cubic is evaluated directly at the fraction of elapsed time, so the x coordinates in the
    // document play no part. At frame 900, u is 0.5, y is 0.375 + 0.125 = 0.5 and the level is
    // 0.6.
    const double u = frame / 1800.0;
    return 0.2 + 0.8 * (3 * u * u * (1 - u) + u * u * u);
  };
  const double level = curve(1740);
  // The frames lie close together around 1740, where the curve hands over to the fade, and include
  // the last frame before silence, so a jump at either place is caught.
  for (const int64_t frame : {0, 450, 900, 1350, 1600, 1700, 1739, 1740, 1750, 1770, 1799, 1800}) {
    float value = -1;
    ASSERT_TRUE(Vistarix::EvaluateScalarKeys(keys, frame * kFrame, value)) << "frame " << frame;
    // At frame 1740 both formulas give the same level, about 0.9974. Halfway through the fade, at
    // 1770, the expected value is half of that, about 0.4987.
    const double want = frame <= 1740 ? curve(double(frame)) : level * double(1800 - frame) / 60.0;
    EXPECT_NEAR(value, want, 1e-4) << "frame " << frame;
  }
}

// Frames from the far ends of the 64-bit range: the fade still cuts the
// span it crosses and ends the bed at silence, keys in time order.
TEST(Animations, AVolumeAnimationFromTheFarPastStillGivesWayToTheFade) {
  const auto sequence = doctest::NewSequence(nullptr);
  Vistarix::QXLayerProperties props;
  // At 30 frames per second, -4e17 s is -1.2e19 frames, beyond the 64-bit minimum of about
  // -9.2e18, so a plain conversion would be out of range. The animation ends at +4e17 s and so
  // spans the whole clip, including the fade.
  sequence->JsonParseAnimations("far", Tree(R"({"animations": [{"keyPath": "volume", "fromValue": 1, "toValue": 0,
      "beginTime": -4e17, "duration": 8e17, "timingFunction": "easeIn"}]})"),
                                props, File(u"/data/show.json"), u"a.m4a", 0, 30, 60, 0, true, false, true,
                                Vistarix::kDocumentMediaAudio, Guid(), 0.8f);
  const auto entry = EntryOf(*sequence, "far");
  ASSERT_TRUE(entry);
  const auto keys = Scalars(entry->mVolumeKeys);
  // Also protects keys.back() below, which is undefined on an empty list.
  ASSERT_GE(keys.size(), 2u);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i - 1].first, keys[i].first) << "key " << i;
  EXPECT_EQ(keys.back(), (std::pair<int64_t, float>{1800, 0.0f}));
}

// Checks which record each way of naming an asset leaves in the media cache. Only a photo named by
// GUID stays with the host; the other forms end as a file path.
TEST(Animations, TheMediaALayerNames) {
  doctest::Host host;
  // The path the host answers with when it is asked for the file of a GUID. The photo row must not
  // pick it up.
  host.assetPath = u"/media/v.mov";
  const auto sequence = doctest::NewSequence(&host);
  const auto cache = Vistarix::QXClipMediaCache::Of(*sequence);
  const File document(u"/data/show.json");
  const std::string guid = "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E";
  struct Row {
    const char* what;
    std::u16string asset;
    bool photo;
    std::string file;  // "" for none
    bool hostMedia;    // the photo comes from the host under the asset's GUID
    std::string trace;
  } rows[] = {
      {"a photo by GUID comes from the host", tovcore::UTF8to16(guid), true, "", true,
       "JsonParseAnimations:isPhoto with GUID: AddClip  : " + guid},
      {"a video by GUID: the host names its file now", tovcore::UTF8to16(guid), false, "/media/v.mov", false,
       "JsonParseSlideShow: AddClip  : /media/v.mov"},
      {"a path, relative to the document", u"video/w.mov", false, "/data/video/w.mov", false,
       "JsonParseSlideShow: AddClip  : /data/video/w.mov"},
      {"a photo by path", u"photos/p.jpg", true, "/data/photos/p.jpg", false,
       "JsonParseSlideShow: AddClip  : /data/photos/p.jpg"},
  };
  for (const Row& r : rows) {
    // Created anew for each row and before the parse, so the comparison below sees the messages of
    // this row alone.
    TraceCapture capture("QXSequence:6");
    const std::string name = std::string("asset-") + r.what;
    Vistarix::QXLayerProperties props;
    sequence->JsonParseAnimations(name, Tree("{}"), props, document, r.asset, 0, 30, 4, 0, !r.photo, r.photo, false,
                                  r.photo ? Vistarix::kDocumentMediaPhoto : Vistarix::kDocumentMediaVideo, Guid(), 1);
    EXPECT_EQ(capture.Messages("QXSequence"), std::vector<std::string>{r.trace}) << r.what;
    const auto entry = EntryOf(*sequence, name);
    ASSERT_TRUE(entry) << r.what;
    // The clip entry holds only a GUID for its media; the file and the host's media information
    // are found in the cache under it.
    const auto media = cache->GetEntry(entry->mMediaGuid);
    ASSERT_TRUE(media) << r.what;
    EXPECT_EQ(media->mFile.GetFullPathUTF8(), r.file) << r.what;
    EXPECT_EQ(media->mMediaInfo.HasMedia(), r.hostMedia) << r.what;
    if (r.hostMedia) {
      EXPECT_EQ(Vistarix::ConvertGUID(media->mMediaInfo.mMediaGuid).ToUTF8String(), guid) << r.what;
    }
    // Both records carry the sequence's registration without time-out.
    EXPECT_EQ(0, std::memcmp(&media->mMediaInfo.mCallbackGuid, &sequence->GetNotificationGuid(), 16)) << r.what;
    EXPECT_EQ(0, std::memcmp(&media->mLookInfo.mCallbackGuid, &sequence->GetNotificationGuid(), 16)) << r.what;
  }
}

// The cap counts records of all types together and is applied pair by pair. An opacity animation
// takes 2 records, so 64 fill the 128. A bounds animation takes 4 pairs, or 8 records, so 16 fit
// and leave 32 keys in each list. After 63 opacity pairs 126 are used, which leaves room for the
// width pair only.
TEST(Animations, AtMost128KeyframeRecords) {
  const auto sequence = doctest::ReadText("{}");
  // Joins n copies with commas and without a trailing one, so the result can stand inside a JSON
  // array.
  auto many = [](const std::string& animation, int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + animation;
    return list;
  };
  struct Row {
    const char* what;
    std::string animations;
    size_t opacity, width, origin;
  } rows[] = {
      {"65 opacity pairs: 64 fit", many(R"({"keyPath": "opacity", "duration": 1, "toValue": 0})", 65), 128, 0, 0},
      {"17 bounds animations: 16 fit", many(R"({"keyPath": "bounds", "duration": 1})", 17), 0, 32, 32},
      {"63 pairs, then bounds: its first pair fits",
       many(R"({"keyPath": "opacity", "duration": 1})", 63) + R"(, {"keyPath": "bounds", "duration": 1})", 126, 2, 0},
  };
  for (const Row& r : rows) {
    TraceCapture capture("QXSequence:5");
    // The default window of 1 s equals the duration of the animations, so the model has no reason
    // to extend the lists and their sizes show only the records that were kept.
    const auto entry = ReadLayer(sequence, R"({"animations": [)" + r.animations + "]}");
    ASSERT_TRUE(entry) << r.what;
    EXPECT_EQ(entry->mOpacityKeys.size(), r.opacity) << r.what;
    EXPECT_EQ(entry->mWidthKeys.size(), r.width) << r.what;
    EXPECT_EQ(entry->mTopLeftOriginXKeys.size(), r.origin) << r.what;
    ASSERT_EQ(capture.Messages("QXSequence").size(), 1u) << r.what;  // said once
    EXPECT_NE(capture.Messages("QXSequence")[0].find("more than 128 keyframes"), std::string::npos) << r.what;
  }
  // With the records full, the media keyframes have no room either.
  const auto full = ReadLayer(sequence, R"({"contents": {"type": "audio", "asset": "a.m4a"}, "animations": [)" +
                                            many(R"({"keyPath": "opacity", "duration": 1})", 64) + "]}");
  ASSERT_TRUE(full);
  // The 64 opacity animations use all 128 records, so the audio layer is still made but without
  // its volume key.
  EXPECT_TRUE(full->mVolumeKeys.empty());
}

// An animation with no keyPath at all is an error for the whole document, unlike an unknown key
// path, which just makes no keys. The failure is reported to the host exactly once.
TEST(Animations, AMissingKeyPathFailsTheDocument) {
  doctest::Host host;
  doctest::ReadText(R"({"animations": [{"duration": 1}]})", &host);
  EXPECT_EQ(host.Statuses(), std::vector<QXStatusEnum>{kQXFailure});
}

}  // namespace
