/*
 * Checks the colour look interpolator against hand-worked values, against the library's own
 * reference routine and against a separate step-by-step version in the namespace literal. A look
 * is a 15 x 15 x 15 table of red, green, blue bytes. The interpolator turns none, one or two looks
 * into a padded 16 x 16 x 16 table ordered blue, green, red, and passes frames through it in
 * place. Many tests force the processor count, because it decides how a frame is shared out, and
 * the bytes must come out the same for any split. The frames have awkward sizes so that leftover
 * pixels are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "model/QXInterpolator.h"
#include "tovcore/Threads.h"

using namespace Vistarix;

namespace {

using LookFn = std::function<void(int r, int g, int b, uint8_t out[3])>;

// A look record whose entry for grid input (r, g, b) is fn(r, g, b).
boost::shared_ptr<_QXOutputOptions> MakeLook(const LookFn& fn) {
  auto look = boost::make_shared<_QXOutputOptions>();
  // Zeroes the whole record, so fields the helper does not set hold zero and not leftovers.
  std::memset(look.get(), 0, sizeof(_QXOutputOptions));
  look->headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  look->lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  // Red runs fastest and blue slowest: entry (1, 2, 3) starts at byte 3 x (3 x 225 + 2 x 15 + 1) =
  // 2118. The fixed loop order also makes RandomLook give the same table for the same seed.
  for (int b = 0; b < 15; ++b)
    for (int g = 0; g < 15; ++g)
      for (int r = 0; r < 15; ++r) fn(r, g, b, look->lookTable + 3 * (b * 225 + g * 15 + r));
  return look;
}

// Fifteen grid points and a repeat of the last. Interpolation reads the entry at the index and the
// one after it, so a channel at full scale, index 14, needs an index 15 to read.
const uint8_t kGridValuesInit[16] = {0, 18, 36, 55, 73, 91, 109, 128, 146, 164, 182, 200, 219, 237, 255, 255};

boost::shared_ptr<_QXOutputOptions> IdentityLook() {
  return MakeLook([](int r, int g, int b, uint8_t out[3]) {
    out[0] = kGridValuesInit[r];
    out[1] = kGridValuesInit[g];
    out[2] = kGridValuesInit[b];
  });
}

boost::shared_ptr<_QXOutputOptions> SwapRedBlueLook() {
  return MakeLook([](int r, int g, int b, uint8_t out[3]) {
    out[0] = kGridValuesInit[b];
    out[1] = kGridValuesInit[g];
    out[2] = kGridValuesInit[r];
  });
}

boost::shared_ptr<_QXOutputOptions> RandomLook(unsigned seed) {
  // The generator may be captured by reference because MakeLook has called the lambda for all
  // entries before it returns.
  std::mt19937 rng(seed);
  return MakeLook([&rng](int, int, int, uint8_t out[3]) {
    for (int c = 0; c < 3; ++c) out[c] = uint8_t(rng());
  });
}

std::vector<uint8_t> RandomPixelsU8(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(4 * count);
  for (uint8_t& b : p) b = uint8_t(rng());
  return p;
}

std::vector<float> RandomPixelsF32(size_t count, unsigned seed, float low = 0.0f, float high = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(low, high);
  std::vector<float> p(4 * count);
  for (float& f : p) f = dist(rng);
  return p;
}

// Pretends to have `cpus` processors for the life of the object.
struct CPUCountOverride {
  explicit CPUCountOverride(int cpus) { tovcore::threads::SetCPUCountForTesting(cpus); }
  ~CPUCountOverride() { tovcore::threads::SetCPUCountForTesting(0); }
};

}  // namespace

TEST(InterpolatorTest, IdentityTableBytes) {
  // v(k) = trunc(min(k, 14) / 14 x 255 + 0.5) in single precision.
  for (int k = 0; k < 16; ++k) {
    const float g = float(std::min(k, 14)) / 14.0f;
    EXPECT_EQ(int(g * 255.0f + 0.5f), kGridValuesInit[k]) << k;
  }
  // 16 x 16 x 16 entries of four bytes each.
  ASSERT_EQ(sizeof(kSV_Identity), 16384u);
  for (int o = 0; o < 16; ++o)
    for (int m = 0; m < 16; ++m)
      for (int i = 0; i < 16; ++i) {
        const uint8_t* e = kSV_Identity + 4 * (o * 256 + m * 16 + i);
        ASSERT_EQ(e[0], kGridValuesInit[o]);
        ASSERT_EQ(e[1], kGridValuesInit[m]);
        ASSERT_EQ(e[2], kGridValuesInit[i]);
        ASSERT_EQ(e[3], 255);
      }
}

TEST(InterpolatorTest, IdentityInterpolatorsLeaveFramesAndAnswerTheIdentityTable) {
  for (auto& interpolator : {QXInterpolator::Create({}, {}), QXInterpolator::Create(IdentityLook(), {}),
                             QXInterpolator::Create(IdentityLook(), IdentityLook())}) {
    // A look that holds the identity values is recognised by its content and treated like a
    // missing look, also when two of them are chained.
    EXPECT_TRUE(interpolator->IsIdentity());
    EXPECT_EQ(std::memcmp(interpolator->GetInterpolationTableU8(), kSV_Identity, sizeof(kSV_Identity)), 0);
    std::vector<uint8_t> frame = RandomPixelsU8(37, 1), before = frame;
    interpolator->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
    EXPECT_EQ(frame, before);
  }
  // The shared identity table is one block for the whole process.
  EXPECT_EQ(QXInterpolator::Create({}, {})->GetInterpolationTableU8(),
            QXInterpolator::Create({}, {})->GetInterpolationTableU8());
}

TEST(InterpolatorTest, IndexAndFractionOfEightBitChannels) {
  // Red output 200 at red index 1, 77 at index 14, 0 elsewhere: the output red
  // shows which two entries were read and with which weights.
  auto look = MakeLook([](int r, int, int, uint8_t out[3]) {
    out[0] = r == 1 ? 200 : r == 14 ? 77 : 0;
    out[1] = out[2] = 0;
  });
  auto interpolator = QXInterpolator::Create(look, {});
  struct Case {
    uint8_t red;
    float expected;  // output red before rounding, in 0..255
  } cases[] = {
      {255, 77.0f},                         // index 14, fraction 0
      {18, 200.0f * 0.98823529f},           // index 0, fraction 0.98823529
      {19, 200.0f * (1.0f - 0.04313731f)},  // index 1, fraction 0.04313731
      {0, 0.0f},
  };
  // A byte times 14/255 splits into index and fraction. 18 gives 0.988, so entry 1 weighs 0.988
  // and the red comes to 197.6; 19 gives 1.043, so entry 1 weighs 0.957 and the red comes to
  // 191.4.
  for (const Case& c : cases) {
    // Pixels are stored blue, green, red, alpha, so the red under test sits at index 2. The
    // tolerance of 0.51 below allows for rounding to a whole byte.
    uint8_t pixel[4] = {0, 0, c.red, 9};
    interpolator->Interpolate3D(pixel, 4, kQXChannelBitDepth8u);
    EXPECT_NEAR(pixel[2], c.expected, 0.51) << int(c.red);
    EXPECT_EQ(pixel[3], 9);
  }
}

TEST(InterpolatorTest, UnitSplit) {
  using Range = std::pair<size_t, size_t>;
  // The expected ranges follow from pixels / units rounded down, then up to a multiple of 4, with
  // the ends held to the pixel count: 1000 / 3 is 333 and becomes 336. For 9 / 4 the 2 becomes 4,
  // so the third unit gets one pixel and the fourth none.
  struct Case {
    size_t pixels, units;
    std::vector<Range> expected;
  } cases[] = {
      {1000, 3, {{0, 336}, {336, 672}, {672, 1000}}},
      {9, 4, {{0, 4}, {4, 8}, {8, 9}, {9, 9}}},
      {2, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}},      // fewer pixels than units
      {19, 4, {{0, 4}, {4, 8}, {8, 12}, {12, 19}}},  // the last unit takes the rest
      {7, 1, {{0, 7}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    for (size_t k = 0; k < c.units; ++k)
      EXPECT_EQ(InterpolationUnitRange(c.pixels, c.units, k), c.expected[k]) << c.pixels << "/" << c.units << " #" << k;
  }
  // Every split covers each pixel exactly once.
  for (size_t n : {0u, 1u, 5u, 63u, 1000u, 1001u})
    for (size_t u = 1; u <= 9; ++u) {
      // The first pixel not yet covered. A non-empty range has to start exactly there, which rules
      // out both gaps and overlaps.
      size_t next = 0;
      for (size_t k = 0; k < u; ++k) {
        const Range r = InterpolationUnitRange(n, u, k);
        // Empty ranges are skipped because their position carries no meaning.
        if (r.first == r.second) continue;
        EXPECT_EQ(r.first, next);
        next = r.second;
      }
      EXPECT_EQ(next, n);
    }
  {
    // Six processors give three units and one gives one, which fits half the count with a minimum
    // of one. The braces end this override before the next begins.
    CPUCountOverride cpus(6);
    EXPECT_EQ(InterpolationUnitCount(), 3u);
  }
  CPUCountOverride one(1);
  EXPECT_EQ(InterpolationUnitCount(), 1u);

  // Threads share a frame in several units each, so that none waits long
  // for a late one; one thread, or a frame of a few pixels, is one unit.
  for (size_t threads : {2u, 3u, 7u}) EXPECT_GT(InterpolationChunkCount(1920 * 1080, threads), 4 * threads);
  EXPECT_EQ(InterpolationChunkCount(1920 * 1080, 1), 1u);
  EXPECT_EQ(InterpolationChunkCount(5001, 4), 1u);
}

TEST(InterpolatorTest, SwapLookOnOddSizedFrames) {
  auto swap = QXInterpolator::Create(SwapRedBlueLook(), {});
  EXPECT_FALSE(swap->IsIdentity());
  for (int cpus : {1, 4, 8}) {
    CPUCountOverride override(cpus);
    // None of these counts is a multiple of 4, so each frame leaves pixels over after whole
    // groups.
    for (size_t count : {1u, 3u, 7u, 9u, 13u, 1001u}) {
      // Exactly sized buffers: a read or write past the frame is caught by the sanitizer build.
      std::vector<uint8_t> frame = RandomPixelsU8(count, unsigned(count));
      for (size_t n = 0; n < count; ++n)  // channels at the ends of the range are exact grid points
        if (n % 2) frame[4 * n] = 0, frame[4 * n + 2] = 255;
      const std::vector<uint8_t> before = frame;
      swap->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
      for (size_t n = 0; n < count; ++n) {
        const uint8_t* in = &before[4 * n];
        const uint8_t* out = &frame[4 * n];
        ASSERT_EQ(out[3], in[3]);
        // Bytes 0 and 255 fall on grid points with fraction 0, so nothing is blended and the swap
        // must be exact.
        if (n % 2) {
          EXPECT_EQ(out[0], 255);
          EXPECT_EQ(out[2], 0);
        }
        // Between grid points one step of error is allowed, because the look stores rounded bytes:
        // grid point 3 is 54.64 but is held as 55.
        EXPECT_NEAR(out[0], in[2], 1);
        EXPECT_NEAR(out[1], in[1], 1);
        EXPECT_NEAR(out[2], in[0], 1);
      }

      std::vector<float> ff = RandomPixelsF32(count, unsigned(count));
      for (size_t n = 0; n < count; ++n)
        if (n % 2) ff[4 * n] = 0.0f, ff[4 * n + 2] = 1.0f;
      const std::vector<float> fbefore = ff;
      // The size is in bytes for both depths, hence the factor of sizeof(float).
      swap->Interpolate3D(ff.data(), unsigned(ff.size() * sizeof(float)), kQXChannelBitDepth32f);
      for (size_t n = 0; n < count; ++n) {
        const float* in = &fbefore[4 * n];
        const float* out = &ff[4 * n];
        // Alpha is compared by its bits, as it has to pass through untouched and not merely come
        // out equal in value.
        ASSERT_EQ(std::memcmp(&out[3], &in[3], sizeof(float)), 0);
        if (n % 2) {
          EXPECT_EQ(out[0], 1.0f);
          EXPECT_EQ(out[2], 0.0f);
        }
        EXPECT_NEAR(out[0], in[2], 1.5 / 255);
        EXPECT_NEAR(out[1], in[1], 1.5 / 255);
        EXPECT_NEAR(out[2], in[0], 1.5 / 255);
      }
    }
  }
}

TEST(InterpolatorTest, FastPathsGiveTheReferenceBytes) {
  auto interpolator = QXInterpolator::Create(RandomLook(7), RandomLook(8));
  const Padded3DInterpolationEntryF32* table = interpolator->GetInterpolationTableF32();
  ASSERT_NE(table, nullptr);
  CPUCountOverride cpus(8);
  // Every 8-bit colour once (4096 x 4096 pixels), in several units.
  std::vector<uint8_t> all(4u << 24);
  // The low 24 bits of the counter fill blue, green and red, so each colour occurs once. Alpha
  // varies with it so that a changed or misplaced alpha byte would show.
  for (uint32_t c = 0; c < (1u << 24); ++c) {
    all[4 * c] = uint8_t(c);
    all[4 * c + 1] = uint8_t(c >> 8);
    all[4 * c + 2] = uint8_t(c >> 16);
    all[4 * c + 3] = uint8_t(c * 7);
  }
  std::vector<uint8_t> reference = all;
  interpolator->Interpolate3D(all.data(), unsigned(all.size()), kQXChannelBitDepth8u);
  // Runs over the whole frame in one call and so gives the bytes that the shared-out version has
  // to match.
  Interpolate3DReference(table, reference.data(), 0, reference.size() / 4, kQXChannelBitDepth8u);
  EXPECT_TRUE(all == reference);

  // The values reach a quarter beyond both ends of the range, so clamping is compared as well, and
  // the odd count leaves a tail.
  std::vector<float> ff = RandomPixelsF32(100003, 3, -0.25f, 1.25f), fref = ff;
  interpolator->Interpolate3D(ff.data(), unsigned(ff.size() * sizeof(float)), kQXChannelBitDepth32f);
  Interpolate3DReference(table, fref.data(), 0, fref.size() / 4, kQXChannelBitDepth32f);
  EXPECT_EQ(std::memcmp(ff.data(), fref.data(), ff.size() * sizeof(float)), 0);
}

TEST(InterpolatorTest, FloatChannelsOutsideTheRangeAreClamped) {
  auto interpolator = QXInterpolator::Create(RandomLook(11), {});
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in, clamped;
  } cases[] = {{-1.0f, 0.0f}, {2.0f, 1.0f}, {nan, 0.0f}, {inf, 1.0f}, {-inf, 0.0f}, {1e30f, 1.0f}};
  for (const Case& c : cases) {
    // One odd pixel alone (the tail path) and the same pixel among eight.
    for (size_t count : {1u, 8u}) {
      std::vector<float> hostile(4 * count, 0.5f), clamped(4 * count, 0.5f);
      // Only the first pixel is out of range. The others stay at 0.5, so a bad value spilling into
      // its neighbours would also be caught.
      for (int ch = 0; ch < 3; ++ch) hostile[ch] = c.in, clamped[ch] = c.clamped;
      // Comparing with a frame clamped beforehand avoids fixed expected colours: NaN must act like
      // 0 and infinity like 1.
      interpolator->Interpolate3D(hostile.data(), unsigned(hostile.size() * 4), kQXChannelBitDepth32f);
      interpolator->Interpolate3D(clamped.data(), unsigned(clamped.size() * 4), kQXChannelBitDepth32f);
      for (size_t n = 0; n < 4 * count; ++n) {
        ASSERT_FALSE(std::isnan(hostile[n])) << c.in;
        ASSERT_EQ(hostile[n], clamped[n]) << c.in;
      }
    }
  }
}

TEST(InterpolatorTest, ComposesFirstThenSecond) {
  auto black = MakeLook([](int, int, int, uint8_t out[3]) { out[0] = out[1] = out[2] = 0; });
  auto second = RandomLook(21);
  auto composed = QXInterpolator::Create(black, second);
  // The first look turns everything black, so the second is read at index 0 on all axes, which is
  // its first entry. In the opposite order the whole table would be black.
  const uint8_t* x = second->lookTable;  // the second look's entry for black
  const uint8_t* table = composed->GetInterpolationTableU8();
  for (size_t n = 0; n < 4096; ++n) {
    // The look stores red first and the table stores blue first, so the byte order is reversed
    // here.
    ASSERT_EQ(table[4 * n + 0], x[2]);  // blue
    ASSERT_EQ(table[4 * n + 1], x[1]);
    ASSERT_EQ(table[4 * n + 2], x[0]);  // red
    ASSERT_EQ(table[4 * n + 3], 255);
  }
  std::vector<uint8_t> frame = RandomPixelsU8(21, 5);
  composed->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
  // With all entries equal, blending gives the same colour whatever the pixel was.
  for (size_t n = 0; n < 21; ++n) EXPECT_EQ(frame[4 * n + 2], x[0]);

  // A look that differs from the identity only where blue has index 4 or more
  // still makes a table that differs, and frames go through it.
  auto partial = MakeLook([](int r, int g, int b, uint8_t out[3]) {
    out[0] = b >= 4 ? 255 - kGridValuesInit[r] : kGridValuesInit[r];
    out[1] = kGridValuesInit[g];
    out[2] = kGridValuesInit[b];
  });
  // Blue is the outermost axis, so the first 4 x 256 = 1024 entries match the identity. An
  // identity check that looked at the start of the table alone would wrongly skip the frame.
  auto p = QXInterpolator::Create(partial, {});
  EXPECT_FALSE(p->IsIdentity());
  uint8_t pixel[4] = {255, 0, 0, 1};  // blue 255, red 0
  p->Interpolate3D(pixel, 4, kQXChannelBitDepth8u);
  // Blue 255 has index 14, where red is inverted, so red 0 becomes 255.
  EXPECT_EQ(pixel[2], 255);
}

TEST(InterpolatorTest, OtherDepthsAndShortBuffersAreLeftAlone) {
  auto interpolator = QXInterpolator::Create(SwapRedBlueLook(), {});
  for (QXChannelBitDepth depth : {1u, 2u, 3u, 4u, 6u}) {
    std::vector<uint8_t> frame = RandomPixelsU8(16, depth), before = frame;
    interpolator->Interpolate3D(frame.data(), unsigned(frame.size()), depth);
    EXPECT_EQ(frame, before) << depth;
  }
  // Fewer bytes than one float pixel: nothing to do.
  std::vector<uint8_t> small = RandomPixelsU8(3, 2), before = small;
  // Three 8-bit pixels are 12 bytes, while one float pixel takes 16.
  interpolator->Interpolate3D(small.data(), unsigned(small.size()), kQXChannelBitDepth32f);
  EXPECT_EQ(small, before);
  // A null frame must be turned away even though the size is not zero.
  interpolator->Interpolate3D(nullptr, 64, kQXChannelBitDepth8u);
}

TEST(InterpolatorTest, DirtyFlagCycle) {
  auto interpolator = QXInterpolator::Create(SwapRedBlueLook(), {});
  // A new interpolator starts out dirty, and the last check shows the same for an identity one, so
  // its first user always sees it as changed.
  EXPECT_TRUE(interpolator->IsDirty());
  interpolator->SetClean();
  EXPECT_FALSE(interpolator->IsDirty());
  interpolator->SetDirty();
  EXPECT_TRUE(interpolator->IsDirty());
  EXPECT_TRUE(QXInterpolator::Create({}, {})->IsDirty());
}

TEST(InterpolatorTest, ConcurrentCallersOnOneInterpolator) {
  auto interpolator = QXInterpolator::Create(RandomLook(3), {});
  CPUCountOverride cpus(4);
  // Large enough to be shared out; units of 4 but not 8 pixels, and an odd last one.
  const size_t count = 100003;
  // Guards the purpose of the test: were the frame handled as a single unit, no work would be
  // shared between threads.
  ASSERT_GT(InterpolationChunkCount(count, InterpolationUnitCount()), 2u);
  const std::vector<uint8_t> source = RandomPixelsU8(count, 9);
  std::vector<uint8_t> expected = source;
  // The expected frame comes from a single reference call before any thread starts.
  Interpolate3DReference(interpolator->GetInterpolationTableF32(), expected.data(), 0, count, kQXChannelBitDepth8u);
  std::vector<std::vector<uint8_t>> frames(6, source);
  std::vector<std::thread> threads;
  // Each thread changes a frame of its own while the interpolator is shared. The vector must not
  // grow from here on, as the lambdas refer to its elements.
  for (auto& f : frames)
    threads.emplace_back([&interpolator, &f] { interpolator->Interpolate3D(f.data(), unsigned(f.size()), 0); });
  for (auto& t : threads) t.join();
  for (auto& f : frames) EXPECT_TRUE(f == expected);
}

TEST(InterpolatorTest, DumpHelpersWriteRawTables) {
  auto look = RandomLook(4);
  auto interpolator = QXInterpolator::Create(look, {});
  const std::string dir = VX_BUILD_DIR;
  const std::string internal = dir + "/interpolator-internal.bin", input = dir + "/interpolator-input.bin";
  DumpInternalTable(interpolator->GetInterpolationTableF32(), internal.c_str());
  DumpInputTable(look, input.c_str());
  auto read = [](const std::string& path) {
    // Stays empty when the file cannot be opened, so a dump that wrote nothing fails the size
    // checks below.
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      int c;
      while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
      std::fclose(f);
    }
    return bytes;
  };
  const std::vector<uint8_t> a = read(internal), b = read(input);
  // 4096 entries of four floats make 65536 bytes; the input look has 15 x 15 x 15 x 3 = 10125.
  ASSERT_EQ(a.size(), 65536u);
  ASSERT_EQ(b.size(), 10125u);
  EXPECT_EQ(std::memcmp(a.data(), interpolator->GetInterpolationTableF32(), a.size()), 0);
  EXPECT_EQ(std::memcmp(b.data(), look->lookTable, b.size()), 0);
  std::remove(internal.c_str());
  std::remove(input.c_str());
  DumpInputTable(look, "/nonexistent-folder/x.bin");  // cannot be opened: nothing happens
}

namespace {
// The table build and the per-pixel procedure written out step by step from
// their description, independently of the interpolator's own code, so that a
// slip in either (a swapped channel, axis or lerp order) shows as different bytes.
namespace literal {
// Indices 14 and 15 both give 1, which makes the padding entry a copy of the last grid point.
float Grid(int k) { return float(std::min(k, 14)) / 14.0f; }
float Clamp(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// `in` holds blue, green, red; the table is 4096 entries of 4 floats.
void Lookup(const std::vector<float>& table, const float in[3], float scale, float out[4]) {
  // Each scaled channel must lie within 0 to 14, because nothing is clamped here and the entry
  // after the index is read too. Callers therefore pass bytes with 14/255 or values from 0 to 1
  // with 14.
  int index[3];
  float fraction[3];
  for (int c = 0; c < 3; ++c) {
    // Byte 200 scaled by 14/255 is 10.98: index 10 and fraction 0.98.
    const float x = in[c] * scale;
    index[c] = int(x);
    fraction[c] = x - float(index[c]);
  }
  const int ib = index[0], ig = index[1], ir = index[2];
  const float fb = fraction[0], fg = fraction[1], fr = fraction[2];
  auto E = [&](int b, int g, int r, int c) { return table[4 * (b * 256 + g * 16 + r) + c]; };
  for (int c = 0; c < 4; ++c) {
    // Blends along green first, then blue, then red. The order is part of what is tested: another
    // one is equal in theory but rounds differently in single precision, and the results are
    // compared bit by bit.
    float A[2][2];
    for (int b = 0; b < 2; ++b)
      for (int r = 0; r < 2; ++r) A[b][r] = E(ib + b, ig, ir + r, c) * (1 - fg) + E(ib + b, ig + 1, ir + r, c) * fg;
    float C[2];
    for (int r = 0; r < 2; ++r) C[r] = A[0][r] * (1 - fb) + A[1][r] * fb;
    out[c] = C[0] * (1 - fr) + C[1] * fr;
  }
}

std::vector<float> BuildTable(const std::vector<boost::shared_ptr<_QXOutputOptions>>& looks) {
  // Starts as the identity and is then passed through each look in turn, so the looks take effect
  // in the order given.
  std::vector<float> table(4096 * 4);
  for (int o = 0; o < 16; ++o)
    for (int m = 0; m < 16; ++m)
      for (int i = 0; i < 16; ++i) {
        float* e = &table[4 * (o * 256 + m * 16 + i)];
        e[0] = Clamp(Grid(o)), e[1] = Clamp(Grid(m)), e[2] = Clamp(Grid(i)), e[3] = 1.0f;
      }
  for (const auto& look : looks) {
    std::vector<float> T(4096 * 4);
    for (int o = 0; o < 16; ++o)
      for (int m = 0; m < 16; ++m)
        for (int i = 0; i < 16; ++i) {
          // The look has 15 points per axis and the table 16, so index 15 reads point 14 again.
          const uint8_t* rgb = look->lookTable + 3 * (std::min(o, 14) * 225 + std::min(m, 14) * 15 + std::min(i, 14));
          float* e = &T[4 * (o * 256 + m * 16 + i)];
          e[0] = Clamp(rgb[2] / 255.0f), e[1] = Clamp(rgb[1] / 255.0f), e[2] = Clamp(rgb[0] / 255.0f), e[3] = 1.0f;
        }
    for (int n = 0; n < 4096; ++n) {
      float* p = &table[4 * n];
      // The colour stored so far is the input to the next look; its values lie in 0 to 1, as
      // Lookup needs with a scale of 14.
      const float in[3] = {p[0], p[1], p[2]};
      float out[4];
      Lookup(T, in, 14.0f, out);
      // The fourth value is not written back and stays at 1.
      p[0] = out[0], p[1] = out[1], p[2] = out[2];
    }
  }
  return table;
}

// Adding one half before the cut rounds to the nearest byte: 0.5 becomes 127.5 + 0.5 = 128. The
// input must already lie within 0 to 1.
uint8_t Byte(float c) { return uint8_t(int(c * 255.0f + 0.5f)); }
}  // namespace literal
}  // namespace

TEST(InterpolatorTest, MatchesTheProcedureStepByStep) {
  const auto first = RandomLook(31), second = RandomLook(32);
  for (const auto& looks : std::vector<std::vector<boost::shared_ptr<_QXOutputOptions>>>{{first}, {first, second}}) {
    const auto interpolator = QXInterpolator::Create(looks[0], looks.size() > 1 ? looks[1] : nullptr);
    const std::vector<float> table = literal::BuildTable(looks);
    // Compares all 65536 bytes of the table, so even a difference in the last bit of one float
    // fails.
    ASSERT_EQ(std::memcmp(interpolator->GetInterpolationTableF32(), table.data(), 65536), 0) << looks.size();
    const uint8_t* u8 = interpolator->GetInterpolationTableU8();
    for (int n = 0; n < 4096; ++n) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(u8[4 * n + c], literal::Byte(table[4 * n + c])) << n;
      ASSERT_EQ(u8[4 * n + 3], 255);
    }

    CPUCountOverride cpus(4);
    // 4099 is 4096 + 3, so the fast path is left with three pixels at the end; the float frame of
    // 1027 does the same.
    std::vector<uint8_t> frame = RandomPixelsU8(4099, 33);
    const std::vector<uint8_t> before = frame;
    interpolator->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
    for (size_t n = 0; n < 4099; ++n) {
      const uint8_t* p = &before[4 * n];
      // Bytes go in unscaled and the whole factor of 14/255 is applied in Lookup. Dividing by 255
      // first could round differently and change the result.
      const float in[3] = {float(p[0]), float(p[1]), float(p[2])};
      float out[4];
      literal::Lookup(table, in, 14.0f / 255.0f, out);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(frame[4 * n + c], literal::Byte(out[c])) << n;
      ASSERT_EQ(frame[4 * n + 3], p[3]);
    }

    std::vector<float> ff = RandomPixelsF32(1027, 34);
    const std::vector<float> fbefore = ff;
    interpolator->Interpolate3D(ff.data(), unsigned(ff.size() * sizeof(float)), kQXChannelBitDepth32f);
    for (size_t n = 0; n < 1027; ++n) {
      float out[4];
      literal::Lookup(table, &fbefore[4 * n], 14.0f, out);
      // Three floats are compared and not four: the fourth of out comes from the table, while the
      // frame has to keep its own alpha.
      ASSERT_EQ(std::memcmp(&ff[4 * n], out, 3 * sizeof(float)), 0) << n;
      ASSERT_EQ(ff[4 * n + 3], fbefore[4 * n + 3]);
    }
  }
}
