// The video frames of the C interface: the header bytes Make writes, local
// frames, mapping and publishing shared frames, and received blocks whose
// headers do not fit them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/KroffTypes.h"
#include "corvane/ProcessCoordination.h"
#include "media/KroffVideoFrame.h"

namespace pc = processcoordination;
using tovcore::utility::Guid;
using Vistarix::VideoFrame;

namespace {

using Header = std::array<uint8_t, 128>;

void Put(Header& h, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
}

// The header of a made frame, written out from the block layout.
Header Expected(uint32_t total, uint32_t name, uint32_t props, uint32_t w, uint32_t h, uint32_t field, uint32_t parN,
                uint32_t parD, uint32_t rowBytes) {
  Header x{};
  Put(x, 0x00, 128);
  Put(x, 0x04, 6);
  Put(x, 0x08, total);
  Put(x, 0x0C, name);
  Put(x, 0x10, props);
  Put(x, 0x1C, w);
  Put(x, 0x20, h);
  Put(x, 0x24, field);
  Put(x, 0x28, 1);
  Put(x, 0x34, w);
  Put(x, 0x38, h);
  Put(x, 0x3C, parN);
  Put(x, 0x40, parD);
  Put(x, 0x44, rowBytes);
  Put(x, 0x50, w);
  Put(x, 0x54, h);
  return x;
}

QXVideoFrameInfo Describe(uint32_t word, int32_t w, int32_t h, int32_t field = 0, uint32_t parN = 1,
                          uint32_t parD = 1) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = Vistarix::ConvertPixelProperties(word);
  info.bounds = QXRect{0, 0, w, h};
  info.fieldType = field;
  info.pixelAspectNumerator = parN;
  info.pixelAspectDenominator = parD;
  return info;
}

Header HeaderOf(const void* block) {
  Header h;
  std::memcpy(h.data(), block, h.size());
  return h;
}

TEST(VideoFrame, MakeWritesTheHeaderOfEachKindOfFormat) {
  struct Case {
    const char* what;
    QXVideoFrameInfo info;
    Header header;
  };
  const Case cases[] = {
      // 8-bit BGRA: rows of 400 bytes; the aspect ratio 20:22 normalised.
      {"8-bit BGRA", Describe(0x40182, 100, 50, 0, 20, 22),
       Expected(128 + 20000, 0x61726762, 0x40182, 100, 50, 0, 10, 11, 400)},
      // The named format's word without bits 18-19 still names it, and gets them.
      {"float BGRX", Describe(0x00286, 33, 7, 2), Expected(128 + 3696, 0x66786762, 0x40286, 33, 7, 2, 1, 1, 528)},
      // Planar 4:2:0: no row rule, so the row bytes are the whole pixel size.
      {"planar 4:2:0", Describe(0x70C43, 100, 50), Expected(128 + 7500, 0x76363450, 0x70C43, 100, 50, 0, 1, 1, 7500)},
      // Packed 4:2:2: four bytes a pixel pair, the odd last pixel rounded up
      // to its pair, rows rounded to 16 bytes (101 pixels: 204 -> 208).
      {"UYVY", Describe(0x406D3, 101, 50), Expected(128 + 10400, 0x79767975, 0x406D3, 101, 50, 0, 1, 1, 208)},
      // A word that names no format: any-format properties, no pixels.
      {"no format", Describe(0x302, 64, 64), Expected(128, 0, 0, 64, 64, 0, 1, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<VideoFrame> shared(VideoFrame::Make(c.info));
    ASSERT_TRUE(shared);
    ASSERT_TRUE(shared->GetMappedHeader());  // made mapped
    EXPECT_EQ(HeaderOf(shared->GetMappedHeader()), c.header);
    EXPECT_TRUE(shared->HasWritableData());

    std::unique_ptr<VideoFrame> local(VideoFrame::MakeClientSideOnly(c.info));
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->IsClientSideOnly());
    Header rest = HeaderOf(local->GetMappedHeader());
    EXPECT_EQ(rest, c.header);  // the same header, the rest of it zero

    // Mapping answers the first pixel, right after the header, and
    // describes the frame.
    QXVideoFrameInfo info;
    std::memset(&info, 0xEE, sizeof info);
    uint8_t* pixels = static_cast<uint8_t*>(shared->MapWritable(info));
    EXPECT_EQ(pixels, reinterpret_cast<const uint8_t*>(shared->GetMappedHeader()) + 128);
    EXPECT_EQ(info.bounds.right, c.info.bounds.right);
    EXPECT_EQ(info.bounds.bottom, c.info.bounds.bottom);
    EXPECT_EQ(uint32_t(info.rowBytes), c.header[0x44] | c.header[0x45] << 8 | c.header[0x46] << 16);
  }
}

TEST(VideoFrame, SizesAtTheEdges) {
  // A local frame of nothing is refused; a shared one is a bare header.
  EXPECT_FALSE(VideoFrame::MakeClientSideOnly(Describe(0x40182, 0, 0)));
  std::unique_ptr<VideoFrame> empty(VideoFrame::Make(Describe(0x40182, 0, 0)));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetMappedHeader()->totalSize, 128u);
  // Over the shared-memory cap: no frame, of either kind.
  EXPECT_FALSE(VideoFrame::Make(Describe(0x40182, 1 << 15, 1 << 15)));
  EXPECT_FALSE(VideoFrame::MakeClientSideOnly(Describe(0x40182, 1 << 15, 1 << 15)));
}

