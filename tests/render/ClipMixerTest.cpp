// The clip mixer: positions on the sample grid and the keyframed gain.
#include <gtest/gtest.h>

#include <cmath>

#include "render/ClipMixer.h"
#include "render/RenderTestSupport.h"

using namespace Vistarix;
using rendertest::ClipRecord;
using rendertest::Planar;

namespace {

// The sessions and the render options are empty pointers: the tests in this file work on positions
// and gains alone, which need just the clip entry, made from the record, and the sample rate.
boost::shared_ptr<ClipMixer> Mixer(const ClipRecord& r, long long rate = 48000) {
  return ClipMixer::Create(rendertest::Entry(r, kQXClipEntryAudio), boost::shared_ptr<SequenceRenderSession>(),
                           boost::shared_ptr<TrackRenderSession>(), boost::shared_ptr<ClipRenderOptions>(), 65536,
                           rate);
}

// Mixes a source of ones over [first, first + count) of the time line into
// zeros, two channels; channel 0 then holds the gain of every sample.
std::vector<float> Gains(ClipMixer& m, int64_t first, int64_t count) {
  // Zeros in the destination and ones in the source make each mixed sample 0 + 1 * gain, so the
  // buffer reads back as the gain curve.
  Planar dest(2, count), src(2, count, 1.0f);
  // The search leaves its segments in the mixer, and MixClip takes its gains from them, so it has
  // to run first and for the same range.
  m.FindOverlappingScalarKeyframeSegments(m.GetClipEntryRef()->mVolumeKeys, first, count);
  m.MixClip(dest.get(), src.get(), first, 0, count, 0, 2);
  EXPECT_EQ(dest.data[0], dest.data[1]);
  return dest.data[0];
}

// Keys are placed in ticks, kTPS to the second, and not in samples; the linear control points give
// a straight ramp to the next key.
KeyframeScalar Key(double seconds, float value) {
  return KeyframeScalar(int64_t(seconds * rendertest::kTPS), value,
                        QXAnimationControlPoints::sLinearInterpolationPoints);
}

}  // namespace

