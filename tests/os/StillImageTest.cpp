// The still-image decoder on images the tests write: every source layout
// comes out as 8-bit RGB or RGBA rows from the top, and bad data is refused.
#include "os/StillImage.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "support/TestImages.h"

namespace {

using os::DecodeStillImage;
using os::StillImage;
using testimages::Bytes;

// Writes each value high byte first, the order in which PNG stores 16-bit samples: 258 becomes the
// bytes 1, 2.
Bytes Big16(std::initializer_list<uint16_t> values) {
  Bytes b;
  for (uint16_t v : values) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  return b;
}

// Copies the values in the machine's own byte order, two bytes each, for the 16-bit TIFF row
// below: on a little-endian machine 258 becomes 2, 1.
Bytes Native16(std::initializer_list<uint16_t> values) {
  Bytes b(values.size() * 2);
  std::memcpy(b.data(), std::data(values), b.size());
  return b;
}

// Some rows need working out. The 1-bit row's byte 0x40 is 01000000 in binary, so its first pixel
// is 0 (black) and its second 1 (white). The palette row's indices 1, 0 pick the second palette
// entry first. In the transparent palette the alpha list {128} covers entry 0 alone, and entry 1
// must come out opaque, with alpha 255.
TEST(StillImage, LayoutsDecodeToEightBitRGBOrRGBA) {
  // 2 x 1 images; `expected` is the decoded first and second pixel.
  struct Row {
    const char* what;
    Bytes file;
    // Grey never stays at one channel: 3 is wanted without alpha, and 4 where the source has alpha
    // or palette transparency.
    int channels;
    // Compared as a whole buffer, so its length, 2 pixels times `channels`, also rules out padding
    // at the end of a row.
    Bytes expected;
  } rows[] = {
      {"PNG RGB", testimages::EncodePNG8(2, 1, 3, {10, 20, 30, 40, 50, 60}), 3, {10, 20, 30, 40, 50, 60}},
      {"PNG RGBA keeps alpha", testimages::EncodePNG8(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8}), 4, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"PNG grey to RGB", testimages::EncodePNG(2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 200}), 3, {7, 7, 7, 200, 200, 200}},
      {"PNG grey and alpha",
       testimages::EncodePNG(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 100, 250, 0}),
       4,
       {9, 9, 9, 100, 250, 250, 250, 0}},
      {"PNG 1-bit grey", testimages::EncodePNG(2, 1, PNG_COLOR_TYPE_GRAY, 1, {0x40}), 3, {0, 0, 0, 255, 255, 255}},
      {"PNG palette",
       testimages::EncodePNG(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {1, 2, 3, 90, 80, 70}),
       3,
       {90, 80, 70, 1, 2, 3}},
      {"PNG palette with transparency",
       testimages::EncodePNG(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {1, 2, 3, 90, 80, 70}, {128}),
       4,
       {1, 2, 3, 128, 90, 80, 70, 255}},
      // 16-bit samples are scaled, never cut to their high or low byte.
      {"PNG 16-bit RGB",
       testimages::EncodePNG(2, 1, PNG_COLOR_TYPE_RGB, 16, Big16({257 * 10, 257 * 20, 65535, 0, 257, 257 * 254})),
       3,
       {10, 20, 255, 0, 1, 254}},
      {"TIFF RGB", testimages::EncodeTIFF(2, 1, 3, 8, {10, 20, 30, 40, 50, 60}), 3, {10, 20, 30, 40, 50, 60}},
      {"TIFF RGBA",
       testimages::EncodeTIFF(2, 1, 4, 8, {10, 20, 30, 77, 40, 50, 60, 255}),
       4,
       {10, 20, 30, 77, 40, 50, 60, 255}},
      {"TIFF 16-bit grey",
       testimages::EncodeTIFF(2, 1, 1, 16, Native16({257 * 30, 65535})),
       3,
       {30, 30, 30, 255, 255, 255}},
  };
  for (const Row& r : rows) {
    StillImage image;
    std::string why;
    // A failed decode ends the test here, since the checks below would then read an image that was
    // never filled.
    ASSERT_TRUE(DecodeStillImage(r.file.data(), r.file.size(), &image, &why)) << r.what << ": " << why;
    EXPECT_EQ(image.width, 2) << r.what;
    EXPECT_EQ(image.height, 1) << r.what;
    EXPECT_EQ(image.channels, r.channels) << r.what;
    EXPECT_EQ(image.pixels, r.expected) << r.what;
  }
}

