// The still decoder as the readers call it: one completion, before it
// returns, with a BGRA frame in the row order asked for.
#include <gtest/gtest.h>

#include <vector>

#include "documents/DocumentTestSupport.h"
#include "media/QXClip.h"
#include "model/QXStillFrame.h"
#include "support/TestImages.h"

namespace {

using Vistarix::QXClip;
using Vistarix::QXStillFrame;

// Decode fills one of these from inside the completion and the tests read it afterwards. The call
// count starts at 0, so a completion that never ran shows up as clearly as one that ran twice.
struct Outcome {
  int calls = 0;
  QXStatusEnum status = kQXSuccess;
  boost::shared_ptr<QXStillFrame> frame;
};

// The lambda writes to the local `o` by reference. That holds only because the completion runs
// before DoOpenStillFile returns: a later one would write to an object that is gone.
Outcome Decode(const std::string& path, bool topDown) {
  Outcome o;
  QXClip::DoOpenStillFile(
      [&o](QXStatusEnum status, boost::shared_ptr<QXStillFrame> frame) {
        ++o.calls;
        o.status = status;
        o.frame = frame;
      },
      tovcore::filesupport::File(tovcore::UTF8to16(path)), topDown);
  return o;
}

// The pixels of each row, without the padding the frame's rows may carry.
std::vector<uint8_t> Pixels(const QXStillFrame& frame) {
  const auto* h = frame.GetHeader();
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < h->boundsBottom; ++y) {
    // Rows are stepped by rowBytes, not by 4 x width, because a row may be longer than its pixels.
    const uint8_t* row = frame.GetPixels() + size_t(y) * size_t(h->rowBytes);
    out.insert(out.end(), row, row + 4 * h->boundsRight);
  }
  return out;
}

TEST(StillFile, FramesInEitherRowOrder) {
  doctest::ScratchFolder folder;
  // 2 x 2 RGB, rows (1 2 3 | 4 5 6) and (7 8 9 | 10 11 12); and with alpha.
  const std::string rgb =
      folder.Write("rgb.png", testimages::EncodePNG8(2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Each pixel has its own alpha, so a value that is lost or lands on the wrong pixel fails the
  // comparison.
  const std::string rgba = folder.Write(
      "rgba.png", testimages::EncodePNG8(2, 2, 4, {1, 2, 3, 40, 4, 5, 6, 50, 7, 8, 9, 60, 10, 11, 12, 70}));
  struct Row {
    const char* what;
    std::string path;
    bool topDown;
    std::vector<uint8_t> bgra;
  } rows[] = {
      {"top down", rgb, true, {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
      {"bottom row first", rgb, false, {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
      {"alpha kept", rgba, true, {3, 2, 1, 40, 6, 5, 4, 50, 9, 8, 7, 60, 12, 11, 10, 70}},
  };
  for (const Row& r : rows) {
    const Outcome o = Decode(r.path, r.topDown);
    EXPECT_EQ(o.calls, 1) << r.what;
    EXPECT_EQ(o.status, kQXSuccess) << r.what;
    ASSERT_TRUE(o.frame) << r.what;
    EXPECT_EQ(o.frame->GetHeader()->boundsRight, 2) << r.what;
    // Two BGRA pixels need 2 x 4 = 8 bytes; a longer row is allowed, as Pixels drops the rest.
    EXPECT_GE(o.frame->GetHeader()->rowBytes, 8) << r.what;
    EXPECT_EQ(Pixels(*o.frame), r.bgra) << r.what;
  }
}

TEST(StillFile, FilesThatAreNoImage) {
  doctest::ScratchFolder folder;
  // Four different failures: no file, a .png name over plain text, a file of no bytes, and a
  // folder. Each must still complete once, with no frame.
  const std::string paths[] = {folder.Path() + "/missing.png", folder.Write("text.png", "not an image"),
                               folder.Write("empty.jpg", ""), folder.Path()};
  for (const std::string& path : paths) {
    const Outcome o = Decode(path, true);
    EXPECT_EQ(o.calls, 1) << path;
    EXPECT_EQ(o.status, kQXFailure) << path;
    EXPECT_FALSE(o.frame) << path;
  }
}

}  // namespace
