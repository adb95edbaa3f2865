// Look tables: the record a look image makes in either form, global and
// local looks, their composition, and images too small for the grid.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/KroffTypes.h"
#include "documents/DocumentTestSupport.h"
#include "media/QXClip.h"
#include "media/QXClipMediaCache.h"
#include "model/QXInterpolator.h"
#include "model/QXLayer.h"
#include "model/QXStillFrame.h"
#include "support/TestImages.h"
#include "support/TraceCapture.h"
#include "tovmediatypes/PixelFormat.h"

namespace {

using testimages::Bytes;
using Vistarix::QXSequence;
using Vistarix::QXStillFrame;

// A look image decoded as the readers decode it.
boost::shared_ptr<QXStillFrame> Decode(const std::string& path) {
  boost::shared_ptr<QXStillFrame> frame;
  Vistarix::QXClip::DoOpenStillFile([&](QXStatusEnum, boost::shared_ptr<QXStillFrame> f) { frame = f; },
                                    tovcore::filesupport::File(tovcore::UTF8to16(path)), true);
  return frame;
}

// A BGRA frame of that size whose first `packedBytes` of each row hold the
// packed pixels (three bytes each, row after row).
boost::shared_ptr<QXStillFrame> PackedFrame(int width, int height, const Bytes& packed, size_t rowBytes) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = Vistarix::ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, width, height};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  const auto frame = QXStillFrame::Create(info);
  const int32_t stride = frame->GetHeader()->rowBytes;
  for (int y = 0; y < height && size_t(y + 1) * rowBytes <= packed.size(); ++y)
    std::memcpy(frame->GetPixels() + size_t(y) * stride, packed.data() + size_t(y) * rowBytes,
                std::min<size_t>(rowBytes, size_t(stride)));
  return frame;
}

// The table of a look image written as a PNG and decoded.
boost::shared_ptr<_QXOutputOptions> TableOfPNG(const doctest::ScratchFolder& folder, const std::string& name,
                                               const Bytes& rgb) {
  return QXSequence::CreateLookTable(Decode(folder.Write(name, testimages::EncodePNG8(225, 15, 3, rgb))), false);
}

// A look that is not the identity: each grid colour's channels rotated.
Bytes RotatedLook(int channels, int width = 225, int height = 15) {
  const Bytes id = testimages::IdentityLookPixels(channels, width, height);
  Bytes out = id;
  for (size_t p = 0; p + 2 < out.size(); p += channels) {
    out[p] = id[p + 1];
    out[p + 1] = id[p + 2];
    out[p + 2] = id[p];
    if (channels == 4) out[p + 3] = uint8_t(p % 251);  // alpha is ignored
  }
  return out;
}

TEST(LookTables, TheRecord) {
  doctest::ScratchFolder folder;
  const Bytes look = RotatedLook(3);
  const auto table = TableOfPNG(folder, "look.png", look);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->headerSize, 24u);
  EXPECT_EQ(table->lookTableSize, 10125u);
  EXPECT_GE(sizeof *table, 10149u);
  // Entry (r, g, b) at 16 + 3 (r + 15 g + 225 b): the pixel in column
  // r + 15 g of row b.
  for (int y : {0, 7, 14})
    for (int x : {0, 1, 100, 224})
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(table->lookTable[3 * (225 * y + x) + c], look[3 * (225 * y + x) + c]) << x << "," << y << "," << c;
}

TEST(LookTables, EveryFormGivesTheSameTable) {
  doctest::ScratchFolder folder;
  const Bytes rgb = RotatedLook(3);
  const auto reference = TableOfPNG(folder, "a.png", rgb);
  ASSERT_TRUE(reference);
  // The same grid in the top-left corner of a larger picture with alpha.
  const Bytes big = testimages::MakePixels(450, 30, 4, [&](int x, int y, int c) -> uint8_t {
    if (x >= 225 || y >= 15) return uint8_t(7 * c + x);
    return c == 3 ? uint8_t(x * y) : rgb[3 * (225 * y + x) + c];
  });
  struct Row {
    const char* what;
    boost::shared_ptr<QXStillFrame> still;
    bool packed;
  } rows[] = {
      {"450 x 30 with alpha: the top-left 225 x 15, alpha ignored",
       Decode(folder.Write("b.png", testimages::EncodePNG8(450, 30, 4, big))), false},
      {"the packed form the host provides", PackedFrame(169, 15, rgb, 675), true},
  };
  for (const Row& r : rows) {
    const auto table = QXSequence::CreateLookTable(r.still, r.packed);
    ASSERT_TRUE(table) << r.what;
    EXPECT_EQ(0, std::memcmp(table->lookTable, reference->lookTable, 10125)) << r.what;
  }
}

