/*
 * Checks the binary layout of a still frame, a 128-byte header directly followed by its pixels,
 * and the rules for accepting one. The creation tests turn a frame info into a frame, map it and
 * compare the header word by word, then try other formats and sizes at the edge of the permitted
 * range. The last test goes the other way: it builds headers in plain byte vectors, alters one
 * thing at a time and expects CheckFrameHeader to return null for a good header and non-null for a
 * bad one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "model/QXFrameHeader.h"
#include "model/QXStillFrame.h"
#include "tovmediatypes/PixelFormat.h"

using namespace Vistarix;
using tovmediatypes::VideoFrameHeader;

namespace {

// Zeroes the whole record first, so a field not set here reads as 0. The bounds start at 0,0,
// which makes right and bottom equal to width and height; negative sizes pass through unchanged
// for the refusal test.
QXVideoFrameInfo Info(tovmediatypes::PixelFormatProperties word, int32_t width, int32_t height) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = ConvertPixelProperties(word);
  info.bounds = QXRect{0, 0, width, height};
  info.fieldType = 2;
  info.pixelAspectNumerator = 20;
  info.pixelAspectDenominator = 22;
  info.rowBytes = 12345;  // not used
  return info;
}

// Copies through memcpy because the bytes are not typed as uint32_t; the result is in the host's
// byte order.
uint32_t Word(const uint8_t* bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes + offset, 4);
  return v;
}

}  // namespace

TEST(StillFrameTest, HeaderBytesOfA4x2BGRAFrame) {
  const auto& bgra = tovmediatypes::kPixelFormat_BGRA_4444_8u;
  auto frame = QXStillFrame::Create(Info(bgra.properties, 4, 2));
  const auto* bytes = static_cast<const uint8_t*>(frame->MapIntoCurrentProcess());
  ASSERT_NE(bytes, nullptr);
  const uint32_t rowBytes = 16;  // 4 x 4 bytes, rounded to 16
  // The 24 words cover offsets 0 to 92 without a gap, and the loop after them covers 96 to 127, so
  // each of the 128 header bytes is compared. The total at offset 8 is 128 + 16 * 2 = 160.
  const struct {
    size_t offset;
    uint32_t value;
  } words[] = {
      {0, 128},
      {4, 6},
      {8, 128 + rowBytes * 2},
      {12, bgra.name},
      {16, bgra.properties},
      {20, 0},
      {24, 0},
      {28, 4},
      {32, 2},
      {36, 2},
      {40, 1},
      {44, 0},
      {48, 0},
      {52, 4},
      {56, 2},
      {60, 10},
      {64, 11},  // 20:22 normalised
      {68, rowBytes},
      {72, 0},
      {76, 0},
      {80, 4},
      {84, 2},
      {88, 0},
      {92, 0},
  };
  for (const auto& w : words) EXPECT_EQ(Word(bytes, w.offset), w.value) << "offset " << w.offset;
  // Compares the name as bytes in memory, which the integer comparison at offset 12 cannot do:
  // that one would hold in either byte order.
  EXPECT_EQ(std::memcmp(bytes + 12, "bgra", 4), 0);
  for (size_t i = 96; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = 128; i < 128 + rowBytes * 2; ++i) ASSERT_EQ(bytes[i], 0) << "pixels are zero-filled";
  EXPECT_EQ(frame->Size(), 128u + rowBytes * 2);
  EXPECT_EQ(frame->GetPixels(), bytes + 128);
  EXPECT_EQ(FrameBaseAddress(frame->GetHeader()), bytes + 128);
  EXPECT_EQ(CheckFrameHeader(frame->GetHeader(), frame->Size()), nullptr);
}

TEST(StillFrameTest, IdentityMappingAndLifetime) {
  const QXVideoFrameInfo info = Info(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties, 3, 3);
  auto a = QXStillFrame::Create(info), b = QXStillFrame::Create(info);
  EXPECT_NE(a->GetGuid(), b->GetGuid());
  EXPECT_FALSE(a->GetGuid().IsNull());
  void* address = a->MapIntoCurrentProcess();
  EXPECT_EQ(a->MapIntoCurrentProcess(), address);
  a->UnmapFromCurrentProcess(address);
  // A row of 3 pixels takes 12 bytes and is rounded to 16, so 3 rows give 48 bytes to fill out of
  // a total of 176. The write comes after the unmap on purpose: unmapping must not release the
  // block.
  std::memset(a->GetPixels(), 0xAB, size_t(a->Size() - 128));  // still usable, and exactly this large
  EXPECT_EQ(a->MapIntoCurrentProcess(), address);

  QXStillFrame empty;
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.MapIntoCurrentProcess(), nullptr);
  EXPECT_EQ(empty.GetPixels(), nullptr);
  EXPECT_TRUE(empty.GetGuid().IsNull());

  // The constructor receives no length, so Size() can only come from the totalSize word written
  // into the block beforehand. The test does not free the block itself after handing it over.
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, 128));
  reinterpret_cast<VideoFrameHeader*>(buffer)->totalSize = 128;
  const auto guid = tovcore::utility::Guid::CreateUnique();
  QXStillFrame adopted(buffer, guid);
  EXPECT_EQ(adopted.MapIntoCurrentProcess(), buffer);
  EXPECT_EQ(adopted.GetGuid(), guid);
  EXPECT_EQ(adopted.Size(), 128u);
}

TEST(StillFrameTest, FormatsAndRowBytes) {
  namespace p = tovmediatypes::props;
  // A planar 4:2:0 format (family 10) is not uncompressed: its row bytes are the whole pixel size.
  const tovmediatypes::PixelFormat planar{tovmediatypes::FourCC("t420"),
                                          p::Type(p::kType8u) | p::Subsampling(3) | p::Family(10) | p::kNamed};
  // Registration must come before Create: the info carries only the properties word, and the
  // header's format name has to be found from it.
  tovmediatypes::RegisterPixelFormat(planar, "test 4:2:0");
  auto frame = QXStillFrame::Create(Info(planar.properties, 5, 3));
  const VideoFrameHeader* h = frame->GetHeader();
  EXPECT_EQ(h->formatName, planar.name);
  EXPECT_FALSE(IsUncompressedFormat(h->formatProperties));
  // One full plane of 5 * 3 = 15 bytes plus two planes at half size, rounded up to 3 * 2 = 6 bytes
  // each, gives 27. There is no rounding to 16 here.
  EXPECT_EQ(h->rowBytes, 5 * 3 + 2 * 3 * 2);
  EXPECT_EQ(h->totalSize, 128u + 5 * 3 + 2 * 3 * 2);
  EXPECT_EQ(CheckFrameHeader(h, frame->Size()), nullptr);

  // Float BGRA: uncompressed, 16 bytes a pixel.
  auto f = QXStillFrame::Create(Info(tovmediatypes::kPixelFormat_BGRA_4444_32f.properties, 3, 2));
  EXPECT_TRUE(IsUncompressedFormat(f->GetHeader()->formatProperties));
  EXPECT_EQ(f->GetHeader()->rowBytes, 48);

  // Name 0 gives the "any" word, an undescribable word the invalid format; both without pixels.
  auto any = QXStillFrame::Create(Info(tovmediatypes::kPixelFormatProperties_Any, 4, 4));
  EXPECT_EQ(any->GetHeader()->formatName, 0u);
  EXPECT_EQ(any->GetHeader()->formatProperties, tovmediatypes::kPixelFormatProperties_Any);
  EXPECT_EQ(any->Size(), 128u);
  auto invalid = QXStillFrame::Create(Info(p::Type(7) | p::kNamed, 4, 4));
  // The number and the text below agree only on a little-endian host, where the low byte 0x62
  // comes first.
  EXPECT_EQ(invalid->GetHeader()->formatName, 0x66646162u);
  EXPECT_EQ(std::memcmp(&invalid->GetHeader()->formatName, "badf", 4), 0);
  EXPECT_EQ(invalid->GetHeader()->formatProperties, tovmediatypes::kPixelFormatProperties_Invalid);
  EXPECT_FALSE(FrameHasPixels(invalid->GetHeader()));
}

TEST(StillFrameTest, RefusesSizesOutOfRange) {
  const auto bgra = tovmediatypes::kPixelFormat_BGRA_4444_8u.properties;
  // 16384 is the largest side allowed, so 16385 fails in either direction while the check after
  // the loop accepts 16384. The INT32_MAX and INT32_MIN rows would overflow if the sizes were
  // multiplied in 32 bits before the range check.
  const struct {
    int32_t width, height;
    tovmediatypes::PixelFormatProperties word;
  } cases[] = {
      {0, 10, bgra},
      {10, 0, bgra},
      {-4, 10, bgra},
      {10, -1, bgra},
      {16385, 1, bgra},
      {1, 16385, bgra},
      {INT32_MAX, INT32_MAX, bgra},
      {INT32_MIN, 2, bgra},
      {16384, 16384, tovmediatypes::kPixelFormat_BGRA_4444_32f.properties},  // 4 GiB: beyond the size word
  };
  for (const auto& c : cases)
    EXPECT_THROW(QXStillFrame::Create(Info(c.word, c.width, c.height)), VistarixException)
        << c.width << " x " << c.height;
  EXPECT_EQ(QXStillFrame::Create(Info(bgra, 16384, 1))->GetHeader()->boundsRight, 16384);
}

TEST(StillFrameTest, CheckFrameHeaderRefusesHostileHeaders) {
  // A 4 x 2 BGRA frame in a block of exactly its size.
  const size_t block = 128 + 16 * 2;
  // Returns a fresh, valid 160-byte block on each call, so a change made for one case cannot leak
  // into the next.
  auto make = [&] {
    std::vector<uint8_t> b(block, 0);
    WriteBGRAFrameHeader(*reinterpret_cast<VideoFrameHeader*>(b.data()), uint32_t(block), 4, 2, 1, 1, 16);
    return b;
  };
  // The available size is passed separately from the vector's length, so a truncated block can be
  // simulated without reallocating.
  auto check = [&](const std::vector<uint8_t>& b, uint64_t available) {
    return CheckFrameHeader(reinterpret_cast<const VideoFrameHeader*>(b.data()), available);
  };
  EXPECT_EQ(check(make(), block), nullptr);
  // Each row breaks one rule. Three rows of 16 bytes need 176 bytes and two rows of 17 need 162,
  // both more than the 160 present; 8 bytes a row is less than the 16 that four pixels take.
  const struct {
    const char* what;
    std::function<void(VideoFrameHeader&)> change;
    uint64_t available;
  } cases[] = {
      {"header size", [](VideoFrameHeader& h) { h.headerSize = 96; }, block},
      {"version 0", [](VideoFrameHeader& h) { h.version = 0; }, block},
      {"version 7", [](VideoFrameHeader& h) { h.version = 7; }, block},
      {"extra offset", [](VideoFrameHeader& h) { h.extraOffset = 1; }, block},
      {"huge extra offset", [](VideoFrameHeader& h) { h.extraOffset = 0xFFFFFFF0u; }, block},
      {"rows", [](VideoFrameHeader& h) { h.boundsBottom = 3; }, block},
      {"row bytes", [](VideoFrameHeader& h) { h.rowBytes = 17; }, block},
      {"short rows", [](VideoFrameHeader& h) { h.rowBytes = 8; }, block},
      {"negative row bytes", [](VideoFrameHeader& h) { h.rowBytes = -16; }, block},
      {"negative height", [](VideoFrameHeader& h) { h.boundsBottom = -2; }, block},
      {"total size", [](VideoFrameHeader& h) { h.totalSize = block + 1; }, block},
      {"truncated block", [](VideoFrameHeader&) {}, block - 1},
      {"no header", [](VideoFrameHeader&) {}, 64},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = make();
    c.change(*reinterpret_cast<VideoFrameHeader*>(b.data()));
    EXPECT_NE(check(b, c.available), nullptr) << c.what;
  }
  // Version 5 ignores the extra offset word; a header-only frame needs no rows.
  std::vector<uint8_t> v5 = make();
  reinterpret_cast<VideoFrameHeader*>(v5.data())->version = 5;
  reinterpret_cast<VideoFrameHeader*>(v5.data())->extraOffset = 1000;
  EXPECT_EQ(check(v5, block), nullptr);
  // Rows of 2560 bytes times 480 would need far more than 128 bytes, yet the header passes because
  // its total size claims no pixels at all.
  std::vector<uint8_t> headerOnly(128, 0);
  WriteBGRAFrameHeader(*reinterpret_cast<VideoFrameHeader*>(headerOnly.data()), 128, 640, 480, 1, 1, 2560);
  EXPECT_EQ(check(headerOnly, 128), nullptr);
}
