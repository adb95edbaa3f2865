#include "os/StillImage.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <new>
#include <utility>

#include <jpeglib.h>
#include <sys/stat.h>
#include <png.h>
#include <tiffio.h>

namespace os {

namespace {

bool Refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// A size the engine can hold: both sides from 1 to the limit, and the BGRA
// picture within the byte limit. Otherwise writes why into `message` (plain
// characters: the PNG and JPEG readers must hold no object with a destructor
// where their libraries may jump out).
bool CheckSize(const char* format, uint64_t width, uint64_t height, char* message, size_t capacity) {
  const unsigned long long w = width, h = height;
  if (width == 0 || height == 0) {
    std::snprintf(message, capacity, "%s: zero-sized image (%llu x %llu)", format, w, h);
    return false;
  }
  if (width > uint64_t(kMaxStillImageSide) || height > uint64_t(kMaxStillImageSide)) {
    std::snprintf(message, capacity, "%s: image size %llu x %llu over %d on a side", format, w, h,
                  int(kMaxStillImageSide));
    return false;
  }
  if (width * height * 4 > kMaxStillImageBytes) {
    std::snprintf(message, capacity, "%s: image size %llu x %llu over %llu MiB decoded", format, w, h,
                  (unsigned long long)(kMaxStillImageBytes >> 20));
    return false;
  }
  return true;
}

// Grows `v` to `n` bytes; false (no exception) when memory runs out.
bool Allocate(std::vector<uint8_t>& v, size_t n) {
  try {
    v.assign(n, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---- PNG ----
// libpng reports errors by longjmp: everything with a destructor lives in
// DecodePNG, and ReadPNG, which holds the setjmp, only works on it.

struct PngContext {
  const uint8_t* data;
  size_t size;
  size_t position;
  char message[200];
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* c = static_cast<PngContext*>(png_get_io_ptr(png));
  if (count > c->size - c->position) png_error(png, "truncated PNG data");
  std::memcpy(out, c->data + c->position, count);
  c->position += count;
}

void PngError(png_structp png, png_const_charp text) {
  auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(c->message, sizeof c->message, "PNG: %s", text ? text : "error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

bool ReadPNG(png_structp png, png_infop info, PngContext* c, StillImage* out, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, c, &PngRead);
  png_set_user_limits(png, kMaxStillImageSide, kMaxStillImageSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!CheckSize("PNG", width, height, c->message, sizeof c->message)) return false;
  const int colorType = png_get_color_type(png, info);
  // Palette and low-depth grey to 8 bits, transparency to an alpha channel,
  // 16 bits scaled (not cut) to 8, grey to RGB.
  png_set_expand(png);
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  if ((channels != 3 && channels != 4) || png_get_bit_depth(png, info) != 8 || rowBytes != size_t(width) * channels) {
    std::snprintf(c->message, sizeof c->message, "PNG: unexpected layout after conversion");
    return false;
  }
  if (!Allocate(out->pixels, rowBytes * height)) {
    std::snprintf(c->message, sizeof c->message, "PNG: out of memory");
    return false;
  }
  try {
    rows->resize(height);
  } catch (const std::bad_alloc&) {
    std::snprintf(c->message, sizeof c->message, "PNG: out of memory");
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->pixels.data() + size_t(y) * rowBytes;
  png_read_image(png, rows->data());
  // Reads up to the end chunk, so a file cut after its pixel data is refused too.
  png_read_end(png, nullptr);
  out->width = int32_t(width);
  out->height = int32_t(height);
  out->channels = channels;
  return true;
}

bool DecodePNG(const uint8_t* data, size_t size, StillImage* out, std::string* why) {
  PngContext c{data, size, 0, "PNG: error"};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, &PngError, &PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Refuse(why, "PNG: out of memory");
  }
  std::vector<png_bytep> rows;
  const bool ok = ReadPNG(png, info, &c, out, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return Refuse(why, c.message);
  return true;
}

// ---- JPEG ----

// The EXIF orientation (1 to 8) of a JPEG's APP1 "Exif" segment, or 1 when
// the segment is absent, damaged or names no valid orientation. Every offset
// is checked against the segment before it is read.
int ExifOrientation(const uint8_t* data, size_t size) {
  static const uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (!data || size < 6 + 8 || std::memcmp(data, kExif, 6) != 0) return 1;
  const uint8_t* t = data + 6;  // the TIFF header; offsets count from here
  const size_t n = size - 6;
  bool little;
  if (t[0] == 'I' && t[1] == 'I')
    little = true;
  else if (t[0] == 'M' && t[1] == 'M')
    little = false;
  else
    return 1;
  const auto u16 = [&](size_t at) -> uint32_t {
    return little ? uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 : uint32_t(t[at]) << 8 | uint32_t(t[at + 1]);
  };
  const auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  const uint64_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const uint32_t count = u16(size_t(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = ifd + 2 + uint64_t(i) * 12;
    if (at + 12 > n) return 1;
    if (u16(size_t(at)) != 0x0112) continue;
    // SHORT, one value, held in the first two bytes of the value field.
    if (u16(size_t(at) + 2) != 3 || u32(size_t(at) + 4) != 1) return 1;
    const uint32_t value = u16(size_t(at) + 8);
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

// Turns `image` (tightly packed rows from the top) as EXIF orientation
// `orientation` asks, so that its rows come as the picture is meant to be
// seen: 2 mirrors, 3 turns half round, 4 flips, 5 transposes, 6 turns a
// quarter clockwise, 7 transverses, 8 turns a quarter anticlockwise.
// Orientations 5 to 8 swap width and height. False when memory runs out.
bool ApplyOrientation(StillImage* image, int orientation) {
  if (orientation <= 1 || orientation > 8) return true;
  const int64_t w = image->width, h = image->height;
  const size_t c = size_t(image->channels);
  const int64_t ow = orientation >= 5 ? h : w;  // width of the result
  // Source pixel (x, y) lands at origin + x * ax + y * ay (in pixels).
  struct Map {
    int64_t origin, ax, ay;
  };
  const Map maps[9] = {{},
                       {0, 1, ow},
                       {w - 1, -1, ow},
                       {(h - 1) * ow + w - 1, -1, -ow},
                       {(h - 1) * ow, 1, -ow},
                       {0, ow, 1},
                       {h - 1, ow, -1},
                       {(w - 1) * ow + h - 1, -ow, -1},
                       {(w - 1) * ow, -ow, 1}};
  const Map& m = maps[orientation];
  std::vector<uint8_t> out;
  if (!Allocate(out, image->pixels.size())) return false;
  const uint8_t* s = image->pixels.data();
  for (int64_t y = 0; y < h; ++y) {
    int64_t at = m.origin + y * m.ay;
    for (int64_t x = 0; x < w; ++x, s += c, at += m.ax) std::memcpy(out.data() + size_t(at) * c, s, c);
  }
  image->pixels.swap(out);
  if (orientation >= 5) std::swap(image->width, image->height);
  return true;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 8];
};

void JpegErrorExit(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegErrors*>(info->err);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  std::snprintf(e->message, sizeof e->message, "JPEG: %s", text);
  std::longjmp(e->jump, 1);
}

// Warnings are counted (corrupt or missing data), not printed.
void JpegOutputMessage(j_common_ptr) {}

bool ReadJPEG(jpeg_decompress_struct* info, JpegErrors* e, const uint8_t* data, size_t size, StillImage* out,
              std::vector<uint8_t>* scratch) {
  if (setjmp(e->jump)) return false;
  jpeg_create_decompress(info);
  // Progressive pictures keep their coefficients in memory; past this the
  // decode is refused rather than spilled to disk.
  info->mem->max_memory_to_use = long(kMaxStillImageBytes) * 2;
  jpeg_mem_src(info, data, static_cast<unsigned long>(size));
  // The APP1 segments, where a camera says how the picture is turned.
  jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(e->message, sizeof e->message, "JPEG: no image in the data");
    return false;
  }
  if (!CheckSize("JPEG", info->image_width, info->image_height, e->message, sizeof e->message)) return false;
  // Read now: the saved segments go with the decompression's image memory.
  int orientation = 1;
  for (jpeg_saved_marker_ptr m = info->marker_list; m && orientation == 1; m = m->next)
    if (m->marker == JPEG_APP0 + 1) orientation = ExifOrientation(m->data, m->data_length);
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(info);
  const size_t width = info->output_width, height = info->output_height;
  if (width != info->image_width || height != info->image_height || info->output_components != (cmyk ? 4 : 3)) {
    std::snprintf(e->message, sizeof e->message, "JPEG: unexpected layout after conversion");
    return false;
  }
  if (!Allocate(out->pixels, width * height * 3) || (cmyk && !Allocate(*scratch, width * 4))) {
    std::snprintf(e->message, sizeof e->message, "JPEG: out of memory");
    return false;
  }
  // Adobe's CMYK pictures store inverted inks.
  const bool inverted = info->saw_Adobe_marker;
  while (info->output_scanline < height) {
    uint8_t* row = out->pixels.data() + size_t(info->output_scanline) * width * 3;
    JSAMPROW target = cmyk ? scratch->data() : row;
    if (jpeg_read_scanlines(info, &target, 1) != 1) break;
    if (!cmyk) continue;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* s = scratch->data() + 4 * x;
      const unsigned k = inverted ? s[3] : 255u - s[3];
      for (int ch = 0; ch < 3; ++ch) {
        const unsigned ink = inverted ? s[ch] : 255u - s[ch];
        row[3 * x + ch] = uint8_t((ink * k + 127) / 255);
      }
    }
  }
  if (info->output_scanline < height) {
    std::snprintf(e->message, sizeof e->message, "JPEG: truncated data");
    return false;
  }
  jpeg_finish_decompress(info);
  // libjpeg fills a cut or damaged picture with grey and only warns.
  if (e->manager.num_warnings > 0) {
    std::snprintf(e->message, sizeof e->message, "JPEG: corrupt or truncated data");
    return false;
  }
  out->width = int32_t(width);
  out->height = int32_t(height);
  out->channels = 3;
  if (!ApplyOrientation(out, orientation)) {
    std::snprintf(e->message, sizeof e->message, "JPEG: out of memory");
    return false;
  }
  return true;
}

bool DecodeJPEG(const uint8_t* data, size_t size, StillImage* out, std::string* why) {
  jpeg_decompress_struct info;
  std::memset(&info, 0, sizeof info);
  JpegErrors e;
  std::memset(&e, 0, sizeof e);
  info.err = jpeg_std_error(&e.manager);
  e.manager.error_exit = &JpegErrorExit;
  e.manager.output_message = &JpegOutputMessage;
  std::vector<uint8_t> scratch;
  const bool ok = ReadJPEG(&info, &e, data, size, out, &scratch);
  jpeg_destroy_decompress(&info);
  if (!ok) return Refuse(why, e.message);
  return true;
}

// ---- TIFF ----

struct TiffSource {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
  std::string message;
};

tsize_t TiffRead(thandle_t handle, tdata_t buffer, tsize_t count) {
  auto* s = static_cast<TiffSource*>(handle);
  if (count <= 0 || s->position >= s->size) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(count), s->size - s->position);
  std::memcpy(buffer, s->data + s->position, size_t(n));
  s->position += n;
  return tsize_t(n);
}

tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->position;
  if (whence == SEEK_END) base = s->size;
  uint64_t target;
  if (__builtin_add_overflow(base, uint64_t(offset), &target)) return toff_t(-1);
  s->position = target;  // past the end is allowed; reads there give nothing
  return toff_t(target);
}

int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t handle) { return toff_t(static_cast<TiffSource*>(handle)->size); }
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

int TiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    s->message = std::string("TIFF: ") + (module ? module : "") + ": " + text;
  }
  return 1;  // handled: nothing goes to stderr
}

int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool DecodeTIFF(const uint8_t* data, size_t size, StillImage* out, std::string* why) {
  TiffSource s{data, size, 0, std::string()};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return Refuse(why, "TIFF: out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffError, &s);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffWarning, &s);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxStillImageBytes));
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &s, &TiffRead, &TiffWrite, &TiffSeek, &TiffClose, &TiffSize, &TiffMap,
                                &TiffUnmap, options);
  TIFFOpenOptionsFree(options);
  if (!tif) return Refuse(why, s.message.empty() ? "TIFF: cannot read the header" : s.message);
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tif};

  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  char message[200];
  if (!CheckSize("TIFF", width, height, message, sizeof message)) return Refuse(why, message);
  char reason[1024] = {0};
  if (!TIFFRGBAImageOK(tif, reason)) return Refuse(why, std::string("TIFF: ") + reason);
  uint16_t extraCount = 0;
  uint16_t* extraTypes = nullptr;
  bool alpha = false;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraTypes)
    for (uint16_t i = 0; i < extraCount; ++i)
      if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA) alpha = true;

  std::vector<uint32_t> raster;
  try {
    raster.resize(size_t(width) * height);
  } catch (const std::bad_alloc&) {
    return Refuse(why, "TIFF: out of memory");
  }
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) || !s.message.empty())
    return Refuse(why, s.message.empty() ? "TIFF: cannot decode the image" : s.message);
  const int channels = alpha ? 4 : 3;
  if (!Allocate(out->pixels, raster.size() * channels)) return Refuse(why, "TIFF: out of memory");
  uint8_t* d = out->pixels.data();
  for (uint32_t p : raster) {
    uint32_t rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    const uint32_t a = TIFFGetA(p);
    // libtiff hands alpha pictures premultiplied; the engine's frames, like
    // PNG's, carry straight alpha.
    if (alpha && a > 0 && a < 255)
      for (uint32_t& c : rgb) c = std::min<uint32_t>(255, (c * 255 + a / 2) / a);
    *d++ = uint8_t(rgb[0]);
    *d++ = uint8_t(rgb[1]);
    *d++ = uint8_t(rgb[2]);
    if (alpha) *d++ = uint8_t(a);
  }
  out->width = int32_t(width);
  out->height = int32_t(height);
  out->channels = channels;
  return true;
}

}  // namespace

