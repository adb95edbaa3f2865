// Pixel formats: a four-character name (stored first character first, so
// "bgra" is 0x61726762) and a 20-bit property word:
//   bit 0       YUV colour model (clear: RGB)
//   bits 1-3    component type: 1 8-bit, 2 15-bit, 3 32-bit float, 4 10-bit
//   bit 4       reversed component order (ARGB, AYUV)
//   bit 5       BT.709 matrix (clear: BT.601)
//   bit 6       video range (clear: full range)
//   bits 7-9    channel layout of packed formats: 3 with alpha, 4 premultiplied
//               alpha, 5 no alpha (padding); 0 for planar formats
//   bits 10-11  chroma subsampling: 0 4:4:4, 1 4:2:2, 3 4:2:0
//   bit 12      chroma sited between fields
//   bit 13      linear light
//   bits 14-17  family: 0 packed, 1-8 DV, 9 and 11 field chroma, 10 and 12 planar
//   bits 18-19  01 for every named format
#pragma once
#include <cstdint>
#include <string>

namespace tovmediatypes {

using PixelFormatProperties = uint32_t;

constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// The name that marks an invalid format ("badf").
constexpr uint32_t kPixelFormatName_Invalid = 0x66646162;

// Property word fields.
namespace props {
constexpr uint32_t kYUV = 1u << 0;
constexpr uint32_t Type(uint32_t t) { return (t & 7u) << 1; }
constexpr uint32_t kReversed = 1u << 4;
constexpr uint32_t k709 = 1u << 5;
constexpr uint32_t kVideoRange = 1u << 6;
constexpr uint32_t Layout(uint32_t l) { return (l & 7u) << 7; }
constexpr uint32_t Subsampling(uint32_t s) { return (s & 3u) << 10; }
constexpr uint32_t kFieldChroma = 1u << 12;
constexpr uint32_t kLinear = 1u << 13;
constexpr uint32_t Family(uint32_t f) { return (f & 15u) << 14; }
constexpr uint32_t kNamed = 1u << 18;
constexpr uint32_t kNamedMask = 3u << 18;

constexpr uint32_t kType8u = 1, kType15u = 2, kType32f = 3, kType10u = 4;
constexpr uint32_t kLayoutAlpha = 3, kLayoutPremultiplied = 4, kLayoutNoAlpha = 5;

inline uint32_t GetType(PixelFormatProperties p) { return (p >> 1) & 7u; }
inline uint32_t GetLayout(PixelFormatProperties p) { return (p >> 7) & 7u; }
inline uint32_t GetSubsampling(PixelFormatProperties p) { return (p >> 10) & 3u; }
inline uint32_t GetFamily(PixelFormatProperties p) { return (p >> 14) & 15u; }
}  // namespace props

// The property word of "any format" and of an invalid one.
constexpr PixelFormatProperties kPixelFormatProperties_Any = 0;
constexpr PixelFormatProperties kPixelFormatProperties_Invalid = 0xFFFFF;

struct PixelFormat {
  uint32_t name = 0;
  PixelFormatProperties properties = kPixelFormatProperties_Any;
  constexpr PixelFormat() = default;
  constexpr PixelFormat(uint32_t n, PixelFormatProperties p) : name(n), properties(p) {}
  // Both halves compared: two formats are equal only when all 64 bits are.
  constexpr bool operator==(const PixelFormat& o) const { return name == o.name && properties == o.properties; }
  constexpr bool operator!=(const PixelFormat& o) const { return !(*this == o); }
  // The 64-bit form: name in the low half, property word in the high half.
  constexpr uint64_t AsUInt64() const { return uint64_t(name) | uint64_t(properties) << 32; }
  static constexpr PixelFormat FromUInt64(uint64_t v) { return PixelFormat(uint32_t(v), uint32_t(v >> 32)); }
};

namespace detail {
constexpr PixelFormatProperties Packed(uint32_t type, uint32_t layout, bool linear) {
  return props::Type(type) | props::Layout(layout) | (linear ? props::kLinear : 0) | props::kNamed;
}
}  // namespace detail

// The packed RGB formats in the engine's byte order (B, G, R, A in memory).
constexpr PixelFormat kPixelFormat_BGRA_4444_8u{FourCC("bgra"),
                                                detail::Packed(props::kType8u, props::kLayoutAlpha, false)};
constexpr PixelFormat kPixelFormat_BGRP_4444_8u{FourCC("bgrp"),
                                                detail::Packed(props::kType8u, props::kLayoutPremultiplied, false)};
constexpr PixelFormat kPixelFormat_BGRX_4444_8u{FourCC("bgrx"),
                                                detail::Packed(props::kType8u, props::kLayoutNoAlpha, false)};
constexpr PixelFormat kPixelFormat_BGRA_4444_15u{FourCC("bga5"),
                                                 detail::Packed(props::kType15u, props::kLayoutAlpha, false)};
constexpr PixelFormat kPixelFormat_BGRP_4444_15u{FourCC("bgp5"),
                                                 detail::Packed(props::kType15u, props::kLayoutPremultiplied, false)};
constexpr PixelFormat kPixelFormat_BGRX_4444_15u{FourCC("bgx5"),
                                                 detail::Packed(props::kType15u, props::kLayoutNoAlpha, false)};
constexpr PixelFormat kPixelFormat_BGRA_4444_32f{FourCC("bgaf"),
                                                 detail::Packed(props::kType32f, props::kLayoutAlpha, false)};
constexpr PixelFormat kPixelFormat_BGRP_4444_32f{FourCC("bgpf"),
                                                 detail::Packed(props::kType32f, props::kLayoutPremultiplied, false)};
constexpr PixelFormat kPixelFormat_BGRX_4444_32f{FourCC("bgxf"),
                                                 detail::Packed(props::kType32f, props::kLayoutNoAlpha, false)};
constexpr PixelFormat kPixelFormat_BGRA_4444_32f_Linear{FourCC("bgaL"),
                                                        detail::Packed(props::kType32f, props::kLayoutAlpha, true)};
constexpr PixelFormat kPixelFormat_BGRP_4444_32f_Linear{
    FourCC("bgpL"), detail::Packed(props::kType32f, props::kLayoutPremultiplied, true)};
constexpr PixelFormat kPixelFormat_BGRX_4444_32f_Linear{FourCC("bgxL"),
                                                        detail::Packed(props::kType32f, props::kLayoutNoAlpha, true)};
// ARGB order (A, R, G, B in memory).
constexpr PixelFormat kPixelFormat_ARGB_4444_8u{
    FourCC("argb"), detail::Packed(props::kType8u, props::kLayoutAlpha, false) | props::kReversed};

// The name of the known format whose property word matches `word` (bits 18-19
// are not compared); 0 when no known format matches (and for the "any" word),
// kPixelFormatName_Invalid when the word cannot describe a format.
uint32_t GuessNameForProperties(PixelFormatProperties word);
// The known format of that name, or {0, kPixelFormatProperties_Any}.
PixelFormat FindPixelFormatByName(uint32_t name);
// A known format may be registered by the code that defines it (planar and
// display formats). Registering the same name twice keeps the first.
void RegisterPixelFormat(const PixelFormat& format, const char* displayName);

// Bytes per pixel of a packed format (0 for planar or unknown ones).
uint32_t PixelFormatBytesPerPixel(const PixelFormat& format);
// Bytes a width x height picture of the format takes; 0 when unknown.
uint64_t PixelFormatSize(const PixelFormat& format, int32_t width, int32_t height);
// Row bytes of an uncompressed packed format, rounded up to 16 bytes; 0 when unknown.
int32_t UncompressedPixelFormatRowBytes(const PixelFormat& format, int32_t width);
// The packed 4444 format with the component type best for `quality` and the
// alpha layout of `format`: 8-bit below high quality, 32-bit float above.
PixelFormat Select4444PixelFormat(const PixelFormat& format, uint32_t quality);
// A readable name for diagnostics ("BGRA_4444_8u"), or the four characters.
std::string PixelFormatDisplayName(const PixelFormat& format);

}  // namespace tovmediatypes
