// Segments and transitions: the frame arithmetic of a segment's clip, the
// segments read, their layers, the transition keyframes, the end of the
// reading and the root track.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "documents/DocumentTestSupport.h"
#include "documents/TransitionReader.h"
#include "model/QXLayer.h"

namespace {

using doctest::EntryOf;
using doctest::Frames;
using Vistarix::QXSequence;

// The figures in the tests below rest on this size of 1280 x 720. A non-empty `more` is placed
// directly before "section" and so has to end with a comma.
std::string Segments(const std::string& list, const std::string& more = "") {
  return R"({"bounds": {"width": 1280, "height": 720}, )" + more + R"("section": {"segments": [)" + list + "]}}";
}

// Times become frames at 30 a second, and 2.35 s is 70.5 frames. Without a transition the clip's
// end rounds to 71; with one on the last segment it is cut to 70. A transition on an earlier
// segment adds a second first, so 3.35 s is 100.5 frames, cut to 100. The sequence's duration is
// cut in each case, which is why the first row has a clip of 71 frames in a sequence of 70.
TEST(Segments, FrameArithmetic) {
  struct Row {
    const char* what;
    std::string segments;
    int64_t start, out;                   // frames of the first segment's clip
    boost::rational<long long> duration;  // the sequence's: its end, truncated to frames
  } rows[] = {
      {"no transition: the end rounds", R"({"beginTime": 0, "duration": 2.35})", 0, 71, {70, 30}},
      {"a transition on the last segment: truncated, not lengthened",
       R"({"beginTime": 0, "duration": 2.35, "transition": {}})",
       0,
       70,
       {70, 30}},
      {"a transition on another: a second longer",
       R"({"beginTime": 0, "duration": 2.35, "transition": {}}, {})",
       0,
       100,
       {100, 30}},
      {"a transition given as false still counts", R"({"beginTime": 1, "duration": 2, "transition": false}, {})", 30,
       90, 4},
      {"a missing begin time enters as -1", R"({"duration": 2})", -30, 60, 1},
  };
  for (const Row& r : rows) {
    const auto sequence = doctest::ReadText(Segments(r.segments));
    // The name of a segment's track is its layer tree's path, "-transition-" and its index. These
    // segments name no tree, so the path part is empty.
    const auto entry = EntryOf(*sequence, "-transition-0");
    ASSERT_TRUE(entry) << r.what;
    EXPECT_EQ(entry->mStartTime, r.start * doctest::kFrameTicks) << r.what;
    EXPECT_EQ(entry->mInTime, 0) << r.what;
    // The out time counts from the clip's own start, not from the start of the show. In the row
    // that begins at 1 s the clip starts at frame 30 and runs 90 frames, so the sequence ends at
    // frame 120, or 4 s.
    EXPECT_EQ(entry->mOutTime, r.out * doctest::kFrameTicks) << r.what;
    // Both sides are reduced fractions, so 70/30 equals 7/3 exactly and no tolerance is needed.
    EXPECT_EQ(sequence->GetDuration(), r.duration) << r.what;
  }
}

// Transition points mark the borders of segments, so three points leave two segments and a single
// point leaves none. Without the list, the segments are read as they stand.
TEST(Segments, WhichAreRead) {
  struct Row {
    const char* what;
    std::string points;
    size_t segments;
  } rows[] = {
      {"no transition points: all", "", 3},
      {"three points: two segments", R"("audio": {"transitionPoints": [1, 2, 3]},)", 2},
      {"one point: none", R"("audio": {"transitionPoints": [1]},)", 0},
  };
  for (const Row& r : rows) {
    const auto sequence = doctest::ReadText(R"({"section": {)" + r.points +
                                            R"("segments": [{"beginTime": 0, "duration": 1}, {"beginTime": 1,
        "duration": 1}, {"beginTime": 2, "duration": 1}]}})");
    size_t n = 0;
    // Each segment that is read makes a track with "-transition-" in its name, even without a
    // tree, so counting those tracks counts the segments. The comparison adds 1 or 0.
    for (const auto& t : sequence->GetTracks()) n += t->GetName().find("-transition-") != std::string::npos;
    EXPECT_EQ(n, r.segments) << r.what;
  }
}

