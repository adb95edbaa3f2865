/*
 * Supplies the audio device with blocks of samples assembled from prefetched frames. PullAudio
 * clears its own buffer, has it filled from the first prefetch queue and writes it out with the
 * gain applied, or writes silence when data is missing. A miss can also flag the queue for a
 * reset, and reads fail at once while that flag is set.
 */
#include "render/AudioPlaybackStream.h"

#include <algorithm>
#include <cstring>

namespace tovplayer {

bool AudioStreamPrefetchQueue::GetAudioData(int64_t position, int64_t count, float*** channels) {
  if (!channels || !*channels || position < 0 || count < 0) return false;
  const int64_t samplesPerFrame = GetSource()->GetSamplesPerFrame();
  if (samplesPerFrame <= 0) return false;
  float** out = *channels;
  int64_t done = 0;
  while (done < count) {
    const int64_t at = position + done;
    const int64_t frameNumber = at / samplesPerFrame;
    const int64_t offset = at % samplesPerFrame;
    // Each pass copies up to the end of one frame. With 1024 samples per frame, 100 samples from
    // position 1000 are 24 from frame 0 and 76 from frame 1.
    const int64_t n = std::min(count - done, samplesPerFrame - offset);
    AudioFrame* frame = nullptr;
    // A later frame may be missing after earlier ones were copied, so on false the output can be
    // partly filled and must not be used.
    if (!GetFrameBuffer(frameNumber, &frame) || !frame || frame->mDataReady.load() != 1 || !frame->mChannels)
      return false;
    for (int64_t c = 0; c < mNumChannels; ++c) {
      if (!out[c]) continue;
      if (c < frame->mNumChannels && frame->mChannels[c])
        std::memcpy(out[c] + done, frame->mChannels[c] + offset, size_t(n) * sizeof(float));
      else
        std::fill(out[c] + done, out[c] + done + n, 0.0f);
    }
    done += n;
  }
  return true;
}

AudioPlaybackStream::AudioPlaybackStream(int64_t rate, int64_t blockSize,
                                         const PrefetchSourceVector<AudioFrame*>& sources, int64_t duration,
                                         int64_t numChannels, bool resetPrefetchOnDataMiss)
    : mNumChannels(numChannels > 0 ? numChannels : 0), mResetPrefetchOnDataMiss(resetPrefetchOnDataMiss) {
  // Init hands mNumChannels to the queues, so it has to be set by the initializer list beforehand.
  Init(rate, blockSize, sources, duration);
  mPullBuffer.Reset(AudioDeviceRenderer::kMaxProcessingBlockSize, mNumChannels);
}

void AudioPlaybackStream::Init(int64_t timeScale, int64_t sampleSize, const PrefetchSourceVector<AudioFrame*>& sources,
                               int64_t duration) {
  PlaybackStreamTemplate<AudioFrame*>::Init(timeScale, sampleSize, duration);
  for (PrefetchSource<AudioFrame*>* source : sources) {
    // Null sources get no queue, so queue numbers can differ from source numbers.
    if (!source) continue;
    boost::shared_ptr<AudioStreamPrefetchQueue> queue(new AudioStreamPrefetchQueue(source, mNumChannels));
    queue->SetLeadIn(kAudioLeadIn);
    AddPrefetchQueue(queue);
  }
}

AudioStreamPrefetchQueue* AudioPlaybackStream::GetAudioQueue(int32_t index) const {
  Queue* queue = GetPrefetchQueue(index);
  return queue ? dynamic_cast<AudioStreamPrefetchQueue*>(queue->mStreamQueue.get()) : nullptr;
}

bool AudioPlaybackStream::GetAudioDataImpl(int64_t position, int64_t count, float*** channels) {
  AudioStreamPrefetchQueue* queue = GetAudioQueue(0);
  if (!queue || queue->mResetRequested.load() != 0) return false;
  if (queue->GetAudioData(position, count, channels)) return true;
  if (GetResetPrefetchOnDataMiss()) queue->mResetRequested.store(1);
  return false;
}

}  // namespace tovplayer

namespace tovplayer {

bool AudioPlaybackStream::PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) {
  // The request must fit the buffer sized in the constructor. On this early return the output is
  // left untouched.
  if (!out || count <= 0 || count > mPullBuffer.GetNumSamples()) return false;
  mPullBuffer.Clear(count);
  float** data = mPullBuffer.GetBuffers();
  // The buffer table is passed by address and may be replaced, hence the second test of data.
  const bool ok = data && GetAudioData(position, count, &data) && data;
  const float gain = GetGain();
  for (int64_t c = 0; c < channels; ++c) {
    if (!out[c]) continue;
    // Output channels beyond the stream's own count are silenced, as is the whole block after a
    // miss, so the device does not play stale samples.
    if (ok && c < mNumChannels && data[c])
      for (int64_t i = 0; i < count; ++i) out[c][i] = data[c][i] * gain;
    else
      std::fill(out[c], out[c] + count, 0.0f);
  }
  return ok;
}

}  // namespace tovplayer
