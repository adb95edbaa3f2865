/*
 * Converts between the host's plain structures and the engine's media types, in both directions,
 * and does exact arithmetic on rational times. Times from the host and arithmetic results pass
 * through one reduction step, which works in 128 bits and throws boost::bad_rational for a zero
 * denominator or a result too large for 64 bits. Rates do not throw: one that cannot be expressed
 * becomes the unset tick value. The source-info conversions are built from the smaller ones field
 * by field, so a bad time in a host record throws with the earlier fields already written. No
 * mutable state is shared between calls.
 */
#include "base/KroffTypes.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Vistarix {
namespace {

using int128 = __int128;
constexpr int64_t kTicks = tovmediatypes::kTicksPerSecond;
constexpr int64_t kUnset = tovmediatypes::kTicksUnset;

// This and the overflow below throw the same type, so one catch of boost::bad_rational covers
// both.
[[noreturn]] void ZeroDenominator() { throw boost::bad_rational("bad rational: zero denominator"); }
[[noreturn]] void Overflow() { throw boost::bad_rational("bad rational: 64-bit overflow"); }

int128 Abs(int128 v) { return v < 0 ? -v : v; }
// Euclid's algorithm on absolute values, so the result is never negative: 12 and -18 give 6. Two
// zeros would give 0, which Normalise rules out before it divides.
int128 Gcd(int128 a, int128 b) {
  a = Abs(a);
  b = Abs(b);
  while (b != 0) {
    int128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Lowest terms with a positive denominator, checked to fit 64 bits.
_QXTime64 Normalise(int128 n, int128 d) {
  if (d == 0) ZeroDenominator();
  // Zero has the single form 0/1, whatever its denominator was.
  if (n == 0) return _QXTime64{0, 1};
  int128 g = Gcd(n, d);
  n /= g;
  d /= g;
  // The sign moves to the numerator: 6/-4 is reduced to 3/-2 and then becomes -3/2.
  if (d < 0) {
    n = -n;
    d = -d;
  }
  // The range is checked after reduction, so large products that cancel still pass. The
  // denominator is positive by now and needs an upper limit only.
  const int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (n < lo || n > hi || d > hi) Overflow();
  return _QXTime64{int64_t(n), int64_t(d)};
}

_QXTime64 Norm(const _QXTime64& t) { return Normalise(t.numerator, t.denominator); }

}  // namespace

_QXGUID ConvertGUID(const tovcore::utility::Guid& guid) {
  _QXGUID out;
  static_assert(sizeof(out) == sizeof(guid), "both identifiers are 16 bytes");
  std::memcpy(&out, &guid, sizeof out);
  return out;
}

tovcore::utility::Guid ConvertGUID(const _QXGUID& guid) {
  tovcore::utility::Guid out;
  // The sizes are known to match from the static_assert in the overload above.
  std::memcpy(static_cast<void*>(&out), &guid, sizeof guid);
  return out;
}

// Reduced before the rational is built, so 2/-4 arrives as -1/2 and a zero denominator throws
// here.
RatioTime ConvertTime(const _QXTime64& time) {
  _QXTime64 n = Norm(time);
  return RatioTime(n.numerator, n.denominator);
}

_QXTime64 ConvertTime(const RatioTime& time) { return _QXTime64{time.numerator(), time.denominator()}; }

// The fraction is the length of one frame or sample in seconds, and the result is that length in
// ticks: 1/25 gives a twenty-fifth of kTicks.
tovmediatypes::FrameRate ConvertFrameRate(const _QXRate64& rate) {
  const int64_t a = rate.numerator, b = rate.denominator;
  // Already in ticks: taken as it is, without the rounding of the double path. The reverse
  // conversion writes this denominator, so a round trip is exact. A numerator of 0 stays 0 ticks
  // here, but is unset with other denominators.
  if (b == kTicks) return tovmediatypes::FrameRate(a);
  if (a == 0) return tovmediatypes::FrameRate(kUnset);
  const double q = double(b) / double(a);
  // A zero denominator ends here, before it would be divided by.
  if (q == 0.0) return tovmediatypes::FrameRate(kUnset);
  const double ticks = double(kTicks) / q;
  // Truncated toward zero. A tick count that is not finite or does not fit
  // 64 bits is unset (the conversion would otherwise be undefined).
  if (!std::isfinite(ticks) || ticks < -9223372036854775808.0 || ticks >= 9223372036854775808.0)
    return tovmediatypes::FrameRate(kUnset);
  return tovmediatypes::FrameRate(int64_t(ticks));
}

_QXRate64 ConvertFrameRate(const tovmediatypes::FrameRate& rate) { return _QXRate64{rate.GetTicks(), kTicks}; }

// Edges become origin and size: left 10, top 20, right 110, bottom 70 give x 10, y 20, width 100,
// height 50.
tovcore::geom::RectT<int> ConvertRect(const QXRect& r) {
  // Differences in two's complement: computed wide, narrowed through uint32.
  auto diff = [](int32_t a, int32_t b) { return int32_t(uint32_t(int64_t(a) - int64_t(b))); };
  return tovcore::geom::RectT<int>(r.left, r.top, diff(r.right, r.left), diff(r.bottom, r.top));
}

// Wraps the same way as the differences above, so even an overflowing size gives its edges back:
// left -2147483648 and right 1 make width -2147483647, and the sum wraps to 1 again.
QXRect ConvertRect(const tovcore::geom::RectT<int>& r) {
  auto sum = [](int32_t a, int32_t b) { return int32_t(uint32_t(int64_t(a) + int64_t(b))); };
  return QXRect{r.x, r.y, sum(r.x, r.width), sum(r.y, r.height)};
}

tovmediatypes::PixelAspectRatio ConvertPAR(const _QXPixelAspectRatio& par) {
  return tovmediatypes::PixelAspectRatio(par.numerator, par.denominator);
}

_QXPixelAspectRatio ConvertPAR(const tovmediatypes::PixelAspectRatio& par) {
  return _QXPixelAspectRatio{par.GetNumerator(), par.GetDenominator()};
}

void ConvertAudioChannelLayout(const QXAudioChannelLayout& layout,
                               std::vector<tovmediatypes::AudioChannelDescription>& out) {
  out.clear();
  // The host's count is cut to the array's capacity, so the loop never reads past the channels.
  const uint64_t count = layout.count > QX_MAX_AUDIO_CHANNELS ? QX_MAX_AUDIO_CHANNELS : layout.count;
  for (uint64_t i = 0; i < count; ++i) out.push_back(layout.channels[i]);
}

void ConvertAudioChannelLayout(const std::vector<tovmediatypes::AudioChannelDescription>& channels,
                               QXAudioChannelLayout& out) {
  const size_t count = channels.size() > QX_MAX_AUDIO_CHANNELS ? QX_MAX_AUDIO_CHANNELS : channels.size();
  // Entries past the count keep their old contents; a caller that wants them zero clears the
  // layout first, as ConvertSourceInfo does.
  out.count = count;
  for (size_t i = 0; i < count; ++i) out.channels[i] = channels[i];
}

// Each field is shifted down and masked to its width; bits 20 and up are dropped. For example,
// 0x186 gives 3 in bits1to3 and 3 in bits7to9.
QXPixelProperties ConvertPixelProperties(const tovmediatypes::PixelFormatProperties& w) {
  QXPixelProperties p;
  p.bit0 = w & 1u;
  p.bits1to3 = (w >> 1) & 7u;
  p.bit4 = (w >> 4) & 1u;
  p.bit5 = (w >> 5) & 1u;
  p.bit6 = (w >> 6) & 1u;
  p.bits7to9 = (w >> 7) & 7u;
  p.bits10to11 = (w >> 10) & 3u;
  p.bit12 = (w >> 12) & 1u;
  p.bit13 = (w >> 13) & 1u;
  p.bits14to17 = (w >> 14) & 15u;
  p.bits18to19 = (w >> 18) & 3u;
  return p;
}

tovmediatypes::PixelFormatProperties ConvertPixelProperties(const QXPixelProperties& p) {
  // The masks keep a value wider than its field from spilling into its neighbours.
  return (p.bit0 & 1u) | (p.bits1to3 & 7u) << 1 | (p.bit4 & 1u) << 4 | (p.bit5 & 1u) << 5 | (p.bit6 & 1u) << 6 |
         (p.bits7to9 & 7u) << 7 | (p.bits10to11 & 3u) << 10 | (p.bit12 & 1u) << 12 | (p.bit13 & 1u) << 13 |
         (p.bits14to17 & 15u) << 14 | (p.bits18to19 & 3u) << 18;
}

tovmediatypes::PixelFormat PixelFormatFromProperties(const QXPixelProperties& props) {
  const uint32_t word = ConvertPixelProperties(props);
  const uint32_t name = tovmediatypes::GuessNameForProperties(word);
  // Without a name the format matches on any properties, and the word is not used.
  if (name == 0) return tovmediatypes::PixelFormat(0, tovmediatypes::kPixelFormatProperties_Any);
  if (name == tovmediatypes::kPixelFormatName_Invalid)
    return tovmediatypes::PixelFormat(name, tovmediatypes::kPixelFormatProperties_Invalid);
  // Bits 18 and 19 are forced to the value 1 whatever the host passed, the value SameRowOrder
  // requires: 3 in that field becomes 1.
  return tovmediatypes::PixelFormat(name, (word & ~(3u << 18)) | (1u << 18));
}

void ConvertSourceInfo(const QXSourceInfo& in, corvane::SourceInfo& out) {
  out.mID = ConvertGUID(in.id);
  out.mDuration = ConvertTime(in.duration);
  out.mPixelAspectRatio = ConvertPAR(in.pixelAspectRatio);
  out.mAlphaChannelType = in.alphaChannelType;
  out.mFrameSize = ConvertRect(in.frameRect);
  out.mFrameRate = ConvertFrameRate(in.frameRate);
  out.mPixelFormatList.clear();
  out.mPixelFormatList.push_back(PixelFormatFromProperties(in.pixelProperties));
  out.mFieldType = in.fieldType;
  out.mNativeFieldType = in.nativeFieldType;
  ConvertAudioChannelLayout(in.audioChannelLayout, out.mAudioChannelLayout);
  out.mAudioSampleRate = ConvertFrameRate(in.audioSampleRate);
  out.mHasAudio = in.hasAudio != 0;
  out.mHasVideo = in.hasVideo != 0;
  out.mCurrentTime = ConvertTime(in.currentTime);
  out.mWorkInPoint = ConvertTime(in.workInPoint);
  out.mWorkOutPoint = ConvertTime(in.workOutPoint);
  out.mAlphaMatteColorR = in.alphaMatteColorR;
  out.mAlphaMatteColorG = in.alphaMatteColorG;
  out.mAlphaMatteColorB = in.alphaMatteColorB;
  out.mStartTime = ConvertTime(in.startTime);
  out.mIsDropFrame = in.isDropFrame != 0;
  // A fresh identifier on each call, so converting the same record twice gives two different
  // content states.
  out.mInitialContentState = tovcore::utility::Guid::CreateUnique();
}

void ConvertSourceInfo(const corvane::SourceInfo& in, QXSourceInfo& out) {
  out.id = ConvertGUID(in.mID);
  out.duration = ConvertTime(in.mDuration);
  out.pixelAspectRatio = ConvertPAR(in.mPixelAspectRatio);
  out.alphaChannelType = in.mAlphaChannelType;
  out.frameRect = ConvertRect(in.mFrameSize);
  // Without video the source's own frame rate is not read and a constant one is reported.
  out.frameRate = in.mHasVideo ? ConvertFrameRate(in.mFrameRate) : _QXRate64{8467200000LL, kTicks};
  // The host's record has room for one format: the first in the list, or all zeros for an empty
  // list.
  out.pixelProperties = in.mPixelFormatList.empty() ? QXPixelProperties{}
                                                    : ConvertPixelProperties(in.mPixelFormatList.front().properties);
  out.fieldType = in.mFieldType;
  out.nativeFieldType = in.mNativeFieldType;
  std::memset(&out.audioChannelLayout, 0, sizeof out.audioChannelLayout);
  ConvertAudioChannelLayout(in.mAudioChannelLayout, out.audioChannelLayout);
  out.audioSampleRate = ConvertFrameRate(in.mAudioSampleRate);
  out.hasAudio = in.mHasAudio ? 1 : 0;
  out.hasVideo = in.mHasVideo ? 1 : 0;
  out.currentTime = ConvertTime(in.mCurrentTime);
  out.workInPoint = ConvertTime(in.mWorkInPoint);
  out.workOutPoint = ConvertTime(in.mWorkOutPoint);
  out.alphaMatteColorR = in.mAlphaMatteColorR;
  out.alphaMatteColorG = in.mAlphaMatteColorG;
  out.alphaMatteColorB = in.mAlphaMatteColorB;
  out.startTime = ConvertTime(in.mStartTime);
  out.isDropFrame = in.mIsDropFrame ? 1 : 0;
  std::memset(out.name, 0, sizeof out.name);
  // Longer names are cut at the limit; shorter ones are followed by the zeros written above.
  const size_t units = in.mName.size() < QX_SOURCE_NAME_UNITS ? in.mName.size() : QX_SOURCE_NAME_UNITS;
  for (size_t i = 0; i < units; ++i) out.name[i] = uint16_t(in.mName[i]);
}

// The three format fields of the result are not written, so the caller must set them itself.
void ConvertVideoRenderOptions(const corvane::VideoRenderOptions& in, QXVideoRenderOptions& out) {
  out.renderQuality = in.GetRenderQuality();
  out.fieldType = in.GetFieldType();
  out.width = in.GetBounds().first;
  out.height = in.GetBounds().second;
  out.downsampleX = in.GetDownsampleFactor().first;
  out.downsampleY = in.GetDownsampleFactor().second;
  out.renderBackground = in.GetRenderBackgroundColor() ? 1 : 0;
}

void ConvertVideoRenderOptions(const QXVideoRenderOptions& in, corvane::VideoRenderOptions& out) {
  using namespace tovmediatypes;
  static const PixelFormat kSupported[12] = {
      kPixelFormat_BGRA_4444_8u,         kPixelFormat_BGRP_4444_8u,         kPixelFormat_BGRX_4444_8u,
      kPixelFormat_BGRA_4444_15u,        kPixelFormat_BGRP_4444_15u,        kPixelFormat_BGRX_4444_15u,
      kPixelFormat_BGRA_4444_32f,        kPixelFormat_BGRP_4444_32f,        kPixelFormat_BGRX_4444_32f,
      kPixelFormat_BGRA_4444_32f_Linear, kPixelFormat_BGRP_4444_32f_Linear, kPixelFormat_BGRX_4444_32f_Linear,
  };
  const uint32_t want1to3 = in.formatBits1to3;
  // Zero in this field stands for 3, so a host that leaves it unset still finds a match on it.
  const uint32_t want7to9 = in.formatBits7to9 == 0 ? 3u : in.formatBits7to9;
  const uint32_t want13 = in.formatBit13;
  // Stays the choice when no entry agrees in all three fields. Otherwise the first match wins, so
  // the order of the table matters.
  PixelFormat chosen = kPixelFormat_BGRA_4444_8u;
  for (const PixelFormat& f : kSupported) {
    const uint32_t w = f.properties;
    if (((w >> 1) & 7u) == want1to3 && ((w >> 7) & 7u) == want7to9 && ((w >> 13) & 1u) == want13) {
      chosen = f;
      break;
    }
  }
  out.SetPixelFormats(std::vector<PixelFormat>{chosen});
  out.SetRenderQuality(in.renderQuality);
  out.SetBounds(in.width, in.height);
  out.SetDownsampleFactor(in.downsampleX, in.downsampleY);
  out.SetFieldType(in.fieldType);
  out.SetRenderBackgroundColor(in.renderBackground != 0);
}

// Compares the raw fields, so options that act alike can differ: formatBits7to9 of 0 and of 3
// choose the same format but are not equal.
bool operator==(const QXVideoRenderOptions& a, const QXVideoRenderOptions& b) {
  return a.renderQuality == b.renderQuality && a.fieldType == b.fieldType && a.width == b.width &&
         a.height == b.height && a.downsampleX == b.downsampleX && a.downsampleY == b.downsampleY &&
         a.renderBackground == b.renderBackground && a.formatBits1to3 == b.formatBits1to3 &&
         a.formatBits7to9 == b.formatBits7to9 && a.formatBit13 == b.formatBit13;
}

bool SameRowOrder(tovmediatypes::PixelFormatProperties w) {
  // 0x40080 passes with 1, 0 and 1 in the three fields; 0x40480 fails because bit 10 is set.
  return ((w >> 7) & 7u) != 0 && ((w >> 10) & 3u) == 0 && ((w >> 18) & 3u) == 1u;
}

void VideoHeaderToInfo(const tovmediatypes::VideoFrameHeader& h, QXVideoFrameInfo& out) {
  out.pixelProperties = ConvertPixelProperties(h.formatProperties);
  out.bounds = QXRect{h.boundsLeft, h.boundsTop, h.boundsRight, h.boundsBottom};
  out.fieldType = int32_t(h.fieldType);
  out.pixelAspectNumerator = h.parNumerator;
  out.pixelAspectDenominator = h.parDenominator;
  out.rowBytes = h.rowBytes;
  out.sameRowOrder = SameRowOrder(h.formatProperties) ? 1 : 0;
}

// ---- time arithmetic ----

void TimeAdd(_QXTime64& a, const _QXTime64& b) {
  // Reducing first keeps both denominators positive and below 2^63, so the sum of the two products
  // fits 128 bits. The copies also let a and b be the same object, and a stays unchanged if
  // anything throws. 1/2 plus 1/3 gives (3 + 2)/6, or 5/6.
  _QXTime64 x = Norm(a), y = Norm(b);
  a = Normalise(int128(x.numerator) * y.denominator + int128(y.numerator) * x.denominator,
                int128(x.denominator) * y.denominator);
}

void TimeSubtract(_QXTime64& a, const _QXTime64& b) {
  _QXTime64 x = Norm(a), y = Norm(b);
  a = Normalise(int128(x.numerator) * y.denominator - int128(y.numerator) * x.denominator,
                int128(x.denominator) * y.denominator);
}

void TimeMultiply(_QXTime64& a, const _QXTime64& b) {
  _QXTime64 x = Norm(a), y = Norm(b);
  a = Normalise(int128(x.numerator) * y.numerator, int128(x.denominator) * y.denominator);
}

void TimeDivide(_QXTime64& a, const _QXTime64& b) {
  _QXTime64 x = Norm(a), y = Norm(b);
  if (y.numerator == 0) ZeroDenominator();
  // A negative divisor makes the denominator negative, which Normalise turns round: 1/2 divided by
  // -3/4 is 4/-6, then -2/3.
  a = Normalise(int128(x.numerator) * y.denominator, int128(x.denominator) * y.numerator);
}

// Writes exactly 33 characters and no terminating NUL: 16 hex digits, a slash and 16 more, highest
// digit first. Negative values are in two's complement, so -1/2 starts with sixteen F's.
void TimeArchive(char* out, const _QXTime64& time) {
  static const char* digits = "0123456789ABCDEF";
  const _QXTime64 t = Norm(time);
  auto put = [&](char* at, int64_t v) {
    const uint64_t u = uint64_t(v);
    for (int i = 0; i < 16; ++i) at[i] = digits[(u >> (4 * (15 - i))) & 0xF];
  };
  put(out, t.numerator);
  out[16] = '/';
  put(out + 17, t.denominator);
}

// Reads 33 characters as TimeArchive lays them out, skipping the separator unchecked. The fraction
// is returned as read, without being reduced.
_QXTime64 TimeUnarchive(const char* text) {
  auto read = [](const char* at) {
    uint64_t v = 0;
    for (int i = 0; i < 16; ++i) {
      const uint8_t c = uint8_t(at[i]);
      const uint8_t d = uint8_t(c - '0');
      // 'A' is 65 and gives 10. Upper-case digits are expected: 'a' would give 42, whose high bits
      // disturb the digit before it.
      const uint8_t digit = d < 10 ? d : uint8_t(c - 55);
      v = (v << 4) ^ digit;
    }
    return int64_t(v);
  };
  return _QXTime64{read(text), read(text + 17)};
}

}  // namespace Vistarix
