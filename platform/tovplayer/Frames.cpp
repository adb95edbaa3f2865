/*
 * Returns frames to their unused state and lays out planar audio buffers.
 */
#include "tovplayer/Frames.h"

#include <algorithm>

namespace tovplayer {

void Frame::Reset() {
  mDataReady.store(0);
  mCancelled.store(0);
  mRequestGuid = tovcore::utility::Guid();
  mRequestTime.store(0);
  mLatency = 0.0;
  mFrameNumber.store(-1);
}

void AudioFrame::Reset() {
  Frame::Reset();
  // Only forgets the pointers; the channels belong to whoever filled the frame.
  mChannels = nullptr;
  mNumChannels = 0;
  mReserved = 0;
}

void VideoFrame::Reset() {
  Frame::Reset();
  mFrameData.reset();
}

void ScopedAudioBuffer::Reset(int64_t samples, int64_t channels) {
  samples = std::max<int64_t>(0, samples);
  channels = std::max<int64_t>(0, channels);
  mSamples = samples;
  mData.assign(size_t(samples * channels), 0.0f);
  mPointers.resize(size_t(channels));
  // With 4 samples and 2 channels, channel 1 starts at float 4. Pointers taken before a Reset must
  // not be used after it.
  for (int64_t c = 0; c < channels; ++c) mPointers[size_t(c)] = mData.data() + c * samples;
}

void ScopedAudioBuffer::Clear(int64_t samples) {
  if (samples < 0 || samples > mSamples) samples = mSamples;
  for (float* channel : mPointers) std::fill(channel, channel + samples, 0.0f);
}

}  // namespace tovplayer