TEST(VideoFrame, MappingUnmappingAndPublishing) {
  std::unique_ptr<VideoFrame> frame(VideoFrame::Make(Describe(0x40182, 16, 16)));
  ASSERT_TRUE(frame);
  QXVideoFrameInfo info;
  void* first = frame->MapWritable(info);
  EXPECT_EQ(frame->MapWritable(info), first);  // mapped once
  static_cast<uint8_t*>(first)[0] = 0x7F;
  frame->Unmap();
  EXPECT_FALSE(frame->GetMappedHeader());
  EXPECT_EQ(static_cast<uint8_t*>(frame->Map(info))[0], 0x7F);

  // Published under a request: the peer finds the block by the request.
  const Guid request = Guid::CreateUnique();
  frame->Publish(request);
  EXPECT_FALSE(frame->GetMappedHeader());
  pc::PublishedBinaryData published;
  ASSERT_TRUE(pc::TakePublishedBinaryData(request, published));
  EXPECT_EQ(published.size, 128u + 16 * 64);
  int32_t error = -1;
  std::string why;
  pc::BinaryReferencePtr received =
      pc::OpenPublishedBinaryData(published.object.ToUTF8String(), published.size, &error, &why);
  ASSERT_TRUE(received) << why;
  frame.reset();
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + pc::SharedObjectName(published.object)));

  // The received block as a frame: read-only, so not mapped for writing.
  std::unique_ptr<VideoFrame> copy(VideoFrame::Make(received));
  EXPECT_FALSE(copy->MapWritable(info));
  EXPECT_FALSE(copy->GetMappedHeader());
  ASSERT_TRUE(copy->Map(info));
  EXPECT_EQ(info.bounds.right, 16);
  EXPECT_EQ(info.rowBytes, 64);

  // Nothing to map.
  std::unique_ptr<VideoFrame> none(VideoFrame::Make(pc::BinaryReferencePtr()));
  EXPECT_FALSE(none->Map(info));
}

// A received block whose header says what the test writes into it.
struct Received {
  explicit Received(uint64_t bytes) {
    EXPECT_TRUE(pc::GetWritableBinaryData(bytes, block));
    header = static_cast<tovmediatypes::VideoFrameHeader*>(block->MapIntoCurrentProcess());
    const Header good = Expected(uint32_t(bytes), 0x61726762, 0x40182, 4, 4, 0, 1, 1, 16);
    std::memcpy(header, good.data(), good.size());
  }
  pc::WritableBinaryReferencePtr block;
  tovmediatypes::VideoFrameHeader* header;
};

TEST(VideoFrame, AReceivedHeaderMustFitItsBlock) {
  struct Case {
    const char* what;
    void (*spoil)(tovmediatypes::VideoFrameHeader&);
    bool usable;
  };
  const Case cases[] = {
      {"as written", [](tovmediatypes::VideoFrameHeader&) {}, true},
      {"a total size beyond the block", [](tovmediatypes::VideoFrameHeader& h) { h.totalSize += 1; }, false},
      {"more rows than the block holds", [](tovmediatypes::VideoFrameHeader& h) { h.boundsBottom = 5; }, false},
      {"rows wider than the block", [](tovmediatypes::VideoFrameHeader& h) { h.rowBytes = 4096; }, false},
      {"an extra offset past the block", [](tovmediatypes::VideoFrameHeader& h) { h.extraOffset = 0xFFFFFF80u; },
       false},
      {"an old version with an extra offset",
       [](tovmediatypes::VideoFrameHeader& h) {
         h.version = 5;
         h.extraOffset = 64;
       },
       false},
      {"a header size other than 128", [](tovmediatypes::VideoFrameHeader& h) { h.headerSize = 64; }, false},
      {"negative row bytes without pixels",
       [](tovmediatypes::VideoFrameHeader& h) {
         h.totalSize = 128;
         h.rowBytes = -16;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received r(128 + 64);
    c.spoil(*r.header);
    std::unique_ptr<VideoFrame> frame(VideoFrame::Make(pc::BinaryReferencePtr(r.block)));
    QXVideoFrameInfo info;
    EXPECT_EQ(frame->Map(info) != nullptr, c.usable);
  }
  // An extra offset that fits moves the pixels by that much.
  Received r(128 + 16 + 64);
  r.header->extraOffset = 16;
  std::unique_ptr<VideoFrame> frame(VideoFrame::Make(pc::BinaryReferencePtr(r.block)));
  QXVideoFrameInfo info;
  EXPECT_EQ(frame->Map(info), reinterpret_cast<uint8_t*>(r.header) + 144);
}

}  // namespace
