// Small images written by the tests themselves (PNG, JPEG, TIFF), in memory
// or as files, so that no picture has to be stored or downloaded.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

namespace testimages {

using Bytes = std::vector<uint8_t>;

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A PNG of any colour type and depth. `samples` holds the rows as libpng
// takes them (16-bit samples big-endian, low depths packed); for a palette
// image `palette` gives RGB triples and `alpha` the tRNS entries.
inline Bytes EncodePNG(int width, int height, int colorType, int bitDepth, const Bytes& samples,
                       const Bytes& palette = Bytes(), const Bytes& alpha = Bytes()) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colors;
  for (size_t i = 0; i + 2 < palette.size(); i += 3) colors.push_back({palette[i], palette[i + 1], palette[i + 2]});
  if (!colors.empty()) png_set_PLTE(png, info, colors.data(), int(colors.size()));
  if (!alpha.empty()) png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
  png_write_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, samples.data() + size_t(y) * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB (3 channels) or RGBA (4) PNG from packed rows.
inline Bytes EncodePNG8(int width, int height, int channels, const Bytes& pixels) {
  return EncodePNG(width, height, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, 8, pixels);
}

// An 8-bit RGB (components 3) or grey (1) JPEG.
inline Bytes EncodeJPEG(int width, int height, int components, const Bytes& pixels, int quality = 95) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + size_t(c.next_scanline) * width * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// A TIFF (strips, no compression) of 1, 3 or 4 samples of 8 or 16 bits; a
// fourth sample is unassociated alpha. Samples in machine order.
inline Bytes EncodeTIFF(int width, int height, int samplesPerPixel, int bitsPerSample, const Bytes& samples) {
  char name[] = "/tmp/vx-test-tiff-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  TIFF* t = TIFFOpen(name, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samplesPerPixel));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bitsPerSample));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
  if (samplesPerPixel == 4) {
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  const size_t rowBytes = size_t(width) * samplesPerPixel * (bitsPerSample / 8);
  for (int y = 0; y < height; ++y)
    TIFFWriteScanline(t, const_cast<uint8_t*>(samples.data() + size_t(y) * rowBytes), uint32_t(y), 0);
  TIFFClose(t);
  Bytes out = ReadFile(name);
  std::remove(name);
  return out;
}

// Packed 8-bit pixels, channel c of pixel (x, y) from f(x, y, c).
inline Bytes MakePixels(int width, int height, int channels, const std::function<uint8_t(int, int, int)>& f) {
  Bytes p(size_t(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) p[(size_t(y) * width + x) * channels + c] = f(x, y, c);
  return p;
}

// The look image that leaves colours unchanged: 225 x 15, pixel (x, y)
// holding the grid colour r = x mod 15, g = x div 15, b = y, each 255 i / 14.
inline Bytes IdentityLookPixels(int channels = 3, int width = 225, int height = 15) {
  return MakePixels(width, height, channels, [](int x, int y, int c) -> uint8_t {
    const int level[3] = {x % 15, (x / 15) % 15, y % 15};
    if (c == 3) return 255;
    return uint8_t((255 * level[c] + 7) / 14);
  });
}

// The CRC of a PNG chunk (type and data).
inline uint32_t PngCrc(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Rewrites the width and height of a PNG's header chunk, with a valid CRC.
inline Bytes WithPngSize(Bytes png, uint32_t width, uint32_t height) {
  auto put = [&](size_t at, uint32_t v) {
    png[at] = uint8_t(v >> 24);
    png[at + 1] = uint8_t(v >> 16);
    png[at + 2] = uint8_t(v >> 8);
    png[at + 3] = uint8_t(v);
  };
  put(16, width);
  put(20, height);
  put(29, PngCrc(png.data() + 12, 17));
  return png;
}

}  // namespace testimages
