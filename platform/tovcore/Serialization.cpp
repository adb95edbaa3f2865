/*
 * Supplies the non-template half of the JSON converters: text, GUIDs, paths, integer points and
 * rectangles, and binary blocks, plus helpers for null references, float range and rationals.
 * Writers build a fresh value and hand it back, while readers first demand the expected kind of
 * value and then convert its content. Composite types lean on simpler ones, a rectangle on two
 * points and a point on two integers, so a read error picks up the key at each level on its way
 * out. Nothing here keeps mutable state between calls.
 */
#include "tovcore/Serialization.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>

#include "tovcore/BinaryText.h"
#include "tovcore/UTF.h"

namespace tovcore {
namespace serialization {

// The empty value is static because a reference is returned. Otherwise the reference points into
// the shared value and is good only while that value lives.
const boost::any& Deref(const JSONValuePtr& value) {
  static const boost::any kNone;
  return value ? *value : kNone;
}

JSONValuePtr JSONConvert<std::u16string>::ToJSON(const std::u16string& v) { return NewString(UTF16to8(v)); }

std::u16string JSONConvert<std::u16string>::FromJSON(const boost::any& v) { return UTF8to16(AsString(v)); }

// Text holding "ab", a zero byte and "cd" is written as "ab", so it does not read back whole.
JSONValuePtr EightBitTextToJSON(const std::string& text) {
  const size_t zero = text.find('\0');
  return NewString(zero == std::string::npos ? text : text.substr(0, zero));
}

float DoubleToFloat(double v) {
  // Written so that NaN fails too (JSON text has none, but a value built in
  // memory may).
  if (!(std::fabs(v) <= double(std::numeric_limits<float>::max()))) {
    // The longest result, such as -1.7976931348623157e+308, takes 24 characters plus the
    // terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    throw JSONReadError(std::string("expected a number within the float range, found ") + text);
  }
  // Only the upper magnitude is checked: 1e-60 passes and rounds to 0.
  return static_cast<float>(v);
}

utility::Guid JSONConvert<utility::Guid>::FromJSON(const boost::any& v) {
  const std::string& text = AsString(v);
  // Only the first 36 characters are the GUID; a shorter text is never
  // read past its end.
  utility::Guid guid;
  if (text.size() < 36 || !utility::Guid::Parse(text.data(), 36, &guid))
    throw JSONReadError("expected a GUID text of 36 characters (8-4-4-4-12), found \"" + text.substr(0, 40) + "\"");
  return guid;
}

filesupport::File JSONConvert<filesupport::File>::FromJSON(const boost::any& v) {
  return filesupport::File(UTF8to16(AsString(v)));
}

filesupport::Dir JSONConvert<filesupport::Dir>::FromJSON(const boost::any& v) {
  return filesupport::Dir(UTF8to16(AsString(v)));
}

// Works on magnitudes and puts the sign back at the end: 6/-4 has a divisor of 2 and gives -3/2,
// while -6/-4 gives 3/2. The outputs stay untouched when it throws.
void NormaliseRational(long long value, long long scale, long long& numerator, long long& denominator) {
  if (value == 0) {
    numerator = 0;
    denominator = 1;
    return;
  }
  // Magnitudes in unsigned arithmetic, so that the most negative value
  // neither overflows nor traps.
  unsigned long long n =
      value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  unsigned long long d =
      scale < 0 ? 0ull - static_cast<unsigned long long>(scale) : static_cast<unsigned long long>(scale);
  // Never 0, since value is not 0 here, so both divisions are defined.
  const unsigned long long g = std::gcd(n, d);
  n /= g;
  d /= g;
  const bool negative = (value < 0) != (scale < 0);
  const unsigned long long kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The numerator may reach 2^63 only when negative. The lowest value over 2 therefore fits as
  // -2^62/1, but over -1 it would be +2^63 and is refused.
  if (d > kMax || n > (negative ? kMax + 1 : kMax))
    throw JSONReadError("rational " + std::to_string(value) + "/" + std::to_string(scale) + " does not fit 64 bits");
  // Negated while still unsigned, because 2^63 has no positive signed form to negate.
  numerator = negative ? static_cast<long long>(0ull - n) : static_cast<long long>(n);
  denominator = static_cast<long long>(d);
}

JSONValuePtr JSONConvert<geom::PointT<int>>::ToJSON(const geom::PointT<int>& p) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "x", NewInt(p.x));
  AddToObject(*object, "y", NewInt(p.y));
  return object;
}

geom::PointT<int> JSONConvert<geom::PointT<int>>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  geom::PointT<int> p;
  // An absent coordinate does not fail: it takes the JSONAbsent value, by default 0.
  p.x = ExtractPropertyFromObject<int>(object, "x");
  p.y = ExtractPropertyFromObject<int>(object, "y");
  return p;
}

JSONValuePtr JSONConvert<geom::RectT<int>>::ToJSON(const geom::RectT<int>& r) {
  JSONValuePtr object = NewObject();
  geom::PointT<int> topLeft, size;
  topLeft.x = r.x;
  topLeft.y = r.y;
  size.x = r.width;
  size.y = r.height;
  AddToObject(*object, "topleft", JSONConvert<geom::PointT<int>>::ToJSON(topLeft));
  AddToObject(*object, "size", JSONConvert<geom::PointT<int>>::ToJSON(size));
  return object;
}

geom::RectT<int> JSONConvert<geom::RectT<int>>::FromJSON(const boost::any& v) {
  const JSONObject& object = AsObject(v);
  const geom::PointT<int> topLeft = ExtractPropertyFromObject<geom::PointT<int>>(object, "topleft");
  const geom::PointT<int> size = ExtractPropertyFromObject<geom::PointT<int>>(object, "size");
  return geom::RectT<int>(topLeft.x, topLeft.y, size.x, size.y);
}

JSONValuePtr JSONConvert<boost::shared_ptr<utility::RecycledMemory>>::ToJSON(
    const boost::shared_ptr<utility::RecycledMemory>& block) {
  std::string text;
  // Encodes mSize bytes, not mCapacity, as a recycled buffer can be larger than its content.
  if (block && block->mData) utility::EncodeBinaryDataToUTF8String(block->mData, size_t(block->mSize), text);
  return NewString(std::move(text));
}

boost::shared_ptr<utility::RecycledMemory> JSONConvert<boost::shared_ptr<utility::RecycledMemory>>::FromJSON(
    const boost::any& v) {
  const std::string& text = AsString(v);
  // Decoded into a temporary first, which gives the exact size and means bad text throws before a
  // block is taken from the recycler.
  std::vector<uint8_t> bytes;
  if (!utility::DecodeBinaryDataFromUTF8String(text, bytes))
    throw JSONReadError("expected Base64 text, found a string of " + std::to_string(text.size()) +
                        " characters that is not Base64");
  boost::shared_ptr<utility::RecycledMemory> block = utility::RecycledMemory::Create(bytes.size());
  // An empty block may have a null mData, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(block->mData, bytes.data(), bytes.size());
  return block;
}

}  // namespace serialization
}  // namespace tovcore
