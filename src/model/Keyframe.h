// Keyframes of animated layer properties, their timing curves, and the
// evaluation of a keyframe list at a tick into a layer-properties record.
// Times are clip-local ticks (254016000000 per second).
#pragma once
#include <cstdint>
#include <vector>

#include <vistarix/VistaroModelTypes.h>

#include "model/QXLayerProperties.h"
#include "tovcore/Geom.h"

namespace Vistarix {

// The timing curve of the segment that starts at a key. Only the y values of
// the four points take part in evaluation; the x values are carried along.
struct QXAnimationControlPoints {
  bool mIsLinear = true;
  tovcore::geom::PointT<float> mPoints[4];

  // The four presets, defined below.
  static const QXAnimationControlPoints sLinearInterpolationPoints;
  static const QXAnimationControlPoints sEaseInInterpolationPoints;
  static const QXAnimationControlPoints sEaseOutInterpolationPoints;
  static const QXAnimationControlPoints sEaseInOutInterpolationPoints;
};

// Constants: their values are in the image when it is loaded, so a static
// initialiser anywhere, run in any order, reads them and never the zeros of
// a preset not yet built.
inline constexpr QXAnimationControlPoints QXAnimationControlPoints::sLinearInterpolationPoints = {
    true, {{0.0f, 0.0f}, {0.25f, 0.25f}, {0.75f, 0.75f}, {1.0f, 1.0f}}};
inline constexpr QXAnimationControlPoints QXAnimationControlPoints::sEaseInInterpolationPoints = {
    false, {{0.0f, 0.0f}, {0.25f, 0.25f}, {1.0f, 1.0f}, {1.0f, 1.0f}}};
inline constexpr QXAnimationControlPoints QXAnimationControlPoints::sEaseOutInterpolationPoints = {
    false, {{0.0f, 0.0f}, {0.0f, 0.0f}, {0.75f, 0.75f}, {1.0f, 1.0f}}};
inline constexpr QXAnimationControlPoints QXAnimationControlPoints::sEaseInOutInterpolationPoints = {
    false, {{0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}}};

// The fields every keyframe has. Keys are held by value in their lists and
// never deleted through a base pointer.
class Keyframe {
 public:
  Keyframe() = default;
  Keyframe(QXKeyframeType type, int64_t time, const QXAnimationControlPoints& points)
      : mType(type), mTime(time), mControlPoints(points) {}

  QXKeyframeType mType = kQXKeyframeVolume;
  int64_t mTime = 0;
  QXAnimationControlPoints mControlPoints;

 protected:
  ~Keyframe() = default;
};

class KeyframeScalar : public Keyframe {
 public:
  KeyframeScalar() = default;
  KeyframeScalar(int64_t time, float value, const QXAnimationControlPoints& points, QXKeyframeType type = 1)
      : Keyframe(type, time, points), mValue(value) {}
  KeyframeScalar(const KeyframeScalar&) = default;
  KeyframeScalar& operator=(const KeyframeScalar&) = default;
  // Lists hold keys by value, so nothing is deleted through a base pointer;
  // the destructor is virtual only so that a class with a virtual operation
  // is destroyed the way compilers expect (clang warns otherwise).
  virtual ~KeyframeScalar() = default;

  virtual float GetValue() const { return mValue; }

  float mValue = 0.0f;
};

// Built for the z position and stored in its list as a plain KeyframeScalar.
class ZPositionKeyframe final : public KeyframeScalar {
 public:
  using KeyframeScalar::KeyframeScalar;
};

// A run of float slots of a layer-properties record animated together.
class KeyframeVector : public Keyframe {
 public:
  KeyframeVector() = default;
  KeyframeVector(int64_t time, QXKeyframeType type, uint64_t firstSlot, const QXAnimationControlPoints& points)
      : Keyframe(type, time, points), mPropertyIndex(firstSlot) {}
  ~KeyframeVector() = default;

  // Slot mPropertyIndex + i receives value i; slots past the record's last
  // are never written.
  void GetValues(QXLayerProperties& properties) const { GetValues(properties.Slots()); }
  void GetValues(float* slots) const;
  // Writes this key's slots with the blend towards the next key, whose values
  // stand in `next` at the same slots.
  void InterpolateVector(const QXLayerProperties& next, int64_t elapsed, int64_t length,
                         QXLayerProperties& properties) const {
    InterpolateVector(next.Slots(), elapsed, length, properties);
  }
  void InterpolateVector(const float* nextSlots, int64_t elapsed, int64_t length, QXLayerProperties& properties) const;
  // Writes slot (first + k) with the blend of value k towards nextSlots at
  // the same slot by parameter u, or with the next value itself.
  void BlendInto(const float* nextSlots, float u, bool takeNext, QXLayerProperties& properties) const;
  // How many of the values fit in the record from the first slot on.
  size_t WritableCount() const;

  std::vector<float> mValues;
  uint64_t mPropertyIndex = 0;
};

class Transform3DKeyframe final : public KeyframeVector {
 public:
  Transform3DKeyframe(int64_t time, uint64_t firstSlot, const QXTransform3D& transform,
                      const QXAnimationControlPoints& points);
};

class BackgroundColorKeyframe final : public KeyframeVector {
 public:
  BackgroundColorKeyframe(int64_t time, uint64_t firstSlot, const QXColor& color,
                          const QXAnimationControlPoints& points);
};

// u through the curve (unchanged when the curve is linear).
float CurveParameter(const QXAnimationControlPoints& points, float u);
// The curve's parameter for `elapsed` ticks of a segment `length` ticks long.
// A segment of length 0 gives 1 (the later key).
float SegmentParameter(const QXAnimationControlPoints& points, int64_t elapsed, int64_t length);
// vA + (vB - vA) * u, in that order.
inline float Blend(float a, float b, float u) { return a + (b - a) * u; }

// The value of a scalar list at a tick; false when the list leaves the
// property untouched (no key, or no pair of keys brackets the tick).
bool EvaluateScalarKeys(const std::vector<KeyframeScalar>& keys, int64_t tick, float& value);
// Writes the list's value at the tick into the slot; untouched when none.
void InterpolateScalarKeys(const std::vector<KeyframeScalar>& keys, int64_t tick, QXPropertyIndex index,
                           QXLayerProperties& properties);
// Writes the list's values at the tick into each key's own slots.
void InterpolateVectorKeys(const std::vector<KeyframeVector>& keys, int64_t tick, QXLayerProperties& properties);

// Extends a list of two or more keys to [first, last] with copies of its
// first and last key.
template <class K>
void SetFirstAndLastKeyframe(std::vector<K>& keys, int64_t first, int64_t last) {
  if (keys.size() < 2) return;
  if (keys.front().mTime > first) {
    K copy = keys.front();
    copy.mTime = first;
    keys.insert(keys.begin(), copy);
  }
  if (keys.back().mTime < last) {
    K copy = keys.back();
    copy.mTime = last;
    keys.push_back(copy);
  }
}

}  // namespace Vistarix
