/*
 * Builds host clip records in memory, turns them into ClipEntry objects and checks the times, key
 * lists and layer properties that come out. Record fills a zeroed QXTrackClipInfo, Make creates an
 * entry from it with default properties for 640 x 360, and At evaluates that entry at a tick.
 * Times in a record are fractions of a second, while the entry holds them in ticks. Further tests
 * cover counts, scales and sums that must be refused, scaling of keys in place and the text of the
 * trace dump.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "support/TraceCapture.h"
#include "model/ClipEntry.h"
#include "model/QXLayerPropertyUpdate.h"

using namespace Vistarix;

namespace {
// Ticks in one second. The number divides evenly by 24, 25, 30 and 1000, so the usual frame times
// convert without loss: 45/30 s is 45 x 8467200000 = 381024000000.
constexpr int64_t kTicks = 254016000000LL;

struct Record {
  std::unique_ptr<QXTrackClipInfo> info{new QXTrackClipInfo()};  // value-initialised: all zero
  Record(int64_t start, int64_t in, int64_t out, int64_t scale = 1) {
    info->startTime = {start, scale};
    info->inTime = {in, scale};
    info->outTime = {out, scale};
  }
  // Appends at keyframeCount without a bounds check, so a test may add at most QX_MAX_KEYFRAMES
  // keys. The reference points into the record, and further values or control values must be set
  // through it before Make.
  QXKeyframe& Add(QXKeyframeType type, int64_t value, int64_t scale, float v0, bool linear = true) {
    QXKeyframe& k = info->keyframes[info->keyframeCount++];
    k.type = type;
    k.time = {value, scale};
    k.value[0] = v0;
    k.linear = linear;
    k.c1x = k.c1y = 0.25f;
    k.c2x = k.c2y = 0.75f;
    return k;
  }
};

QXLayerProperties Initial() {
  QXLayerProperties p;
  QXLayerPropertyUpdate::GetDefaultProperties(p, 640, 360);
  p.mName = "layer";
  return p;
}

boost::shared_ptr<ClipEntry> Make(const Record& r) {
  return ClipEntry::Create(tovcore::utility::Guid::CreateUnique(), r.info.get(), Initial(), 1);
}

QXLayerProperties At(const ClipEntry& e, int64_t tick) {
  QXLayerProperties p;
  e.InterpolateVideoChannelsAtTime(tick, p);
  return p;
}

bool SameNumbers(const QXLayerProperties& a, const QXLayerProperties& b) {
  // Comparing the slots as bytes demands identical bits, so even 0 and -0 would count as
  // different.
  return std::memcmp(a.Slots(), b.Slots(), sizeof(float) * kQXSlotCount) == 0 && a.mName == b.mName &&
         a.mMaskToBounds == b.mMaskToBounds && a.mHeadsUpDisplay == b.mHeadsUpDisplay;
}
}  // namespace

TEST(ClipEntry, RecordTimesToTicks) {
  struct Row {
    int64_t value, scale, ticks;
    bool ok;
  } rows[] = {
      {1, 1, kTicks, true},
      {24, 24, kTicks, true},
      {25, 25, kTicks, true},
      {45, 30, 381024000000LL, true},
      {1000, 1000, kTicks, true},
      {11, 11, 254015999996LL, true},  // the remainder is lost before multiplying
      {-45, -30, 381024000000LL, true},
      {5, 0, 0, false},
      {std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), 1, std::numeric_limits<int64_t>::min(), false},
  };
  for (const Row& r : rows) {
    // Starts at -1 to show that the output is written on failure too: 0 for a zero scale, the
    // nearest int64_t limit on overflow. The 11/11 row comes from dividing first: 254016000000 /
    // 11 is cut to 23092363636, and 11 times that is 254015999996.
    int64_t ticks = -1;
    EXPECT_EQ(ClipEntry::RecordTimeToTicks(r.value, r.scale, &ticks), r.ok) << r.value << "/" << r.scale;
    EXPECT_EQ(ticks, r.ticks) << r.value << "/" << r.scale;
  }
}

TEST(ClipEntry, TimesAndExtensionOfLists) {
  Record r(2, 1, 4);
  r.Add(kQXKeyframeOpacity, 3, 2, 0.25f);  // 1.5 s
  r.Add(kQXKeyframeOpacity, 3, 1, 0.75f);  // 3 s
  r.Add(kQXKeyframeAngle, 2, 1, 90);       // a single key is not extended
  const auto e = Make(r);
  EXPECT_EQ(e->mStartTime, 2 * kTicks);
  EXPECT_EQ(e->mInTime, kTicks);
  EXPECT_EQ(e->mOutTime, 4 * kTicks);
  // Sequence times are the clip's times moved by its start: 2 + 1 = 3 s and 2 + 4 = 6 s.
  EXPECT_EQ(e->mSequenceInTime, 3 * kTicks);
  EXPECT_EQ(e->mSequenceOutTime, 6 * kTicks);
  EXPECT_EQ(e->mKind, 1u);
  EXPECT_FALSE(e->mManagedContent);
  EXPECT_FALSE(e->mClip);
  EXPECT_NE(e->mGuid, e->mMediaGuid);
  // Two keys become four: the first value is repeated at the in point (1 s) and the last at the
  // out point (4 s), so the list covers the whole clip.
  ASSERT_EQ(e->mOpacityKeys.size(), 4u);
  const int64_t times[] = {kTicks, 3 * kTicks / 2, 3 * kTicks, 4 * kTicks};
  const float values[] = {0.25f, 0.25f, 0.75f, 0.75f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e->mOpacityKeys[i].mTime, times[i]);
    EXPECT_EQ(e->mOpacityKeys[i].GetValue(), values[i]);
    EXPECT_EQ(e->mOpacityKeys[i].mType, 1u);
  }
  ASSERT_EQ(e->mAngleKeys.size(), 1u);
  // A single key holds its value at ticks before it and long after the out point, which is why it
  // needs no extension.
  EXPECT_EQ(At(*e, 0).Property(kQXAngle), 90);
  EXPECT_EQ(At(*e, 100 * kTicks).Property(kQXAngle), 90);
  // The tick is on the same scale as the key times, with no start or in time added. 2 s lies a
  // third of the way from 1.5 s to 3 s, giving about 0.4167. The exact comparison needs the
  // fraction taken in double and then narrowed to float.
  EXPECT_EQ(At(*e, 2 * kTicks).Property(kQXOpacity), 0.25f + (0.75f - 0.25f) * float(1.0 / 3.0));
}

TEST(ClipEntry, EvaluationPerFrame) {
  // Keys given out of order stay out of order and leave the gaps untouched.
  Record outOfOrder(0, 0, 4);
  outOfOrder.Add(kQXKeyframeOpacity, 3, 1, 1);
  outOfOrder.Add(kQXKeyframeOpacity, 1, 1, 0);
  const auto disorder = Make(outOfOrder);
  // The list reads 0 s: 1, 3 s: 1, 1 s: 0, 4 s: 0. A tick at 2 s lies within both the first and
  // the last pair and takes 1 from the first; 3.5 s lies within the last pair alone and gives 0.
  ASSERT_EQ(disorder->mOpacityKeys.size(), 4u);
  EXPECT_EQ(disorder->mOpacityKeys[0].mTime, 0);
  EXPECT_EQ(disorder->mOpacityKeys[3].mTime, 4 * kTicks);

  Record none(0, 0, 10);
  const auto plain = Make(none);

  Record skipped(0, 0, 10);
  skipped.Add(10, 1, 1, 0.5f);
  skipped.Add(0, 1, 1, 0.5f);
  skipped.Add(14, 1, 1, 0.5f);
  skipped.Add(kQXKeyframeOpacity, 1, 0, 0.5f);  // zero scale: refused
  const auto untouched = Make(skipped);

  struct Row {
    const char* what;
    // A reference, so the shared pointers above must outlive the table.
    const ClipEntry& entry;
    int64_t tick;
    float opacity;
  } rows[] = {
      {"out of order at 2 s", *disorder, 2 * kTicks, 1},
      {"out of order at 3.5 s", *disorder, 7 * kTicks / 2, 0},
      {"out of order at 0.5 s", *disorder, kTicks / 2, 1},
      {"no keyframes", *plain, 5 * kTicks, 1},
      {"negative tick", *plain, -5, 1},
      {"types 10, 0, 14 and a zero scale do nothing", *untouched, kTicks, 1},
  };
  for (const Row& r : rows) {
    const QXLayerProperties p = At(r.entry, r.tick);
    EXPECT_EQ(p.Property(kQXOpacity), r.opacity) << r.what;
  }
  EXPECT_TRUE(SameNumbers(At(*plain, 5 * kTicks), plain->mInitialProperties));
  // A tick before zero is evaluated like tick 0.
  EXPECT_TRUE(SameNumbers(At(*plain, -5), At(*plain, 0)));
  for (const auto* list : {&untouched->mVolumeKeys, &untouched->mOpacityKeys, &untouched->mZPositionKeys})
    EXPECT_TRUE(list->empty());
  EXPECT_TRUE(untouched->mTransform3DKeys.empty() && untouched->mBackgroundColorKeys.empty());
}

TEST(ClipEntry, EvaluationCopiesInitialPropertiesAndHeadsUpFlag) {
  Record r(0, 0, 10);
  QXKeyframe& color = r.Add(kQXKeyframeBackgroundColor, 0, 1, 0.1f);
  color.value[1] = 0.2f;
  color.value[2] = 0.3f;
  color.value[3] = 0.4f;
  QXKeyframe& transform = r.Add(kQXKeyframeTransform3D, 0, 1, 2);
  // Starts at 1 because Add has already put 2 into the first value.
  for (int i = 1; i < 16; ++i) transform.value[i] = float(i);
  r.Add(kQXKeyframeZPosition, 0, 1, 7);
  r.Add(kQXKeyframeVolume, 0, 1, 0.5f);
  auto e = Make(r);
  // Set on the entry after creation and not in its initial properties, yet the evaluated
  // properties must carry it.
  e->mHeadsUpDisplay = true;
  const QXLayerProperties p = At(*e, 3 * kTicks);
  EXPECT_EQ(p.mName, "layer");
  EXPECT_TRUE(p.mHeadsUpDisplay);
  EXPECT_EQ(p.Property(kQXOpacity), 1);
  EXPECT_EQ(p.Property(kQXCenterX), 320);
  EXPECT_EQ(p.Property(kQXZPosition), 7);
  const float rgba[] = {0.1f, 0.2f, 0.3f, 0.4f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.BackgroundColor()[i], rgba[i]);
  EXPECT_EQ(p.Transform()[0], 2);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(p.Transform()[i], float(i));
  EXPECT_EQ(e->mVolumeKeys.size(), 1u);
}

TEST(ClipEntry, CurveOfARecordUsesItsControlValues) {
  Record r(0, 0, 100, 1);
  QXKeyframe& a = r.Add(kQXKeyframeWidth, 0, 1, 0, false);
  a.c1x = a.c1y = 0;  // the ease-in-out curve
  a.c2x = a.c2y = 1;
  r.Add(kQXKeyframeWidth, 100, 1, 10);
  const auto e = Make(r);
  // With these control values the curve is 3t² - 2t³ of the time fraction: at a quarter 0.1875 -
  // 0.03125 = 0.15625, which over a width of 10 is 1.5625. At one half it gives exactly 0.5.
  EXPECT_EQ(At(*e, 25 * kTicks).Property(kQXWidth), 1.5625f);
  EXPECT_EQ(At(*e, 50 * kTicks).Property(kQXWidth), 5.0f);
}

TEST(ClipEntry, KeyframeCountBeyondTheRecordIsRefused) {
  // Has to exist before Make, because the message is written while the entry is being created.
  TraceCapture capture("QXSequence:1");
  Record r(0, 0, 10);
  for (int i = 0; i < QX_MAX_KEYFRAMES; ++i) r.Add(kQXKeyframeCenterY, i, 1, float(i));
  r.info->keyframeCount = 100000;
  const auto e = Make(r);
  // A count above the limit is cut to the 128 keys the record can hold. They run from 0 s to 127
  // s, beyond the in and out points of 0 s and 10 s, so no end keys are added.
  EXPECT_EQ(e->mCenterYKeys.size(), 128u);
  EXPECT_FALSE(capture.Messages("QXSequence").empty());

  // A negative count is taken as no keys at all.
  r.info->keyframeCount = -3;
  EXPECT_EQ(Make(r)->mCenterYKeys.size(), 0u);
}

TEST(ClipEntry, ValidationOfHostRecords) {
  Record good(0, 0, 10);
  good.Add(kQXKeyframeOpacity, 1, 30, 1);
  std::string why;
  EXPECT_TRUE(ClipEntry::ValidateTrackClipInfo(good.info.get(), &why)) << why;

  Record count(0, 0, 10);
  // One more than the 128 keys a record can hold.
  count.info->keyframeCount = 129;
  Record negative(0, 0, 10);
  negative.info->keyframeCount = -1;
  Record zeroScale(0, 0, 10);
  zeroScale.info->inTime.denominator = 0;
  Record keyScale(0, 0, 10);
  keyScale.Add(kQXKeyframeOpacity, 1, 0, 1);
  // In this record and the next, start and out each fit into int64_t as ticks, but their sum does
  // not. Checking the converted values one by one would let both through.
  Record huge(std::numeric_limits<int64_t>::max() / kTicks, 0, 10);
  Record sum(std::numeric_limits<int64_t>::max() / kTicks - 1, 0, std::numeric_limits<int64_t>::max() / kTicks);
  for (const Record* r : {&count, &negative, &zeroScale, &keyScale, &huge, &sum}) {
    // Cleared so that each refusal has to supply a reason of its own.
    why.clear();
    EXPECT_FALSE(ClipEntry::ValidateTrackClipInfo(r->info.get(), &why));
    EXPECT_FALSE(why.empty());
  }
  // The reason is optional: a null string pointer is accepted along with the null record.
  EXPECT_FALSE(ClipEntry::ValidateTrackClipInfo(nullptr, nullptr));
  // The entry itself survives what the validation refuses.
  for (const Record* r : {&zeroScale, &keyScale, &huge, &sum}) {
    // The two records with bad counts are left out here, since creation from such counts is
    // covered by KeyframeCountBeyondTheRecordIsRefused.
    const auto e = Make(*r);
    (void)At(*e, kTicks);
  }
}

TEST(ClipEntry, ScaleKeyframes) {
  Record r(0, 0, 10);
  r.Add(kQXKeyframeCenterX, 0, 1, 0.5f);
  r.Add(kQXKeyframeCenterY, 0, 1, 0.5f);
  auto e = Make(r);
  // An index that is not one of the scalable properties leaves the keys as they are.
  e->ScaleKeyframes(QXPropertyIndex(9), 1000);
  EXPECT_EQ(e->mCenterXKeys[0].GetValue(), 0.5f);
  // Fractions of the frame turn into pixels: 0.5 x 1920 = 960. The stored keys are overwritten, so
  // a second call would multiply again, while the initial centre stays at 320.
  e->ScaleKeyframes(kQXCenterX, 1920);
  e->ScaleKeyframes(kQXCenterY, 1080);
  EXPECT_EQ(e->mCenterXKeys[0].GetValue(), 960);
  EXPECT_EQ(e->mCenterYKeys[0].GetValue(), 540);
  EXPECT_EQ(e->mInitialProperties.Property(kQXCenterX), 320);
}

TEST(ClipEntry, DumpKeyframe) {
  TraceCapture capture("DumpTracks:6");
  Record r(2, 1, 4);
  r.Add(kQXKeyframeOpacity, 3, 2, 0.25f);
  r.Add(kQXKeyframeOpacity, 3, 1, 0.75f);
  r.Add(kQXKeyframeVolume, 2, 1, 0.5f);
  r.Add(kQXKeyframeTransform3D, 2, 1, 1);  // not traced
  Make(r)->DumpKeyframe();
  // The startTime printed is start plus in, 2 + 1 = 3 s, and the duration is out minus in, 4 - 1 =
  // 3 s; the number in brackets is thirty times the seconds. Volume comes before opacity although
  // it was added later, so the order follows the property and not the record. The opacity lines
  // include the two keys added at the ends.
  const std::vector<std::string> expected = {"    Clip:   layer",
                                             "    startTime: 3 (90)",
                                             "    inTime: 1",
                                             "    outTime: 4",
                                             "    duration: 3 (90)",
                                             "        Volume time: 2 : 0.5",
                                             "        Opacity time: 1 : 0.25",
                                             "        Opacity time: 1.5 : 0.25",
                                             "        Opacity time: 3 : 0.75",
                                             "        Opacity time: 4 : 0.75"};
  EXPECT_EQ(capture.Messages("DumpTracks"), expected);
}