// Channel c is 255 where c equals y / 16: rows 0 to 15 give red, 16 to 31 green and 32 to 47 blue.
// A decoder that delivered the rows bottom first would show blue at the start of the buffer and
// fail at both ends.
TEST(StillImage, RowsComeFromTheTop) {
  // 8 x 48: red at the top, green in the middle, blue at the bottom (bands
  // wide enough for JPEG's colour sampling).
  const Bytes rgb = testimages::MakePixels(8, 48, 3, [](int, int y, int c) { return uint8_t(c == y / 16 ? 255 : 0); });
  const Bytes files[] = {testimages::EncodePNG8(8, 48, 3, rgb), testimages::EncodeTIFF(8, 48, 3, 8, rgb),
                         testimages::EncodeJPEG(8, 48, 3, rgb, 100)};
  for (const Bytes& f : files) {
    // The sniffed name serves only to label failures; the decoder gets the same bytes and no hint
    // of the format.
    const char* format = os::StillImageFormatName(os::SniffStillImageFormat(f.data(), f.size()));
    StillImage image;
    std::string why;
    ASSERT_TRUE(DecodeStillImage(f.data(), f.size(), &image, &why)) << format << ": " << why;
    // This must hold before the pointers below are used. It asks for 8 * 48 * 3 = 1152 bytes,
    // which puts the last pixel at offset 1149.
    ASSERT_EQ(image.pixels.size(), rgb.size()) << format;
    const uint8_t* top = image.pixels.data();
    const uint8_t* bottom = image.pixels.data() + image.pixels.size() - 3;
    // The bounds are loose because JPEG is lossy, even at quality 100; PNG and TIFF go through the
    // same checks.
    EXPECT_GT(top[0], 200) << format;
    EXPECT_LT(top[2], 50) << format;
    EXPECT_GT(bottom[2], 200) << format;
    EXPECT_LT(bottom[0], 50) << format;
  }
}

TEST(StillImage, JpegColourAndGrey) {
  const Bytes solid = testimages::MakePixels(16, 16, 3, [](int, int, int c) {
    return uint8_t(c == 0 ? 200 : c == 1 ? 100 : 50);
  });
  const Bytes grey = testimages::MakePixels(16, 16, 1, [](int, int, int) { return uint8_t(120); });
  struct Row {
    const char* what;
    Bytes file;
    int r, g, b;
  } rows[] = {{"RGB", testimages::EncodeJPEG(16, 16, 3, solid), 200, 100, 50},
              {"grey to RGB", testimages::EncodeJPEG(16, 16, 1, grey), 120, 120, 120}};
  for (const Row& r : rows) {
    StillImage image;
    std::string why;
    ASSERT_TRUE(DecodeStillImage(r.file.data(), r.file.size(), &image, &why)) << r.what << ": " << why;
    EXPECT_EQ(image.channels, 3) << r.what;
    // The picture is one flat colour, so its first pixel can stand for the rest. The margin of 3
    // allows for JPEG's rounding and colour conversion.
    EXPECT_NEAR(image.pixels[0], r.r, 3) << r.what;
    EXPECT_NEAR(image.pixels[1], r.g, 3) << r.what;
    EXPECT_NEAR(image.pixels[2], r.b, 3) << r.what;
  }
}

