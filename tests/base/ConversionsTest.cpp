/*
 * Checks the conversions between the plain records of the C interface and the types of the media
 * link, in both directions where both exist. The tests share no state: each fills an input,
 * converts it and compares the result with literal values. Two rules run through those values: a
 * rate is held as ticks of 1/254016000000 second, and a time is a reduced fraction that cannot
 * have a zero denominator. Several output records are filled with 0xAB beforehand, so that a field
 * the conversion leaves unwritten shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "base/KroffTypes.h"

using namespace Vistarix;
namespace mt = tovmediatypes;

// The input is the length of one frame in seconds, so ticks are numerator * 254016000000 /
// denominator: {1001, 30000} gives 8475667200. A zero numerator or denominator, or a result
// outside int64, gives INT64_MAX, the unset value.
TEST(Conversions, FrameRates) {
  // The {3, 25} row is pinned one tick below the exact quotient 30481920000, so a change to exact
  // integer arithmetic would fail it.
  const struct {
    _QXRate64 in;
    int64_t ticks;
  } cases[] = {
      {{1, 30}, 8467200000LL},
      {{1001, 30000}, 8475667200LL},
      {{3, 25}, 30481919999LL},
      {{1, 25}, 10160640000LL},
      {{1, 48000}, 5292000LL},
      {{0, 30}, INT64_MAX},
      {{5, 0}, INT64_MAX},
      {{7, 254016000000LL}, 7},
      {{INT64_MAX, 1}, INT64_MAX},  // does not fit: unset, never undefined
      {{INT64_MIN, 1}, INT64_MAX},
      {{-1, 30}, -8467200000LL},  // a result that fits is truncated toward zero, whatever
                                  // its sign
      {{1, -30}, -8467200000LL},
      {{1, INT64_MAX}, 0},  // below one tick truncates to 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConvertFrameRate(c.in).GetTicks(), c.ticks) << c.in.numerator << "/" << c.in.denominator;
  // The way back does not reduce: the ticks become the numerator over the fixed 254016000000, so
  // 1/30 does not return as {1, 30}.
  _QXRate64 back = ConvertFrameRate(mt::FrameRate(8467200000LL));
  EXPECT_EQ(back.numerator, 8467200000LL);
  EXPECT_EQ(back.denominator, 254016000000LL);
}

TEST(Conversions, Times) {
  // Results are in lowest terms with the sign on the numerator: 3/-6 becomes -1/2, and 0/7 becomes
  // 0/1.
  const struct {
    _QXTime64 in;
    long long n, d;
  } cases[] = {{{2, 4}, 1, 2}, {{0, 7}, 0, 1}, {{3, -6}, -1, 2}};
  for (const auto& c : cases) {
    RatioTime r = ConvertTime(c.in);
    EXPECT_EQ(r.numerator(), c.n);
    EXPECT_EQ(r.denominator(), c.d);
  }
  EXPECT_THROW(ConvertTime(_QXTime64{1, 0}), boost::bad_rational);
  // A positive denominator would require negating INT64_MIN, and 2^63 does not fit in int64, so
  // this throws just as a zero denominator does.
  EXPECT_THROW(ConvertTime(_QXTime64{INT64_MIN, -1}), boost::bad_rational);
  _QXTime64 t = ConvertTime(RatioTime(-3, 7));
  EXPECT_EQ(t.numerator, -3);
  EXPECT_EQ(t.denominator, 7);
}

TEST(Conversions, RectsWrapWithoutUndefinedBehaviour) {
  // QXRect holds edges while RectT holds an origin and a size: 110 - 10 = 100 wide and 70 - 20 =
  // 50 high. The way back adds the origin again.
  auto r = ConvertRect(QXRect{10, 20, 110, 70});
  EXPECT_EQ(r, tovcore::geom::RectT<int>(10, 20, 100, 50));
  QXRect back = ConvertRect(r);
  EXPECT_EQ(back.right, 110);
  EXPECT_EQ(back.bottom, 70);
  // INT32_MAX - INT32_MIN is 2^32 - 1, which wraps to -1 in 32 bits. A plain int subtraction would
  // overflow, which is undefined behaviour.
  auto wide = ConvertRect(QXRect{INT32_MIN, 0, INT32_MAX, 0});
  EXPECT_EQ(wide.width, -1);  // two's-complement difference
}

TEST(Conversions, PixelPropertiesPackAndUnpack) {
  QXPixelProperties p{};
  // A value too large for its field is masked, not spilled into the next one: 9 & 7 = 1, which
  // lands at bit 1 and makes the word 2.
  p.bits1to3 = 9;
  EXPECT_EQ(ConvertPixelProperties(p), 1u << 1);
  // Every value here fits its field, so packing and unpacking must give back the same bytes.
  QXPixelProperties all{1, 5, 1, 0, 1, 6, 2, 1, 0, 11, 1};
  QXPixelProperties again = ConvertPixelProperties(ConvertPixelProperties(all));
  EXPECT_EQ(std::memcmp(&all, &again, sizeof all), 0);
  EXPECT_EQ(ConvertPixelProperties(0xFFF00000u).bits18to19, 0u);  // bits above 19 are ignored
}

TEST(Conversions, PixelFormatFromProperties) {
  // A known format's word names it, with bits 18-19 set to 01.
  QXPixelProperties bgra = ConvertPixelProperties(mt::kPixelFormat_BGRA_4444_8u.properties & ~(3u << 18));
  EXPECT_EQ(PixelFormatFromProperties(bgra), mt::kPixelFormat_BGRA_4444_8u);
  // An all-zero record is not an error: it yields name 0 with the Any properties, unlike the
  // unknown component type below, which yields the Invalid pair.
  EXPECT_EQ(PixelFormatFromProperties(QXPixelProperties{}), mt::PixelFormat(0, mt::kPixelFormatProperties_Any));
  QXPixelProperties bad{};
  bad.bits7to9 = 3;  // no component type
  EXPECT_EQ(PixelFormatFromProperties(bad),
            mt::PixelFormat(mt::kPixelFormatName_Invalid, mt::kPixelFormatProperties_Invalid));
}

TEST(Conversions, ChannelLayoutsHoldTenChannels) {
  // Two more channels than the record can hold. Channel i has the value i + 1, so the last one
  // kept, at index 9, is 10, and the count is cut to match.
  std::vector<mt::AudioChannelDescription> twelve(12);
  for (int i = 0; i < 12; ++i) twelve[i] = uint32_t(i + 1);
  QXAudioChannelLayout layout{};
  ConvertAudioChannelLayout(twelve, layout);
  EXPECT_EQ(layout.count, 10u);
  EXPECT_EQ(layout.channels[9], 10u);
  layout.count = 200;  // over-long counts read ten
  // The leftover 7 shows that the output is replaced, not appended to: ten entries come out, not
  // eleven.
  std::vector<mt::AudioChannelDescription> out{7};
  ConvertAudioChannelLayout(layout, out);
  EXPECT_EQ(out.size(), 10u);
  // A count of zero must also clear the ten entries left by the previous call.
  layout.count = 0;
  ConvertAudioChannelLayout(layout, out);
  EXPECT_TRUE(out.empty());
}

TEST(Conversions, SourceInfoToC) {
  corvane::SourceInfo s;
  s.mHasVideo = false;
  // Longer than the 128 units of the C name field. The name is cut and fills the field to its last
  // unit, leaving no terminator, so a reader must stop at 128.
  s.mName = std::u16string(200, u'n');
  QXSourceInfo c;
  std::memset(&c, 0xAB, sizeof c);
  ConvertSourceInfo(s, c);
  EXPECT_EQ(c.frameRate.numerator, 8467200000LL);  // 30 fps for a source without video
  EXPECT_EQ(c.frameRate.denominator, 254016000000LL);
  QXPixelProperties zero{};
  EXPECT_EQ(std::memcmp(&c.pixelProperties, &zero, sizeof zero), 0);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(c.name[i], u'n');
  s.mName = u"short";
  ConvertSourceInfo(s, c);
  EXPECT_EQ(c.name[4], u't');
  // The rest of the field is zeroed, which also clears the n's left by the first conversion.
  for (int i = 5; i < 128; ++i) EXPECT_EQ(c.name[i], 0);
  // With video present the source's own rate is used, here 10160640000 ticks or 25 fps, instead of
  // the 30 fps default.
  s.mHasVideo = true;
  s.mFrameRate = mt::FrameRate(10160640000LL);
  ConvertSourceInfo(s, c);
  EXPECT_EQ(c.frameRate.numerator, 10160640000LL);
}

TEST(Conversions, SourceInfoToTheLink) {
  QXSourceInfo c;
  std::memset(&c, 0, sizeof c);
  c.duration = {10, 4};
  // After the memset these times would be 0/0, and a zero denominator throws, so each needs a
  // valid one before the conversion.
  c.currentTime = c.workInPoint = c.workOutPoint = c.startTime = {0, 1};
  c.frameRate = {1, 25};
  c.frameRect = {0, 0, 640, 480};
  c.alphaMatteColorG = 0.25f;
  corvane::SourceInfo a, b;
  a.mName = b.mName = u"kept";
  ConvertSourceInfo(c, a);
  ConvertSourceInfo(c, b);
  // Each conversion makes a new content state, even from an identical record, so two results are
  // never equal in this member.
  EXPECT_NE(a.mInitialContentState, b.mInitialContentState);
  EXPECT_EQ(a.mDuration, RatioTime(5, 2));
  EXPECT_EQ(a.mFrameRate.GetTicks(), 10160640000LL);
  EXPECT_EQ(a.mFrameSize, tovcore::geom::RectT<int>(0, 0, 640, 480));
  EXPECT_EQ(a.mName, u"kept");  // members the record does not carry keep their values
  ASSERT_EQ(a.mPixelFormatList.size(), 1u);
  // One bad time is enough to make the whole conversion throw.
  c.startTime = {1, 0};
  EXPECT_THROW(ConvertSourceInfo(c, a), boost::bad_rational);
}

// Every field set to a value of its own, so a field copied to the wrong place shows.
TEST(Conversions, SourceInfoToTheLinkFieldByField) {
  QXSourceInfo c;
  std::memset(&c, 0, sizeof c);
  c.id = ConvertGUID(tovcore::utility::Guid::CreateUnique());
  // The fractions are given unreduced on purpose, so the checks also show reduction: 6/4 arrives
  // as 3/2, 3/9 as 1/3 and 4/10 as 2/5.
  c.duration = {6, 4};
  c.pixelAspectRatio = {4, 6};
  c.alphaChannelType = 7;
  c.frameRect = {1, 2, 11, 22};
  c.frameRate = {1, 25};
  c.pixelProperties = ConvertPixelProperties(mt::kPixelFormat_BGRP_4444_8u.properties);
  c.fieldType = 2;
  c.nativeFieldType = 1;
  c.audioChannelLayout.count = 2;
  c.audioChannelLayout.channels[0] = mt::kAudioChannel_Left;
  c.audioChannelLayout.channels[1] = mt::kAudioChannel_Right;
  c.audioSampleRate = {1, 48000};
  c.hasAudio = 1;
  c.hasVideo = 1;
  c.currentTime = {2, 8};
  c.workInPoint = {3, 9};
  c.workOutPoint = {4, 10};
  c.alphaMatteColorR = 0.125f;
  c.alphaMatteColorG = 0.25f;
  c.alphaMatteColorB = 0.5f;
  c.startTime = {5, 10};
  c.isDropFrame = 0;
  // A name in the record is not carried over: mName must still read "kept" afterwards.
  c.name[0] = u'z';
  corvane::SourceInfo l;
  l.mName = u"kept";
  // Set to non-default values so that a conversion which resets the whole object would be noticed.
  l.mIsMedia = true;
  l.mInPoint = RatioTime(7, 1);
  ConvertSourceInfo(c, l);
  EXPECT_EQ(std::memcmp(&l.mID, &c.id, 16), 0);
  EXPECT_EQ(l.mDuration, RatioTime(3, 2));
  EXPECT_EQ(l.mPixelAspectRatio, mt::PixelAspectRatio(2, 3));
  EXPECT_EQ(l.mAlphaChannelType, 7);
  // The edges 1, 2, 11, 22 become origin (1, 2) and size 10 by 20.
  EXPECT_EQ(l.mFrameSize, tovcore::geom::RectT<int>(1, 2, 10, 20));
  EXPECT_EQ(l.mFrameRate.GetTicks(), 10160640000LL);
  ASSERT_EQ(l.mPixelFormatList.size(), 1u);
  EXPECT_EQ(l.mPixelFormatList[0], mt::kPixelFormat_BGRP_4444_8u);
  EXPECT_EQ(l.mFieldType, 2);
  EXPECT_EQ(l.mNativeFieldType, 1);
  EXPECT_EQ(l.mAudioChannelLayout,
            (std::vector<mt::AudioChannelDescription>{mt::kAudioChannel_Left, mt::kAudioChannel_Right}));
  // One sample at 48000 per second lasts 254016000000 / 48000 = 5292000 ticks.
  EXPECT_EQ(l.mAudioSampleRate.GetTicks(), 5292000LL);
  EXPECT_TRUE(l.mHasAudio);
  EXPECT_TRUE(l.mHasVideo);
  EXPECT_EQ(l.mCurrentTime, RatioTime(1, 4));
  EXPECT_EQ(l.mWorkInPoint, RatioTime(1, 3));
  EXPECT_EQ(l.mWorkOutPoint, RatioTime(2, 5));
  EXPECT_EQ(l.mAlphaMatteColorR, 0.125f);
  EXPECT_EQ(l.mAlphaMatteColorG, 0.25f);
  EXPECT_EQ(l.mAlphaMatteColorB, 0.5f);
  EXPECT_EQ(l.mStartTime, RatioTime(1, 2));
  EXPECT_FALSE(l.mIsDropFrame);
  EXPECT_FALSE(l.mInitialContentState.IsNull());
  // What the record does not carry keeps its value.
  EXPECT_EQ(l.mName, u"kept");
  EXPECT_TRUE(l.mIsMedia);
  EXPECT_EQ(l.mInPoint, RatioTime(7, 1));
}

TEST(Conversions, SourceInfoToCFieldByField) {
  corvane::SourceInfo l;
  l.mID = tovcore::utility::Guid::CreateUnique();
  l.mDuration = RatioTime(3, 2);
  l.mPixelAspectRatio = mt::PixelAspectRatio(10, 11);
  l.mAlphaChannelType = 5;
  l.mFrameSize = tovcore::geom::RectT<int>(1, 2, 10, 20);
  l.mFrameRate = mt::FrameRate(10160640000LL);
  // The record has room for one pixel format, so two are given to show which of them is taken.
  l.mPixelFormatList = {mt::kPixelFormat_BGRX_4444_32f, mt::kPixelFormat_BGRA_4444_8u};
  l.mFieldType = 1;
  l.mNativeFieldType = 2;
  l.mAudioChannelLayout = {mt::kAudioChannel_Center};
  // 254016000000 / 44100 = 5760000, the length of one sample at 44.1 kHz.
  l.mAudioSampleRate = mt::FrameRate(5760000LL);
  l.mHasAudio = true;
  l.mHasVideo = true;
  l.mCurrentTime = RatioTime(1, 4);
  l.mWorkInPoint = RatioTime(1, 3);
  l.mWorkOutPoint = RatioTime(2, 5);
  l.mAlphaMatteColorR = 0.125f;
  l.mAlphaMatteColorG = 0.25f;
  l.mAlphaMatteColorB = 0.5f;
  l.mStartTime = RatioTime(1, 2);
  l.mIsDropFrame = false;
  l.mName = u"ab";
  QXSourceInfo c;
  std::memset(&c, 0xAB, sizeof c);
  ConvertSourceInfo(l, c);
  EXPECT_EQ(std::memcmp(&c.id, &l.mID, 16), 0);
  EXPECT_EQ(c.duration.numerator, 3);
  EXPECT_EQ(c.duration.denominator, 2);
  EXPECT_EQ(c.pixelAspectRatio.numerator, 10u);
  EXPECT_EQ(c.pixelAspectRatio.denominator, 11u);
  EXPECT_EQ(c.alphaChannelType, 5);
  EXPECT_EQ(c.frameRect.left, 1);
  EXPECT_EQ(c.frameRect.top, 2);
  // The right edge is left plus width, 1 + 10, and the bottom is 2 + 20.
  EXPECT_EQ(c.frameRect.right, 11);
  EXPECT_EQ(c.frameRect.bottom, 22);
  EXPECT_EQ(c.frameRate.numerator, 10160640000LL);
  EXPECT_EQ(c.frameRate.denominator, 254016000000LL);
  EXPECT_EQ(ConvertPixelProperties(c.pixelProperties), mt::kPixelFormat_BGRX_4444_32f.properties);  // the first format
  EXPECT_EQ(c.fieldType, 1);
  EXPECT_EQ(c.nativeFieldType, 2);
  EXPECT_EQ(c.audioChannelLayout.count, 1u);
  EXPECT_EQ(c.audioChannelLayout.channels[0], uint32_t(mt::kAudioChannel_Center));
  EXPECT_EQ(c.audioSampleRate.numerator, 5760000LL);
  EXPECT_EQ(c.audioSampleRate.denominator, 254016000000LL);
  EXPECT_EQ(c.hasAudio, 1);
  EXPECT_EQ(c.hasVideo, 1);
  EXPECT_EQ(c.currentTime.numerator, 1);
  EXPECT_EQ(c.currentTime.denominator, 4);
  EXPECT_EQ(c.workInPoint.denominator, 3);
  EXPECT_EQ(c.workOutPoint.numerator, 2);
  EXPECT_EQ(c.workOutPoint.denominator, 5);
  EXPECT_EQ(c.alphaMatteColorR, 0.125f);
  EXPECT_EQ(c.alphaMatteColorG, 0.25f);
  EXPECT_EQ(c.alphaMatteColorB, 0.5f);
  EXPECT_EQ(c.startTime.numerator, 1);
  EXPECT_EQ(c.startTime.denominator, 2);
  EXPECT_EQ(c.isDropFrame, 0);
  EXPECT_EQ(c.name[0], u'a');
  EXPECT_EQ(c.name[1], u'b');
  EXPECT_EQ(c.name[2], 0);
}

TEST(Conversions, RenderOptionsChooseAFormat) {
  using namespace tovmediatypes;
  // The three format fields together pick one format. A combination that matches none, such as {7,
  // 7, 1}, falls back to 8-bit BGRA instead of failing.
  struct {
    uint32_t b1to3, b7to9, b13;
    PixelFormat want;
  } cases[] = {
      {1, 0, 0, kPixelFormat_BGRA_4444_8u},  // 0 stands for 3
      {1, 4, 0, kPixelFormat_BGRP_4444_8u},  {3, 5, 1, kPixelFormat_BGRX_4444_32f_Linear},
      {2, 3, 0, kPixelFormat_BGRA_4444_15u}, {7, 7, 1, kPixelFormat_BGRA_4444_8u},  // no match
  };
  for (const auto& c : cases) {
    QXVideoRenderOptions o{};
    o.formatBits1to3 = c.b1to3;
    o.formatBits7to9 = c.b7to9;
    o.formatBit13 = c.b13;
    o.width = 320;
    o.height = 240;
    // The value is 2 rather than 1, so the check below shows that the flag is not compared with 1.
    o.renderBackground = 2;
    corvane::VideoRenderOptions link;
    ConvertVideoRenderOptions(o, link);
    ASSERT_EQ(link.GetPixelFormats().size(), 1u);
    EXPECT_EQ(link.GetPixelFormats()[0], c.want) << c.b1to3 << c.b7to9 << c.b13;
    EXPECT_EQ(link.GetBounds(), std::make_pair(320, 240));
    EXPECT_TRUE(link.GetRenderBackgroundColor());
  }
  // The other direction fills in size and downsampling but has no format to write, so the caller's
  // format fields must survive.
  corvane::VideoRenderOptions link;
  link.SetBounds(10, 20);
  link.SetDownsampleFactor(2, 3);
  QXVideoRenderOptions o{};
  o.formatBits1to3 = 5;
  ConvertVideoRenderOptions(link, o);
  EXPECT_EQ(o.formatBits1to3, 5u);  // the format words stay
  EXPECT_EQ(o.width, 10);
  EXPECT_EQ(o.downsampleY, 3);
  QXVideoRenderOptions p = o;
  EXPECT_TRUE(p == o);
  // Equality has to take this field into account, not just the size and format.
  p.renderBackground = 1;
  EXPECT_FALSE(p == o);
}

TEST(Conversions, VideoHeaderToInfo) {
  mt::VideoFrameHeader h;
  std::memset(&h, 0, sizeof h);
  h.formatProperties = mt::kPixelFormat_BGRA_4444_8u.properties;
  // The header stores edges, as the record does, so they are copied as they stand, with no width
  // added.
  h.boundsLeft = 3;
  h.boundsTop = 4;
  h.boundsRight = 64;
  h.boundsBottom = 32;
  h.fieldType = 2;
  h.parNumerator = 10;
  h.parDenominator = 11;
  // Larger than 61 pixels * 4 bytes = 244, so the row size must come from the header and not be
  // computed from the bounds.
  h.rowBytes = 256;
  QXVideoFrameInfo info;
  std::memset(&info, 0xAB, sizeof info);
  VideoHeaderToInfo(h, info);
  EXPECT_EQ(ConvertPixelProperties(info.pixelProperties), mt::kPixelFormat_BGRA_4444_8u.properties);
  EXPECT_EQ(info.bounds.left, 3);
  EXPECT_EQ(info.bounds.top, 4);
  EXPECT_EQ(info.bounds.right, 64);
  EXPECT_EQ(info.bounds.bottom, 32);
  EXPECT_EQ(info.fieldType, 2);
  EXPECT_EQ(info.pixelAspectNumerator, 10u);
  EXPECT_EQ(info.pixelAspectDenominator, 11u);
  EXPECT_EQ(info.rowBytes, 256);
  EXPECT_EQ(info.sameRowOrder, 1);
  // Same order only for a packed layout (bits 7-9 set), no subsampling
  // (bits 10-11 clear) and bits 18-19 exactly 01.
  const uint32_t base = mt::kPixelFormat_BGRA_4444_8u.properties;
  const struct {
    uint32_t word;
    int same;
  } rules[] = {
      {base, 1},
      {base & ~(7u << 7), 0},
      {base | (1u << 10), 0},
      {base | (2u << 10), 0},
      {base & ~(3u << 18), 0},
      {(base & ~(3u << 18)) | (2u << 18), 0},
      {base | (3u << 18), 0},
  };
  // Only the property word changes between rows. The same info is reused, so sameRowOrder has to
  // be written on every call, for 0 as well as for 1.
  for (const auto& r : rules) {
    h.formatProperties = r.word;
    VideoHeaderToInfo(h, info);
    EXPECT_EQ(info.sameRowOrder, r.same) << std::hex << r.word;
  }
}
