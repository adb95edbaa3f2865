/*
 * Checks the layer tree: what the constructors put into a layer, the order of children by z
 * position, the refusal of links that would break the tree, the trace dump and the lifetime of
 * subtrees. Layer makes small named layers and Names joins a parent's children into one string, so
 * an order can be compared at once. Parents own their children through shared pointers, so a cycle
 * would never be freed, and part of a tree can outlive its root while someone else holds it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "model/QXLayer.h"
#include "model/QXStillFrame.h"
#include "support/TraceCapture.h"

using namespace Vistarix;

namespace {
QXLayerPtr Layer(const std::string& name, float z = 0.0f) {
  auto layer = boost::make_shared<QXLayer>(name, 10.0f, 10.0f);
  layer->mProperties.Property(kQXZPosition) = z;
  return layer;
}
std::string Names(const QXLayer& parent) {
  std::string s;
  for (const auto& c : parent.mChildren) s += c->mName + " ";
  return s;
}
}  // namespace

TEST(LayerTest, Constructors) {
  // The record starts from the defaults for this size, so the centre is at half of it: 400 / 2 =
  // 200 and 300 / 2 = 150.
  QXLayer sized("photo", 400.0f, 300.0f);
  EXPECT_EQ(sized.mName, "photo");
  const QXLayerProperties& p = sized.mProperties;
  EXPECT_EQ(p.mName, "photo");
  EXPECT_EQ(p.Property(kQXCenterX), 200.0f);
  EXPECT_EQ(p.Property(kQXCenterY), 150.0f);
  EXPECT_EQ(p.Property(kQXWidth), 400.0f);
  EXPECT_EQ(p.Property(kQXHeight), 300.0f);
  EXPECT_EQ(p.Property(kQXOpacity), 1.0f);
  EXPECT_TRUE(p.mMaskToBounds);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Transform()[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
  EXPECT_TRUE(sized.mChildren.empty());
  EXPECT_FALSE(sized.mStillFrameRef);
  EXPECT_FALSE(sized.mLookInterpolator);

  QXLayerProperties record;
  record.mName = "from-record";
  record.mHidden = true;
  record.mDumpLayer = true;
  record.mHorizontalHalfWidth = true;
  record.mFrameGuid = tovcore::utility::Guid::CreateUnique();
  record.mBinaryData = boost::make_shared<QXStillFrame>();
  // Each slot gets its own value, exact in float, so a missed or swapped slot shows up in the
  // comparison below.
  for (size_t i = 0; i < kQXSlotCount; ++i) record.Slots()[i] = float(i) * 1.5f;
  QXLayer copied(record);
  EXPECT_EQ(copied.mName, "from-record");
  EXPECT_EQ(copied.mProperties.mBinaryData, record.mBinaryData);
  EXPECT_EQ(copied.mProperties.mFrameGuid, record.mFrameGuid);
  EXPECT_TRUE(copied.mProperties.mHidden && copied.mProperties.mDumpLayer && copied.mProperties.mHorizontalHalfWidth);
  for (size_t i = 0; i < kQXSlotCount; ++i) EXPECT_EQ(copied.mProperties.Slots()[i], float(i) * 1.5f);

  QXRootLayer root("root", 0.0f, 0.0f);
  EXPECT_EQ(root.mFrameNumber, 0);
  EXPECT_FALSE(root.mFitToSurface);
}

TEST(LayerTest, SortByZIsStableAndOrdersNaNAsZero) {
  QXLayer parent("p", 1, 1);
  for (auto [name, z] : std::vector<std::pair<std::string, float>>{{"a", 3}, {"b", -1}, {"c", 2}})
    ASSERT_TRUE(parent.AddChild(Layer(name, z)));
  parent.SortChildren();
  EXPECT_EQ(Names(parent), "b c a ");
  // Sorting again must change nothing.
  parent.SortChildren();
  EXPECT_EQ(Names(parent), "b c a ");

  // NaN compares false with everything, so a plain less-than would make it equivalent to both -1
  // and 1 and break the strict weak ordering that sorting needs. Treated as 0, n1 and n2 stay
  // among z0 and z2 in the order they were added.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  QXLayer mixed("m", 1, 1);
  for (auto [name, z] : std::vector<std::pair<std::string, float>>{
           {"z0", 0}, {"n1", nan}, {"p1", 1}, {"m1", -1}, {"z2", 0}, {"n2", nan}, {"inf", INFINITY}})
    ASSERT_TRUE(mixed.AddChild(Layer(name, z)));
  mixed.SortChildren();
  EXPECT_EQ(Names(mixed), "m1 z0 n1 z2 n2 p1 inf ");  // equal keys keep document order
}

TEST(LayerTest, AddChildKeepsATree) {
  auto root = Layer("root"), child = Layer("child"), grandchild = Layer("grandchild");
  ASSERT_TRUE(root->AddChild(child));
  ASSERT_TRUE(child->AddChild(grandchild));
  // Accepting this would close the ring root, child, grandchild, root, and a recursive walk over
  // the children would not end.
  EXPECT_FALSE(grandchild->AddChild(root));  // under its own descendant
  EXPECT_FALSE(grandchild->AddChild(child));
  EXPECT_FALSE(child->AddChild(child));
  EXPECT_FALSE(child->AddChild(QXLayerPtr()));
  // A refused call must also leave the list of children as it was.
  EXPECT_TRUE(grandchild->mChildren.empty());
  // The grandchild is two levels down, so the search has to go beyond direct children.
  EXPECT_TRUE(root->Contains(grandchild.get()));
  EXPECT_FALSE(grandchild->Contains(root.get()));
  EXPECT_TRUE(root->AddChild(Layer("sibling")));
}

TEST(LayerTest, Dump) {
  auto root = Layer("root"), child = Layer("child"), grandchild = Layer("grandchild");
  root->AddChild(child);
  child->AddChild(grandchild);
  // With both arguments false, only a layer carrying this flag is written, though the walk still
  // passes through its unflagged parents.
  grandchild->mProperties.mDumpLayer = true;
  {
    TraceCapture capture("QXLayer:6");
    root->DumpLayerProperties(false, false, 0);
    const auto lines = capture.Messages("QXLayer");
    // One "-ID-" line, the fourteen lines of the property dump and one "StillFrameRef" line.
    ASSERT_EQ(lines.size(), 16u);
    std::ostringstream id;
    // The number is the depth below the starting layer, and the block is indented by as many
    // spaces: two here, one for the child further down.
    id << "  -ID-:  <2> <grandchild>   " << static_cast<const void*>(grandchild.get());
    EXPECT_EQ(lines[0], id.str());
    for (const std::string& line : lines) EXPECT_EQ(line.compare(0, 2, "  "), 0) << line;
    EXPECT_EQ(lines[15].rfind("  StillFrameRef: ", 0), 0u);
  }
  {
    TraceCapture capture("QXLayer:6");
    QXLayer alone("alone", 1, 1);
    alone.DumpLayerProperties(true, true, 0);
    EXPECT_EQ(capture.Messages("QXLayer").size(), 16u);
  }
  {
    TraceCapture capture("QXLayer:6");
    root->DumpLayerProperties(true, true, 0);
    const auto lines = capture.Messages("QXLayer");
    // Three layers of 16 lines and one "-child-" line for each of the two parent-child links make
    // 50. The root's block fills 0 to 15, its "-child-" line is 16, and the child's own block
    // starts at 17.
    ASSERT_EQ(lines.size(), 16u * 3 + 2);  // two "-child-" lines
    std::ostringstream child0;
    child0 << "-child-:  <child>   " << static_cast<const void*>(child.get());
    EXPECT_EQ(lines[16], child0.str());
    EXPECT_EQ(lines[17].rfind(" -ID-:  <1> <child>", 0), 0u);
  }
}

TEST(LayerTest, ASubtreeLivesAsLongAsItsHolders) {
  boost::weak_ptr<QXLayer> weakChild, weakKept;
  QXLayerPtr keptByMap;
  {
    auto root = boost::make_shared<QXRootLayer>("root", 0.0f, 0.0f);
    auto child = Layer("child"), kept = Layer("kept");
    root->AddChild(child);
    child->AddChild(kept);
    weakChild = child;
    weakKept = kept;
    keptByMap = kept;  // the sequence's layer map
  }
  // Only the root owned the child, so it goes when the block ends. The layer below survives
  // through keptByMap, although its parent is gone.
  EXPECT_TRUE(weakChild.expired());
  EXPECT_FALSE(weakKept.expired());
}