StillImageFormat SniffStillImageFormat(const uint8_t* data, size_t size) {
  static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (!data) return StillImageFormat::kUnknown;
  if (size >= 8 && std::memcmp(data, kPNG, 8) == 0) return StillImageFormat::kPNG;
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return StillImageFormat::kJPEG;
  if (size >= 4 && ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
                    (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43))))
    return StillImageFormat::kTIFF;
  return StillImageFormat::kUnknown;
}

const char* StillImageFormatName(StillImageFormat format) {
  switch (format) {
    case StillImageFormat::kPNG:
      return "PNG";
    case StillImageFormat::kJPEG:
      return "JPEG";
    case StillImageFormat::kTIFF:
      return "TIFF";
    case StillImageFormat::kUnknown:
      break;
  }
  return "unknown";
}

bool DecodeStillImage(const uint8_t* data, size_t size, StillImage* out, std::string* why) {
  if (!out) return Refuse(why, "no result record");
  *out = StillImage();
  bool ok = false;
  switch (SniffStillImageFormat(data, size)) {
    case StillImageFormat::kPNG:
      ok = DecodePNG(data, size, out, why);
      break;
    case StillImageFormat::kJPEG:
      ok = DecodeJPEG(data, size, out, why);
      break;
    case StillImageFormat::kTIFF:
      ok = DecodeTIFF(data, size, out, why);
      break;
    case StillImageFormat::kUnknown:
      return Refuse(why, size == 0 ? "empty image data" : "not a PNG, JPEG or TIFF image");
  }
  if (!ok) *out = StillImage();
  return ok;
}

bool DecodeStillImageFile(const std::string& path, StillImage* out, std::string* why) {
  if (out) *out = StillImage();
  // Only a plain file: a pipe would block and a device never end.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Refuse(why, "cannot open " + path);
  if (!S_ISREG(st.st_mode)) return Refuse(why, path + " is not a plain file");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Refuse(why, "cannot open " + path);
  const std::streamoff size = in.tellg();
  if (size < 0) return Refuse(why, "cannot read " + path);
  if (uint64_t(size) > kMaxStillImageFileBytes) return Refuse(why, path + " is larger than an image may be");
  std::vector<uint8_t> bytes;
  if (!Allocate(bytes, size_t(size))) return Refuse(why, "out of memory reading " + path);
  in.seekg(0);
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) return Refuse(why, "cannot read " + path);
  return DecodeStillImage(bytes.data(), bytes.size(), out, why);
}

}  // namespace os