TEST(ClipMixer, PositionsOnTheSampleGrid) {
  struct Row {
    const char* what;
    int64_t startMs, inMs, outMs;
    long long rate;
    // The origin is where the media's time zero falls on the time line, and the span runs from
    // origin + in to origin + out. At 48 kHz a start of 1 s with an in point of 0.5 s and an out
    // point of 2 s gives 48000, 48000 + 24000 = 72000 and 48000 + 96000 = 144000.
    int64_t origin, spanStart, spanEnd;
  } rows[] = {
      {"at 1 s, in 0, out 2 s, 48 kHz", 1000, 0, 2000, 48000, 48000, 48000, 144000},
      {"an in point of 0.5 s", 1000, 500, 2000, 48000, 48000, 72000, 144000},
      {"44.1 kHz", 1000, 0, 1000, 44100, 44100, 44100, 88200},
      {"a sample rate of 0 puts everything at 0", 1000, 500, 2000, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const auto m = Mixer(ClipRecord(r.startMs, r.inMs, r.outMs), r.rate);
    EXPECT_EQ(r.origin, m->GetOrigin()) << r.what;
    EXPECT_EQ(r.spanStart, m->GetSpan().start) << r.what;
    EXPECT_EQ(r.spanEnd, m->GetSpan().end) << r.what;
    // The span is half open: its start overlaps and its end does not. At a rate of 0 the span is
    // empty, so not even its start overlaps.
    EXPECT_EQ(r.spanStart < r.spanEnd, m->Overlaps(r.spanStart)) << r.what;
    EXPECT_FALSE(m->Overlaps(r.spanEnd)) << r.what;
  }
  const auto m = Mixer(ClipRecord(1000, 0, 2000));
  // Sample 72000 is 1.5 s on the time line; less the clip's start at 1 s, that leaves half a
  // second of local time.
  EXPECT_EQ(rendertest::kTPS / 2, m->GlobalAudioTicks2LocalTicks(72000));
  // Going local subtracts the origin of 48000 from both ends.
  const SampleSegment local = m->GlobalToLocalSpan(SampleSegment{48000, 96000});
  EXPECT_EQ(0, local.start);
  EXPECT_EQ(48000, local.end);
}

TEST(ClipMixer, GainOfVolumeKeys) {
  // Keys at 0, 1 and 2 s: 1 -> 0 -> 1. The eased form has the curve y values
  // 0, 0.25, 1, 1 on the first key.
  ClipRecord ramp(0, 0, 2000), eased(0, 0, 2000), none(0, 0, 2000), half(0, 0, 2000);
  ramp.Volume(0, 1.0f).Volume(1000, 0.0f).Volume(2000, 1.0f);
  // Half way to the next key the curve stands at 3 * 0.125 * 0.25 + 3 * 0.125 * 1 + 0.125 * 1 =
  // 0.59375. The gain has gone that far from 1 to 0, which gives the 0.40625 of the last row.
  eased.Volume(0, 1.0f, false, 0.25f, 1.0f).Volume(1000, 0.0f).Volume(2000, 1.0f);
  half.Volume(0, 0.5f);
  const auto rampMixer = Mixer(ramp), easedMixer = Mixer(eased), noneMixer = Mixer(none), halfMixer = Mixer(half);
  struct Row {
    const char* what;
    ClipMixer* mixer;
    int64_t sample;
    float gain;
  } rows[] = {
      {"no key mixes at 1", noneMixer.get(), 24000, 1.0f},
      {"one key of 0.5 everywhere", halfMixer.get(), 70000, 0.5f},
      {"ramp at the first key", rampMixer.get(), 0, 1.0f},
      {"half way down", rampMixer.get(), 24000, 0.5f},
      {"at the middle key", rampMixer.get(), 48000, 0.0f},
      {"a quarter of the way up", rampMixer.get(), 60000, 0.25f},
      {"eased half way down", easedMixer.get(), 24000, 0.40625f},
  };
  // The expected gains are sums of powers of two, which a float holds exactly, so they are
  // compared without a tolerance.
  for (const Row& r : rows) EXPECT_EQ(r.gain, Gains(*r.mixer, r.sample, 1)[0]) << r.what;
}

TEST(ClipMixer, OneMixRampsDownThenUp) {
  ClipRecord ramp(1000, 0, 3000);
  ramp.Volume(0, 1.0f).Volume(1000, 0.0f).Volume(2000, 1.0f);
  const auto m = Mixer(ramp);
  // The range starts 0.75 s after the origin and ends at 1.25 s, so the key at 1 s lies in its
  // middle and a single mix has to pass from one segment to the next.
  const int64_t origin = m->GetOrigin(), first = origin + 36000;
  const std::vector<float> g = Gains(*m, first, 24000);
  ASSERT_EQ(2u, m->GetGainSegments().size());
  // Segments reach from key to key and are not cut to the range asked for: the first starts at the
  // origin, 36000 samples before the range.
  EXPECT_EQ(origin, m->GetGainSegments()[0].mStart);
  EXPECT_EQ(48000, m->GetGainSegments()[0].mCount);
  EXPECT_EQ(origin + 48000, m->GetGainSegments()[1].mStart);
  for (int64_t j = 0; j < 24000; ++j) {
    const int64_t p = 36000 + j;  // samples after the origin
    // The gain starts at 1 - 36000 / 48000 = 0.25, reaches 0 at p = 48000 and is back near 0.25 at
    // the last sample.
    const double expected = p < 48000 ? 1.0 - p / 48000.0 : (p - 48000) / 48000.0;
    ASSERT_NEAR(expected, g[size_t(j)], 1e-6) << "sample " << p;
  }
}

TEST(ClipMixer, EverySampleOfTheRangeGetsAGain) {
  // Keys that do not reach the ends of the range: 0.2 at 0.5 s, 0.8 at 1 s.
  const auto m = Mixer(ClipRecord(0, 0, 2000));
  // At 48 kHz the keys fall on samples 24000 and 48000 of a range of 96000. They are handed to the
  // search directly, since the clip's own entry has no volume keys.
  const std::vector<KeyframeScalar> keys = {Key(0.5, 0.2f), Key(1.0, 0.8f)};
  Planar dest(1, 96000), src(1, 96000, 1.0f);
  m->FindOverlappingScalarKeyframeSegments(keys, 0, 96000);
  m->MixClip(dest.get(), src.get(), 0, 0, 96000, 0, 1);
  EXPECT_FLOAT_EQ(0.2f, dest.data[0][0]) << "before the first key";
  EXPECT_FLOAT_EQ(0.2f, dest.data[0][23999]);
  // Sample 36000 is midway between the keys: 0.2 + 0.6 / 2 = 0.5.
  EXPECT_FLOAT_EQ(0.5f, dest.data[0][36000]) << "between the keys";
  EXPECT_FLOAT_EQ(0.8f, dest.data[0][48000]) << "at the last key";
  EXPECT_FLOAT_EQ(0.8f, dest.data[0][95999]) << "after the last key";

  // A range wholly outside the keys keeps the nearest key's value.
  struct Row {
    const char* what;
    int64_t first;
    float gain;
  } rows[] = {{"before every key", 100, 0.2f}, {"after every key", 60000, 0.8f}};
  for (const Row& r : rows) {
    Planar d(1, 1000), s(1, 1000, 1.0f);
    m->FindOverlappingScalarKeyframeSegments(keys, r.first, 1000);
    m->MixClip(d.get(), s.get(), r.first, 0, 1000, 0, 1);
    EXPECT_FLOAT_EQ(r.gain, d.data[0][0]) << r.what;
    EXPECT_FLOAT_EQ(r.gain, d.data[0][999]) << r.what;
  }
}

TEST(ClipMixer, ConstantGainAddsIntoItsOwnRangeAndChannels) {
  ClipRecord half(0, 0, 2000);
  half.Volume(0, 0.5f);
  const auto unity = Mixer(ClipRecord(0, 0, 2000)), halved = Mixer(half);
  for (ClipMixer* m : {unity.get(), halved.get()}) {
    // Buffers of 3 channels x 40 floats; the mix covers 13 samples at
    // buffer index 3 (not a multiple of four either way) of channels 1 and 2.
    Planar dest(3, 40, 2.0f), src(3, 40);
    // The values differ by index and by channel, so a shifted sample or a swapped channel would
    // show up in the sums.
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 40; ++i) src.data[size_t(c)][size_t(i)] = float(i) + 0.125f * float(c);
    m->FindOverlappingScalarKeyframeSegments(m->GetClipEntryRef()->mVolumeKeys, 1000, 13);
    m->MixClip(dest.get(), src.get(), 1000, 3, 13, 1, 2);
    const float gain = m == unity.get() ? 1.0f : 0.5f;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 40; ++i) {
        // Buffer indices 3 to 15 of channels 1 and 2 are mixed; the rest must keep the 2.0 it was
        // filled with. At half gain, index 5 of channel 2 becomes 2 + 5.25 * 0.5 = 4.625.
        const bool mixed = c >= 1 && i >= 3 && i < 16;
        const float expected = mixed ? 2.0f + src.data[size_t(c)][size_t(i)] * gain : 2.0f;
        ASSERT_EQ(expected, dest.data[size_t(c)][size_t(i)]) << "channel " << c << " index " << i;
      }
  }
}
