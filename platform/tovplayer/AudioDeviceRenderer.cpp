#include "tovplayer/AudioDeviceRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "tovcore/Trace.h"
#include "tovplayer/Player.h"

namespace tovplayer {

namespace {
constexpr float kMaxRate = 768000.0f;
constexpr int64_t kNone = INT64_MIN;
}  // namespace

// What the device keeps between blocks for one stream; touched by the
// rendering thread only.
struct AudioDeviceRenderer::PullState {
  double mPhase = 0.0;        // how far past the clock the next output sample lies, in stream samples
  int64_t mExpected = kNone;  // where the last block left the clock: anything else is a jump
  int64_t mEndedAt = kNone;   // the clock at which the range ended, while it stays there
  ScopedAudioBuffer mInput;   // one span of the stream, a little more than a pull
  std::vector<float*> mPointers;

  void SetChannels(int64_t channels) {
    if (mInput.GetNumChannels() == channels) return;
    mInput.Reset(kMaxProcessingBlockSize + 2, channels);
    mPointers.assign(size_t(channels), nullptr);
  }
};

AudioDeviceRenderer& AudioDeviceRenderer::Instance() {
  static AudioDeviceRenderer* sInstance = new AudioDeviceRenderer;  // lives as long as the process
  return *sInstance;
}

AudioDeviceRenderer::~AudioDeviceRenderer() { StopDevice(); }

bool AudioDeviceRenderer::CanBeRendered(float rate) const {
  return tovaudiodevice::GetCurrentDevice() && rate > 0.0f && rate <= kMaxRate;
}

AudioDeviceRenderer::Format AudioDeviceRenderer::CurrentFormat() const {
  Format format;
  if (mRunning.load()) {
    format.mChannels = mDeviceChannels.load();
    format.mRate = mDeviceRate.load();
    format.mBlock = mDeviceBlock.load();
  } else if (tovaudiodevice::AudioDevicePtr device = tovaudiodevice::GetCurrentDevice()) {
    format.mChannels = std::max<int64_t>(0, device->GetChannelCount(0));
    format.mRate = double(device->GetSampleRate());
    format.mBlock = device->GetIOBlockSize();
  }
  if (format.mBlock <= 0) format.mBlock = tovaudiodevice::AudioDevice::kDefaultIOBlockSize;
  return format;
}

int64_t AudioDeviceRenderer::GetNumChannels() const { return CurrentFormat().mChannels; }
double AudioDeviceRenderer::GetSampleRate() const { return CurrentFormat().mRate; }
int64_t AudioDeviceRenderer::GetBlockSize() const { return CurrentFormat().mBlock; }

bool AudioDeviceRenderer::RegisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream) {
  AudioPullStream* pull = stream ? dynamic_cast<AudioPullStream*>(stream.get()) : nullptr;
  if (!pull) return false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const Entry& e) { return e.mStream == stream; });
    if (it == mEntries.end()) {
      Entry entry;
      entry.mStream = stream;
      entry.mPull = pull;
      entry.mState = boost::make_shared<PullState>();
      const int64_t channels = pull->GetAudioChannelCount();
      entry.mState->SetChannels(channels > 0 ? channels : 2);
      mEntries.push_back(entry);
    }
  }
  return StartDevice();
}

void AudioDeviceRenderer::UnregisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream) {
  // Let go once the lock is released: the last reference may destroy the stream.
  boost::intrusive_ptr<PlaybackStream> released;
  boost::shared_ptr<PullState> state;
  std::unique_lock<std::mutex> lock(mMutex);
  auto it = std::find_if(mEntries.begin(), mEntries.end(), [&](const Entry& e) { return e.mStream == stream; });
  if (it == mEntries.end()) return;
  released.swap(it->mStream);
  state.swap(it->mState);
  mEntries.erase(it);
  WaitForBlockInProgress(lock);
}

bool AudioDeviceRenderer::IsRegistered(const boost::intrusive_ptr<PlaybackStream>& stream) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return std::any_of(mEntries.begin(), mEntries.end(), [&](const Entry& e) { return e.mStream == stream; });
}

size_t AudioDeviceRenderer::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEntries.size();
}

bool AudioDeviceRenderer::ConnectToPlayer(const boost::intrusive_ptr<Player>& player) {
  if (!player) return false;
  const PlaybackStream::Ptr master = player->GetMasterPlaybackStream();
  if (!master) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  for (Entry& entry : mEntries)
    if (entry.mStream == master) {
      entry.mPlayer = player.get();
      return true;
    }
  return false;
}

