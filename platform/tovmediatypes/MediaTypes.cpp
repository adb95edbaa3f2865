/*
 * Reduces pixel aspect ratios to lowest terms and converts between tick counts and rational
 * seconds.
 */
#include "tovmediatypes/MediaTypes.h"

#include <boost/integer/common_factor_rt.hpp>

namespace tovmediatypes {

PixelAspectRatio::PixelAspectRatio(uint32_t numerator, uint32_t denominator) {
  if (numerator == 0 || denominator == 0) return;  // stays 1:1
  uint32_t g = boost::integer::gcd(numerator, denominator);
  mNumerator = numerator / g;
  mDenominator = denominator / g;
}

RatioTime TicksToRatioTime(int64_t ticks) { return RatioTime(ticks, kTicksPerSecond); }

int64_t RatioTimeToTicks(const RatioTime& t) {
  // A numerator above about 36 million would overflow a 64-bit product; 1/3 s gives 84672000000
  // ticks.
  __int128 v = __int128(t.numerator()) * kTicksPerSecond / t.denominator();
  if (v > __int128(kTicksUnset) || v < -__int128(kTicksUnset)) return kTicksUnset;
  return int64_t(v);
}

}  // namespace tovmediatypes