// A JPEG with an APP1 "Exif" segment after its start marker whose first IFD
// holds the orientation tag (byte order as asked); `cut` shortens the
// segment so that the tag lies past its end.
Bytes WithExifOrientation(const Bytes& jpeg, int orientation, bool bigEndian, bool cut = false) {
  // A TIFF header: the byte order mark, the number 42 and the offset of the first IFD. That
  // offset, 8, counts from the start of this header, so the directory follows directly.
  Bytes tiff = bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
  // Appends a value in the chosen byte order: 0x0112 becomes 01 12 for big-endian and 12 01
  // otherwise.
  const auto put16 = [&](uint16_t v) {
    tiff.push_back(uint8_t(bigEndian ? v >> 8 : v));
    tiff.push_back(uint8_t(bigEndian ? v : v >> 8));
  };
  put16(1);       // one entry
  put16(0x0112);  // orientation
  put16(3);       // SHORT
  // The count is one 32-bit number written as two halves, so the half that holds the 1 comes last
  // in big-endian and first in little-endian.
  if (bigEndian)
    put16(0), put16(1);  // count 1 (32 bits)
  else
    put16(1), put16(0);
  put16(uint16_t(orientation)), put16(0);  // the value, in the field's first two bytes
  put16(0), put16(0);                      // no next IFD
  // The full block has 8 + 2 + 12 + 4 = 26 bytes, with the orientation value at offset 18. Cutting
  // 8 bytes ends the block just before that value, while the directory still announces one entry.
  if (cut) tiff.resize(tiff.size() - 8);
  Bytes segment = {'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // A JPEG segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34 for the
  // full block, 26 for the cut one.
  const size_t length = segment.size() + 2;
  // The length is high byte first whatever the byte order of the TIFF block, as JPEG markers have
  // their own fixed order.
  Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
  out.insert(out.end(), segment.begin(), segment.end());
  // Skips the start marker of `jpeg`, which `out` already has.
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(StillImage, JpegExifOrientationTurnsThePicture) {
  // 48 x 32 in four quadrants: red, green / blue, white.
  constexpr int W = 48, H = 32;
  // The colour of the stored picture at (x, y). The four quadrants differ, so each of the eight
  // orientations gives a different arrangement.
  const auto colour = [](int x, int y) -> std::array<int, 3> {
    if (y < H / 2) return x < W / 2 ? std::array<int, 3>{255, 0, 0} : std::array<int, 3>{0, 255, 0};
    return x < W / 2 ? std::array<int, 3>{0, 0, 255} : std::array<int, 3>{255, 255, 255};
  };
  const Bytes jpeg = testimages::EncodeJPEG(
      W, H, 3, testimages::MakePixels(W, H, 3, [&](int x, int y, int c) { return uint8_t(colour(x, y)[size_t(c)]); }),
      100);
  // Where a pixel (X, Y) of the upright picture comes from in the stored one.
  const auto source = [&](int orientation, int X, int Y) -> std::pair<int, int> {
    // For 5 to 8 the upright picture is H wide and W high, so X runs along the stored height. With
    // orientation 6 its top left pixel (0, 0) comes from (0, 31), the stored bottom left, which is
    // blue.
    switch (orientation) {
      case 2:
        return {W - 1 - X, Y};
      case 3:
        return {W - 1 - X, H - 1 - Y};
      case 4:
        return {X, H - 1 - Y};
      case 5:
        return {Y, X};
      case 6:
        return {Y, H - 1 - X};
      case 7:
        return {W - 1 - Y, H - 1 - X};
      case 8:
        return {W - 1 - Y, X};
    }
    return {X, Y};
  };
  struct Row {
    const char* what;
    Bytes file;
    // Differs from the value written in the last two rows: an invalid or unreachable orientation
    // must leave the picture as stored, which is 1.
    int orientation;  // as the picture must come out
  } rows[] = {
      {"no EXIF", jpeg, 1},
      {"1", WithExifOrientation(jpeg, 1, false), 1},
      {"2, mirrored", WithExifOrientation(jpeg, 2, false), 2},
      {"3, half round", WithExifOrientation(jpeg, 3, true), 3},
      {"4, flipped", WithExifOrientation(jpeg, 4, false), 4},
      {"5, transposed", WithExifOrientation(jpeg, 5, true), 5},
      {"6, a phone held upright", WithExifOrientation(jpeg, 6, false), 6},
      {"6, big-endian", WithExifOrientation(jpeg, 6, true), 6},
      {"7, transversed", WithExifOrientation(jpeg, 7, false), 7},
      {"8, a quarter anticlockwise", WithExifOrientation(jpeg, 8, true), 8},
      {"9 is no orientation", WithExifOrientation(jpeg, 9, false), 1},
      {"a tag past the segment's end is not read", WithExifOrientation(jpeg, 6, false, true), 1},
  };
  for (const Row& r : rows) {
    StillImage image;
    std::string why;
    ASSERT_TRUE(DecodeStillImage(r.file.data(), r.file.size(), &image, &why)) << r.what << ": " << why;
    const bool swapped = r.orientation >= 5;
    ASSERT_EQ(image.width, swapped ? H : W) << r.what;
    ASSERT_EQ(image.height, swapped ? W : H) << r.what;
    // The centre of each quadrant of the result.
    for (int qy = 0; qy < 2; ++qy)
      for (int qx = 0; qx < 2; ++qx) {
        // For a 32 x 48 result X is 8 or 24 and Y is 12 or 36. These points lie well away from the
        // colour edges, where JPEG blurs neighbours together.
        const int X = image.width / 4 + qx * image.width / 2, Y = image.height / 4 + qy * image.height / 2;
        const auto from = source(r.orientation, X, Y);
        const auto want = colour(from.first, from.second);
        // Rows are packed with three bytes per pixel: (24, 12) in a picture 32 wide starts at (12
        // * 32 + 24) * 3 = 1224.
        const uint8_t* got = image.pixels.data() + (size_t(Y) * size_t(image.width) + size_t(X)) * 3;
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(got[c], want[size_t(c)], 8) << r.what << " at " << X << ", " << Y << " channel " << c;
      }
  }
}

TEST(StillImage, BadDataIsRefused) {
  // Three sound pictures from which most of the bad ones are made, so that each such row differs
  // from a readable file by one defect.
  const Bytes png = testimages::EncodePNG8(8, 8, 3, Bytes(8 * 8 * 3, 77));
  const Bytes jpeg = testimages::EncodeJPEG(32, 32, 3, Bytes(32 * 32 * 3, 77));
  const Bytes tiff = testimages::EncodeTIFF(8, 8, 3, 8, Bytes(8 * 8 * 3, 77));
  Bytes corruptPng = png;
  corruptPng[png.size() - 20] ^= 0xFF;  // inside the pixel data: its checksum no longer matches
  Bytes hugeJpeg = jpeg;                // the frame header's height and width (after FF C0, length, precision)
  // The bound keeps the bytes written at i + 5 and i + 6 inside the buffer. Only the first frame
  // header is changed.
  for (size_t i = 0; i + 8 < hugeJpeg.size(); ++i)
    if (hugeJpeg[i] == 0xFF && hugeJpeg[i + 1] == 0xC0) {
      // The height is stored high byte first, 0x4E20; the width stays at 32, so one side alone
      // breaks the limit.
      hugeJpeg[i + 5] = 0x4E, hugeJpeg[i + 6] = 0x20;  // 20000
      break;
    }
  struct Row {
    const char* what;
    // The size rows test separate limits: 16385 x 1 is small in bytes but too long on one side,
    // while 16384 x 16384 passes on each side but needs 768 MiB at three bytes per pixel. Taking
    // 12 bytes off the end removes exactly the closing IEND chunk.
    Bytes data;
  } rows[] = {
      {"empty", {}},
      {"not an image", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"signature only", Bytes(png.begin(), png.begin() + 8)},
      {"PNG cut in its pixels", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"PNG without its end", Bytes(png.begin(), png.end() - 12)},
      {"PNG with damaged pixels", corruptPng},
      {"PNG zero-sized", testimages::WithPngSize(png, 0, 8)},
      {"PNG over 16384 on a side", testimages::WithPngSize(png, 16385, 1)},
      {"PNG over 512 MiB decoded", testimages::WithPngSize(png, 16384, 16384)},
      {"JPEG cut short", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 2 / 3)},
      {"JPEG header only", Bytes(jpeg.begin(), jpeg.begin() + 4)},
      {"JPEG over 16384 on a side", hugeJpeg},
      {"TIFF cut short", Bytes(tiff.begin(), tiff.begin() + tiff.size() / 2)},
      {"TIFF header only", Bytes(tiff.begin(), tiff.begin() + 8)},
  };
  for (const Row& r : rows) {
    StillImage image;
    // A stale value, so that the check for 0 below proves a refused decode resets the image it was
    // given.
    image.width = 99;
    std::string why;
    // Failures here do not stop the loop, so one wrongly accepted file does not hide the rows
    // after it.
    EXPECT_FALSE(DecodeStillImage(r.data.data(), r.data.size(), &image, &why)) << r.what;
    EXPECT_FALSE(why.empty()) << r.what;
    EXPECT_EQ(image.width, 0) << r.what;
    EXPECT_TRUE(image.pixels.empty()) << r.what;
  }
}

TEST(StillImage, FilesAreSniffedNotNamed) {
  const std::string path = testing::TempDir() + "/vx-still-test.tif";  // a PNG despite the name
  testimages::WriteFile(path, testimages::EncodePNG8(3, 2, 3, Bytes(18, 5)));
  StillImage image;
  std::string why;
  EXPECT_TRUE(os::DecodeStillImageFile(path, &image, &why)) << why;
  EXPECT_EQ(image.width, 3);
  // The same `image` and `why` are used again, so the message checked next must come from this
  // call.
  EXPECT_FALSE(os::DecodeStillImageFile(path + ".missing", &image, &why));
  EXPECT_NE(why.find("cannot open"), std::string::npos);
  // Devices and folders are no image files (a device would never end).
  for (const char* other : {"/dev/zero", "/tmp"}) {
    EXPECT_FALSE(os::DecodeStillImageFile(other, &image, &why)) << other;
    // The wording matters: it shows that the path was refused for its kind and not because opening
    // or decoding failed.
    EXPECT_NE(why.find("not a plain file"), std::string::npos) << other;
  }
  // Reached even when a check above fails, because this test uses only EXPECT macros, which let it
  // carry on.
  std::remove(path.c_str());
}

}  // namespace