TEST(LookTables, ImagesTooSmallForTheGridAreRefused) {
  doctest::ScratchFolder folder;
  struct Row {
    const char* what;
    boost::shared_ptr<QXStillFrame> still;
    bool packed;
  } rows[] = {
      {"224 wide", Decode(folder.Write("a.png", testimages::EncodePNG8(224, 15, 3, RotatedLook(3, 224, 15)))), false},
      {"14 high", Decode(folder.Write("b.png", testimages::EncodePNG8(225, 14, 3, RotatedLook(3, 225, 14)))), false},
      {"packed rows of fewer than 675 bytes", PackedFrame(160, 15, RotatedLook(3), 640), true},
      {"packed, 14 rows", PackedFrame(169, 14, RotatedLook(3), 675), true},
      {"no image", boost::shared_ptr<QXStillFrame>(), false},
  };
  for (const Row& r : rows) {
    TraceCapture capture("QXSequence:5");
    EXPECT_FALSE(QXSequence::CreateLookTable(r.still, r.packed)) << r.what;
    EXPECT_EQ(capture.Messages("QXSequence").size(), 1u) << r.what;
  }
}

TEST(LookTables, GlobalAndLocalLooks) {
  doctest::ScratchFolder folder;
  const auto sequence = doctest::ReadText(R"({"section": {"segments": []}})");
  const auto first = Decode(folder.Write("first.png", testimages::EncodePNG8(225, 15, 3, RotatedLook(3))));
  const auto second =
      Decode(folder.Write("second.png", testimages::EncodePNG8(225, 15, 3, testimages::IdentityLookPixels())));
  const auto small = Decode(folder.Write("small.png", testimages::EncodePNG8(16, 16, 3, Bytes(16 * 16 * 3, 9))));
  const auto firstTable = QXSequence::CreateLookTable(first, false);

  // A global look replaces the options; a failed or refused one keeps them.
  sequence->SetupGlobalLookTable(kQXSuccess, first, false);
  ASSERT_TRUE(sequence->GetOutputOptions());
  EXPECT_EQ(0, std::memcmp(sequence->GetOutputOptions()->lookTable, firstTable->lookTable, 10125));
  sequence->SetupGlobalLookTable(kQXFailure, second, false);
  sequence->SetupGlobalLookTable(kQXSuccess, small, false);
  EXPECT_EQ(0, std::memcmp(sequence->GetOutputOptions()->lookTable, firstTable->lookTable, 10125));

  // A local look composes with the global look in force when it is set.
  const auto layer = boost::make_shared<Vistarix::QXLayer>("video", 10.0f, 10.0f);
  sequence->SetupLocalLookTable(kQXSuccess, second, layer, false);
  ASSERT_TRUE(layer->mLookInterpolator);
  const auto expected =
      Vistarix::QXInterpolator::Create(QXSequence::CreateLookTable(second, false), sequence->GetOutputOptions());
  EXPECT_EQ(0, std::memcmp(layer->mLookInterpolator->GetInterpolationTableU8(), expected->GetInterpolationTableU8(),
                           Vistarix::kInterpolationTableU8Bytes));
  // A failed decode leaves the layer's look as it was.
  const auto kept = layer->mLookInterpolator;
  sequence->SetupLocalLookTable(kQXFailure, first, layer, false);
  EXPECT_EQ(layer->mLookInterpolator, kept);
}

TEST(LookTables, LooksTheHostProvides) {
  const auto sequence = doctest::ReadText(R"({"bounds": {"width": 10}})");  // one layer, "SimpleLayerTree-layerTree-n"
  std::string name;
  for (const auto& l : sequence->GetLayers())
    if (l.first != "root") name = l.first;
  ASSERT_FALSE(name.empty());
  const auto cache = Vistarix::QXClipMediaCache::Of(*sequence);
  const auto packed = PackedFrame(169, 15, RotatedLook(3), 675);
  const size_t layers = sequence->GetLayers().size();
  cache->InstallProvidedLook(name, packed);
  EXPECT_TRUE(sequence->GetLayers().at(name)->mLookInterpolator);
  EXPECT_FALSE(sequence->GetOutputOptions());
  cache->InstallProvidedLook("no such layer", packed);
  EXPECT_EQ(sequence->GetLayers().size(), layers);  // nothing is added for a name not there
  cache->InstallProvidedLook("root", packed);
  EXPECT_TRUE(sequence->GetOutputOptions());
}

}  // namespace
