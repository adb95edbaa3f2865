// One clip entry of a track placed on a render session's sample grid: where
// the clip's own time 0 lies (its origin), which samples of the time line it
// covers (its span), the renderer that renders it, and the mixing of its
// audio with the gain of its volume keyframes, ramped per sample.
//
// Owned by its track render session (shared pointer). Positions are fixed at
// creation. The gain segments are scratch state of a mix: one track's mixing
// runs on one thread at a time (the audio device's render thread, or the
// export's audio path, each with a session of its own). No lock.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "model/Keyframe.h"

namespace Vistarix {

class ClipEntry;
class ClipRenderOptions;
class ClipRenderer;
class SequenceRenderSession;
class TrackRenderSession;

// A half-open range of samples.
struct SampleSegment {
  int64_t start = 0;
  int64_t end = 0;
};

// One gain segment: from mBase at sample mStart, changing by mDelta over
// mCount samples along the curve of the earlier key.
struct KeyframeMixStruct {
  int64_t mCount = 0;
  float mDelta = 0.0f;
  float mBase = 1.0f;
  bool mIsConstant = true;
  QXAnimationControlPoints mControlPoints = QXAnimationControlPoints::sLinearInterpolationPoints;
  int64_t mStart = -1;  // -1 for a constant segment
};

class ClipMixer {
 public:
  // A mixer for the entry; `options` makes its renderer (none when empty).
  static boost::shared_ptr<ClipMixer> Create(boost::shared_ptr<ClipEntry> entry,
                                             boost::shared_ptr<SequenceRenderSession> session,
                                             boost::shared_ptr<TrackRenderSession> track,
                                             boost::shared_ptr<ClipRenderOptions> options, unsigned long requestSize,
                                             long long sampleRate);
  ClipMixer(const ClipMixer&) = delete;
  ClipMixer& operator=(const ClipMixer&) = delete;

  void Initialize(boost::shared_ptr<ClipEntry> entry, boost::shared_ptr<SequenceRenderSession> session,
                  boost::shared_ptr<TrackRenderSession> track, boost::shared_ptr<ClipRenderOptions> options,
                  unsigned long requestSize, long long sampleRate);

  bool Overlaps(long long sample) const { return mSpan.start <= sample && sample < mSpan.end; }
  const SampleSegment& GetSpan() const { return mSpan; }
  SampleSegment GlobalToLocalSpan(const SampleSegment& s) const { return {s.start - mOrigin, s.end - mOrigin}; }
  // Clip-local ticks of a time-line sample.
  long long GlobalAudioTicks2LocalTicks(long long sample) const;
  // The sample of a tick time: trunc(ticks x rate / 254016000000 + 0.5).
  long long ConvertToAudioTicks(long long ticks) const;
  int64_t GetOrigin() const { return mOrigin; }
  long long GetSampleRate() const { return mSampleRate; }
  const boost::shared_ptr<ClipEntry>& GetClipEntryRef() const { return mClipEntry; }
  const boost::shared_ptr<ClipRenderer>& GetRendererRef() const { return mRenderer; }

  // Rebuilds the gain segments for the samples [start, start + count) of
  // the time line from the keys (clip-local ticks, in time order). There is
  // always at least one segment afterwards. Allocates nothing once the
  // mixer was sized for the entry's volume keys.
  void FindOverlappingScalarKeyframeSegments(const std::vector<KeyframeScalar>& keys, long long start, long long count,
                                             long long unused = 0);
  const std::vector<KeyframeMixStruct>& GetGainSegments() const { return mGainSegments; }
  // Adds src to dest with the gain for the samples mixStart .. mixStart +
  // count - 1, which sit at buffer index bufferOffset + j, channels
  // firstChannel .. firstChannel + channelCount - 1. Every sample gets a
  // gain: before the first segment the gain of its start, after the last
  // the gain of its end.
  void MixClip(float** dest, float** src, long long mixStart, long long bufferOffset, long long count,
               long long firstChannel, long long channelCount, long long unused = 0) const;

  // The gain at one time-line sample under the present segments.
  float GainAt(long long sample) const;

 private:
  ClipMixer() = default;

  boost::shared_ptr<ClipEntry> mClipEntry;
  long long mSampleRate = 0;
  int64_t mOrigin = 0;
  int64_t mIn = 0;
  int64_t mOut = 0;
  boost::shared_ptr<ClipRenderer> mRenderer;
  SampleSegment mSpan;
  std::vector<KeyframeMixStruct> mGainSegments;
};

}  // namespace Vistarix
