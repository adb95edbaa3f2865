// The values drawing reads of the model's layers.
#include <gtest/gtest.h>

#include "display/QXDisplayTypes.h"
#include "model/QXLayer.h"

using namespace Vistarix;

// The values set here differ from one another within each group, so a swapped field or a shifted
// array index shows up as a mismatch.
TEST(DrawLayer, TakesEveryDrawnValueOfAModelLayer) {
  QXLayer layer("clip", 320, 240);
  QXLayerProperties& p = layer.mProperties;
  p.Property(kQXOpacity) = 0.5f;
  p.Property(kQXAngle) = 30;
  // Not half of 320, so a centre worked out from the size instead of read from the layer would
  // fail.
  p.Property(kQXCenterX) = 11;
  p.Property(kQXCenterY) = 22;
  for (int i = 0; i < 4; ++i) p.BackgroundColor()[i] = 0.1f * float(i + 1);
  for (int i = 0; i < 16; ++i) p.Transform()[i] = float(i);
  p.mMaskToBounds = false;
  p.mContentsGravityFill = true;
  p.mHorizontalHalfWidth = true;

  const QXDrawLayer d = QXDrawLayer::FromLayer(layer);
  EXPECT_EQ(d.name, "clip");
  EXPECT_FLOAT_EQ(d.opacity, 0.5f);
  EXPECT_FLOAT_EQ(d.angle, 30);
  EXPECT_FLOAT_EQ(d.centerX, 11);
  EXPECT_FLOAT_EQ(d.centerY, 22);
  EXPECT_FLOAT_EQ(d.width, 320);
  EXPECT_FLOAT_EQ(d.height, 240);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(d.backgroundColor[i], 0.1f * float(i + 1)) << i;
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(d.transform[i], float(i)) << i;
  EXPECT_FALSE(d.maskToBounds);
  EXPECT_TRUE(d.contentsGravityFill);
  EXPECT_TRUE(d.horizontalHalfWidth);
}

TEST(DrawLayer, RootGivesItsFitToSurfaceFlag) {
  QXRootLayer root("root", 1280, 720);
  // Both values are tried on the same root, so a constant or a stale flag cannot pass.
  for (bool fit : {true, false}) {
    root.mFitToSurface = fit;
    const QXDrawLayer d = QXDrawLayer::FromRoot(root);
    EXPECT_EQ(d.scaledToSurface, fit);
    EXPECT_EQ(d.name, "root");
    // The test sets no centre; 640 is half the root's width of 1280.
    EXPECT_FLOAT_EQ(d.centerX, 640);
  }
}
