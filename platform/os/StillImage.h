// Still-image decoding: PNG (libpng), JPEG (libjpeg-turbo) and TIFF (libtiff),
// the format told by the first bytes, never by a file name.
//
// Whatever the source (grey, grey with alpha, palette, 16 bits a component,
// CMYK), the result is 8-bit RGB or RGBA, rows from the top, packed without
// padding. A JPEG whose EXIF data names an orientation other than 1 comes
// out turned and mirrored as that orientation asks (a phone's portrait photo
// comes out upright, its width and height swapped).
//
// Truncated or corrupt data, a zero size, a side over kMaxStillImageSide or
// more than kMaxStillImageBytes of decoded BGRA pixels are refused before
// the pixels are allocated; the reason comes back as text.
// Nothing is read outside the buffer handed in.
//
// Stateless: any number of threads may decode at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

// The largest width or height decoded.
constexpr int32_t kMaxStillImageSide = 16384;
// The most bytes the picture may take as 8-bit BGRA (4 x width x height).
constexpr uint64_t kMaxStillImageBytes = uint64_t(512) << 20;
// The largest file read into memory for decoding.
constexpr uint64_t kMaxStillImageFileBytes = uint64_t(1) << 30;

enum class StillImageFormat { kUnknown, kPNG, kJPEG, kTIFF };

struct StillImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;         // 3 (R, G, B) or 4 (R, G, B, A)
  std::vector<uint8_t> pixels;  // height rows of width x channels bytes
};

// The format whose signature begins `data` (kUnknown for anything else).
StillImageFormat SniffStillImageFormat(const uint8_t* data, size_t size);
const char* StillImageFormatName(StillImageFormat format);

// Decodes an image held in memory. False with *why set when refused; *out is
// then left empty.
bool DecodeStillImage(const uint8_t* data, size_t size, StillImage* out, std::string* why);
// Reads the file at `path` (UTF-8) and decodes it.
bool DecodeStillImageFile(const std::string& path, StillImage* out, std::string* why);

}  // namespace os
