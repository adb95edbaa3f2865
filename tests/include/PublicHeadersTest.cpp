// The public headers compiled together as C++ (and, in PublicHeaders.c, as
// C): every record has the same size and alignment in both languages, and
// the request records a C host fills reach C++ with their fields in place.
#include <gtest/gtest.h>

#include <cstring>

#include "PublicRecords.h"

namespace {

#define VX_CXX_LAYOUT(T) {#T, sizeof(T), alignof(T)},
const VxRecordLayout kCxxRecordLayouts[] = {VX_PUBLIC_RECORDS(VX_CXX_LAYOUT)};

TEST(PublicHeaders, RecordsLayOutAlikeInCAndCxx) {
  const size_t count = sizeof kCxxRecordLayouts / sizeof kCxxRecordLayouts[0];
  ASSERT_EQ(kVxCRecordLayoutCount, count);
  for (size_t i = 0; i < count; ++i) {
    const VxRecordLayout& c = kVxCRecordLayouts[i];
    const VxRecordLayout& cxx = kCxxRecordLayouts[i];
    ASSERT_STREQ(c.name, cxx.name);
    EXPECT_EQ(c.size, cxx.size) << cxx.name;
    EXPECT_EQ(c.align, cxx.align) << cxx.name;
  }
}

TEST(PublicHeaders, RequestRecordsFilledInC) {
  _QXGetFrameOptions frame;
  QXVideoRenderRequestInfo render;
  std::memset(&frame, 0xAB, sizeof frame);
  std::memset(&render, 0xAB, sizeof render);
  ASSERT_EQ(VxFillRecordsInC(&frame, &render), 0);
  EXPECT_EQ(frame.time.numerator, 3);
  EXPECT_EQ(frame.time.denominator, 2);
  EXPECT_EQ(frame.width, 640);
  EXPECT_EQ(frame.height, 360);
  EXPECT_EQ(frame.pixelSelector, 1u);
  EXPECT_EQ(render.session.data1, 0x11111111u);
  EXPECT_EQ(render.request.data1, 0x22222222u);
  EXPECT_EQ(render.time.denominator, 30);
  EXPECT_EQ(render.options.width, 1920);
  EXPECT_EQ(render.options.height, 1080);
}

}  // namespace