TEST(Segments, LayersAndTheirTrees) {
  doctest::ScratchFolder folder;
  // Both segments use this one tree file, which shows that "$zoomWidth" is worked out anew for
  // each segment while "$photo" stays in the table from one to the next.
  folder.Write("trees/photo.json", R"({"bounds": {"width": "$zoomWidth", "height": 100},
      "contents": {"type": "photo", "asset": "$photo"}})");
  const std::string show = folder.Write("show.json", Segments(R"(
      {"beginTime": 0, "duration": 4, "layerTree": "trees/photo.json", "parameters": {"$photo": "a.jpg"},
       "transition": {"type": "fade", "subtype": "in", "duration": 1}, "dumpLayer": true},
      {"beginTime": 4, "duration": 2, "layerTree": "trees/photo.json"},
      {"beginTime": 6, "duration": 2})"));
  // The show is read from a file and not from text, because "trees/photo.json" is relative and
  // needs the document's folder to be found.
  const auto sequence = doctest::ReadFile(show);
  const auto layers = sequence->GetLayers();
  const auto first = layers.at("trees/photo.json-transition-0");
  const auto second = layers.at("trees/photo.json-transition-1");
  const auto bare = layers.at("-transition-2");
  // The segment's size is its tree's; "$zoomWidth" is the segment's own,
  // from its duration as read (4, not the lengthened 5): 1280 x 1.2.
  EXPECT_EQ(first->mProperties.Property(Vistarix::kQXWidth), 1536.0f);
  // The zoom follows the segment's length at 0.05 a second: 2 s give 1 + 0.1, and the 4 s of the
  // first segment give 1 + 0.2.
  EXPECT_EQ(second->mProperties.Property(Vistarix::kQXWidth), 1408.0f);  // 1280 x 1.1
  EXPECT_EQ(first->mProperties.Property(Vistarix::kQXZPosition), 0.0f);
  // The z position is the segment's index, so a later segment lies above an earlier one, and the
  // order of the root's children follows from it.
  EXPECT_EQ(second->mProperties.Property(Vistarix::kQXZPosition), 1.0f);
  EXPECT_TRUE(first->mProperties.mRequiresUpdate);
  EXPECT_FALSE(first->mProperties.mMaskToBounds);
  EXPECT_TRUE(first->mProperties.mDumpLayer);
  // A segment without a tree: size -1 x -1, centre -0.5, a clip and no children.
  EXPECT_EQ(bare->mProperties.Property(Vistarix::kQXWidth), -1.0f);
  // The centre is half the size, so a width of -1 gives -0.5.
  EXPECT_EQ(bare->mProperties.Property(Vistarix::kQXCenterX), -0.5f);
  EXPECT_TRUE(bare->mChildren.empty());
  EXPECT_TRUE(EntryOf(*sequence, "-transition-2"));
  // Each segment reads the tree under a name of its own, into its layer; the
  // second segment still sees the first one's parameter.
  ASSERT_EQ(first->mChildren.size(), 1u);
  ASSERT_EQ(second->mChildren.size(), 1u);
  // The segment's index follows the path in the name, which keeps two readings of the same file
  // apart. Only the beginning is compared, because the number at the end is process-wide and
  // depends on the tests run before.
  EXPECT_EQ(first->mChildren[0]->mName.find("trees/photo.json0-layerTree-"), 0u);
  EXPECT_EQ(second->mChildren[0]->mName.find("trees/photo.json1-layerTree-"), 0u);
  const auto photo = EntryOf(*sequence, second->mChildren[0]->mName);
  ASSERT_TRUE(photo);
  // The tree's window: begin 4, the segment's 2 s and half a frame.
  EXPECT_EQ(photo->mStartTime, 120 * doctest::kFrameTicks);
  // 2 s are 60 frames, and the added half frame makes 60.5, which rounds up to 61.
  EXPECT_EQ(photo->mOutTime, 61 * doctest::kFrameTicks);
  EXPECT_EQ(sequence->GetStringParameters().at("$photo"), u"a.jpg");
  // Root children: the segment layers in z order.
  const auto& root = sequence->GetRootSceneGraph()->mChildren;
  // Three children and no more: the layers read from the tree files hang under their segment's
  // layer and not under the root. The size is asserted before the list is indexed.
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0], first);
  EXPECT_EQ(root[2], bare);
}

