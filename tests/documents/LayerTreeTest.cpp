// Layer-tree nodes: the record a node's keys make, the layer's name and its
// place in the layer map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/DocumentTestSupport.h"
#include "documents/DocumentTree.h"
#include "documents/LayerTreeReader.h"
#include "model/QXLayer.h"

namespace {

using Vistarix::ptree;
using Vistarix::QXLayer;
using Vistarix::QXSequence;

using doctest::Tree;

// Reads the node under the root and answers the layer it made.
boost::shared_ptr<QXLayer> ReadNode(const boost::shared_ptr<QXSequence>& sequence, const std::string& json) {
  // The count is taken before the call because JsonLayerTree builds the layer's name from it and
  // moves it on; read afterwards it would name a layer that is not there yet.
  const uint64_t number = Vistarix::PeekLayerTreeCount();
  // The root scene graph is handed over as the parent, so the new layer ends up among the root's
  // children, where AnEmptyNode looks for it.
  sequence->JsonLayerTree("n", Tree(json), tovcore::filesupport::File(), sequence->GetRootSceneGraph(), 0.0, 30, 1.0,
                          false);
  const auto layers = sequence->GetLayers();
  // The key is the name given to the call, then "-layerTree-", then the number: "n" with a count
  // of 12 gives "n-layerTree-12".
  const auto it = layers.find("n-layerTree-" + std::to_string(number));
  // A layer that was not made comes back as a null pointer, so a test can stop with ASSERT_TRUE
  // and say which row failed.
  return it == layers.end() ? boost::shared_ptr<QXLayer>() : it->second;
}

// No key is given here, so the values below are the ones a node falls back to; the rows of the
// Values test build on the same defaults.
TEST(LayerTreeNode, AnEmptyNode) {
  const auto sequence = doctest::ReadText(R"({"section": {"segments": []}})");
  // Tracks and children are counted before the node is read, so the checks below compare
  // differences and do not depend on what reading the document itself created.
  const size_t tracks = sequence->GetTrackCount();  // "root"
  const size_t children = sequence->GetRootSceneGraph()->mChildren.size();
  const auto layer = ReadNode(sequence, "{}");
  ASSERT_TRUE(layer);
  const Vistarix::QXLayerProperties& p = layer->mProperties;
  // The first of the nine slots starts at 1 and the other eight at 0. Comparing them as one vector
  // also catches a value written into the wrong slot.
  EXPECT_EQ(std::vector<float>(p.Slots(), p.Slots() + 9), (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<float>(p.BackgroundColor(), p.BackgroundColor() + 4), (std::vector<float>{0, 0, 0, 0}));
  // Sixteen floats with the ones at elements 0, 5, 10 and 15.
  const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<float>(p.Transform(), p.Transform() + 16), identity);
  // A node that does not say so does not clip, though a default record does.
  EXPECT_FALSE(p.mMaskToBounds);
  EXPECT_FALSE(p.mHidden || p.mContentsGravityFill || p.mDumpLayer || p.mHeadsUpDisplay);
  EXPECT_EQ(layer->mName, p.mName);
  // An empty node has neither media nor animations: no track.
  EXPECT_EQ(sequence->GetTrackCount(), tracks);
  // Exactly one child is added and it goes to the back. The ASSERT comes first so that back() is
  // not called on a list that failed to grow.
  ASSERT_EQ(sequence->GetRootSceneGraph()->mChildren.size(), children + 1);
  EXPECT_EQ(sequence->GetRootSceneGraph()->mChildren.back(), layer);
}

// A value that cannot be read leaves the property at its default, which is 1 for opacity and 0 for
// the other properties in the table. The rows share one sequence without disturbing each other,
// because each ReadNode makes a layer with a number of its own.
TEST(LayerTreeNode, Values) {
  const auto sequence = doctest::ReadText(R"({"section": {"segments": []}})");  // $width 1080 ...
  // The document gives no size, so the parameters rest on the default width of 1080: "$zoomWidth"
  // is 1080 x 1.05 = 1134 and "$centerX" is 1080 / 2 = 540. The angle is neither wrapped nor
  // converted, so 450 stays 450. 1e39 is a valid JSON number but lies above the largest float,
  // about 3.4e38, and so counts as unreadable.
  struct Row {
    const char* what;
    std::string node;
    Vistarix::QXPropertyIndex index;
    float expected;
  } rows[] = {
      {"opacity as a string", R"({"opacity": "0.5"})", Vistarix::kQXOpacity, 0.5f},
      {"opacity with letters after it", R"({"opacity": "0.5x"})", Vistarix::kQXOpacity, 1.0f},
      {"opacity as a \"$\" text: no parameter here", R"({"opacity": "$width"})", Vistarix::kQXOpacity, 1.0f},
      {"a width from a parameter", R"({"bounds": {"width": "$zoomWidth"}})", Vistarix::kQXWidth, 1134},
      {"a width from an unknown parameter", R"({"bounds": {"width": "$widht"}})", Vistarix::kQXWidth, 0},
      {"bounds as an array", R"({"bounds": [1, 2]})", Vistarix::kQXWidth, 0},
      {"a centre from a parameter", R"({"position": {"x": "$centerX", "y": 7}})", Vistarix::kQXCenterX, 540},
      {"position as an array", R"({"position": [5]})", Vistarix::kQXCenterX, 0},
      {"angle in degrees as given", R"({"angle": 450})", Vistarix::kQXAngle, 450},
      {"z position", R"({"zPosition": -2.5})", Vistarix::kQXZPosition, -2.5f},
      {"NaN text is no number", R"({"zPosition": "nan"})", Vistarix::kQXZPosition, 0},
      {"a float out of range", R"({"angle": 1e39})", Vistarix::kQXAngle, 0},
  };
  for (const Row& r : rows) {
    const auto layer = ReadNode(sequence, r.node);
    ASSERT_TRUE(layer) << r.what;
    EXPECT_EQ(layer->mProperties.Property(r.index), r.expected) << r.what;
  }
  // Four spellings switch a flag on: true, "true", "1" and 1. Other values read as false instead
  // of as an error, even the non-zero number 2.
  struct Flag {
    const char* what;
    std::string node;
    bool hidden;
  } flags[] = {
      {"true", R"({"hidden": true})", true},      {"\"true\"", R"({"hidden": "true"})", true},
      {"\"1\"", R"({"hidden": "1"})", true},      {"1", R"({"hidden": 1})", true},
      {"\"yes\"", R"({"hidden": "yes"})", false}, {"2", R"({"hidden": 2})", false},
      {"false", R"({"hidden": false})", false},
  };
  for (const Flag& f : flags) EXPECT_EQ(ReadNode(sequence, f.node)->mProperties.mHidden, f.hidden) << f.what;
  // The flags and the colour are read from one node to show that they do not get in each other's
  // way. "1" and "0.3" are given as text on purpose: flags and colour components accept text as
  // well as plain values.
  const auto layer = ReadNode(sequence, R"({"masksToBounds": true, "contentsGravityFill": "1", "dumpLayer": true,
      "headsUpDisplay": true, "backgroundColor": {"r": 0.1, "g": 0.2, "b": "0.3", "a": 2}})");
  const auto& p = layer->mProperties;
  EXPECT_TRUE(p.mMaskToBounds && p.mContentsGravityFill && p.mDumpLayer && p.mHeadsUpDisplay);
  EXPECT_EQ(std::vector<float>(p.BackgroundColor(), p.BackgroundColor() + 4),
            (std::vector<float>{0.1f, 0.2f, 0.3f, 2.0f}));  // not clamped
}

