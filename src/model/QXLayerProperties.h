// How one layer of a layer tree is drawn at one moment: geometry, opacity,
// background colour, transform, drawing flags and the frame it shows.
#pragma once
#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include "tovcore/Guid.h"

// The media link's shared binary data (size, map into this process, unmap);
// still frames implement it. The record only shares references to it.
namespace processcoordination {
class BinaryReference;
}

namespace Vistarix {

// The nine animatable floats of a layer, the first nine float slots.
enum QXPropertyIndex {
  kQXOpacity = 0,
  kQXAngle = 1,
  kQXZPosition = 2,
  kQXCenterX = 3,
  kQXCenterY = 4,
  kQXTopLeftOriginX = 5,
  kQXTopLeftOriginY = 6,
  kQXWidth = 7,
  kQXHeight = 8,
};

// The float slots of a record: properties 0-8, RGBA background 9-12, the
// column-major 4 x 4 transform 13-28 (diagonal 0, 5, 10, 15 and translation
// 12, 13, 14 of the transform itself).
constexpr size_t kQXPropertyCount = 9;
constexpr size_t kQXBackgroundColorSlot = 9;
constexpr size_t kQXTransformSlot = 13;
constexpr size_t kQXSlotCount = 29;

class QXLayerProperties {
 public:
  // Name "default", no frame, every flag false, every float 0 (opacity 0 as
  // well: a record gets its drawing defaults only from the defaulters of
  // QXLayerPropertyUpdate or by copying a complete record over it).
  QXLayerProperties();

  // The 29 floats as one array of slots.
  float* Slots() { return mSlots; }
  const float* Slots() const { return mSlots; }
  float& Property(QXPropertyIndex index) { return mSlots[index]; }
  float Property(QXPropertyIndex index) const { return mSlots[index]; }
  float* BackgroundColor() { return mSlots + kQXBackgroundColorSlot; }
  const float* BackgroundColor() const { return mSlots + kQXBackgroundColorSlot; }
  float* Transform() { return mSlots + kQXTransformSlot; }
  const float* Transform() const { return mSlots + kQXTransformSlot; }

  // Writes 14 trace lines (category "QXLayer", level 6), each starting with
  // the prefix.
  void DumpProperties(const char* prefix) const;

  bool mHorizontalHalfWidth = false;
  boost::shared_ptr<processcoordination::BinaryReference> mBinaryData;
  std::string mName;
  // Properties, background colour and transform in one array, so that the
  // slots can be addressed as one run.
  float mSlots[kQXSlotCount];
  bool mMaskToBounds = false;
  bool mHidden = false;
  bool mRequiresUpdate = false;
  bool mContentsGravityFill = false;
  bool mDumpLayer = false;
  tovcore::utility::Guid mFrameGuid;
  bool mHeadsUpDisplay = false;
};

}  // namespace Vistarix
