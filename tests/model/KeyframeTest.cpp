/*
 * Checks how keyframe lists turn into property values: the four timing presets, scalar and vector
 * evaluation at a tick, extension of a list to a span, and the slot limit of vector keys. Scalar
 * cases pass from Keys, which builds a list, to Evaluate, which runs it on a fresh property record
 * and reads back one slot; vector cases work on records directly. Values are compared exactly, so
 * a change in the order of the arithmetic can fail a row. The presets are also compared with
 * copies taken by an earlier static initialiser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/Keyframe.h"

using namespace Vistarix;

namespace {
// Sentinel stored in a slot before evaluation. Finding it afterwards shows that nothing was
// written, which a zero could not show because a new record's slots are already zero.
constexpr float kUntouched = -12345.0f;
const QXAnimationControlPoints& kLinear = QXAnimationControlPoints::sLinearInterpolationPoints;
const QXAnimationControlPoints& kEaseInOut = QXAnimationControlPoints::sEaseInOutInterpolationPoints;

// Same control points as the linear preset, but with the flag off the curve itself has to be
// evaluated, and it does not give a straight line.
QXAnimationControlPoints LinearPresetWithFlagCleared() {
  QXAnimationControlPoints p = kLinear;
  p.mIsLinear = false;
  return p;
}

// Gives each key the same curve and keeps the order as written, so a case can supply unsorted or
// equal times.
std::vector<KeyframeScalar> Keys(std::initializer_list<std::pair<int64_t, float>> keys,
                                 const QXAnimationControlPoints& curve = kLinear) {
  std::vector<KeyframeScalar> list;
  for (const auto& k : keys) list.emplace_back(k.first, k.second, curve);
  return list;
}

// Returns the interpolated value, or kUntouched when the list has nothing to say at this tick.
float Evaluate(const std::vector<KeyframeScalar>& keys, int64_t tick) {
  QXLayerProperties p;
  p.Property(kQXCenterX) = kUntouched;
  InterpolateScalarKeys(keys, tick, kQXCenterX, p);
  return p.Property(kQXCenterX);
}
}  // namespace

// Defined in KeyframePresetsEarly.cpp: the presets as a static initialiser
// that runs before the ordinary ones saw them.
const QXAnimationControlPoints& EarlyPresetCopy(int which);

TEST(Keyframe, PresetsAndDefaultCurve) {
  struct Row {
    const QXAnimationControlPoints& points;
    bool linear;
    // The y values come before the x values; a new row must keep that order.
    float y1, y2, x1, x2;
  } rows[] = {
      {QXAnimationControlPoints::sLinearInterpolationPoints, true, 0.25f, 0.75f, 0.25f, 0.75f},
      {QXAnimationControlPoints::sEaseInInterpolationPoints, false, 0.25f, 1.0f, 0.25f, 1.0f},
      {QXAnimationControlPoints::sEaseOutInterpolationPoints, false, 0.0f, 0.75f, 0.0f, 0.75f},
      {QXAnimationControlPoints::sEaseInOutInterpolationPoints, false, 0.0f, 1.0f, 0.0f, 1.0f},
  };
  // k selects both the row and the early copy, so the rows must stay in the order of
  // EarlyPresetCopy: linear, ease-in, ease-out, ease-in-out.
  for (int k = 0; k < 4; ++k) {
    const Row& r = rows[k];
    // The presets hold their values already for the earliest static
    // initialiser of another file, not only once the library's own ran.
    for (const QXAnimationControlPoints* points : {&r.points, &EarlyPresetCopy(k)}) {
      EXPECT_EQ(points->mIsLinear, r.linear) << k;
      EXPECT_EQ(points->mPoints[0].x, 0.0f) << k;
      EXPECT_EQ(points->mPoints[0].y, 0.0f) << k;
      EXPECT_EQ(points->mPoints[1].x, r.x1) << k;
      EXPECT_EQ(points->mPoints[1].y, r.y1) << k;
      EXPECT_EQ(points->mPoints[2].x, r.x2) << k;
      EXPECT_EQ(points->mPoints[2].y, r.y2) << k;
      EXPECT_EQ(points->mPoints[3].x, 1.0f) << k;
      EXPECT_EQ(points->mPoints[3].y, 1.0f) << k;
    }
  }
  EXPECT_TRUE(QXAnimationControlPoints().mIsLinear);
}

TEST(Keyframe, ScalarListEvaluation) {
  const auto linear = Keys({{0, 0}, {100, 10}});
  // The tick fraction goes straight in as the Bezier parameter, without solving for x. At 25 of
  // 100 the y values 0, 0, 1, 1 give 3 * 0.75 * 0.0625 + 0.015625 = 0.15625, and times 10 that is
  // 1.5625.
  const auto easeInOut = Keys({{0, 0}, {100, 10}}, kEaseInOut);
  // With y values 0, 0.25, 0.75, 1 the curve at 0.25 is 0.2265625, so the result is 2.265625 and
  // not the 2.5 of the flagged preset.
  const auto presetFlagCleared = Keys({{0, 0}, {100, 10}}, LinearPresetWithFlagCleared());
  const auto shared = Keys({{0, 0}, {100, 10}, {200, 50}});
  // The pair 100 to 50 runs backwards and brackets no tick, so tick 75 is settled by the first
  // pair alone: 0.75 * 10 = 7.5.
  const auto outOfOrder = Keys({{0, 0}, {100, 10}, {50, 20}});
  // The first pair has no length and so resolves to its end key, 7. Tick 150 is then halfway from
  // 7 to 9, which is 8.
  const auto equalKeys = Keys({{100, 3}, {100, 7}, {200, 9}});
  // A lone key applies before and after its own time too, whereas the longer lists write nothing
  // outside their range.
  const auto single = Keys({{500, 4}});
  const std::vector<KeyframeScalar> empty;
  struct Row {
    const char* what;
    const std::vector<KeyframeScalar>& keys;
    int64_t tick;
    float expected;
  } rows[] = {
      {"empty list", empty, 10, kUntouched},
      {"one key, before", single, 0, 4},
      {"one key, at", single, 500, 4},
      {"one key, after", single, 9000, 4},
      {"linear at 25", linear, 25, 2.5f},
      {"linear at first key", linear, 0, 0},
      {"linear at last key", linear, 100, 10},
      {"before the first key", linear, -1, kUntouched},
      {"after the last key", linear, 101, kUntouched},
      {"ease-in-out at 50", easeInOut, 50, 5},
      {"ease-in-out at 25", easeInOut, 25, 1.5625f},
      {"linear preset, flag cleared", presetFlagCleared, 25, 2.265625f},
      {"shared key takes the earlier segment", shared, 100, 10},
      {"second segment", shared, 150, 30},
      {"out of order: 100..50 never brackets", outOfOrder, 75, 7.5f},
      {"out of order: beyond every pair", outOfOrder, 120, kUntouched},
      {"equal keys give the later key", equalKeys, 100, 7},
      {"after equal keys", equalKeys, 150, 8},
  };
  for (const Row& r : rows) EXPECT_EQ(Evaluate(r.keys, r.tick), r.expected) << r.what;
}

// Subtracting such ticks as signed integers would overflow, which is undefined behaviour. Tick 0
// is the middle of the full range to float precision, hence exactly 5.
TEST(Keyframe, ExtremeTicksAndNaNValuesStayArithmetic) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  // The differences of these ticks do not fit in 64 bits.
  EXPECT_EQ(Evaluate(Keys({{lo, 0}, {hi, 10}}), 0), 5.0f);
  EXPECT_EQ(Evaluate(Keys({{lo, 0}, {hi, 10}}), hi), 10.0f);
  // A NaN value reaches the result inside the segment, yet a tick past the end still writes
  // nothing: segments are chosen by time, not by value.
  EXPECT_TRUE(std::isnan(Evaluate(Keys({{0, std::nanf("")}, {100, 1}}), 50)));
  EXPECT_EQ(Evaluate(Keys({{0, std::nanf("")}, {100, 1}}), 200), kUntouched);
}

// Zero length would otherwise mean 0 / 0. The answer 1 selects the end of the segment, which is
// why keys at equal times yield the later one.
TEST(Keyframe, SegmentParameterOfAZeroLengthSegmentIsOne) {
  EXPECT_EQ(SegmentParameter(kLinear, 0, 0), 1.0f);
  EXPECT_EQ(SegmentParameter(kEaseInOut, 0, 0), 1.0f);
  EXPECT_EQ(SegmentParameter(kLinear, 25, 100), 0.25f);
}

// The end keys are copied to the bounds, so the value holds flat there: keys at 10 and 90 over 0
// to 100 gain one at 0 with value 1 and one at 100 with value 2. A key already at or beyond a
// bound adds nothing on that side.
TEST(Keyframe, ExtensionToTheSpan) {
  struct Row {
    const char* what;
    std::vector<KeyframeScalar> keys;
    int64_t first, last;
    std::vector<std::pair<int64_t, float>> expected;
  } rows[] = {
      {"no key", {}, 0, 100, {}},
      {"one key is not extended", Keys({{50, 1}}), 0, 100, {{50, 1}}},
      {"both ends", Keys({{10, 1}, {90, 2}}), 0, 100, {{0, 1}, {10, 1}, {90, 2}, {100, 2}}},
      {"first key at the first tick", Keys({{0, 1}, {90, 2}}), 0, 100, {{0, 1}, {90, 2}, {100, 2}}},
      {"keys already span", Keys({{-5, 1}, {105, 2}}), 0, 100, {{-5, 1}, {105, 2}}},
  };
  for (Row& r : rows) {
    SetFirstAndLastKeyframe(r.keys, r.first, r.last);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(r.keys.size(), r.expected.size()) << r.what;
    for (size_t i = 0; i < r.keys.size(); ++i) {
      EXPECT_EQ(r.keys[i].mTime, r.expected[i].first) << r.what << " #" << i;
      EXPECT_EQ(r.keys[i].GetValue(), r.expected[i].second) << r.what << " #" << i;
    }
  }
  // The copies carry type, curve and first slot.
  QXColor c{1, 2, 3, 4};
  // The two curves differ so that the checks can tell which end key each copy came from.
  std::vector<KeyframeVector> colors = {BackgroundColorKeyframe(10, 9, c, kEaseInOut),
                                        BackgroundColorKeyframe(20, 9, c, kLinear)};
  SetFirstAndLastKeyframe(colors, 0, 30);
  ASSERT_EQ(colors.size(), 4u);
  EXPECT_EQ(colors[0].mTime, 0);
  EXPECT_EQ(colors[0].mType, QXKeyframeType(kQXKeyframeBackgroundColor));
  EXPECT_FALSE(colors[0].mControlPoints.mIsLinear);
  EXPECT_EQ(colors[0].mPropertyIndex, 9u);
  EXPECT_EQ(colors[3].mTime, 30);
  EXPECT_TRUE(colors[3].mControlPoints.mIsLinear);
  EXPECT_EQ(colors[3].mValues, colors[2].mValues);
}

TEST(Keyframe, VectorKeysWriteTheirOwnSlots) {
  QXTransform3D t;
  for (int i = 0; i < 16; ++i) t.m[i] = float(100 + i);
  const Transform3DKeyframe transform(0, 13, t, kLinear);
  const BackgroundColorKeyframe color(0, 9, QXColor{0.1f, 0.2f, 0.3f, 0.4f}, kLinear);
  EXPECT_EQ(transform.mType, QXKeyframeType(kQXKeyframeTransform3D));
  EXPECT_EQ(color.mType, QXKeyframeType(kQXKeyframeBackgroundColor));

  QXLayerProperties p;
  for (size_t i = 0; i < kQXSlotCount; ++i) p.Slots()[i] = kUntouched;
  // The index passed is not used: each key's own first slot decides.
  InterpolateVectorKeys({transform}, 0, p);
  InterpolateVectorKeys({color}, 0, p);
  // The colour fills slots 9 to 12 and the transform 13 to 28, so slots 0 to 8 must still hold the
  // sentinel.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(p.Slots()[i], kUntouched) << i;
  EXPECT_EQ(p.BackgroundColor()[0], 0.1f);
  EXPECT_EQ(p.BackgroundColor()[3], 0.4f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Transform()[i], float(100 + i)) << i;
}

TEST(Keyframe, VectorListBlendsMidSegment) {
  QXTransform3D a{}, b{};
  for (int i = 0; i < 16; ++i) {
    a.m[i] = float(i);
    b.m[i] = float(i) + 8;
  }
  std::vector<KeyframeVector> keys = {Transform3DKeyframe(0, 13, a, kLinear), Transform3DKeyframe(100, 13, b, kLinear)};
  QXLayerProperties p;
  p.Property(kQXOpacity) = kUntouched;
  InterpolateVectorKeys(keys, 25, p);
  // A quarter of the way from i to i + 8 is i + 2.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.Transform()[i], float(i) + 2) << i;
  EXPECT_EQ(p.Property(kQXOpacity), kUntouched);

  QXLayerProperties q;
  q.Transform()[0] = kUntouched;
  InterpolateVectorKeys(keys, 101, q);
  EXPECT_EQ(q.Transform()[0], kUntouched);
  InterpolateVectorKeys({}, 50, q);
  EXPECT_EQ(q.Transform()[0], kUntouched);

  // Equal times: the later key.
  keys[1].mTime = 0;
  InterpolateVectorKeys(keys, 0, q);
  EXPECT_EQ(q.Transform()[0], 8.0f);
}

TEST(Keyframe, VectorKeyNeverWritesPastTheLastSlot) {
  QXTransform3D t;
  for (int i = 0; i < 16; ++i) t.m[i] = 1;
  QXLayerProperties p;
  p.mMaskToBounds = false;
  // Sixteen values from slot 20 would run nine slots past the end.
  const Transform3DKeyframe misplaced(0, 20, t, kLinear);
  // The record ends at slot 28, so from slot 20 only 29 - 20 = 9 of the sixteen values fit.
  EXPECT_EQ(misplaced.WritableCount(), 9u);
  misplaced.GetValues(p);
  InterpolateVectorKeys({misplaced, Transform3DKeyframe(10, 20, t, kLinear)}, 5, p);
  EXPECT_EQ(p.Slots()[28], 1.0f);
  EXPECT_EQ(p.Slots()[19], 0.0f);
  // The flag was cleared beforehand and the values are all 1, so a write spilling onto it would
  // show.
  EXPECT_FALSE(p.mMaskToBounds);
  // The first slot is itself past the end. The count must be 0 here; 29 - 40 in unsigned
  // arithmetic would wrap to a huge number.
  const Transform3DKeyframe outside(0, 40, t, kLinear);
  EXPECT_EQ(outside.WritableCount(), 0u);
  outside.GetValues(p);
}
