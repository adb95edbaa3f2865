/*
 * These tests store colour-lookup records in an output options holder and check what it hands back
 * and how it recolours frames. A record passes through a size check, is copied, and is then
 * announced to an optional callback; the interpolator that recolours pixels follows from the
 * stored copy. A refused record must leave the earlier copy in force and must not trigger the
 * callback. The last test stores and recolours from two threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model/QXOutputOptions.h"

using namespace Vistarix;

namespace {

// A record in a block of exactly the bytes the engine reads (10148), so that
// the sanitizer build catches any read past them.
struct ExactRecord {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(QX_OUTPUT_OPTIONS_RECORD_LENGTH);
  // Two 64-bit sizes come first and the fill byte covers everything behind them. A uniform fill
  // gives a table that maps every colour to one grey.
  ExactRecord(uint64_t headerSize, uint64_t tableSize, uint8_t fill) {
    std::memcpy(bytes.data(), &headerSize, 8);
    std::memcpy(bytes.data() + 8, &tableSize, 8);
    std::memset(bytes.data() + 16, fill, bytes.size() - 16);
  }
  // Red and blue swapped at every grid point.
  static ExactRecord Swap() {
    ExactRecord r(24, 10125, 0);
    // Fifteen evenly spaced levels, i * 255 / 14 rounded: i = 7 gives 127.5, stored as 128.
    static const uint8_t v[15] = {0, 18, 36, 55, 73, 91, 109, 128, 146, 164, 182, 200, 219, 237, 255};
    for (int b = 0; b < 15; ++b)
      for (int g = 0; g < 15; ++g)
        for (int red = 0; red < 15; ++red) {
          // Red varies fastest, then green, then blue, three bytes per point. Pure red (b = 0, g =
          // 0, red = 14) lies at 16 + 3 * 14 = 58 and holds 0, 0, 255, which comes out as pure
          // blue.
          uint8_t* e = r.bytes.data() + 16 + 3 * (b * 225 + g * 15 + red);
          e[0] = v[b], e[1] = v[g], e[2] = v[red];
        }
    return r;
  }
  const _QXOutputOptions* Get() const { return reinterpret_cast<const _QXOutputOptions*>(bytes.data()); }
};

}  // namespace

TEST(OutputOptionsTest, RefusedRecordsKeepTheEarlierOptions) {
  QXOutputOptionsHolder holder;
  const ExactRecord good(24, 10125, 7);
  int told = 0;
  ASSERT_TRUE(holder.SetOutputOptions(good.Get(), [&] { ++told; }));
  EXPECT_EQ(told, 1);
  const struct {
    // Both sizes must match exactly, 24 and 10125 (15 * 15 * 15 points of 3 bytes); one byte off
    // in either is refused, as are values far too large.
    uint64_t header, table;
  } bad[] = {{0, 0}, {24, 10124}, {25, 10125}, {24, 0}, {~0ull, ~0ull}, {24, 1ull << 40}};
  for (const auto& b : bad) {
    const ExactRecord record(b.header, b.table, 9);
    EXPECT_FALSE(holder.SetOutputOptions(record.Get(), [&] { ++told; })) << b.header << "/" << b.table;
  }
  EXPECT_FALSE(holder.SetOutputOptions(nullptr, [&] { ++told; }));
  EXPECT_EQ(told, 1);
  auto stored = holder.GetOutputOptions();
  ASSERT_TRUE(stored);
  EXPECT_NE(static_cast<const void*>(stored.get()), static_cast<const void*>(good.Get()));  // a private copy
  EXPECT_EQ(std::memcmp(stored.get(), good.bytes.data(), QX_OUTPUT_OPTIONS_RECORD_LENGTH), 0);
}

TEST(OutputOptionsTest, ThePlayerIsToldWithTheLockReleased) {
  QXOutputOptionsHolder holder;
  const ExactRecord record = ExactRecord::Swap();
  // The player reads the options back (and takes the interpolator) from inside
  // the notification, as a player rebuilding its own lookup does.
  boost::shared_ptr<_QXOutputOptions> seen;
  boost::shared_ptr<QXInterpolator> interpolator;
  ASSERT_TRUE(holder.SetOutputOptions(record.Get(), [&] {
    // Both calls go back into the holder from inside its own notification. If it still held a
    // non-recursive lock, the test would hang here.
    seen = holder.GetOutputOptions();
    interpolator = holder.GetInterpolator();
  }));
  EXPECT_TRUE(seen);
  ASSERT_TRUE(interpolator);
  EXPECT_FALSE(interpolator->IsIdentity());
  // A player that throws does not undo the store.
  EXPECT_TRUE(holder.SetOutputOptions(record.Get(), [] { throw std::runtime_error("player gone"); }));
  EXPECT_TRUE(holder.GetOutputOptions());
}

TEST(OutputOptionsTest, FramesFollowTheStoredLook) {
  QXOutputOptionsHolder holder;
  QXPixelU8 frame[3] = {{0, 10, 255, 1}, {255, 10, 0, 2}, {0, 0, 0, 3}};
  const QXPixelU8 original[3] = {frame[0], frame[1], frame[2]};
  // The second argument is a length in bytes, 12 for three pixels, not a pixel count.
  holder.ApplyVideoOutputOptions(frame, sizeof frame, kQXChannelBitDepth8u);  // no options: unchanged
  EXPECT_EQ(std::memcmp(frame, original, sizeof frame), 0);
  EXPECT_FALSE(holder.GetInterpolator());

  ASSERT_TRUE(holder.SetOutputOptions(ExactRecord::Swap().Get()));
  holder.ApplyVideoOutputOptions(frame, sizeof frame, kQXChannelBitDepth8u);
  EXPECT_EQ(frame[0].blue, 255);
  EXPECT_EQ(frame[0].red, 0);
  EXPECT_EQ(frame[1].blue, 0);
  EXPECT_EQ(frame[1].red, 255);
  EXPECT_EQ(frame[2].alpha, 3);

  // New options are taken on the next frame: everything to one colour.
  auto first = holder.GetInterpolator();
  // The record is a temporary that dies at the end of this statement, so the interpolator fetched
  // next can rest only on the holder's own copy.
  ASSERT_TRUE(holder.SetOutputOptions(ExactRecord(24, 10125, 128).Get()));
  auto second = holder.GetInterpolator();
  EXPECT_NE(first, second);
  EXPECT_EQ(holder.GetInterpolator(), second);  // rebuilt once, not per frame
  holder.ApplyVideoOutputOptions(frame, sizeof frame, kQXChannelBitDepth8u);
  for (const QXPixelU8& p : frame) {
    EXPECT_EQ(p.blue, 128);
    EXPECT_EQ(p.green, 128);
    EXPECT_EQ(p.red, 128);
  }
}

TEST(OutputOptionsTest, StoringWhileFramesAreRecoloured) {
  QXOutputOptionsHolder holder;
  const ExactRecord a = ExactRecord::Swap(), b(24, 10125, 50);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) holder.SetOutputOptions((i % 2 ? a : b).Get());
    stop = true;
  });
  std::vector<QXPixelU8> frame(1000, QXPixelU8{1, 2, 3, 4});
  while (!stop) holder.ApplyVideoOutputOptions(frame.data(), unsigned(frame.size() * 4), kQXChannelBitDepth8u);
  writer.join();
  // Which look was applied last depends on timing, so colours can't be predicted; alpha must come
  // through unchanged under either record.
  for (const QXPixelU8& p : frame) ASSERT_EQ(p.alpha, 4);
}
