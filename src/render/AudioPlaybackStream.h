// The player framework's audio stream over the stream engine: its queues
// serve sample spans across frames, and the audio device pulls it.
#pragma once
#include <atomic>
#include <cstdint>

#include "render/PlaybackStreamTemplate.h"
#include "render/StreamPrefetchQueue.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/Frames.h"

namespace tovplayer {

// An audio stream queue: GetAudioData copies a span of samples out of the
// prefetched frames, across frame boundaries.
class AudioStreamPrefetchQueue : public StreamPrefetchQueue<AudioFrame*> {
 public:
  AudioStreamPrefetchQueue(PrefetchSource<AudioFrame*>* source, int64_t numChannels)
      : StreamPrefetchQueue<AudioFrame*>(source), mNumChannels(numChannels > 0 ? numChannels : 0) {}

  // Copies samples [position, position + count) into the planar buffers at
  // *channels (mNumChannels of them, each holding count samples); channels
  // a frame lacks are zeroed. False when a part of the span is not
  // prefetched and ready; the buffers then hold what was found.
  bool GetAudioData(int64_t position, int64_t count, float*** channels);
  int64_t GetNumChannels() const { return mNumChannels; }

 private:
  int64_t mNumChannels;
};

// Owned by its player, like every stream. The audio device's render thread
// pulls it (PullAudio); the player's thread sets the gain, the output latency
// and the data-miss switch, which are atomic.
class AudioPlaybackStream : public PlaybackStreamTemplate<AudioFrame*>, public AudioPullStream {
 public:
  // The audio stream's queues keep fewer played frames than the default.
  static constexpr int64_t kAudioLeadIn = 2;

  // rate: samples per second (the time scale); blockSize: samples per
  // device block (the sample size); duration in samples.
  AudioPlaybackStream(int64_t rate, int64_t blockSize, const PrefetchSourceVector<AudioFrame*>& sources,
                      int64_t duration, int64_t numChannels, bool resetPrefetchOnDataMiss);

  void Init(int64_t timeScale, int64_t sampleSize, const PrefetchSourceVector<AudioFrame*>& sources,
            int64_t duration) override;

  // The device's pull: mixes nothing itself, it hands out GetAudioDataImpl's answer.
  bool GetAudioData(int64_t position, int64_t count, float*** channels) {
    return GetAudioDataImpl(position, count, channels);
  }
  // The hook behind GetAudioData: the default serves the first queue; a
  // subclass may override it to mix or fetch the samples its own way (it
  // must not block: the device's render thread calls it).
  virtual bool GetAudioDataImpl(int64_t position, int64_t count, float*** channels);

  void SetResetPrefetchOnDataMiss(bool reset) { mResetPrefetchOnDataMiss.store(reset); }
  bool GetResetPrefetchOnDataMiss() const { return mResetPrefetchOnDataMiss.load(); }
  void SetGain(float gain) { mGain.store(gain); }
  float GetGain() const { return mGain.load(); }
  int64_t GetNumChannels() const { return mNumChannels; }
  int64_t GetAudioChannelCount() const override { return mNumChannels; }
  AudioStreamPrefetchQueue* GetAudioQueue(int32_t index) const;
  // The device's pull: GetAudioData at `position` into the stream's own
  // block, then copied out with the stream's gain.
  bool PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) override;

 protected:
  int64_t mNumChannels;
  std::atomic<bool> mResetPrefetchOnDataMiss;
  std::atomic<float> mGain{1.0f};
  ScopedAudioBuffer mPullBuffer;
};

}  // namespace tovplayer
