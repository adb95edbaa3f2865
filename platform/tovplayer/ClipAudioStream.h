// The framework's audio stream of a media clip: its stream thread keeps the
// blocks of the clip's audio renderer (RenderAudioAtTime) from the clock on,
// about two seconds of them, in a ring, and the audio device pulls them.
// Without a renderer the stream is silent but keeps the clock (stills and
// frames a host provides). Positions are samples of the renderer's rate,
// from the clip's time 0.
//
// Held through Ptr. Any thread: the ring's mutex guards the slots; the
// stream thread assigns them, the link's threads fill them (prepared
// outside the lock, handed over under it), the device pulls them.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "corvane/MediaSource.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/ClipStream.h"
#include "tovplayer/PlaybackStream.h"

namespace tovplayer {

class ClipAudioStream : public ClipStream, public AudioPullStream {
 public:
  static constexpr double kPrefetchSeconds = 2.0;
  // The most blocks kept, whatever the renderer's block size.
  static constexpr int64_t kMaxSlots = 64;

  // `rate` samples per second, `channels` channels, `duration` in samples.
  ClipAudioStream(const corvane::AudioRendererPtr& renderer, int64_t rate, int64_t channels, int64_t duration);
  ~ClipAudioStream() override;

  void Process() override;
  bool PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) override;
  int64_t GetAudioChannelCount() const override { return mChannels; }
  int64_t GetBlockSize() const { return mBlockSize; }
  int64_t GetSlotCount() const;

 private:
  struct Ring;
  ClipAudioStream(const corvane::AudioRendererPtr& renderer, int64_t rate, int64_t channels, int64_t duration,
                  const boost::shared_ptr<Ring>& ring);
  const corvane::AudioRendererPtr mRenderer;
  const int64_t mChannels;
  const int64_t mBlockSize;
  boost::shared_ptr<Ring> mRing;
};

}  // namespace tovplayer
