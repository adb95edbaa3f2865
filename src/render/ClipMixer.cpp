#include "render/ClipMixer.h"

#include <algorithm>
#include <cstdint>

#include "model/ClipEntry.h"
#include "model/ClipRenderOptions.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {

// Adds n floats of s to d, scaled by gain unless it is exactly 1. The
// restrict form lets the compiler add four (or eight) floats at a time;
// it is used only when the two ranges do not share memory.
void AddApart(float* __restrict d, const float* __restrict s, int64_t n, float gain) {
  if (gain == 1.0f) {
    for (int64_t i = 0; i < n; ++i) d[i] += s[i];
  } else {
    for (int64_t i = 0; i < n; ++i) d[i] += s[i] * gain;
  }
}

void AddConstant(float* d, const float* s, int64_t n, float gain) {
  const uintptr_t dp = reinterpret_cast<uintptr_t>(d), sp = reinterpret_cast<uintptr_t>(s);
  const uintptr_t bytes = uintptr_t(n) * sizeof(float);
  if (dp + bytes <= sp || sp + bytes <= dp) return AddApart(d, s, n, gain);
  // Overlapping ranges: one float after the other, as written.
  for (int64_t i = 0; i < n; ++i) d[i] += gain == 1.0f ? s[i] : s[i] * gain;
}

// The gain of a ramp segment at time-line sample p, clamped to the
// segment's ends. The position is divided in double precision, so a
// segment of hours still ramps smoothly; only the result is a float.
float RampGain(const KeyframeMixStruct& g, int64_t p) {
  double u = 1.0;
  if (g.mCount > 0) {
    u = double(p - g.mStart) / double(g.mCount);
    u = std::min(1.0, std::max(0.0, u));
  }
  return g.mBase + g.mDelta * CurveParameter(g.mControlPoints, float(u));
}

KeyframeMixStruct ConstantSegment(float gain) {
  KeyframeMixStruct g;
  g.mBase = gain;
  return g;
}
}  // namespace

boost::shared_ptr<ClipMixer> ClipMixer::Create(boost::shared_ptr<ClipEntry> entry,
                                               boost::shared_ptr<SequenceRenderSession> session,
                                               boost::shared_ptr<TrackRenderSession> track,
                                               boost::shared_ptr<ClipRenderOptions> options, unsigned long requestSize,
                                               long long sampleRate) {
  boost::shared_ptr<ClipMixer> mixer(new ClipMixer);
  mixer->Initialize(entry, session, track, options, requestSize, sampleRate);
  return mixer;
}

void ClipMixer::Initialize(boost::shared_ptr<ClipEntry> entry, boost::shared_ptr<SequenceRenderSession> session,
                           boost::shared_ptr<TrackRenderSession> track, boost::shared_ptr<ClipRenderOptions> options,
                           unsigned long requestSize, long long sampleRate) {
  mClipEntry = entry;
  mSampleRate = sampleRate;
  if (entry) {
    mOrigin = ConvertToAudioTicks(entry->mStartTime);
    mIn = ConvertToAudioTicks(entry->mInTime);
    mOut = ConvertToAudioTicks(entry->mOutTime);
    // Sized once: a mix never adds more segments than there are keys, so
    // the audio thread never allocates.
    mGainSegments.reserve(std::max<size_t>(1, entry->mVolumeKeys.size()));
  }
  if (options && entry) mRenderer = options->CreateRenderer(entry, session, track, requestSize);
  mSpan = SampleSegment{mOrigin + mIn, mOrigin + mOut};
}

long long ClipMixer::GlobalAudioTicks2LocalTicks(long long sample) const {
  if (mSampleRate <= 0) return 0;
  return (long long)(double(sample - mOrigin) / double(mSampleRate) * double(tovmediatypes::kTicksPerSecond));
}

long long ClipMixer::ConvertToAudioTicks(long long ticks) const {
  return (long long)(double(ticks) * double(mSampleRate) / double(tovmediatypes::kTicksPerSecond) + 0.5);
}

void ClipMixer::FindOverlappingScalarKeyframeSegments(const std::vector<KeyframeScalar>& keys, long long start,
                                                      long long count, long long) {
  mGainSegments.clear();
  if (keys.empty()) {
    mGainSegments.push_back(ConstantSegment(1.0f));
    return;
  }
  if (keys.size() == 1) {
    mGainSegments.push_back(ConstantSegment(keys[0].GetValue()));
    return;
  }
  const int64_t local = start - mOrigin;
  const int64_t localEnd = local + count;
  for (size_t k = 0; k + 1 < keys.size(); ++k) {
    const int64_t s0 = ConvertToAudioTicks(keys[k].mTime);
    const int64_t s1 = ConvertToAudioTicks(keys[k + 1].mTime);
    if (s0 >= localEnd) break;
    if (std::max(local, s0) < std::min(s1, localEnd)) {
      KeyframeMixStruct g;
      g.mCount = s1 - s0;
      g.mBase = keys[k].GetValue();
      g.mDelta = keys[k + 1].GetValue() - g.mBase;
      g.mIsConstant = false;
      g.mControlPoints = keys[k].mControlPoints;
      g.mStart = s0 + mOrigin;
      mGainSegments.push_back(g);
    }
  }
  if (!mGainSegments.empty()) return;
  // The range lies wholly before the first key or after the last: it keeps
  // the value of the key nearest to it, so it is mixed all the same.
  const bool before = localEnd <= ConvertToAudioTicks(keys.front().mTime);
  mGainSegments.push_back(ConstantSegment(before ? keys.front().GetValue() : keys.back().GetValue()));
}

float ClipMixer::GainAt(long long sample) const {
  if (mGainSegments.empty()) return 0.0f;
  size_t i = 0;
  while (i + 1 < mGainSegments.size() && mGainSegments[i + 1].mStart <= sample) ++i;
  const KeyframeMixStruct& g = mGainSegments[i];
  return g.mIsConstant ? g.mBase : RampGain(g, sample);
}

void ClipMixer::MixClip(float** dest, float** src, long long mixStart, long long bufferOffset, long long count,
                        long long firstChannel, long long channelCount, long long) const {
  const size_t n = mGainSegments.size();
  if (n == 0 || count <= 0) return;
  const int64_t mixEnd = mixStart + count;
  // Segment i serves the samples from its start to the next one's start;
  // the first also serves those before it and the last those after it.
  for (size_t i = 0; i < n; ++i) {
    const KeyframeMixStruct& g = mGainSegments[i];
    const int64_t runStart = i == 0 ? mixStart : std::max<int64_t>(mixStart, g.mStart);
    const int64_t runEnd = i + 1 == n ? mixEnd : std::min<int64_t>(mixEnd, mGainSegments[i + 1].mStart);
    if (runStart >= runEnd) continue;
    const int64_t first = bufferOffset + (runStart - mixStart);
    if (g.mIsConstant) {
      for (long long c = firstChannel; c < firstChannel + channelCount; ++c)
        AddConstant(dest[c] + first, src[c] + first, runEnd - runStart, g.mBase);
      continue;
    }
    for (int64_t p = runStart; p < runEnd; ++p) {
      const float gain = RampGain(g, p);
      const int64_t index = first + (p - runStart);
      for (long long c = firstChannel; c < firstChannel + channelCount; ++c) dest[c][index] += src[c][index] * gain;
    }
  }
}

}  // namespace Vistarix
