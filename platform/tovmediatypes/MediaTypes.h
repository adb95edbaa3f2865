// Time and picture types of the media-type framework.
#pragma once
#include <cstdint>
#include <limits>

#include <boost/rational.hpp>

namespace tovmediatypes {

// Media positions and durations count this many ticks per second.
constexpr int64_t kTicksPerSecond = 254016000000LL;
// The unset tick count.
constexpr int64_t kTicksUnset = std::numeric_limits<int64_t>::max();

// The duration of one frame or sample, in ticks. The largest value means unset.
class FrameRate {
 public:
  FrameRate() = default;
  explicit FrameRate(int64_t ticks) : mTicks(ticks) {}
  int64_t GetTicks() const { return mTicks; }
  bool IsUnset() const { return mTicks == kTicksUnset; }
  // Frames or samples per second; 0 when unset or not positive.
  double GetRate() const { return (IsUnset() || mTicks <= 0) ? 0.0 : double(kTicksPerSecond) / double(mTicks); }
  bool operator==(const FrameRate& o) const { return mTicks == o.mTicks; }
  bool operator!=(const FrameRate& o) const { return mTicks != o.mTicks; }

 private:
  int64_t mTicks = kTicksUnset;
};

// Sample durations of the common audio rates.
constexpr int64_t kFrameRate_Audio48000 = kTicksPerSecond / 48000;  // 5292000 ticks
constexpr int64_t kFrameRate_Audio44100 = kTicksPerSecond / 44100;  // 5760000 ticks

// A pixel aspect ratio, kept in lowest terms. A zero denominator is not
// representable: it is stored as 1:1.
class PixelAspectRatio {
 public:
  PixelAspectRatio() = default;
  PixelAspectRatio(uint32_t numerator, uint32_t denominator);
  uint32_t GetNumerator() const { return mNumerator; }
  uint32_t GetDenominator() const { return mDenominator; }
  double GetValue() const { return double(mNumerator) / double(mDenominator); }
  bool operator==(const PixelAspectRatio& o) const {
    return mNumerator == o.mNumerator && mDenominator == o.mDenominator;
  }

 private:
  uint32_t mNumerator = 1;
  uint32_t mDenominator = 1;
};

// One audio channel's role, a 32-bit value.
using AudioChannelDescription = uint32_t;
enum : AudioChannelDescription {
  kAudioChannel_Unused = 0,
  kAudioChannel_Left = 1,
  kAudioChannel_Right = 2,
  kAudioChannel_Center = 3,
  kAudioChannel_LFE = 4,
  kAudioChannel_LeftSurround = 5,
  kAudioChannel_RightSurround = 6,
  kAudioChannel_Mono = 100,
};

enum RenderQuality : uint32_t {
  kRenderQuality_Draft = 0,
  kRenderQuality_Low = 1,
  kRenderQuality_Medium = 2,
  kRenderQuality_High = 3,
  kRenderQuality_Max = 4,
};

enum FieldType : int32_t {
  kFieldType_Progressive = 0,
  kFieldType_UpperFirst = 1,
  kFieldType_LowerFirst = 2,
  kFieldType_Unknown = 3,
};

// Seconds as a rational, the form media-link render times travel in.
using RatioTime = boost::rational<int64_t>;
// A tick count as seconds (ticks over the tick rate, in lowest terms); the
// unset count gives the framework's invalid time.
RatioTime TicksToRatioTime(int64_t ticks);
// Ticks of a rational time, truncated toward zero; kTicksUnset when the
// result does not fit.
int64_t RatioTimeToTicks(const RatioTime& t);

}  // namespace tovmediatypes
