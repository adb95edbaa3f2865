#include "tovplayer/AudioDeviceRenderer.h"

#include <algorithm>
#include <chrono>

#include "tovaudiodevice/AudioDevice.h"
#include "tovcore/Clock.h"
#include "tovcore/Threads.h"

namespace tovplayer {

namespace {
constexpr float kMaxRate = 768000.0f;
}

AudioDeviceRenderer& AudioDeviceRenderer::Instance() {
  static AudioDeviceRenderer* sInstance = new AudioDeviceRenderer;  // lives as long as the process
  return *sInstance;
}

AudioDeviceRenderer::~AudioDeviceRenderer() { StopDevice(); }

bool AudioDeviceRenderer::CanBeRendered(float rate) const {
  return tovaudiodevice::GetCurrentDevice() && rate > 0.0f && rate <= kMaxRate;
}

int64_t AudioDeviceRenderer::GetNumChannels() const {
  auto device = tovaudiodevice::GetCurrentDevice();
  return device ? std::max<int64_t>(0, device->GetChannelCount(0)) : 0;
}

double AudioDeviceRenderer::GetSampleRate() const {
  auto device = tovaudiodevice::GetCurrentDevice();
  return device ? double(device->GetSampleRate()) : 0.0;
}

int64_t AudioDeviceRenderer::GetBlockSize() const {
  auto device = tovaudiodevice::GetCurrentDevice();
  const int64_t block = device ? device->GetIOBlockSize() : 0;
  return std::min<int64_t>(kMaxProcessingBlockSize, block > 0 ? block : kMaxProcessingBlockSize);
}

bool AudioDeviceRenderer::RegisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream) {
  if (!stream || !dynamic_cast<AudioPullStream*>(stream.get())) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  if (std::find(mStreams.begin(), mStreams.end(), stream) == mStreams.end()) mStreams.push_back(stream);
  return true;
}

void AudioDeviceRenderer::UnregisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream) {
  boost::intrusive_ptr<PlaybackStream> released;  // let go outside the lock
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = std::find(mStreams.begin(), mStreams.end(), stream);
  if (it == mStreams.end()) return;
  released.swap(*it);
  mStreams.erase(it);
}

size_t AudioDeviceRenderer::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStreams.size();
}

void AudioDeviceRenderer::SetCaptureSink(const CaptureSink& sink) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSink = sink;
}

int64_t AudioDeviceRenderer::RenderBlock(int64_t count) {
  if (count <= 0) count = GetBlockSize();
  count = std::min(count, kMaxProcessingBlockSize);
  const int64_t channels = GetNumChannels();
  std::lock_guard<std::mutex> lock(mMutex);
  // Allocated once per channel layout, never per block.
  if (mOutput.GetNumChannels() != channels || mOutput.GetNumSamples() != kMaxProcessingBlockSize) {
    mOutput.Reset(kMaxProcessingBlockSize, channels);
    mStreamOutput.Reset(kMaxProcessingBlockSize, channels);
  }
  const int64_t position = mPosition.load();
  mOutput.Clear(count);
  float** out = mOutput.GetBuffers();
  for (const auto& stream : mStreams) {
    auto* pull = dynamic_cast<AudioPullStream*>(stream.get());
    if (!pull || channels == 0) continue;
    mStreamOutput.Clear(count);
    if (!pull->PullAudio(position, count, mStreamOutput.GetBuffers(), channels)) continue;
    float** in = mStreamOutput.GetBuffers();
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t i = 0; i < count; ++i) out[c][i] += in[c][i];
  }
  if (mSink) mSink(out, channels, count, position);
  mPosition.store(position + count);
  return count;
}

void AudioDeviceRenderer::StartDevice(bool realTime) {
  std::lock_guard<std::mutex> lock(mThreadMutex);
  if (mRunning.exchange(true)) return;
  mThread = std::thread([this, realTime] { Run(realTime); });
}

void AudioDeviceRenderer::StopDevice() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (!mRunning.exchange(false)) return;
    {
      std::lock_guard<std::mutex> wait(mWaitMutex);
      mWait.notify_all();
    }
    finished.swap(mThread);
  }
  if (finished.joinable()) finished.join();
}

void AudioDeviceRenderer::Run(bool realTime) {
  tovcore::threads::SetCurrentThreadName(kDeviceThreadName);
  uint64_t due = tovcore::clock::NowNanoseconds();
  while (mRunning.load()) {
    const int64_t count = RenderBlock();
    if (!realTime) {
      std::this_thread::yield();
      continue;
    }
    const double rate = GetSampleRate();
    due += rate > 0.0 ? uint64_t(double(count) * 1e9 / rate) : 10000000u;
    const uint64_t now = tovcore::clock::NowNanoseconds();
    if (due > now) {
      std::unique_lock<std::mutex> lock(mWaitMutex);
      mWait.wait_for(lock, std::chrono::nanoseconds(due - now), [this] { return !mRunning.load(); });
    } else if (now - due > 1000000000u) {
      due = now;  // far behind (a stall): do not race to catch up
    }
  }
}

}  // namespace tovplayer