// The two objects are merged element by element. An element named in "transform" takes that value,
// one named only in "affineTransform" keeps the affine value, and the rest stay at the identity's.
TEST(LayerTreeNode, TransformKeys) {
  const auto sequence = doctest::ReadText("{}");
  // A key mRC lands at element 4 x (C - 1) + (R - 1): m41 gives 4 x 0 + 3 = 3, m24 gives 4 x 3 + 1
  // = 13 and m22 gives 4 x 1 + 1 = 5.
  struct Row {
    const char* what;
    std::string node;
    std::vector<std::pair<int, float>> elements;  // the others are the identity's
  } rows[] = {
      {"m41 is row 4, column 1: element 3", R"({"transform": {"m41": 5}})", {{3, 5}}},
      {"m14 is the x translation: element 12", R"({"transform": {"m14": 5}})", {{12, 5}}},
      {"affine a, b, c, d, tx, ty",
       R"({"affineTransform": {"a": 2, "b": 3, "c": 4, "d": 5, "tx": 6, "ty": 7}})",
       {{0, 2}, {1, 3}, {4, 4}, {5, 5}, {12, 6}, {13, 7}}},
      {"a transform key wins over the affine one",
       R"({"affineTransform": {"tx": 10}, "transform": {"m14": 20}})",
       {{12, 20}}},
      {"without it the affine value stays",
       R"({"affineTransform": {"tx": 10}, "transform": {"m24": 20}})",
       {{12, 10}, {13, 20}}},
      {"scales from both", R"({"affineTransform": {"a": 2}, "transform": {"m22": 3}})", {{0, 2}, {5, 3}}},
  };
  for (const Row& r : rows) {
    // Only the listed elements are changed in a fresh identity, so the comparison also fails when
    // a key touches an element it should leave alone.
    std::vector<float> expected = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const auto& e : r.elements) expected[e.first] = e.second;
    const auto layer = ReadNode(sequence, r.node);
    const float* t = layer->mProperties.Transform();
    EXPECT_EQ(std::vector<float>(t, t + 16), expected) << r.what;
  }
}

TEST(LayerTreeNode, NamesAreNumberedAcrossDocuments) {
  // The count is process-wide: numbers go on from one sequence to the next.
  const auto first = doctest::ReadText("{}");
  // Peeked after the first document has been read, so the number that reading used is already
  // behind the count and the next node gets exactly this one.
  const uint64_t start = Vistarix::PeekLayerTreeCount();
  const auto a = ReadNode(first, "{}");
  const auto second = doctest::ReadText("{}");
  const auto b = ReadNode(second, "{}");
  EXPECT_EQ(a->mName, "n-layerTree-" + std::to_string(start));
  // The second document's own reading took one number ("SimpleLayerTree").
  EXPECT_EQ(b->mName, "n-layerTree-" + std::to_string(start + 2));
  // The number between the two nodes went to the layer of the second document itself, which is
  // found in that sequence's own map.
  EXPECT_TRUE(second->GetLayers().count("SimpleLayerTree-layerTree-" + std::to_string(start + 1)));
}

}  // namespace
