// Makes the heads-up display's built-in bitmap font at build time: renders
// the font's characters from a TrueType file with FreeType (one bit a texel,
// hinted for monochrome), packs them into a 256 x 256 texture and writes the
// font in the TXF layout, big-endian, as a C++ source that defines the bytes.
//
//   vx_txfgen FONT.ttf OUTPUT.cpp
//
// The file is exactly kFileSize bytes: the 32-byte header, 81 glyph records,
// the 8192 bytes of texels, then a notice of where the glyphs come from,
// padded with zeros (the loader does not read past the texels).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTextureSize = 256;
constexpr int kMaxAscent = 37;
constexpr int kMaxDescent = 12;
constexpr size_t kFileSize = 9987;
constexpr int kGap = 1;  // texels between glyphs, so filtering does not bleed
const char kCharacters[] = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!\"#$%&()*+,./:;?^@";
const char kNotice[] =
    "Heads-up display font: glyphs rendered with FreeType from DejaVu Sans Bold "
    "(fonts-dejavu-core). Bitstream Vera Fonts Copyright (c) 2003 by Bitstream, Inc. "
    "All Rights Reserved. Bitstream Vera is a trademark of Bitstream, Inc. "
    "DejaVu changes are in the public domain. The font software is licensed "
    "under the Bitstream Vera licence, which permits use, copying, modification "
    "and distribution provided this notice is kept.";

struct Glyph {
  unsigned char code = 0;
  int width = 0, height = 0, xoffset = 0, yoffset = 0, advance = 0;
  int x = 0, y = 0;
  std::vector<uint8_t> rows;  // top row first, one byte a texel (0 or 1)
};

bool Render(FT_Face face, int pixelSize, std::vector<Glyph>& glyphs) {
  if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixelSize))) return false;
  glyphs.clear();
  for (const char* c = kCharacters; *c; ++c) {
    if (FT_Load_Char(face, FT_ULong(uint8_t(*c)), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME))
      return false;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    Glyph g;
    g.code = uint8_t(*c);
    g.width = int(bm.width);
    g.height = int(bm.rows);
    g.xoffset = slot->bitmap_left;
    g.yoffset = slot->bitmap_top - int(bm.rows);
    g.advance = int((slot->advance.x + 32) >> 6);
    for (int y = 0; y < g.height; ++y)
      for (int x = 0; x < g.width; ++x) g.rows.push_back(uint8_t((bm.buffer[y * bm.pitch + x / 8] >> (7 - x % 8)) & 1));
    if (g.width > 255 || g.height > 255 || g.advance > 127 || g.xoffset < -128 || g.xoffset > 127 || g.yoffset < -128 ||
        g.yoffset > 127)
      return false;
    if (g.yoffset + g.height > kMaxAscent || -g.yoffset > kMaxDescent) return false;
    glyphs.push_back(g);
  }
  return true;
}

// Shelves of glyphs sorted by height; false when they do not fit.
bool Pack(std::vector<Glyph>& glyphs) {
  std::vector<Glyph*> order;
  for (Glyph& g : glyphs) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(), [](const Glyph* a, const Glyph* b) { return a->height > b->height; });
  int x = 0, y = 0, shelf = 0;
  for (Glyph* g : order) {
    if (g->width == 0 || g->height == 0) continue;
    if (x + g->width > kTextureSize) {
      x = 0;
      y += shelf + kGap;
      shelf = 0;
    }
    if (y + g->height > kTextureSize) return false;
    g->x = x;
    g->y = y;
    x += g->width + kGap;
    shelf = std::max(shelf, g->height);
  }
  return true;
}

void Put16(std::vector<uint8_t>& out, int v) {
  out.push_back(uint8_t((v >> 8) & 0xFF));
  out.push_back(uint8_t(v & 0xFF));
}
void Put32(std::vector<uint8_t>& out, int64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t((uint32_t(v) >> shift) & 0xFF));
}

std::vector<uint8_t> Write(const std::vector<Glyph>& glyphs) {
  std::vector<uint8_t> out = {0xFF, 't', 'x', 'f'};
  Put32(out, 0x12345678);  // big-endian: a little-endian reader sees it swapped
  Put32(out, 1);           // one bit a texel
  Put32(out, kTextureSize);
  Put32(out, kTextureSize);
  Put32(out, kMaxAscent);
  Put32(out, kMaxDescent);
  Put32(out, int64_t(glyphs.size()));
  for (const Glyph& g : glyphs) {
    Put16(out, g.code);
    out.push_back(uint8_t(g.width));
    out.push_back(uint8_t(g.height));
    out.push_back(uint8_t(int8_t(g.xoffset)));
    out.push_back(uint8_t(int8_t(g.yoffset)));
    out.push_back(uint8_t(int8_t(g.advance)));
    out.push_back(0);
    Put16(out, g.x);
    Put16(out, g.y);
  }
  // Texel row y of the texture is at t = y / H, and a glyph's bottom edge is
  // at its t0 = y / H: so each glyph is stored bottom row first.
  std::vector<uint8_t> bits(size_t(kTextureSize) * kTextureSize / 8, 0);
  for (const Glyph& g : glyphs)
    for (int row = 0; row < g.height; ++row)
      for (int col = 0; col < g.width; ++col) {
        if (!g.rows[size_t(row) * g.width + col]) continue;
        const int tx = g.x + col, ty = g.y + (g.height - 1 - row);
        bits[size_t(ty) * (kTextureSize / 8) + tx / 8] |= uint8_t(1u << (tx % 8));
      }
  out.insert(out.end(), bits.begin(), bits.end());
  std::vector<uint8_t> notice(kNotice, kNotice + sizeof kNotice - 1);
  notice.resize(kFileSize - out.size(), 0);
  out.insert(out.end(), notice.begin(), notice.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FONT.ttf OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) || FT_New_Face(library, argv[1], 0, &face)) {
    std::fprintf(stderr, "%s: cannot open the font %s\n", argv[0], argv[1]);
    if (library) FT_Done_FreeType(library);
    return 1;
  }
  std::vector<Glyph> glyphs;
  int size = 64;
  for (; size >= 8; --size)
    if (Render(face, size, glyphs) && Pack(glyphs)) break;
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  if (size < 8) {
    std::fprintf(stderr, "%s: the characters do not fit a %d x %d texture\n", argv[0], kTextureSize, kTextureSize);
    return 1;
  }
  const std::vector<uint8_t> bytes = Write(glyphs);
  if (bytes.size() != kFileSize) {
    std::fprintf(stderr, "%s: the font takes %zu bytes, not %zu\n", argv[0], bytes.size(), kFileSize);
    return 1;
  }
  const std::string temporary = std::string(argv[2]) + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], temporary.c_str());
    return 1;
  }
  std::fprintf(f,
               "// Generated by vx_txfgen from the DejaVu font at %d pixels; do not edit.\n"
               "#include \"display/TexturedFont.h\"\n\nnamespace Vistarix {\n\n"
               "const unsigned char defaultTexturedFont[kDefaultTexturedFontSize] = {\n",
               size);
  for (size_t i = 0; i < bytes.size(); ++i)
    std::fprintf(f, "%s%u,%s", i % 20 == 0 ? "    " : "", unsigned(bytes[i]), i % 20 == 19 ? "\n" : "");
  std::fprintf(f, "\n};\n\n}  // namespace Vistarix\n");
  const bool ok = std::fclose(f) == 0;
  if (!ok || std::rename(temporary.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  std::printf("vx_txfgen: %zu glyphs at %d pixels\n", glyphs.size(), size);
  return 0;
}