struct Keys {
  int type;  // 2 opacity, 3 centre x, 4 centre y
  // Pairs of a frame number and a value; the first pair is the keyframe the transition starts
  // from.
  std::vector<std::pair<int64_t, float>> frames;
};

// A move-in or push starts one whole screen away from the centre (640, 360). From the right that
// is 640 + 1280 = 1920, from the left 640 - 1280 = -640, from the top 360 - 720 = -360 and from
// the bottom 360 + 720 = 1080. A fade out is counted back from the segment's end: 3 s lengthened
// to 4 s end at frame 120, and half a second earlier is frame 105. A missing duration enters as -1
// s, hence the keyframe at -30.
TEST(Transitions, Keyframes) {
  struct Row {
    const char* what;
    std::string transition;
    double duration;  // the segment's, before lengthening
    // Decides whether the transition lengthens the segment. The last one keeps its 5 s, so its
    // fade out runs from frame 120 to 150.
    bool last;
    std::vector<Keys> keys;
    // Held as an int so that -1 can stand for a transition that writes nothing; it is turned into
    // a property index only when it is not negative.
    int index;                    // the property the layer starts at (-1: none)
    float layerValue, clipValue;  // the clip keeps the fraction a move-in writes
  } rows[] = {
      {"move in from the right",
       R"({"type": "moveIn", "subtype": "fromRight", "duration": 1.0})",
       4,
       false,
       {{3, {{0, 1920}, {30, 640}}}},
       Vistarix::kQXCenterX,
       1920,
       1.5f},
      {"move in from the top",
       R"({"type": "moveIn", "subtype": "fromTop", "duration": 2.0})",
       4,
       false,
       {{4, {{0, -360}, {60, 360}}}},
       Vistarix::kQXCenterY,
       -360,
       -0.5f},
      {"move in from the left",
       R"({"type": "moveIn", "subtype": "fromLeft", "duration": 1.0})",
       4,
       false,
       {{3, {{0, -640}, {30, 640}}}},
       Vistarix::kQXCenterX,
       -640,
       -0.5f},
      {"move in from the bottom",
       R"({"type": "moveIn", "subtype": "fromBottom", "duration": 1.0})",
       4,
       false,
       {{4, {{0, 1080}, {30, 360}}}},
       Vistarix::kQXCenterY,
       1080,
       1.5f},
      {"fade in",
       R"({"type": "fade", "subtype": "in", "duration": 0.5})",
       4,
       false,
       {{2, {{0, 0}, {15, 1}}}},
       Vistarix::kQXOpacity,
       0,
       0},
      {"fade out at the lengthened end",
       R"({"type": "fade", "subtype": "out", "duration": 0.5})",
       3,
       false,
       {{2, {{105, 1}, {120, 0}}}},
       Vistarix::kQXOpacity,
       1,
       1},
      {"fade in and out on the last segment",
       R"({"type": "fade", "subtype": "inOut", "duration": 1.0})",
       5,
       true,
       {{2, {{0, 0}, {30, 1}, {120, 1}, {150, 0}}}},
       Vistarix::kQXOpacity,
       0,
       1},
      {"no duration: the TO keyframe at -30",
       R"({"type": "fade", "subtype": "in"})",
       4,
       false,
       {{2, {{0, 0}, {-30, 1}}}},
       Vistarix::kQXOpacity,
       0,
       0},
      {"duration 0",
       R"({"type": "fade", "subtype": "in", "duration": 0})",
       4,
       false,
       {{2, {{0, 0}, {0, 1}}}},
       Vistarix::kQXOpacity,
       0,
       0},
      // A push moves its segment in from the side it names, like a move-in.
      {"push from the left",
       R"({"type": "push", "subtype": "fromLeft", "duration": 1.0})",
       4,
       false,
       {{3, {{0, -640}, {30, 640}}}},
       Vistarix::kQXCenterX,
       -640,
       -0.5f},
      {"push from the bottom",
       R"({"type": "push", "subtype": "fromBottom", "duration": 1.0})",
       4,
       false,
       {{4, {{0, 1080}, {30, 360}}}},
       Vistarix::kQXCenterY,
       1080,
       1.5f},
      {"reveal: nothing", R"({"type": "reveal", "subtype": "fromLeft", "duration": 1.0})", 4, false, {}, -1, 0, 0},
      {"a type in other capitals: nothing", R"({"type": "MoveIn", "subtype": "fromRight"})", 4, false, {}, -1, 0, 0},
      {"a plain value: nothing", "true", 4, false, {}, -1, 0, 0},
  };
  for (const Row& r : rows) {
    const std::string segment =
        R"({"beginTime": 0, "duration": )" + std::to_string(r.duration) + R"(, "transition": )" + r.transition + "}";
    // The empty second segment is there only so that the first one is not the last and gets its
    // extra second.
    const auto sequence = doctest::ReadText(Segments(segment + (r.last ? "" : ", {}")));
    const auto entry = EntryOf(*sequence, "-transition-0");
    ASSERT_TRUE(entry) << r.what;
    // All three lists are looked at for each row. For a type the row does not list, `want` stays
    // empty.
    for (int type : {2, 3, 4}) {
      std::vector<std::pair<int64_t, float>> want;
      for (const Keys& k : r.keys)
        if (k.type == type) want = k.frames;
      const auto& list = type == 2 ? entry->mOpacityKeys : type == 3 ? entry->mCenterXKeys : entry->mCenterYKeys;
      EXPECT_TRUE(doctest::HasRun(Frames(list), want)) << r.what << ", type " << type;
    }
    // Rows without keyframes are left out, since r.keys[0] does not exist for them.
    if (!r.keys.empty()) {
      // Every FROM keyframe eases in and out.
      const auto& list = r.keys[0].type == 2   ? entry->mOpacityKeys
                         : r.keys[0].type == 3 ? entry->mCenterXKeys
                                               : entry->mCenterYKeys;
      // The starting key is picked by value as well as time, because with duration 0 both keys lie
      // at frame 0 and only the value tells them apart. Whether the key is there at all is a
      // matter for the HasRun check above; this loop looks only at its easing.
      for (const auto& k : list)
        if (k.mValue == r.keys[0].frames[0].second && k.mTime == r.keys[0].frames[0].first * doctest::kFrameTicks) {
          EXPECT_FALSE(k.mControlPoints.mIsLinear) << r.what;
          EXPECT_EQ(k.mControlPoints.mPoints[2].y, 1.0f) << r.what;
        }
    }
    if (r.index >= 0) {
      const auto layer = sequence->GetLayers().at("-transition-0");
      // The layer starts at the position in pixels while the clip starts at a fraction of the
      // screen: 1920 / 1280 = 1.5, and -360 / 720 = -0.5. For opacity the two use the same scale.
      // In the row that fades in and out they still differ, with the layer at 0 and the clip at 1.
      EXPECT_EQ(layer->mProperties.Property(Vistarix::QXPropertyIndex(r.index)), r.layerValue) << r.what;
      EXPECT_EQ(entry->mInitialProperties.Property(Vistarix::QXPropertyIndex(r.index)), r.clipValue) << r.what;
    }
  }
}