void AudioDeviceRenderer::DisconnectPlayer(const Player* player, bool unregister) {
  std::vector<Entry> released;  // let go once the lock is released
  std::unique_lock<std::mutex> lock(mMutex);
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    if (it->mPlayer != player) {
      ++it;
    } else if (unregister) {
      released.push_back(*it);
      it = mEntries.erase(it);
    } else {
      it->mPlayer = nullptr;
      ++it;
    }
  }
  if (!released.empty()) WaitForBlockInProgress(lock);
  lock.unlock();
}

void AudioDeviceRenderer::WaitForBlockInProgress(std::unique_lock<std::mutex>& lock) {
  if (IsRenderThread() || !mPulling) return;
  const uint64_t serial = mBlockSerial;
  mBlockDone.wait(lock, [&] { return !mPulling || mBlockSerial != serial; });
}

void AudioDeviceRenderer::SetManualRendering(bool manual) {
  mManual.store(manual);
  if (manual) StopDevice();
}

bool AudioDeviceRenderer::StartDevice() {
  if (mManual.load()) return true;
  if (IsRenderThread()) return mRunning.load();  // from within a block: it renders
  std::lock_guard<std::mutex> lock(mDeviceMutex);
  tovaudiodevice::AudioDevicePtr device = tovaudiodevice::GetCurrentDevice();
  if (!device) {
    TOV_TRACE("tovplayer", 2, "no audio output device to start");
    return false;
  }
  if (mDevice == device && device->IsStarted()) return true;
  if (mDevice) {
    mDevice->Stop();
    mRunning.store(false);
    mDevice.reset();
  }
  mDeviceChannels.store(std::max<int64_t>(0, device->GetChannelCount(0)));
  mDeviceRate.store(double(device->GetSampleRate()));
  mDeviceBlock.store(device->GetIOBlockSize());
  if (!device->Start(boost::bind(&AudioDeviceRenderer::RenderInto, this, boost::placeholders::_1,
                                 boost::placeholders::_2, boost::placeholders::_3))) {
    TOV_TRACE("tovplayer", 1, "the audio device \"" << device->GetName(0) << "\" refused to start");
    return false;
  }
  mDevice = device;
  mRunning.store(true);
  return true;
}

void AudioDeviceRenderer::StopDevice() {
  if (IsRenderThread()) {
    // A block cannot wait for the end of its own thread: the device is only
    // told to stop (and kept, so that it is not destroyed on that thread).
    // Whoever holds the device lock is starting or stopping it already.
    std::unique_lock<std::mutex> lock(mDeviceMutex, std::try_to_lock);
    if (lock.owns_lock() && mDevice) mDevice->Stop();
    mRunning.store(false);
    return;
  }
  tovaudiodevice::AudioDevicePtr stopped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(mDeviceMutex);
  if (!mDevice) return;
  mDevice->Stop();
  stopped.swap(mDevice);
  mRunning.store(false);
}

void AudioDeviceRenderer::ReplaceCaptureTargets(const CaptureSink* sink,
                                                const boost::shared_ptr<tovaudiodevice::WavFileWriter>* file) {
  boost::shared_ptr<const CaptureTargets> previous;
  std::unique_lock<std::mutex> lock(mMutex);
  boost::shared_ptr<CaptureTargets> next = boost::make_shared<CaptureTargets>();
  if (mTargets) *next = *mTargets;
  if (sink) next->mSink = *sink;
  if (file) next->mFile = *file;
  previous = mTargets;
  mTargets = next;
  WaitForBlockInProgress(lock);
  lock.unlock();
  // The block in progress has let go of the old targets: a replaced file
  // is complete when this returns.
  if (file && previous && previous->mFile && previous->mFile != *file) previous->mFile->Close();
}

void AudioDeviceRenderer::SetCaptureSink(const CaptureSink& sink) { ReplaceCaptureTargets(&sink, nullptr); }

bool AudioDeviceRenderer::SetCaptureFile(const std::string& path) {
  boost::shared_ptr<tovaudiodevice::WavFileWriter> file;
  if (!path.empty()) {
    const Format format = CurrentFormat();
    file = boost::make_shared<tovaudiodevice::WavFileWriter>();
    if (!file->Open(path, int32_t(format.mChannels), int32_t(std::lround(format.mRate)))) {
      TOV_TRACE("tovplayer", 2, "the capture file \"" << path << "\" cannot be written");
      return false;
    }
  }
  ReplaceCaptureTargets(nullptr, &file);
  return true;
}

int64_t AudioDeviceRenderer::RenderBlock(int64_t count) {
  if (IsRenderThread()) {
    TOV_TRACE("tovplayer", 3, "a block was asked for from within a block; none rendered");
    return 0;
  }
  const Format format = CurrentFormat();
  if (count <= 0) count = format.mBlock;
  RenderFrames(nullptr, format, count);
  return count;
}

