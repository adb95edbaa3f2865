/*
 * Evaluates keyframe lists at a tick: it finds two neighbouring keys around the tick, passes the
 * tick's relative position through the earlier key's curve and blends the two values. Scalar and
 * vector lists share the search and the curve; a scalar result goes to the slot the caller names,
 * a vector result to the slots of the earlier key. A list with a single key applies at any tick.
 * When no pair brackets the tick the output stays as it was, so callers fill in defaults first.
 */
#include "model/Keyframe.h"

#include <algorithm>
#include <cstddef>

namespace Vistarix {

namespace {
// a - b as a double. Ticks come from host records, so the exact 64-bit
// difference is used when it exists and the difference of the doubles when
// it would overflow.
double TickDifference(int64_t a, int64_t b) {
  int64_t d;
  if (!__builtin_sub_overflow(a, b, &d)) return double(d);
  return double(a) - double(b);
}

// The first i with keys[i].mTime <= tick <= keys[i+1].mTime, or -1.
template <class K>
ptrdiff_t FindSegment(const std::vector<K>& keys, int64_t tick) {
  // Writing i + 1 < size keeps an empty list from wrapping around. Both ends are inclusive and the
  // first match wins: with keys at 0, 5 and 5, tick 5 takes the pair 0 to 5 and so ends on the
  // middle key.
  for (size_t i = 0; i + 1 < keys.size(); ++i)
    if (keys[i].mTime <= tick && tick <= keys[i + 1].mTime) return ptrdiff_t(i);
  return -1;
}
}  // namespace

// A cubic Bezier in y, with u used directly as its parameter rather than solved from x. The
// ease-in preset at u = 0.5 gives 0 + 0.09375 + 0.375 + 0.125 = 0.59375.
float CurveParameter(const QXAnimationControlPoints& points, float u) {
  if (points.mIsLinear) return u;
  const float a = 1.0f - u;
  const float y0 = points.mPoints[0].y, y1 = points.mPoints[1].y;
  const float y2 = points.mPoints[2].y, y3 = points.mPoints[3].y;
  float v = a * a * a * y0 + 3.0f * u * a * a * y1;
  v = v + 3.0f * u * u * a * y2;
  v = v + u * u * u * y3;
  return v;
}

float SegmentParameter(const QXAnimationControlPoints& points, int64_t elapsed, int64_t length) {
  // Both keys at one tick: the later key's value.
  if (length == 0) return 1.0f;
  // Divided as doubles and narrowed afterwards, since tick counts exceed the precision of a float.
  return CurveParameter(points, float(double(elapsed) / double(length)));
}

namespace {
// The parameter at `tick` of the segment from tA to tB (tA <= tick <= tB).
float SegmentParameterAt(const QXAnimationControlPoints& points, int64_t tick, int64_t tA, int64_t tB) {
  // Keeps the division below from having a zero divisor.
  if (tA == tB) return 1.0f;
  return CurveParameter(points, float(TickDifference(tick, tA) / TickDifference(tB, tA)));
}
}  // namespace

size_t KeyframeVector::WritableCount() const {
  // Must precede the subtraction, which would wrap for a first slot past the end.
  if (mPropertyIndex >= kQXSlotCount) return 0;
  return std::min<size_t>(mValues.size(), kQXSlotCount - size_t(mPropertyIndex));
}

void KeyframeVector::GetValues(float* slots) const {
  const size_t n = WritableCount();
  for (size_t i = 0; i < n; ++i) slots[mPropertyIndex + i] = mValues[i];
}

void KeyframeVector::InterpolateVector(const float* nextSlots, int64_t elapsed, int64_t length,
                                       QXLayerProperties& properties) const {
  BlendInto(nextSlots, SegmentParameter(mControlPoints, elapsed, length), length == 0, properties);
}

// The count comes from this key's values, so further values of a longer next key are ignored.
// takeNext copies the next value exactly, without the rounding a blend at u = 1 could bring.
void KeyframeVector::BlendInto(const float* nextSlots, float u, bool takeNext, QXLayerProperties& properties) const {
  const size_t n = WritableCount();
  float* out = properties.Slots();
  for (size_t k = 0; k < n; ++k) {
    const size_t slot = size_t(mPropertyIndex) + k;
    out[slot] = takeNext ? nextSlots[slot] : Blend(mValues[k], nextSlots[slot], u);
  }
}

Transform3DKeyframe::Transform3DKeyframe(int64_t time, uint64_t firstSlot, const QXTransform3D& transform,
                                         const QXAnimationControlPoints& points)
    : KeyframeVector(time, kQXKeyframeTransform3D, firstSlot, points) {
  mValues.assign(transform.m, transform.m + 16);
}

BackgroundColorKeyframe::BackgroundColorKeyframe(int64_t time, uint64_t firstSlot, const QXColor& color,
                                                 const QXAnimationControlPoints& points)
    : KeyframeVector(time, kQXKeyframeBackgroundColor, firstSlot, points) {
  // This order fixes which slot each component lands in, counted from firstSlot.
  mValues = {color.red, color.green, color.blue, color.alpha};
}

bool EvaluateScalarKeys(const std::vector<KeyframeScalar>& keys, int64_t tick, float& value) {
  if (keys.empty()) return false;
  if (keys.size() == 1) {
    value = keys[0].GetValue();
    return true;
  }
  const ptrdiff_t i = FindSegment(keys, tick);
  // The tick lies before the first key, after the last or between no ordered pair; value is not
  // written.
  if (i < 0) return false;
  const KeyframeScalar& a = keys[size_t(i)];
  const KeyframeScalar& b = keys[size_t(i) + 1];
  if (a.mTime == b.mTime) {
    value = b.GetValue();
    return true;
  }
  value = Blend(a.GetValue(), b.GetValue(), SegmentParameterAt(a.mControlPoints, tick, a.mTime, b.mTime));
  return true;
}

void InterpolateScalarKeys(const std::vector<KeyframeScalar>& keys, int64_t tick, QXPropertyIndex index,
                           QXLayerProperties& properties) {
  float value;
  // The index is checked first, and value is read only after the evaluation has set it.
  if (size_t(index) < kQXSlotCount && EvaluateScalarKeys(keys, tick, value)) properties.Slots()[index] = value;
}

void InterpolateVectorKeys(const std::vector<KeyframeVector>& keys, int64_t tick, QXLayerProperties& properties) {
  if (keys.empty()) return;
  if (keys.size() == 1) {
    keys[0].GetValues(properties);
    return;
  }
  const ptrdiff_t i = FindSegment(keys, tick);
  if (i < 0) return;
  const KeyframeVector& a = keys[size_t(i)];
  const KeyframeVector& b = keys[size_t(i) + 1];
  // The later key's values in a scratch set of slots, zero where it has none.
  float next[kQXSlotCount] = {};
  // Written at the later key's own slots, which must match the earlier key's for the two to blend
  // component by component.
  b.GetValues(next);
  a.BlendInto(next, SegmentParameterAt(a.mControlPoints, tick, a.mTime, b.mTime), a.mTime == b.mTime, properties);
}

}  // namespace Vistarix