// Reading ends by settling the width, the duration and the root track. A width is cut to its whole
// part before the centre is taken, so 1919.9 gives 1919 and 959.5. Without one, the widest layer
// under the root counts, so 800.7 gives 800; a segment without a tree is -1 wide and is raised to
// 0. A duration of 12.345 s is 370.35 frames, cut to 370, and 370/30 is 37/3.
TEST(Transitions, EndOfReading) {
  struct Row {
    const char* what;
    std::string document;
    int32_t width;
    float centerX;
    int64_t frames;
    boost::rational<long long> duration;
  } rows[] = {
      {"the whole part of the width", R"({"bounds": {"width": 1919.9}, "section": {"segments": []}})", 1919, 959.5f, 0,
       0},
      {"no width and no layers: 0", R"({"section": {"segments": []}})", 0, 0, 0, 0},
      {"no width: the widest layer under the root, never below 0",
       R"({"section": {"segments": [{"beginTime": 0, "duration": 12.345}]}})", 0, 0, 370,
       boost::rational<long long>(37, 3)},
      {"no width: the widest layer under the root",
       R"({"layertree_map": {"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {"bounds": {"width": 800.7, "height": 600}}},
          "section": {"segments": [{"beginTime": 0, "duration": 1,
                                    "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"}]}})",
       800, 400, 30, 1},
  };
  for (const Row& r : rows) {
    const auto sequence = doctest::ReadText(r.document);
    const auto root = sequence->GetRootSceneGraph();
    EXPECT_EQ(root->mProperties.Property(Vistarix::kQXWidth), float(r.width)) << r.what;
    EXPECT_EQ(root->mProperties.Property(Vistarix::kQXCenterX), r.centerX) << r.what;
    EXPECT_EQ(sequence->GetWidth(), r.width) << r.what;
    EXPECT_EQ(sequence->GetDuration(), r.duration) << r.what;
    // The duration is locked once the reading is over, even for a show without segments.
    EXPECT_TRUE(sequence->IsDurationLocked()) << r.what;
    // Exactly one track "root", the last, over the whole show.
    const auto tracks = sequence->GetTracks();
    size_t roots = 0;
    for (const auto& t : tracks) roots += t->GetName() == "root";
    EXPECT_EQ(roots, 1u) << r.what;
    // The root track has to come after the tracks of the segments, so it can only be added when
    // the reading is finished and the length of the show is known.
    EXPECT_EQ(tracks.back()->GetName(), "root") << r.what;
    const auto clip = EntryOf(*sequence, "root");
    ASSERT_TRUE(clip) << r.what;
    EXPECT_EQ(clip->mOutTime, r.frames * doctest::kFrameTicks) << r.what;
    QXSourceInfo info;
    sequence->GetSourceInfo(info);
    // The source info gives plain frames over 30, not a reduced fraction: 370 over 30 here, where
    // GetDuration above answers 37/3.
    EXPECT_EQ(info.duration.numerator, r.frames) << r.what;
    EXPECT_EQ(info.duration.denominator, 30) << r.what;
    // Both flags are set even for the shows in this table that have no segments, so they say
    // nothing about the media in the document.
    EXPECT_TRUE(info.hasAudio && info.hasVideo) << r.what;
  }
}