void AudioDeviceRenderer::RenderInto(float* const* out, int32_t channels, int64_t frames) {
  Format format = CurrentFormat();
  format.mChannels = std::max(0, channels);
  if (IsRenderThread()) {  // the device asked again from within a block
    for (int32_t c = 0; c < channels; ++c) std::fill(out[c], out[c] + frames, 0.0f);
    return;
  }
  RenderFrames(out, format, frames);
}

void AudioDeviceRenderer::RenderFrames(float* const* out, const Format& format, int64_t frames) {
  std::lock_guard<std::mutex> render(mRenderMutex);
  struct RenderThread {
    std::atomic<std::thread::id>& mId;
    explicit RenderThread(std::atomic<std::thread::id>& id) : mId(id) { mId.store(std::this_thread::get_id()); }
    ~RenderThread() { mId.store(std::thread::id()); }
  } marked(mRenderThread);
  // Allocated once per channel layout, never per block.
  if (mOutput.GetNumChannels() != format.mChannels) mOutput.Reset(kMaxProcessingBlockSize, format.mChannels);
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(kMaxProcessingBlockSize, frames - done);
    RenderChunk(out, done, format, n);
    done += n;
  }
}

void AudioDeviceRenderer::RenderChunk(float* const* out, int64_t outOffset, const Format& format, int64_t count) {
  boost::shared_ptr<const CaptureTargets> targets;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mPulls.clear();
    if (mPulls.capacity() < mEntries.size()) mPulls.reserve(mEntries.size() * 2);  // only when the list grew
    for (const Entry& entry : mEntries) {
      Pull pull;
      pull.mStream = entry.mStream;
      pull.mPull = entry.mPull;
      pull.mState = entry.mState;
      pull.mConnected = entry.mPlayer != nullptr;
      // A player whose count is 0 is being destroyed: its stream is left alone.
      if (entry.mPlayer && entry.mPlayer->TryAddRef())
        pull.mPlayer = boost::intrusive_ptr<Player>(entry.mPlayer, false);
      mPulls.push_back(pull);
    }
    targets = mTargets;
    ++mBlockSerial;
    mPulling = true;
  }
  mOutput.Clear(count);
  for (const Pull& pull : mPulls) {
    try {
      PullEntry(pull, format, count);
    } catch (const std::exception& e) {
      TOV_TRACE("tovplayer", 3, "pulling an audio stream threw: " << e.what());
    } catch (...) {
      TOV_TRACE("tovplayer", 3, "pulling an audio stream threw");
    }
  }
  // Letting go may destroy a player or a stream that was let go meanwhile;
  // its teardown comes back here without waiting for this block.
  mPulls.clear();
  const int64_t position = mPosition.load();
  float** block = mOutput.GetBuffers();
  if (targets && format.mChannels > 0) {
    if (targets->mSink) {
      try {
        targets->mSink(block, format.mChannels, count, position);
      } catch (const std::exception& e) {
        TOV_TRACE("tovplayer", 3, "capture sink threw: " << e.what());
      } catch (...) {
        TOV_TRACE("tovplayer", 3, "capture sink threw");
      }
    }
    if (targets->mFile) targets->mFile->Write(block, count);
  }
  targets.reset();
  if (out)
    for (int64_t c = 0; c < format.mChannels; ++c)
      if (out[c]) std::memcpy(out[c] + outOffset, block[c], size_t(count) * sizeof(float));
  mPosition.store(position + count);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mPulling = false;
  }
  mBlockDone.notify_all();
}

namespace {

// Moves `pos` by k samples along the range (negative k: backwards); a
// looping range starts again at its loop-back sample, another one stops on
// its end and says so.
int64_t Step(int64_t pos, int64_t k, const AudioTransport& t, bool* reachedEnd) {
  if (k >= 0) {
    while (k > 0) {
      if (pos > t.mEnd) {
        if (!t.mLooping) {
          *reachedEnd = true;
          return t.mEnd;
        }
        pos = t.mLoopBack;
      }
      const int64_t left = t.mEnd - pos;  // samples after pos up to the end
      if (k <= left) return pos + k;
      k -= left + 1;
      if (!t.mLooping) {
        *reachedEnd = true;
        return t.mEnd;
      }
      pos = t.mLoopBack;
    }
    return pos;
  }
  const int64_t lower = t.mLooping ? t.mLoopBack : 0;
  k = -k;
  while (k > 0) {
    const int64_t left = pos - lower;
    if (k <= left) return pos - k;
    k -= left + 1;
    if (!t.mLooping) {
      *reachedEnd = true;
      return lower;
    }
    pos = t.mEnd;
  }
  return pos;
}

}  // namespace

