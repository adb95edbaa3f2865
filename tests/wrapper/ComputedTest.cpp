// The comparisons the C layer computes itself, with no dispatcher at all.
#include <gtest/gtest.h>

#include "vistarix/Vistaro.h"

namespace {

// The loader finds no dispatcher, so Vistaro_initWrapped reports false in both tests below, and
// any comparison that needed a dispatcher could not give the right answer.
VistaroFunction NoDispatcher(VistaroFunctionLocator) { return nullptr; }

TEST(ComputedTest, TimeComparisonsWorkOnQuotientsAsDoubles) {
  ASSERT_FALSE(Vistaro_initWrapped(&NoDispatcher));
  // From 2^53 on, a double no longer holds every integer: 2^53 + 1 lies halfway between two
  // doubles and rounds to the even one, 2^53.
  const int64_t big = int64_t(1) << 53;
  // All five answers are written out for each pair because none can be derived by negating
  // another: with 0/0 even LE and GE are false, so LE is not simply the opposite of GT.
  struct Case {
    _QXTime64 a, b;
    bool lt, gt, le, ge, eq;
  } cases[] = {
      {{1, 3}, {2, 6}, false, false, true, true, true},  // equal without normalising
      {{1, 3}, {1, 2}, true, false, true, false, false},
      {{-1, 2}, {1, -2}, false, false, true, true, true},  // signs on either side
      {{1, 0}, {1, 1}, false, true, false, true, false},   // +infinity
      {{1, 0}, {1000000, 1}, false, true, false, true, false},
      {{-1, 0}, {-1000000, 1}, true, false, true, false, false},  // -infinity
      {{1, 0}, {2, 0}, false, false, true, true, true},           // both +infinity
      {{0, 0}, {0, 0}, false, false, false, false, false},        // not a number: all false
      {{0, 0}, {1, 1}, false, false, false, false, false},
      {{1, 1}, {0, 0}, false, false, false, false, false},
      // Beyond 2^53 two different times round to the same double.
      {{big + 1, 1}, {big, 1}, false, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.numerator << "/" << c.a.denominator << " vs " << c.b.numerator << "/"
                                    << c.b.denominator);
    EXPECT_EQ(QXTime_LT(&c.a, &c.b), c.lt);
    EXPECT_EQ(QXTime_GT(&c.a, &c.b), c.gt);
    EXPECT_EQ(QXTime_LE(&c.a, &c.b), c.le);
    EXPECT_EQ(QXTime_GE(&c.a, &c.b), c.ge);
    EXPECT_EQ(QXTime_EQ(&c.a, &c.b), c.eq);
  }
}

TEST(ComputedTest, IdentifiersCompareAllSixteenBytes) {
  ASSERT_FALSE(Vistaro_initWrapped(&NoDispatcher));
  const _QXGUID a = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_TRUE(QXGUID_EQ(&a, &a));
  for (int byte = 0; byte < 16; ++byte) {
    _QXGUID b = a;
    // Flipping one bit per pass shows that a difference in any single byte is enough.
    reinterpret_cast<unsigned char*>(&b)[byte] ^= 0x01;
    EXPECT_FALSE(QXGUID_EQ(&a, &b)) << "byte " << byte;
  }
}

}  // namespace
