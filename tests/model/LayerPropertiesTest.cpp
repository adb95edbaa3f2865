/*
 * Checks the property record of a layer: its values after construction and after each defaulter,
 * the sharing of its frame between copies, the flat slot view over its named parts, and its trace
 * dump. Check holds a record against one row of expected values, so construction and both
 * defaulters are measured by the same list. Frames come from NewFrame and may be held, compared
 * and released, but not used as real references. The dump tests read the trace through
 * TraceCapture, whose level decides whether anything is written.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/weak_ptr.hpp>

#include "support/TraceCapture.h"
#include "model/QXLayerProperties.h"
#include "model/QXLayerPropertyUpdate.h"

using namespace Vistarix;

namespace {
// The record only holds and shares the frame reference, so a stand-in block
// owned through the reference's control block is enough here.
struct FakeFrame {
  unsigned char mBytes[128] = {};
};
// Uses the aliasing constructor of shared_ptr: the result points at the block under another type
// but shares ownership with the original pointer. The last owner therefore deletes a FakeFrame,
// and no BinaryReference destructor runs on memory that never held one.
boost::shared_ptr<processcoordination::BinaryReference> NewFrame() {
  const boost::shared_ptr<FakeFrame> block(new FakeFrame);
  return boost::shared_ptr<processcoordination::BinaryReference>(
      block, reinterpret_cast<processcoordination::BinaryReference*>(block.get()));
}

struct Expected {
  const char* label;
  float opacity, centerX, centerY, width, height;
  bool maskToBounds;
  bool identity;  // transform identity (else all zero)
};

// Fields missing from Expected, such as angle, colour and the other flags, must be zero or false
// in every case checked.
void Check(const QXLayerProperties& p, const Expected& e) {
  // Adds the case's label to each failure below, since all cases report the same lines.
  SCOPED_TRACE(e.label);
  EXPECT_EQ(p.Property(kQXOpacity), e.opacity);
  EXPECT_EQ(p.Property(kQXAngle), 0.0f);
  EXPECT_EQ(p.Property(kQXZPosition), 0.0f);
  EXPECT_EQ(p.Property(kQXCenterX), e.centerX);
  EXPECT_EQ(p.Property(kQXCenterY), e.centerY);
  EXPECT_EQ(p.Property(kQXTopLeftOriginX), 0.0f);
  EXPECT_EQ(p.Property(kQXTopLeftOriginY), 0.0f);
  EXPECT_EQ(p.Property(kQXWidth), e.width);
  EXPECT_EQ(p.Property(kQXHeight), e.height);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.BackgroundColor()[i], 0.0f);
  // In a 4x4 matrix the elements 0, 5, 10 and 15 form the diagonal, which is what i % 5 == 0 picks
  // out.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Transform()[i], (e.identity && i % 5 == 0) ? 1.0f : 0.0f) << i;
  EXPECT_EQ(p.mMaskToBounds, e.maskToBounds);
  EXPECT_FALSE(p.mHorizontalHalfWidth);
  EXPECT_FALSE(p.mHidden);
  EXPECT_FALSE(p.mRequiresUpdate);
  EXPECT_FALSE(p.mContentsGravityFill);
  EXPECT_FALSE(p.mDumpLayer);
  EXPECT_FALSE(p.mHeadsUpDisplay);
}
}  // namespace

TEST(LayerProperties, DefaultsOfConstructionAndOfTheDefaulters) {
  QXLayerProperties fresh;
  // A record that is never defaulted is invisible: opacity 0, no clipping.
  Check(fresh, {"constructed", 0, 0, 0, 0, 0, false, false});
  EXPECT_EQ(fresh.mName, "default");
  EXPECT_FALSE(fresh.mBinaryData);
  EXPECT_TRUE(fresh.mFrameGuid.IsNull());

  QXLayerProperties a;
  QXLayerPropertyUpdate::GetDefaultProperty(a);
  Check(a, {"GetDefaultProperty", 1, 0, 0, 0, 0, true, true});

  QXLayerProperties b;
  QXLayerPropertyUpdate::GetDefaultProperties(b, 0, 0);
  Check(b, {"GetDefaultProperties 0x0", 1, 0, 0, 0, 0, true, true});

  QXLayerProperties c;
  // These values differ from the defaults, so the check shows that a used record is reset and not
  // merely that a new one is filled in.
  c.mHidden = true;
  c.mHeadsUpDisplay = true;
  c.Property(kQXAngle) = 45;
  c.BackgroundColor()[3] = 1;
  QXLayerPropertyUpdate::GetDefaultProperties(c, 640, 360);
  // The centre is half the size: 640 / 2 = 320 and 360 / 2 = 180.
  Check(c, {"GetDefaultProperties 640x360", 1, 320, 180, 640, 360, true, true});
}

TEST(LayerProperties, DefaultingKeepsNameFrameAndFrameGuid) {
  QXLayerProperties p;
  p.mName = "photo";
  p.mBinaryData = NewFrame();
  p.mFrameGuid = tovcore::utility::Guid::CreateUnique();
  // A second owner keeps the block alive, so its address cannot be reused by another object before
  // the comparison.
  const auto frame = p.mBinaryData;
  const auto guid = p.mFrameGuid;
  QXLayerPropertyUpdate::GetDefaultProperties(p, 10, 20);
  QXLayerPropertyUpdate::GetDefaultProperty(p);
  EXPECT_EQ(p.mName, "photo");
  EXPECT_EQ(p.mBinaryData, frame);
  EXPECT_EQ(p.mFrameGuid, guid);
}

TEST(LayerProperties, CopiesShareTheFrameAndKeepItAlive) {
  boost::weak_ptr<processcoordination::BinaryReference> watch;
  QXLayerProperties copy;
  {
    QXLayerProperties original;
    original.mBinaryData = NewFrame();
    original.mName = "layer";
    original.Transform()[12] = 7;
    // A weak pointer observes the frame without owning it, so it can report when the last real
    // owner is gone.
    watch = original.mBinaryData;
    copy = original;
    EXPECT_EQ(copy.mBinaryData.get(), original.mBinaryData.get());
    QXLayerProperties constructed(original);
    EXPECT_EQ(constructed.mBinaryData.get(), original.mBinaryData.get());
    EXPECT_EQ(constructed.Transform()[12], 7);
  }
  // Both records of the inner block are destroyed by now, so copy is the only owner left and
  // resetting its pointer must free the frame.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(copy.mName, "layer");
  copy.mBinaryData.reset();
  EXPECT_TRUE(watch.expired());
}

// Writes the first and last slots of the colour (9 and 12) and of the transform (13 and 28) by
// number and reads them back by name. Vector keys address their targets by these numbers, so a
// shifted layout would send their values to the wrong property.
TEST(LayerProperties, SlotViewCoversPropertiesColourAndTransform) {
  QXLayerProperties p;
  p.Slots()[kQXHeight] = 1;
  p.Slots()[9] = 2;
  p.Slots()[12] = 3;
  p.Slots()[13] = 4;
  p.Slots()[28] = 5;
  EXPECT_EQ(p.Property(kQXHeight), 1);
  EXPECT_EQ(p.BackgroundColor()[0], 2);  // red
  EXPECT_EQ(p.BackgroundColor()[3], 3);  // alpha
  EXPECT_EQ(p.Transform()[0], 4);
  EXPECT_EQ(p.Transform()[15], 5);
}

TEST(LayerProperties, DumpWritesFourteenLinesInOrder) {
  TraceCapture capture("QXLayer:6");
  QXLayerProperties p;
  QXLayerPropertyUpdate::GetDefaultProperties(p, 640, 360);
  p.Property(kQXOpacity) = 0.5f;
  p.Property(kQXZPosition) = 2.25f;
  p.BackgroundColor()[0] = 0.1f;
  p.BackgroundColor()[3] = 1.0f;
  p.mHeadsUpDisplay = true;
  p.mBinaryData = NewFrame();
  // The address is known only at run time, so the last expected line is built by streaming the
  // same pointer.
  std::ostringstream address;
  address << static_cast<const void*>(p.mBinaryData.get());
  p.DumpProperties("  ");
  const std::vector<std::string> expected = {"  kQXOpacity: 0.5",    "  Hidden:     0",
                                             "  kQXCenterX: 320",    "  kQXCenterY: 180",
                                             "  kQXWidth:   640",    "  kQXHeight:  360",
                                             "  kQXRed: 0.1",        "  kQXGreen: 0",
                                             "  kQXBlue: 0",         "  kQXAlpha: 1",
                                             "  kQXZPosition: 2.25", "  mMaskToBounds: 1",
                                             "  mHeadsUpDisplay: 1", "  mBinaryData: " + address.str()};
  // Comparing whole vectors fixes the number of lines, their order and the padding after each
  // label.
  EXPECT_EQ(capture.Messages("QXLayer"), expected);
}

TEST(LayerProperties, DumpIsSilentWhenTheCategoryIsOff) {
  // One level lower than in the test above, which is enough to suppress every line.
  TraceCapture capture("QXLayer:5");
  QXLayerProperties().DumpProperties(" ");
  EXPECT_TRUE(capture.Messages("QXLayer").empty());
}
