// The player framework's audio output: a device thread (or a caller, block
// by block) pulls every registered audio stream at the device's position,
// sums what they give into the output block and hands the block to a
// capture sink. The device is the current one of the audio device
// framework; the output goes nowhere but the sink.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include "tovplayer/Frames.h"
#include "tovplayer/PlaybackStream.h"

namespace tovplayer {

// What the device pulls; the framework's audio stream implements it.
class AudioPullStream {
 public:
  virtual ~AudioPullStream() = default;
  // Writes `count` samples from `position` into the `channels` planar
  // buffers at `out` (count <= kMaxProcessingBlockSize). False, with the
  // buffers silent, when the stream had nothing for the span.
  virtual bool PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) = 0;
};

class AudioDeviceRenderer {
 public:
  // The largest block the device asks a stream for, in samples.
  static constexpr int64_t kMaxProcessingBlockSize = 4096;
  static constexpr const char* kDeviceThreadName = "tovplayer audio device";

  // A block as it leaves the device: planar channels, its sample count and
  // the device position of its first sample.
  using CaptureSink =
      boost::function<void(const float* const* channels, int64_t numChannels, int64_t count, int64_t position)>;

  static AudioDeviceRenderer& Instance();

  // Whether a stream of `rate` samples per second can play: there is a
  // current device and the rate is a usable one (the device resamples).
  bool CanBeRendered(float rate) const;
  // The device starts pulling the stream, which must be an audio stream;
  // false otherwise. Registering twice changes nothing.
  bool RegisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream);
  // Stops pulling the stream; returns once no block pulls it any more.
  void UnregisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream);
  size_t GetRegisteredStreamCount() const;

  // Renders one block of `count` samples (the device's block size when 0 or
  // negative, at most kMaxProcessingBlockSize) at the device position and
  // moves the position on. Answers the samples rendered.
  int64_t RenderBlock(int64_t count = 0);
  // Runs a device thread that renders block after block: paced at the
  // device's rate when `realTime`, else as fast as it can.
  void StartDevice(bool realTime);
  void StopDevice();
  bool IsRunning() const { return mRunning.load(); }

  // The device position in samples: the master clock of the players.
  int64_t GetPosition() const { return mPosition.load(); }
  void SetPosition(int64_t position) { mPosition.store(position); }
  int64_t GetNumChannels() const;
  double GetSampleRate() const;
  int64_t GetBlockSize() const;
  void SetCaptureSink(const CaptureSink& sink);

 private:
  AudioDeviceRenderer() = default;
  ~AudioDeviceRenderer();
  void Run(bool realTime);

  mutable std::mutex mMutex;  // the stream list, the sink and the output block
  std::vector<boost::intrusive_ptr<PlaybackStream>> mStreams;
  CaptureSink mSink;
  ScopedAudioBuffer mOutput;
  ScopedAudioBuffer mStreamOutput;
  std::atomic<int64_t> mPosition{0};
  std::mutex mThreadMutex;
  std::thread mThread;
  std::atomic<bool> mRunning{false};
  std::mutex mWaitMutex;
  std::condition_variable mWait;
};

}  // namespace tovplayer