void AudioDeviceRenderer::PullEntry(const Pull& pull, const Format& format, int64_t count) {
  if (pull.mConnected && !pull.mPlayer) return;
  PullState& s = *pull.mState;
  PlaybackStream* stream = pull.mStream.get();
  AudioTransport t;
  if (pull.mPlayer) {
    t = pull.mPlayer->GetAudioTransport();
  } else {
    t.mRunning = stream->IsPlaying() && !stream->IsScrubbing();
    t.mPosition = stream->GetPosition();
    const int64_t duration = stream->GetDuration();
    t.mEnd = duration > 0 ? duration - 1 : INT64_MAX;
  }
  if (!t.mRunning) {
    s.mExpected = s.mEndedAt = kNone;
    return;
  }
  // Advances the clock from `from`; false when a repositioning came first.
  auto advance = [&](int64_t from, int64_t to, bool reachedEnd) {
    const bool moved =
        pull.mPlayer ? pull.mPlayer->AdvanceAudioClock(from, to, reachedEnd) : stream->AdvancePosition(from, to);
    s.mExpected = moved ? to : kNone;
    s.mEndedAt = moved && reachedEnd ? to : kNone;
    return moved;
  };
  if (t.mPosition == s.mEndedAt) {  // ended and still there: nothing more to play
    advance(t.mPosition, t.mPosition, true);
    return;
  }
  if (t.mPosition != s.mExpected) s.mPhase = 0.0;
  const double rate = double(stream->GetTimeScale());
  if (!(rate > 0.0) || !(format.mRate > 0.0) || format.mChannels <= 0) return;
  const double ratio = rate / format.mRate;
  int64_t pos = t.mPosition;
  bool reachedEnd = false;
  if (t.mSpeed != 1.0) {
    // Only the clock moves: the stand-in plays no audio off speed 1.
    const double delta = s.mPhase + double(count) * ratio * t.mSpeed;
    const double whole = std::floor(delta);
    s.mPhase = delta - whole;
    advance(pos, Step(pos, int64_t(whole), t, &reachedEnd), reachedEnd);
    return;
  }
  const int64_t streamChannels = pull.mPull->GetAudioChannelCount();
  s.SetChannels(streamChannels > 0 ? streamChannels : format.mChannels);
  const int64_t inChannels = s.mInput.GetNumChannels();
  float** in = s.mInput.GetBuffers();
  float** out = mOutput.GetBuffers();
  // Output samples per pull, so that one pull's input fits the span buffer.
  const int64_t perPull = ratio == 1.0
                              ? kMaxProcessingBlockSize
                              : std::max<int64_t>(1, int64_t(std::floor(double(kMaxProcessingBlockSize - 1) / ratio)));
  for (int64_t done = 0; done < count && !reachedEnd;) {
    const int64_t m = std::min(count - done, perPull);
    const bool direct = ratio == 1.0 && s.mPhase == 0.0;
    const int64_t need = direct ? m : int64_t(std::floor(s.mPhase + double(m - 1) * ratio)) + 2;
    // The span along the range, wrapping at a loop; silence past the end.
    int64_t filled = 0;
    for (int64_t p = pos; filled < need;) {
      if (p > t.mEnd) {
        if (!t.mLooping || t.mLoopBack > t.mEnd) break;
        p = t.mLoopBack;
      }
      int64_t span = std::min(need - filled, kMaxProcessingBlockSize);
      if (t.mEnd - p < span - 1) span = t.mEnd - p + 1;
      for (int64_t c = 0; c < inChannels; ++c) s.mPointers[size_t(c)] = in[c] + filled;
      pull.mPull->PullAudio(p, span, s.mPointers.data(), inChannels);  // silent when it has nothing
      filled += span;
      p += span;
    }
    for (int64_t c = 0; c < inChannels; ++c) std::fill(in[c] + filled, in[c] + need, 0.0f);
    for (int64_t c = 0; c < format.mChannels; ++c) {
      const int64_t from = inChannels == 1 ? 0 : c;
      if (from >= inChannels) continue;
      const float* src = in[from];
      float* dst = out[c] + done;
      if (direct) {
        for (int64_t i = 0; i < m; ++i) dst[i] += src[i];
      } else {
        for (int64_t j = 0; j < m; ++j) {
          const double x = s.mPhase + double(j) * ratio;
          const int64_t i0 = int64_t(x);
          const float f = float(x - double(i0));
          dst[j] += src[i0] + (src[i0 + 1] - src[i0]) * f;
        }
      }
    }
    const double total = s.mPhase + double(m) * ratio;
    const double whole = std::floor(total);
    s.mPhase = total - whole;
    const int64_t to = Step(pos, int64_t(whole), t, &reachedEnd);
    if (!advance(pos, to, reachedEnd)) return;  // repositioned meanwhile: the next block starts there
    pos = to;
    done += m;
  }
}

}  // namespace tovplayer
