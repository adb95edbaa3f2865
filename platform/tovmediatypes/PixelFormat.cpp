/*
 * Keeps the process-wide table of known pixel formats and derives sizes from a format's property
 * word. The table starts with packed RGB formats and grows through RegisterPixelFormat; lookups
 * scan it in order under its mutex, so the earliest match wins. The size functions don't use the
 * table: PixelFormatSize first asks for the packed row size and turns to planar arithmetic when
 * that is 0.
 */
#include "tovmediatypes/PixelFormat.h"

#include <mutex>
#include <vector>

#include "tovmediatypes/MediaTypes.h"

namespace tovmediatypes {
namespace {

struct Known {
  PixelFormat format;
  std::string displayName;
};

struct Registry {
  std::mutex mutex;
  std::vector<Known> formats;
};

Registry& TheRegistry() {
  // Built on first use, which the language makes thread-safe for a local static, and never
  // deleted, so it stays usable while other statics are destroyed at exit.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->formats = {
        {kPixelFormat_BGRA_4444_8u, "BGRA_4444_8u"},
        {kPixelFormat_BGRP_4444_8u, "BGRP_4444_8u"},
        {kPixelFormat_BGRX_4444_8u, "BGRX_4444_8u"},
        {kPixelFormat_BGRA_4444_15u, "BGRA_4444_15u"},
        {kPixelFormat_BGRP_4444_15u, "BGRP_4444_15u"},
        {kPixelFormat_BGRX_4444_15u, "BGRX_4444_15u"},
        {kPixelFormat_BGRA_4444_32f, "BGRA_4444_32f"},
        {kPixelFormat_BGRP_4444_32f, "BGRP_4444_32f"},
        {kPixelFormat_BGRX_4444_32f, "BGRX_4444_32f"},
        {kPixelFormat_BGRA_4444_32f_Linear, "BGRA_4444_32f_Linear"},
        {kPixelFormat_BGRP_4444_32f_Linear, "BGRP_4444_32f_Linear"},
        {kPixelFormat_BGRX_4444_32f_Linear, "BGRX_4444_32f_Linear"},
        {kPixelFormat_ARGB_4444_8u, "ARGB_4444_8u"},
    };
    return reg;
  }();
  return *r;
}

}  // namespace

uint32_t GuessNameForProperties(PixelFormatProperties word) {
  word &= 0xFFFFFu;
  // Tested before the type check, which would otherwise call the zero word invalid because its
  // type is 0.
  if (word == kPixelFormatProperties_Any) return 0;
  const uint32_t type = props::GetType(word);
  if (word == kPixelFormatProperties_Invalid || type == 0 || type > props::kType10u || props::GetFamily(word) > 12)
    return kPixelFormatName_Invalid;
  // The named bits are dropped on both sides, so 0x182 finds BGRA_4444_8u, whose full word is
  // 0x40182.
  const uint32_t key = word & ~props::kNamedMask;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const Known& k : r.formats)
    if ((k.format.properties & ~props::kNamedMask) == key) return k.format.name;
  return 0;
}

PixelFormat FindPixelFormatByName(uint32_t name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const Known& k : r.formats)
    if (k.format.name == name) return k.format;
  return PixelFormat();
}

void RegisterPixelFormat(const PixelFormat& format, const char* displayName) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The scan and the insertion share one lock, so two threads cannot both add a name. Only names
  // are compared: differing properties under a known name are ignored.
  for (const Known& k : r.formats)
    if (k.format.name == format.name) return;
  r.formats.push_back({format, displayName ? displayName : ""});
}

uint32_t PixelFormatBytesPerPixel(const PixelFormat& format) {
  const uint32_t p = format.properties;
  if (format.name == 0 || format.name == kPixelFormatName_Invalid) return 0;
  if (props::GetFamily(p) != 0 || props::GetSubsampling(p) != 0 || props::GetLayout(p) == 0) return 0;
  switch (props::GetType(p)) {
    case props::kType8u:
      return 4;
    case props::kType15u:
      return 8;
    case props::kType32f:
      return 16;
    default:
      return 0;
  }
}

// Packed 4:2:2 8-bit (UYVY, YUYV): four bytes carry two pixels, so a row
// holds the pixel pairs, an odd last pixel rounded up to its pair.
static bool IsPacked422(const PixelFormat& format) {
  const uint32_t p = format.properties;
  return format.name != 0 && format.name != kPixelFormatName_Invalid && props::GetFamily(p) == 0 &&
         props::GetSubsampling(p) == 1 && props::GetLayout(p) != 0 && props::GetType(p) == props::kType8u;
}

int32_t UncompressedPixelFormatRowBytes(const PixelFormat& format, int32_t width) {
  if (width <= 0) return 0;
  int64_t raw;
  if (IsPacked422(format)) {
    // Width 5 makes 3 pairs, 12 bytes before rounding.
    raw = (int64_t(width) + 1) / 2 * 4;
  } else {
    const uint32_t bpp = PixelFormatBytesPerPixel(format);
    if (bpp == 0) return 0;
    raw = int64_t(width) * bpp;
  }
  // Rounds up to a multiple of 16: 5 pixels of 4 bytes take 20, then 32. The 64-bit sum lets a row
  // too long for int32_t be detected and reported as 0.
  const int64_t rounded = (raw + 15) & ~int64_t(15);
  return rounded > INT32_MAX ? 0 : int32_t(rounded);
}

uint64_t PixelFormatSize(const PixelFormat& format, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const int32_t rowBytes = UncompressedPixelFormatRowBytes(format, width);
  if (rowBytes > 0) return uint64_t(rowBytes) * uint64_t(height);
  const uint32_t p = format.properties;
  // Planar 4:2:0 8-bit formats: a full-size luma plane and two quarter-size chroma planes.
  if (props::GetSubsampling(p) == 3 && props::GetType(p) == props::kType8u) {
    const uint64_t w = uint64_t(width), h = uint64_t(height);
    // Chroma dimensions round up and rows are not padded: 5 x 3 takes 15 + 2 * 3 * 2 = 27 bytes.
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  }
  return 0;
}

// Only the alpha layout is carried over, so a linear or reversed input still gives a plain
// BGR-order format. Planar formats, with layout 0, get the alpha variant.
PixelFormat Select4444PixelFormat(const PixelFormat& format, uint32_t quality) {
  const uint32_t layout = props::GetLayout(format.properties);
  const bool high = quality >= kRenderQuality_High;
  switch (layout) {
    case props::kLayoutPremultiplied:
      return high ? kPixelFormat_BGRP_4444_32f : kPixelFormat_BGRP_4444_8u;
    case props::kLayoutNoAlpha:
      return high ? kPixelFormat_BGRX_4444_32f : kPixelFormat_BGRX_4444_8u;
    default:
      return high ? kPixelFormat_BGRA_4444_32f : kPixelFormat_BGRA_4444_8u;
  }
}

std::string PixelFormatDisplayName(const PixelFormat& format) {
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Known& k : r.formats)
      if (k.format == format && !k.displayName.empty()) return k.displayName;
  }
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = char((format.name >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

}  // namespace tovmediatypes
