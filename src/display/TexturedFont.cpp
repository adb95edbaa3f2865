/*
 * Turns TXF bytes into glyph metrics and a mipmapped texture, then draws text with immediate-mode
 * GL. LoadFromData runs ReadFont, which fills the glyph tables and an image, and hands that image
 * to MakeMipMaps for upload. PutString binds the texture unless mTextureBound is set and passes
 * each character to LowLevelPutChar, which looks it up in the tables and advances the pen. The
 * tables are indexed by the character's byte and hold sizes in ascents, so one scale factor sizes
 * everything. Apart from ReadFont and BoxFilteredLevels, the work needs a current GL context.
 */
#include "display/TexturedFont.h"

#include <algorithm>
#include <cstring>

namespace Vistarix {

namespace {

constexpr uint32_t kByteOrder = 0x12345678;
constexpr int kMaxLevels = 20;

// A bounded reader of the font's fields; every read checks what is left.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t& cursor;
  bool swap = false;
  bool ok = true;

  // Compares the cursor with the size first, so the unsigned subtraction cannot wrap.
  bool Has(size_t n) const { return ok && cursor <= size && size - cursor >= n; }
  uint32_t U32() {
    // A failed read clears ok for good and yields 0, so a run of reads needs just one check at its
    // end.
    if (!Has(4)) return ok = false, 0;
    uint32_t v;
    std::memcpy(&v, data + cursor, 4);
    cursor += 4;
    return swap ? __builtin_bswap32(v) : v;
  }
  uint16_t U16() {
    if (!Has(2)) return ok = false, 0;
    uint16_t v;
    std::memcpy(&v, data + cursor, 2);
    cursor += 2;
    return swap ? __builtin_bswap16(v) : v;
  }
  uint8_t U8() {
    if (!Has(1)) return ok = false, 0;
    return data[cursor++];
  }
};

bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

// Decodes into local records and writes the glyph tables only after the last check, which is what
// leaves them unchanged on failure. The cursor moves even then.
bool TexturedFont::ReadFont(const char* bytes, size_t size, std::vector<uint8_t>& image, int32_t& width,
                            int32_t& height, std::string* why) {
  mCursor = 0;
  Reader r{reinterpret_cast<const uint8_t*>(bytes), bytes ? size : 0, mCursor};
  if (!r.Has(4) || std::memcmp(bytes, "\xFFtxf", 4) != 0) return Fail(why, "not a TXF font");
  r.cursor += 4;
  uint32_t order = 0;
  // Copied without swapping, because this word decides whether later fields are swapped; the U32
  // below merely steps over it. Any value but kByteOrder selects swapping.
  if (r.Has(4)) std::memcpy(&order, bytes + r.cursor, 4);
  r.U32();
  r.swap = order != kByteOrder;
  const uint32_t format = r.U32();
  const int32_t w = int32_t(r.U32()), h = int32_t(r.U32());
  const int32_t ascent = int32_t(r.U32());
  r.U32();  // the maximal descent, not used
  const int32_t count = int32_t(r.U32());
  if (!r.ok) return Fail(why, "the header is cut short");
  if (format != 0 && format != 1) return Fail(why, "texel format " + std::to_string(format) + " is neither 0 nor 1");
  if (w <= 0 || h <= 0 || w > kMaxTextureSize || h > kMaxTextureSize)
    return Fail(why, "texture size " + std::to_string(w) + " x " + std::to_string(h) + " out of range");
  if (ascent <= 0) return Fail(why, "maximal ascent " + std::to_string(ascent) + " is not positive");
  const size_t glyphs = count > 0 ? size_t(count) : 0;
  // Tested before the reserve, so a huge count in a short file fails here instead of allocating.
  if (!r.Has(glyphs * 12)) return Fail(why, std::to_string(glyphs) + " glyph records do not fit the data");

  struct Record {
    uint8_t slot;
    float advance, s0, s1, t0, t1, vx0, vx1, vy0, vy1;
  };
  std::vector<Record> records;
  records.reserve(glyphs);
  const float A = float(ascent), W = float(w), H = float(h);
  for (size_t i = 0; i < glyphs; ++i) {
    const uint16_t code = r.U16();
    const int gw = r.U8(), gh = r.U8();
    // The int8_t casts restore the sign: byte 0xFB is an offset of -5, as for a descender below
    // the baseline.
    const int xoffset = int8_t(r.U8()), yoffset = int8_t(r.U8()), advance = int8_t(r.U8());
    r.U8();  // padding
    const int x = int16_t(r.U16()), y = int16_t(r.U16());
    if (x < 0 || y < 0 || x + gw > w || y + gh > h)
      return Fail(why, "glyph " + std::to_string(code) + " lies outside the texture");
    // Only the low byte of the code picks the slot, so codes 65 and 321 share slot 65 and the
    // later record wins. Texture edges are shifted by half a texel: x = 10, gw = 8 in a width of
    // 256 gives s from 10.5/256 to 18.5/256.
    records.push_back(Record{uint8_t(code & 0xFF), advance / A, x / W + 0.5f / W, (x + gw) / W + 0.5f / W,
                             y / H + 0.5f / H, (y + gh) / H + 0.5f / H, xoffset / A, (xoffset + gw) / A, yoffset / A,
                             (yoffset + gh) / A});
  }

  // One-bit rows are padded to whole bytes: a width of 10 takes 2 bytes.
  const size_t rowBytes = format == 1 ? (size_t(w) + 7) / 8 : size_t(w);
  if (!r.Has(rowBytes * size_t(h))) return Fail(why, "the texels are cut short");
  const uint8_t* texels = r.data + r.cursor;
  image.assign(size_t(w) * size_t(h) * 2, 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* row = texels + size_t(y) * rowBytes;
      // The lowest bit is the leftmost texel, so x = 10 reads bit 2 of byte 1.
      const uint8_t v = format == 1 ? ((row[x / 8] >> (x % 8)) & 1 ? 255 : 0) : row[x];
      image[(size_t(y) * w + x) * 2] = v;
      image[(size_t(y) * w + x) * 2 + 1] = v;
    }
  r.cursor += rowBytes * size_t(h);

  mByteSwap = r.swap;
  for (const Record& g : records) {
    const int c = g.slot;
    mAdvance[c] = g.advance;
    mS0[c] = g.s0, mS1[c] = g.s1, mT0[c] = g.t0, mT1[c] = g.t1;
    mVX0[c] = g.vx0, mVX1[c] = g.vx1, mVY0[c] = g.vy0, mVY1[c] = g.vy1;
    mPresent[c] = 1;
  }
  mPresent[int(' ')] = 0;  // a space never draws a glyph
  width = w;
  height = h;
  return true;
}

bool TexturedFont::LoadFromData(const char* data, unsigned size, unsigned) {
  std::vector<uint8_t> image;
  int32_t w = 0, h = 0;
  if (!ReadFont(data, size, image, w, h, nullptr)) return false;
  // Switches from the fixed advance, the default, to each glyph's own.
  mFixedWidth = 0;
  MakeMipMaps(image.data(), w, h);
  return true;
}

std::vector<TexturedFont::Level> TexturedFont::BoxFilteredLevels(const unsigned char* image, int width, int height) {
  std::vector<Level> levels;
  levels.push_back(Level{width, height, std::vector<uint8_t>(image, image + size_t(width) * height * 2)});
  // Runs until both sides have reached 1, the shorter one staying at 1 meanwhile: 8 x 2 gives 4 x
  // 1, 2 x 1 and 1 x 1.
  for (int k = 1; k < kMaxLevels && ((width | height) >> k) != 0; ++k) {
    // Refers into the vector, so it must not be used after the push_back that ends this pass.
    const Level& p = levels.back();
    Level l{std::max(1, width >> k), std::max(1, height >> k), {}};
    l.texels.resize(size_t(l.width) * l.height * 2);
    auto at = [&p](int x, int y, int byte) { return unsigned(p.texels[(size_t(y) * p.width + x) * 2 + byte]); };
    for (int y = 0; y < l.height; ++y)
      for (int x = 0; x < l.width; ++x) {
        // The remainder matters when the parent is 1 wide: x1 wraps to 0 and the same column
        // counts twice. With an odd width such as 5, the last column is not sampled.
        const int x0 = (2 * x) % p.width, x1 = (2 * x + 1) % p.width;
        const int y0 = (2 * y) % p.height, y1 = (2 * y + 1) % p.height;
        for (int b = 0; b < 2; ++b)
          l.texels[(size_t(y) * l.width + x) * 2 + b] =
              uint8_t((at(x0, y0, b) + at(x1, y0, b) + at(x0, y1, b) + at(x1, y1, b)) / 4);
      }
    levels.push_back(std::move(l));
  }
  return levels;
}

void TexturedFont::MakeMipMaps(unsigned char* image, int width, int height) {
  const std::vector<Level> levels = BoxFilteredLevels(image, width, height);
  glEnable(GL_TEXTURE_2D);
  glGenTextures(1, &mTextureName);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, mTextureName);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Rows are packed at 2 bytes a texel; with an alignment of 4, GL would expect padding after the
  // 2-byte row of a 1-wide level.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (size_t i = 0; i < levels.size(); ++i)
    glTexImage2D(GL_TEXTURE_2D, GLint(i), GL_LUMINANCE8_ALPHA8, levels[i].width, levels[i].height, 0,
                 GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, levels[i].texels.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  SetSampling();
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
}

// The filters and wrapping belong to the bound texture, but the environment mode belongs to the
// texture unit, so other drawing can change it; hence BindForDrawing sets it again.
void TexturedFont::SetSampling() {
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
}

void TexturedFont::BindForDrawing() {
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, mTextureName);
  SetSampling();
}

