/*
 * Prepares and traces the record that says how one layer is drawn. A new record holds only zeros,
 * and ApplyDefaults, shared by both defaulters of QXLayerPropertyUpdate, turns it into a drawable
 * one for a given size. It writes flags and float slots only, so name, binary data and frame GUID
 * survive a reset; the update's constructor that takes pixels relies on this to keep the GUID it
 * has just created.
 */
#include "model/QXLayerProperties.h"

#include <algorithm>

#include "model/QXLayerPropertyUpdate.h"
#include "tovcore/Trace.h"

namespace Vistarix {

QXLayerProperties::QXLayerProperties() : mName("default") { std::fill(mSlots, mSlots + kQXSlotCount, 0.0f); }

void QXLayerProperties::DumpProperties(const char* prefix) const {
  const float* color = BackgroundColor();
  TOV_TRACE("QXLayer", 6, prefix << "kQXOpacity: " << double(mSlots[kQXOpacity]));
  TOV_TRACE("QXLayer", 6, prefix << "Hidden:     " << int(mHidden));
  TOV_TRACE("QXLayer", 6, prefix << "kQXCenterX: " << double(mSlots[kQXCenterX]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXCenterY: " << double(mSlots[kQXCenterY]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXWidth:   " << double(mSlots[kQXWidth]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXHeight:  " << double(mSlots[kQXHeight]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXRed: " << double(color[0]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXGreen: " << double(color[1]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXBlue: " << double(color[2]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXAlpha: " << double(color[3]));
  TOV_TRACE("QXLayer", 6, prefix << "kQXZPosition: " << double(mSlots[kQXZPosition]));
  TOV_TRACE("QXLayer", 6, prefix << "mMaskToBounds: " << int(mMaskToBounds));
  TOV_TRACE("QXLayer", 6, prefix << "mHeadsUpDisplay: " << int(mHeadsUpDisplay));
  TOV_TRACE("QXLayer", 6, prefix << "mBinaryData: " << static_cast<const void*>(mBinaryData.get()));
}

namespace {
void ApplyDefaults(QXLayerProperties& p, float width, float height) {
  p.mHorizontalHalfWidth = false;
  p.mHidden = false;
  p.mRequiresUpdate = false;
  p.mContentsGravityFill = false;
  p.mDumpLayer = false;
  p.mHeadsUpDisplay = false;
  p.mMaskToBounds = true;
  float* s = p.Slots();
  // Clearing the whole run also zeroes the background and the off-diagonal transform entries, so
  // only the exceptions are set below. It has to stay ahead of those writes.
  std::fill(s, s + kQXSlotCount, 0.0f);
  s[kQXOpacity] = 1.0f;
  // A 1920 x 1080 layer gets its centre at (960, 540).
  s[kQXCenterX] = width * 0.5f;
  s[kQXCenterY] = height * 0.5f;
  s[kQXWidth] = width;
  s[kQXHeight] = height;
  float* t = p.Transform();
  // In the record these are slots 13, 18, 23 and 28; with the rest zero the transform is the
  // identity.
  t[0] = t[5] = t[10] = t[15] = 1.0f;
}
}  // namespace

void QXLayerPropertyUpdate::GetDefaultProperty(QXLayerProperties& properties) { ApplyDefaults(properties, 0, 0); }

void QXLayerPropertyUpdate::GetDefaultProperties(QXLayerProperties& properties, float width, float height) {
  ApplyDefaults(properties, width, height);
}

}  // namespace Vistarix
