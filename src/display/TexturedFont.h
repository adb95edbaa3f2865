// A bitmap font in the TXF textured-font layout, drawn as textured quads:
// the heads-up display's text. A font is read from memory (every size and
// offset is checked against the data before it is used), its glyphs become
// one luminance-alpha texture with box-filtered mipmaps, and strings are drawn
// glyph by glyph in the current modelview coordinates, one unit being the
// font's maximal ascent times the scale.
//
// Owned by its display device; render thread only, with the device's context
// current (reading a font needs no context).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "display/QXGL.h"
#include "tovcore/Geom.h"

namespace Vistarix {

// The built-in font, made at build time from a DejaVu font with FreeType.
constexpr unsigned kDefaultTexturedFontSize = 9987;
extern const unsigned char defaultTexturedFont[kDefaultTexturedFontSize];

class TexturedFont {
 public:
  // The largest texture width or height a font may have.
  static constexpr int32_t kMaxTextureSize = 4096;

  // Loads a font from memory: reads it, makes its texture. False when the
  // data is not a font this reads (the texture is then not made).
  bool LoadFromData(const char* data, unsigned size, unsigned);
  // Reads the header, the glyph records and the texels into the glyph tables
  // and a luminance-alpha image of width x height x 2 bytes, without GL.
  // False, with the reason, for data that is short, corrupt or out of range;
  // the glyph tables are then as before.
  bool ReadFont(const char* data, size_t size, std::vector<uint8_t>& image, int32_t& width, int32_t& height,
                std::string* why);
  void DestroyFont();
  // Texture unit 0 with the font's texture bound and enabled, modulating the
  // current colour, filtered through its mipmaps and clamped.
  void BindForDrawing();
  void PutString(tovcore::geom::PointT<float> point, float scale, float shear, const char* text);
  // Draws one character and answers how far the pen moved (0 when nothing was drawn).
  float LowLevelPutChar(tovcore::geom::PointT<float>& point, float scale, float shear, char c);
  // Uploads the image and its box-filtered levels as the font's texture.
  void MakeMipMaps(unsigned char* image, int width, int height);
  // The levels MakeMipMaps uploads (level 0 first), each width x height x 2 bytes.
  struct Level {
    int width, height;
    std::vector<uint8_t> texels;
  };
  static std::vector<Level> BoxFilteredLevels(const unsigned char* image, int width, int height);

  GLuint mTextureName = 0;
  int32_t mTextureBound = 0;  // a caller bound the texture for a whole string
  int32_t mFixedWidth = 1;
  float mFixedAdvance = 1.0f;
  float mLetterSpacing = 0.1f;
  int32_t mPresent[256] = {};
  float mAdvance[256] = {};
  float mT1[256] = {};   // texture t of the top edge
  float mT0[256] = {};   // of the bottom edge
  float mS0[256] = {};   // texture s of the left edge
  float mS1[256] = {};   // of the right edge
  float mVY1[256] = {};  // vertex y of the top edge, in ascents
  float mVY0[256] = {};
  float mVX0[256] = {};
  float mVX1[256] = {};
  int32_t mByteSwap = 0;
  size_t mCursor = 0;

 private:
  static void SetSampling();
};

}  // namespace Vistarix