// The transitions above write centres as fractions and end up with keyframes in pixels; this test
// checks the scaling by itself, with small numbers.
TEST(Transitions, ScalingKeyframesByTrackName) {
  const auto sequence = doctest::ReadText("{}");
  QXTrackClipInfo info;
  // The record is a plain struct, so it is cleared first; the fields not set below, the keyframe
  // count among them, then start at zero.
  std::memset(&info, 0, sizeof info);
  // A time is a count over a rate, so 30 over 30 is one second and the clip is 30 frames long.
  info.outTime = _QXTime64{30, 30};
  info.startTime = info.inTime = _QXTime64{0, 30};
  Vistarix::AddTransition(&info, 0, 1, 30, _QXGUID());
  // With the transition set up before it, this leaves two centre x keyframes: 0.5 at frame 0 and
  // 1.5 at frame 30.
  Vistarix::SetAnimation(nullptr, &info, kQXKeyframeCenterX, 0.5f, 1.5f);
  ASSERT_EQ(info.keyframeCount, 2);
  Vistarix::QXLayerProperties props;
  // Two tracks share the name "t" to show that scaling reaches both of them and does not stop at
  // the first; "u" shows that another name is left alone.
  for (const char* name : {"t", "t", "u"}) sequence->CreateNewTrack(name)->AddClipForAnimation(&info, props, false);
  // Only the values are multiplied, 0.5 to 1 and 1.5 to 3; the keyframes stay at frames 0 and 30.
  sequence->ScaleKeyframesOnTrack("t", Vistarix::kQXCenterX, 2.0f);
  sequence->ScaleKeyframesOnTrack("t", Vistarix::QXPropertyIndex(9), 3.0f);  // beyond the properties: nothing
  // A name that no track has changes nothing; a factor of 5 would show up in the lists below.
  sequence->ScaleKeyframesOnTrack("none", Vistarix::kQXCenterX, 5.0f);
  std::vector<std::vector<std::pair<int64_t, float>>> lists;
  // The root track came from reading the document and has no part in this. Each of the other
  // tracks holds a single clip, so its first entry is the one to compare.
  for (const auto& t : sequence->GetTracks())
    if (t->GetName() != "root") lists.push_back(Frames(t->GetClipEntries().begin()->second->mCenterXKeys));
  const std::vector<std::pair<int64_t, float>> scaled = {{0, 1.0f}, {30, 3.0f}}, plain = {{0, 0.5f}, {30, 1.5f}};
  EXPECT_EQ(lists, (std::vector<std::vector<std::pair<int64_t, float>>>{scaled, scaled, plain}));
}

}  // namespace
