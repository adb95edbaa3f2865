// 16-byte identifiers. Memory layout: data1 (u32), data2 (u16), data3 (u16),
// data4[8], in the machine's byte order. Text: 36 characters 8-4-4-4-12,
// written in upper case; parsing takes either case and nothing else.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

namespace tovcore {
namespace utility {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  // A new random (version 4) identifier from the OS random source.
  static Guid CreateUnique();
  // Parses exactly `length` characters; only 36-character 8-4-4-4-12 text is
  // accepted. False (and *out untouched) otherwise.
  static bool Parse(const char* text, size_t length, Guid* out);
  static bool Parse(const char16_t* text, size_t length, Guid* out);

  bool IsNull() const;
  std::string ToUTF8String() const;
  std::u16string ToString() const;

  // The two signed 64-bit words of the 16 bytes, in memory order.
  int64_t Word(int index) const {
    int64_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(this) + 8 * index, 8);
    return w;
  }
};
static_assert(sizeof(Guid) == 16, "a Guid is 16 bytes");

inline bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, 16) == 0; }
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
// Orders by the two signed 64-bit words.
inline bool operator<(const Guid& a, const Guid& b) {
  return a.Word(0) != b.Word(0) ? a.Word(0) < b.Word(0) : a.Word(1) < b.Word(1);
}

}  // namespace utility
}  // namespace tovcore
