// The heads-up display: the TXF font loader and its bounds, the box-filtered
// mipmaps, glyph fallbacks, the text and its number formats, and the text
// drawn over a frame on llvmpipe.
#include <cstring>

#include <gmock/gmock.h>

#include "DisplayTestSupport.h"
#include "display/QXHeadsUpDisplay.h"
#include "display/QXSurface.h"
#include "model/QXLayer.h"
#include "model/QXLayerTransaction.h"
#include "tovcore/Trace.h"

using namespace vxtest;
using namespace Vistarix;
using ::testing::HasSubstr;

namespace {

// The font array is declared elsewhere with another element type; ReadFont and LoadFromData take
// plain chars.
const char* DefaultFont() { return reinterpret_cast<const char*>(defaultTexturedFont); }

// A small TXF font in this machine's byte order: texel format 0, a 4 x 2
// texture, maximal ascent 4, glyphs 'a' (2 x 2 at 0, 0) and 'b' (1 x 1 at 3, 1).
std::vector<char> SmallFont() {
  // The loader checks this layout byte by byte: a 32-byte header, two 12-byte glyph records and 8
  // texel bytes, 64 bytes in all. The corruption cases below patch it by fixed offsets, so a
  // change to the order or size of the fields here moves them.
  std::vector<char> f;
  auto put = [&f](const void* p, size_t n) {
    f.insert(f.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
  };
  // Values are copied as they lie in memory, so the byte order is the host's own and the loader
  // has nothing to swap.
  auto u32 = [&put](uint32_t v) { put(&v, 4); };
  auto u16 = [&put](uint16_t v) { put(&v, 2); };
  put("\xFFtxf", 4);
  // The byte order mark: a reader that finds these bytes reversed knows that it must swap the
  // fields that follow.
  u32(0x12345678);
  u32(0);
  // Width, height, maximal ascent, maximal descent and glyph count, at offsets 12, 16, 20, 24 and
  // 28.
  u32(4), u32(2), u32(4), u32(1), u32(2);
  const struct {
    char code;
    uint8_t w, h;
    int8_t xo, yo, adv;
    int16_t x, y;
  } glyphs[] = {{'a', 2, 2, 0, -1, 3, 0, 0}, {'b', 1, 1, 1, 0, 2, 3, 1}};
  for (const auto& g : glyphs) {
    u16(uint16_t(g.code));
    // The sixth byte is padding. With the two-byte code before and the two-byte x and y after, it
    // brings the record to 12 bytes, which puts x at offset 8 of the record.
    const int8_t bytes[6] = {int8_t(g.w), int8_t(g.h), g.xo, g.yo, g.adv, 0};
    put(bytes, 6);
    u16(uint16_t(g.x)), u16(uint16_t(g.y));
  }
  const uint8_t texels[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  put(texels, 8);
  return f;
}

}  // namespace

TEST(TexturedFont, TheBuiltInFontHasItsHeaderAndCharacterSet) {
  TexturedFont font;
  std::vector<uint8_t> image;
  int32_t w = 0, h = 0;
  std::string why;
  ASSERT_TRUE(font.ReadFont(DefaultFont(), kDefaultTexturedFontSize, image, w, h, &why)) << why;
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
  EXPECT_EQ(font.mByteSwap, 1);  // stored big-endian
  // The cursor ends behind the last texel: 32 header bytes, 81 records of 12 bytes and 256 x 256
  // texels at one bit each, 8192 bytes, make 9196.
  EXPECT_EQ(font.mCursor, 32u + 81u * 12u + 8192u);
  const std::string present = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!\"#$%&()*+,./:;?^@";
  int count = 0;
  // Counting over all 256 codes matters: together with the check of each listed character, a total
  // of 80 proves that no unlisted character is marked present.
  for (int c = 0; c < 256; ++c) count += font.mPresent[c];
  EXPECT_EQ(count, 80);  // the space is in the font but never drawn
  for (char c : present) EXPECT_TRUE(font.mPresent[uint8_t(c)]) << c;
  for (char c : std::string(" '-<=>[]\\_`{|}~")) EXPECT_FALSE(font.mPresent[uint8_t(c)]) << c;
  // Glyph geometry is in ascents: nothing rises above 1 or falls below -12/37.
  for (char c : present) {
    EXPECT_LE(font.mVY1[uint8_t(c)], 1.0f) << c;
    EXPECT_GE(font.mVY0[uint8_t(c)], -12.0f / 37.0f) << c;
  }
}

TEST(TexturedFont, ShortOrCorruptDataIsRefused) {
  const std::vector<char> small = SmallFont();
  TexturedFont font;
  std::vector<uint8_t> image;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(font.ReadFont(small.data(), small.size(), image, w, h, nullptr));
  EXPECT_EQ(font.mByteSwap, 0);
  // Each one-byte texel is widened to two equal bytes, so 8 texels become 16 bytes.
  EXPECT_EQ(image, (std::vector<uint8_t>{10, 10, 20, 20, 30, 30, 40, 40, 50, 50, 60, 60, 70, 70, 80, 80}));
  // 'a': s from 0 to 2 of 4 texels plus half a texel, t from 0 to 2 of 2.
  EXPECT_FLOAT_EQ(font.mS0[uint8_t('a')], 0.125f);
  // (0 + 2) / 4 + 0.5 / 4 = 0.625.
  EXPECT_FLOAT_EQ(font.mS1[uint8_t('a')], 0.625f);
  // 2 / 2 plus half a texel of a two-row texture, 0.25, which takes the coordinate past 1.
  EXPECT_FLOAT_EQ(font.mT1[uint8_t('a')], 1.25f);
  // Vertical offset -1 over the ascent of 4; the advance below is 3 over 4 in the same way.
  EXPECT_FLOAT_EQ(font.mVY0[uint8_t('a')], -0.25f);
  EXPECT_FLOAT_EQ(font.mAdvance[uint8_t('a')], 0.75f);

  // Overwrites n bytes of a fresh copy, so the cases do not affect one another; at() throws if an
  // offset runs past the font.
  auto with = [&small](size_t offset, const void* bytes, size_t n) {
    std::vector<char> f = small;
    for (size_t i = 0; i < n; ++i) f.at(offset + i) = static_cast<const char*>(bytes)[i];
    return f;
  };
  // The glyph count 0x7FFFFFFF times 12 bytes does not fit in 32 bits, so a size check that
  // wrapped around could let it through.
  const uint32_t two = 2, zero = 0, huge = 0x7FFFFFFF, big = 5000;
  // Written over the x of 'a', which is 2 texels wide: 3 + 2 = 5 exceeds the texture width of 4.
  const int16_t outside = 3;
  const struct {
    const char* what;
    std::vector<char> data;
  } cases[] = {
      {"empty", {}},
      {"cut in the header", std::vector<char>(small.begin(), small.begin() + 20)},
      {"cut in a glyph record", std::vector<char>(small.begin(), small.begin() + 40)},
      {"cut in the texels", std::vector<char>(small.begin(), small.end() - 1)},
      {"wrong magic", with(1, "T", 1)},
      {"texel format 2", with(8, &two, 4)},
      {"zero width", with(12, &zero, 4)},
      {"width beyond the limit", with(12, &big, 4)},
      {"zero ascent", with(20, &zero, 4)},
      {"more glyphs than data", with(28, &huge, 4)},
      {"glyph outside the texture", with(32 + 8, &outside, 2)},
  };
  // A new font for each case keeps the glyphs of the earlier successful read out of the check. A
  // refusal must give a reason and leave 'a' unmarked, even where the damage comes after the glyph
  // records, as with the missing last texel.
  for (const auto& c : cases) {
    TexturedFont f;
    std::string why;
    EXPECT_FALSE(f.ReadFont(c.data.data(), c.data.size(), image, w, h, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_FALSE(f.mPresent[uint8_t('a')]) << c.what;
  }
  // The built-in font may lose its trailing notice, not a byte of its texels.
  EXPECT_TRUE(font.ReadFont(DefaultFont(), 9196, image, w, h, nullptr));
  // 9196 bytes is the end of the texels, as the cursor check above works out, so 9195 cuts into
  // the last one.
  EXPECT_FALSE(TexturedFont().ReadFont(DefaultFont(), 9195, image, w, h, nullptr));
}

TEST(TexturedFont, MipLevelsAreBoxFilteredDownToOneTexel) {
  // 3 x 2 texels of two bytes: level 1 is 1 x 1 from columns 0 and 1, rows 0 and 1.
  const uint8_t image[12] = {0, 100, 4, 100, 200, 0, 8, 50, 12, 50, 255, 255};
  // Level 0 keeps the size of the image, so the first reduced level is at index 1. Halving 3
  // rounds down to 1, which leaves the third column, 200, 0 and 255, 255, out of the averages.
  const auto levels = TexturedFont::BoxFilteredLevels(image, 3, 2);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[1].width, 1);
  EXPECT_EQ(levels[1].height, 1);
  EXPECT_EQ(levels[1].texels, (std::vector<uint8_t>{6, 75}));  // (0+4+8+12)/4, (100+100+50+50)/4
  // The widths 256, 128, 64, 32, 16, 8, 4, 2 and 1 make nine levels.
  EXPECT_EQ(TexturedFont::BoxFilteredLevels(std::vector<uint8_t>(256 * 256 * 2).data(), 256, 256).size(), 9u);
  // A 1 x 4 image keeps halving its height at width 1; the sums truncate.
  const uint8_t column[8] = {1, 1, 2, 2, 3, 3, 7, 7};
  const auto tall = TexturedFont::BoxFilteredLevels(column, 1, 4);
  ASSERT_EQ(tall.size(), 3u);
  EXPECT_EQ(tall[1].texels, (std::vector<uint8_t>{1, 1, 5, 5}));  // (1+1+2+2)/4, (3+3+7+7)/4
  // Each level is built from the one before: (1 + 1 + 5 + 5) / 4 = 3.
  EXPECT_EQ(tall[2].texels, (std::vector<uint8_t>{3, 3}));
}

TEST(TexturedFont, MissingGlyphsFallBackToTheOtherCaseOrDrawNothing) {
  auto device = MakeOffscreenDevice(4, 4);
  // Loading the font creates a GL texture, which needs a current context on this thread.
  ASSERT_TRUE(device->PrepareThreadForWork());
  const std::vector<char> small = SmallFont();
  TexturedFont font;
  ASSERT_TRUE(font.LoadFromData(small.data(), unsigned(small.size()), 0));
  EXPECT_NE(font.mTextureName, 0u);
  EXPECT_EQ(font.mFixedWidth, 0);
  tovcore::geom::PointT<float> pen;
  // At size 2 the advance 0.75 of 'a' and a gap of 0.1 give 1.7.
  EXPECT_FLOAT_EQ(font.LowLevelPutChar(pen, 2, 0, 'A'), (0.1f + 0.75f) * 2);  // drawn as 'a'
  // A space has no glyph but still moves the pen, by half the size; a character with no glyph in
  // either case moves it by nothing.
  EXPECT_FLOAT_EQ(font.LowLevelPutChar(pen, 2, 0, ' '), 1.0f);
  EXPECT_FLOAT_EQ(font.LowLevelPutChar(pen, 2, 0, '|'), 0.0f);
  // The calls share one pen, so their advances add up: 1.7 + 1.0 + 0.
  EXPECT_FLOAT_EQ(pen.x, 2.7f);
  // The texture is deleted while the device and its context still exist.
  font.DestroyFont();
  EXPECT_EQ(font.mTextureName, 0u);
  device->ShutdownDevice();
}

TEST(HeadsUpText, NumbersAndFrameRates) {
  // The built-in font has no '-', so 'n' marks a negative number. Other numbers get a space there,
  // which keeps the columns aligned.
  EXPECT_EQ(CompatNegNumberStr(-12.5f), "n12.50");
  EXPECT_EQ(CompatNegNumberStr(3), " 3.00");
  EXPECT_EQ(CompatNegNumberStr(0), " 0.00");
  // The rate is the inverse of the duration: 30000 / 1001 gives 29.97. A duration of zero or less
  // yields 0.0 instead of a division by zero or a negative rate.
  const struct {
    const char* what;
    _QXRate64 duration;
    const char* line;
  } rates[] = {
      {"NTSC", {1001, 30000}, "Frame rate: 29.97\n"},
      {"25 frames", {1, 25}, "Frame rate: 25.0\n"},
      {"hundredths of one digit", {20, 501}, "Frame rate: 25.5\n"},
      {"nothing measured yet", {0, 254016000000}, "Frame rate: 0.0\n"},
      {"a negative duration", {-1, 25}, "Frame rate: 0.0\n"},
  };
  QXLayer layer("clip", 100, 50);
  for (const auto& r : rates)
    EXPECT_THAT(ComposeHeadsUpText(layer, nullptr, 0, r.duration, 0, 0, true, nullptr, 0), HasSubstr(r.line)) << r.what;
}

TEST(HeadsUpText, TheLinesOfALayerWithAFrameAndTimers) {
  // The layer's size differs from the frame's on purpose of the check: the Width and Height lines
  // show the frame's 1920 x 1080, the bounds line the layer's 320 x 240.
  QXLayer layer("photo", 320, 240);
  QXLayerProperties& p = layer.mProperties;
  p.Property(kQXOpacity) = 0.5f;
  p.Property(kQXZPosition) = 2;
  p.Property(kQXAngle) = -30;
  p.Property(kQXCenterX) = -12.5f;
  p.Property(kQXCenterY) = 3;
  for (int i = 0; i < 4; ++i) p.BackgroundColor()[i] = 0.25f * i;
  // Element 12 is printed first in the fourth matrix row, as the 16 values are written in order,
  // four to a line.
  p.Transform()[12] = 7;
  Frame frame = MakeFrame(tovmediatypes::kPixelFormat_BGRA_4444_8u, 1920, 1080, 7680, 0, 1);
  frame.header()->parNumerator = 4;
  frame.header()->parDenominator = 3;
  PerformanceTimerResults timers;
  // Times are in seconds and printed in milliseconds: 0.0021 becomes 2.1ms. The peak passed as the
  // last argument appears in brackets, 0.02 as 20.0ms.
  timers.mLayerRenderTime = 0.0021f;
  timers.mDeviceRenderTime = 0.0125f;
  timers.mTextureUpdateTime = 0.004f;
  const std::string text = ComposeHeadsUpText(layer, frame.header(), 42, _QXRate64{1, 25}, 3, 44, true, &timers, 0.02f);
  const std::string expected =
      "Number: 42 : 44\n"
      "Layer: photo\n"
      "Width: 1920\n"
      "Height: 1080\n"
      "Format: " +
      tovmediatypes::PixelFormatDisplayName(tovmediatypes::kPixelFormat_BGRA_4444_8u) +
      "\n"
      "Aspect Ratio: 4 : 3\n"
      "Field Type: 1\n"
      "OGL Enabled: 1\n"
      "Frame rate: 25.0\n"
      "Frames Dropped: 3\n"
      "Opacity: 0.50   z:2.000   angle:-30.000\n"
      "bkgColor(r,g,b,a)(0.00,0.25,0.50,0.75)\n"
      "bounds(cx,cy,w,h): (n12.50,  3.00, 320.0, 240.0)\n"
      "|  1.00,  0.00,  0.00,  0.00|\n"
      "|  0.00,  1.00,  0.00,  0.00|\n"
      "|  0.00,  0.00,  1.00,  0.00|\n"
      "|  7.00,  0.00,  0.00,  1.00|\n" +
      std::string(40, ' ') +
      "\n"
      "Curr frame device render time: 12.5ms (20.0ms)\n"
      "Prev frame layer render time: 2.1ms\n"
      "Last texture update time: 4.0ms\n";
  EXPECT_EQ(text, expected);
}

TEST(HeadsUpText, ScaleFitsTheLongestLineAndTheLineCount) {
  // The scale is the smaller of width / (longest line x 0.8) and height / (newlines x 1.1). Here
  // the width decides: 25 against about 454.
  EXPECT_FLOAT_EQ(OpenGLUtilities::HeadsUpTextScale("abcd\nab\n", 80, 1000), 80 / (4 * 0.8f));
  // Now the height decides: 10 against about 208 from the six-character line.
  EXPECT_FLOAT_EQ(OpenGLUtilities::HeadsUpTextScale("ab\nabcdef\n", 1000, 22), 22 / (2 * 1.1f));
  EXPECT_FLOAT_EQ(OpenGLUtilities::HeadsUpTextScale("abcde", 40, 1), 40 / (5 * 0.8f));  // no line to limit the height
  // Empty text or a zero width gives 0, not a division by zero or an infinite scale.
  EXPECT_EQ(OpenGLUtilities::HeadsUpTextScale("", 40, 40), 0);
  EXPECT_EQ(OpenGLUtilities::HeadsUpTextScale("abc\n", 0, 40), 0);
}

TEST(HeadsUpText, PeakHoldsFor33FramesThenFollows) {
  PeakTimeTracker peak;
  EXPECT_FLOAT_EQ(peak.Update(0.010f), 0.010f);
  // Smaller times within the hold return the old peak.
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(peak.Update(0.004f), 0.010f) << i;
  EXPECT_FLOAT_EQ(peak.Update(0.005f), 0.005f);  // the 33rd frame after the peak
  EXPECT_FLOAT_EQ(peak.Update(0.003f), 0.005f);  // not re-armed: held until exceeded
  // A larger time replaces the held value at once, whatever is left of the hold.
  EXPECT_FLOAT_EQ(peak.Update(0.006f), 0.006f);
}

TEST(HeadsUpDisplay, DrawnOverTheRootOncePerFrameWhenEnabled) {
  DrawFrameParams params{};
  params.reserved0 = 40;
  params.useOpenGL = 1;
  QXSurface surface(kQXDeviceOpenGL, &params);
  surface.SetSurfaceBounds(RectT<int>(0, 0, 320, 240));
  surface.SetupSurface(&params, {});
  std::vector<uint8_t> pixels(320 * 240 * 4);
  // The surface writes each finished frame into this buffer, 1280 bytes a row, so it must keep its
  // size and place while frames are rendered.
  surface.SetRenderReadbackBuffer(pixels.data(), pixels.size(), 320 * 4);
  auto root = boost::make_shared<QXRootLayer>("root", 320, 240);
  root->mFitToSurface = true;
  auto child = boost::make_shared<QXLayer>("child", 320, 240);
  // The layer's own flag is not enough: the first frame below stays dark because the surface's
  // switch is still off.
  child->mProperties.mHeadsUpDisplay = true;
  root->AddChild(child);
  // Lit pixels in the top-left quarter, where the first lines start.
  auto lit = [&pixels] {
    int n = 0;
    // The readback starts at the bottom row, so rows 120 to 239 are the upper half of the picture.
    for (int y = 120; y < 240; ++y)
      for (int x = 0; x < 160; ++x) n += PixelAt(pixels, 320, x, y)[1] > 40;
    return n;
  };
  ASSERT_TRUE(surface.RenderLayerTree(QXLayerTransaction::Create(root), {}, false));
  EXPECT_EQ(lit(), 0);

  std::vector<std::string> lines;
  tovcore::trace::Configure("QXSurface:6");
  // The filter also pins the size handed to the text drawing, the full 320 x 240.
  tovcore::trace::SetSink([&lines](const std::string& l) {
    if (l.find("DrawHeadsUpDisplay:DrawHeadsUpText (w,h): 320, 240") != std::string::npos) lines.push_back(l);
  });
  surface.SetHeadsUpDisplayEnabled(true);
  ASSERT_TRUE(surface.RenderLayerTree(QXLayerTransaction::Create(root), {}, false));
  ASSERT_TRUE(surface.RenderLayerTree(QXLayerTransaction::Create(root), {}, false));
  // The sink holds a reference to the local lines, so it must be removed before the test returns.
  tovcore::trace::SetSink({});
  tovcore::trace::Configure("");
  EXPECT_GT(lit(), 100);
  EXPECT_EQ(lines.size(), 2u);  // once a frame, though two layers ask for it
  // The text is white at half opacity with a black shadow: never brighter than half.
  int brightest = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) brightest = std::max<int>(brightest, pixels[i + 1]);
  // Half of 255 is 127.5; the margins allow for rounding and filtering.
  EXPECT_GE(brightest, 120);
  EXPECT_LE(brightest, 130);
}
