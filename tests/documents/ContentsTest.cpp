// Layer contents and sublayers: which media a node gets, a video's own
// look, the naming of sublayers and their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/KroffTypes.h"
#include "documents/DocumentTestSupport.h"
#include "documents/LayerTreeReader.h"
#include "media/QXClipMediaCache.h"
#include "model/QXLayer.h"
#include "support/TestImages.h"

namespace {

using doctest::EntryOf;
using doctest::Tree;
using Vistarix::QXSequence;

// Reads the node under the root; answers its layer's name.
std::string Read(const boost::shared_ptr<QXSequence>& sequence, const std::string& node,
                 const tovcore::filesupport::File& document = tovcore::filesupport::File()) {
  // The number is peeked before the read because the node takes the counter's current value and
  // its sublayers take the ones after it. Peeking after JsonLayerTree would give a name that no
  // layer has.
  const std::string name = "n-layerTree-" + std::to_string(Vistarix::PeekLayerTreeCount());
  sequence->JsonLayerTree("n", Tree(node), document, sequence->GetRootSceneGraph(), 0, 30, 4, false);
  return name;
}

// Each row reads one more node into the same sequence and checks three things: whether a clip came
// of it, which media kinds the clip carries and where in the media it starts. The contents' type
// decides first, so a type that is missing or spelled differently also stops the animations from
// being read.
TEST(LayerContents, WhatMakesAClip) {
  // Reading this segment leaves $kind set to "video" in the sequence's parameters. The row whose
  // type is "$kind" depends on that value still being there when its node is read.
  const auto sequence = doctest::ReadText(R"({"section": {"segments": [{"parameters": {"$kind": "video"}}]}})");
  const std::string anim = R"("animations": [{"keyPath": "opacity", "toValue": 0, "duration": 1}])";
  struct Row {
    const char* what;
    std::string node;
    bool clip;
    uint32_t kind;       // the clip entry's kind bits
    int64_t in;          // frames
    size_t opacityKeys;  // the animation's pair, 0 when not read
  } rows[] = {
      {"neither contents nor animations", "{}", false, 0, 0, 0},
      {"animations only: no media", "{" + anim + "}", true, Vistarix::kQXClipEntryAnimationOnly, 0, 2},
      {"a photo without animations", R"({"contents": {"type": "photo", "asset": "p.jpg", "timeOffset": 3}})", true,
       Vistarix::kQXClipEntryVideo, 0, 0},
      {"a video with an offset as text",
       R"({"contents": {"type": "video", "asset": "v.mov", "timeOffset": "1.5"}, )" + anim + "}", true,
       Vistarix::kQXClipEntryAudio | Vistarix::kQXClipEntryVideo, 45, 2},
      {"an offset that is no number", R"({"contents": {"type": "video", "asset": "v.mov", "timeOffset": "abc"}})", true,
       Vistarix::kQXClipEntryAudio | Vistarix::kQXClipEntryVideo, 0, 0},
      {"audio", R"({"contents": {"type": "audio", "asset": "a.m4a", "timeOffset": 2}})", true,
       Vistarix::kQXClipEntryAudio, 60, 0},
      {"a type named by a parameter", R"({"contents": {"type": "$kind", "asset": "v.mov"}})", true,
       Vistarix::kQXClipEntryAudio | Vistarix::kQXClipEntryVideo, 0, 0},
      {"a type in other capitals: nothing, animations not read",
       R"({"contents": {"type": "Video", "asset": "v.mov"}, )" + anim + "}", false, 0, 0, 0},
      {"contents without a type", R"({"contents": {"asset": "v.mov"}, )" + anim + "}", false, 0, 0, 0},
      {"a video without an asset: no media", R"({"contents": {"type": "video"}})", true,
       Vistarix::kQXClipEntryAnimationOnly, 0, 0},
  };
  for (const Row& r : rows) {
    // The path only gives relative assets a folder to resolve against. The test writes no such
    // file.
    const std::string name = Read(sequence, r.node, tovcore::filesupport::File(u"/data/show.json"));
    const auto entry = EntryOf(*sequence, name);
    EXPECT_EQ(bool(entry), r.clip) << r.what;
    // Attached whatever its contents.
    EXPECT_EQ(sequence->GetRootSceneGraph()->mChildren.back()->mName, name) << r.what;
    // Rows without a clip end here, since the checks below would dereference a null entry.
    if (!entry) continue;
    EXPECT_EQ(entry->mKind, r.kind) << r.what;
    // Offsets are in seconds and the table counts frames at 30 a second: "1.5" gives 45 frames, or
    // 381024000000 ticks. The photo's offset of 3 is expected to have no effect.
    EXPECT_EQ(entry->mInTime, r.in * doctest::kFrameTicks) << r.what;
    // Counts above 2 are taken as 2, because the model may repeat the first and last keys at the
    // clip's ends. A single key still shows as 1 and fails a row that wants the pair.
    EXPECT_EQ(entry->mOpacityKeys.size() >= 2 ? 2u : entry->mOpacityKeys.size(), r.opacityKeys) << r.what;
  }
}

// A look can arrive in two ways: an image path is decoded at once into the layer's interpolator,
// while GUID text is kept with the media's cache entry. Each row states which of the two places
// must be filled, and a missing image leaves both empty.
TEST(LayerContents, AVideosOwnLook) {
  doctest::ScratchFolder folder;
  folder.Write("looks/cool.png", testimages::EncodePNG8(225, 15, 3, testimages::IdentityLookPixels()));
  // The document must really lie in the scratch folder, because "looks/cool.png" resolves against
  // the folder of the path handed to Read.
  const std::string show = folder.Write("show.json", "{}");
  const auto sequence = doctest::ReadText("{}");
  const auto cache = Vistarix::QXClipMediaCache::Of(*sequence);
  const std::string guid = "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E";
  struct Row {
    const char* what;
    std::string contents;
    bool localLook;
    bool lookByGuid;
  } rows[] = {
      {"a path beside the document, decoded now", R"("type": "video", "look": "looks/cool.png")", true, false},
      {"GUID text travels with the media", R"("type": "video", "look": ")" + guid + R"(")", false, true},
      {"no look", R"("type": "video")", false, false},
      {"a missing image", R"("type": "video", "look": "looks/none.png")", false, false},
      {"a photo's look is not read", R"("type": "photo", "look": "looks/cool.png")", false, false},
  };
  for (const Row& r : rows) {
    const std::string name = Read(sequence, R"({"contents": {"asset": "v.mov", )" + r.contents + "}}",
                                  tovcore::filesupport::File(tovcore::UTF8to16(show)));
    EXPECT_EQ(bool(sequence->GetLayers().at(name)->mLookInterpolator), r.localLook) << r.what;
    const auto entry = EntryOf(*sequence, name);
    ASSERT_TRUE(entry) << r.what;
    // No v.mov is written to the folder, so this also shows that a clip registers its media
    // without the file being there.
    const auto media = cache->GetEntry(entry->mMediaGuid);
    ASSERT_TRUE(media) << r.what;
    EXPECT_EQ(media->mLookInfo.HasMedia(), r.lookByGuid) << r.what;
    if (r.lookByGuid) {
      // The GUID is compared as text after a round trip, so the constant above has to stay in
      // upper case.
      EXPECT_EQ(Vistarix::ConvertGUID(media->mLookInfo.mMediaGuid).ToUTF8String(), guid) << r.what;
    }
  }
}

TEST(LayerContents, SublayersDepthFirstInZOrder) {
  // In a new sequence the sublayer names run 0, 1, 2, 3, depth first.
  const auto sequence = doctest::NewSequence(nullptr);
  // Numbers are given in reading order: the first entry is 0 and its child 1, the second is 2 and
  // its child 3, then come 4, 5 for the number and 6 for the text. Sorting by z puts 5 and 6
  // first, then 2 and 4 with z 1, then 0 with z 2.
  const std::string name = Read(sequence, R"({"sublayers": [
      {"zPosition": 2, "sublayers": [{}]},
      {"zPosition": 1, "sublayers": {"any key": {}}},
      {"zPosition": 1},
      7, "text"]})");
  const auto layer = sequence->GetLayers().at(name);
  std::vector<std::string> children;
  // The part from "-layerTree-" on is cut off because its number depends on how many trees earlier
  // tests have read.
  for (const auto& c : layer->mChildren) children.push_back(c->mName.substr(0, c->mName.find("-layerTree-")));
  // Ascending z, equal z in document order; entries that are no object are
  // leaves with default properties.
  EXPECT_EQ(children, (std::vector<std::string>{"5", "6", "2", "4", "0"}));
  // Index 4 is layer "0" and index 2 is layer "2", so children stay with their parent through the
  // sort. The dash in "1-" keeps a name such as "10-" from matching.
  EXPECT_EQ(layer->mChildren[4]->mChildren.at(0)->mName.substr(0, 2), "1-");
  // This child came from an object with an arbitrary key, which shows that sublayers may be an
  // object as well as an array.
  EXPECT_EQ(layer->mChildren[2]->mChildren.at(0)->mName.substr(0, 2), "3-");
}

}  // namespace
