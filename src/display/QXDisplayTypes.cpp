/*
 * Copies the drawing values of a model layer into a flat record, so that drawing can read them
 * without going back to the layer.
 */
#include "display/QXDisplayTypes.h"

#include <algorithm>

#include "model/QXLayer.h"

namespace Vistarix {

QXDrawLayer QXDrawLayer::FromLayer(const QXLayer& layer) {
  const QXLayerProperties& p = layer.mProperties;
  QXDrawLayer d;
  d.name = layer.mName;
  d.opacity = p.Property(kQXOpacity);
  d.angle = p.Property(kQXAngle);
  d.centerX = p.Property(kQXCenterX);
  d.centerY = p.Property(kQXCenterY);
  d.width = p.Property(kQXWidth);
  d.height = p.Property(kQXHeight);
  std::copy(p.BackgroundColor(), p.BackgroundColor() + 4, d.backgroundColor);
  std::copy(p.Transform(), p.Transform() + 16, d.transform);
  d.maskToBounds = p.mMaskToBounds;
  d.contentsGravityFill = p.mContentsGravityFill;
  d.horizontalHalfWidth = p.mHorizontalHalfWidth;
  return d;
}

QXDrawLayer QXDrawLayer::FromRoot(const QXRootLayer& root) {
  // Starts from the ordinary layer copy and then sets the one field that FromLayer leaves at its
  // default of true.
  QXDrawLayer d = FromLayer(root);
  d.scaledToSurface = root.mFitToSurface;
  return d;
}

}  // namespace Vistarix