void TexturedFont::DestroyFont() {
  glBindTexture(GL_TEXTURE_2D, 0);
  if (mTextureName) glDeleteTextures(1, &mTextureName);
  // With the name zeroed, a second call deletes nothing.
  mTextureName = 0;
}

void TexturedFont::PutString(tovcore::geom::PointT<float> point, float scale, float shear, const char* text) {
  if (!mTextureBound) BindForDrawing();
  tovcore::geom::PointT<float> pen = point;
  // Null text draws nothing, yet the flag below is still cleared.
  for (const char* c = text; c && *c; ++c) {
    if (*c == '\n') {
      pen.x = point.x;
      pen.y -= scale;
    } else {
      LowLevelPutChar(pen, scale, shear, *c);
    }
  }
  // A caller's binding covers one string; the next call binds again unless the flag is set anew.
  mTextureBound = 0;
}

float TexturedFont::LowLevelPutChar(tovcore::geom::PointT<float>& pen, float scale, float shear, char ch) {
  // Through uint8_t, since a plain char may be signed and would give a negative index above 127.
  int c = uint8_t(ch);
  // A letter the font lacks is tried in the other case: without 'a' (97), slot 65 for 'A' is used.
  if (!mPresent[c]) {
    if (c >= 'A' && c <= 'Z')
      c = c - 'A' + 'a';
    else if (c >= 'a' && c <= 'z')
      c = c - 'a' + 'A';
  }
  if (uint8_t(ch) == ' ') {
    // Half an ascent, whatever the letter spacing or fixed width.
    const float step = 0.5f * scale;
    pen.x += step;
    return step;
  }
  if (!mPresent[c]) return 0;
  glBegin(GL_TRIANGLE_STRIP);
  glTexCoord2f(mS0[c], mT0[c]);
  glVertex3f(mVX0[c] * scale + pen.x, mVY0[c] * scale + pen.y, 0);
  glTexCoord2f(mS0[c], mT1[c]);
  // Shear moves just the top corners, slanting the quad: 0.2 at scale 10 shifts them 2 units
  // right.
  glVertex3f((mVX0[c] + shear) * scale + pen.x, mVY1[c] * scale + pen.y, 0);
  glTexCoord2f(mS1[c], mT0[c]);
  glVertex3f(mVX1[c] * scale + pen.x, mVY0[c] * scale + pen.y, 0);
  glTexCoord2f(mS1[c], mT1[c]);
  glVertex3f((mVX1[c] + shear) * scale + pen.x, mVY1[c] * scale + pen.y, 0);
  glEnd();
  // With spacing 0.1 and scale 10, a glyph advance of 0.5 moves the pen 6 units; the fixed advance
  // of 1 moves it 11.
  const float step = (mLetterSpacing + (mFixedWidth ? mFixedAdvance : mAdvance[c])) * scale;
  pen.x += step;
  return step;
}

}  // namespace Vistarix
