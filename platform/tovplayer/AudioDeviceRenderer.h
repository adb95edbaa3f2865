// The player framework's audio output. Block after block, every registered
// audio stream is pulled and what it gives is summed into the block: a
// stream connected to a player at the player's clock, inside the player's
// play range (looping or ending there), the clock moving on by what was
// played; a stream on its own at its own position while it plays. A stream
// of another rate than the device is resampled linearly; a mono stream fills
// every channel. The block goes to the current device of the audio device
// framework, then to the capture sink and the capture file, if any.
//
// The device renders on its own thread (the virtual device's thread or
// PortAudio's callback thread) once started, which registering a stream
// does; in manual mode nothing is started and a caller renders the blocks
// (tests, exports). Blocks of any size are split into pulls of at most
// kMaxProcessingBlockSize samples.
//
// One per process (Instance). Any thread. mMutex guards the stream list and
// the capture targets and is never held while a stream is pulled or a sink
// runs: a block takes counted references to what it pulls, so a stream or a
// player that is let go meanwhile lives until the block is done, and
// UnregisterPlaybackStream waits for the block in progress unless it is
// called from that block. mRenderMutex serialises blocks; mDeviceMutex the
// device's start and stop; the position and the flags are atomic.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "tovaudiodevice/AudioDevice.h"
#include "tovaudiodevice/WavFileWriter.h"
#include "tovplayer/Frames.h"
#include "tovplayer/PlaybackStream.h"

namespace tovplayer {

class Player;

// What the device pulls; the framework's audio stream implements it.
class AudioPullStream {
 public:
  virtual ~AudioPullStream() = default;
  // Writes `count` samples from `position` into the `channels` planar
  // buffers at `out` (count <= AudioDeviceRenderer::kMaxProcessingBlockSize).
  // False, with the buffers silent, when the stream had nothing for the span.
  virtual bool PullAudio(int64_t position, int64_t count, float* const* out, int64_t channels) = 0;
  // Channels of the stream's own audio; 0 means as many as the device has.
  virtual int64_t GetAudioChannelCount() const { return 0; }
};

// How a connected player wants its master stream pulled, read once a block.
struct AudioTransport {
  bool mRunning = false;     // false: nothing is pulled and the clock stands
  int64_t mPosition = 0;     // the clock, in samples of the stream
  int64_t mEnd = INT64_MAX;  // the last sample of the range
  int64_t mLoopBack = 0;     // where a looping range starts again
  bool mLooping = false;
  double mSpeed = 1.0;  // other than 1: the clock moves at this speed and nothing is heard
};

class AudioDeviceRenderer {
 public:
  // The largest span the device asks a stream for, in samples.
  static constexpr int64_t kMaxProcessingBlockSize = 4096;
  static_assert(kMaxProcessingBlockSize <= 32768, "streams size their buffers for 32768 samples at most");

  // A block as it leaves the device: planar channels, its sample count and
  // the device position of its first sample. Runs on the rendering thread.
  using CaptureSink =
      boost::function<void(const float* const* channels, int64_t numChannels, int64_t count, int64_t position)>;

  static AudioDeviceRenderer& Instance();

  // Whether a stream of `rate` samples per second can play: there is a
  // current device and the rate is one it resamples (above 0, at most 768 kHz).
  bool CanBeRendered(float rate) const;
  // The device pulls the stream from now on, and starts unless it is in
  // manual mode. False when the stream is not an audio stream or the
  // device refuses to start (the stream stays registered: a later start
  // may succeed). Registering twice changes nothing.
  bool RegisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream);
  // Stops pulling the stream; returns once the block in progress is done
  // with it (at once when called from that block).
  void UnregisterPlaybackStream(const boost::intrusive_ptr<PlaybackStream>& stream);
  bool IsRegistered(const boost::intrusive_ptr<PlaybackStream>& stream) const;
  size_t GetRegisteredStreamCount() const;
  // The player's master stream, registered, is pulled at the player's clock
  // from now on. False when the master stream is not registered.
  bool ConnectToPlayer(const boost::intrusive_ptr<Player>& player);
  // The player's stream is pulled on its own again, or with `unregister`
  // not at all (returning as UnregisterPlaybackStream does). A player
  // lets go of its stream this way when it is deactivated or destroyed, so
  // that it never takes away a stream another player has been given since.
  void DisconnectPlayer(const Player* player, bool unregister = false);

  // Manual mode: the device is never started (a started one stops) and
  // callers render every block with RenderBlock.
  void SetManualRendering(bool manual);
  bool IsManualRendering() const { return mManual.load(); }
  // Starts the current device rendering. True when it renders (or manual
  // mode is on); false, with a trace, when there is no device or it
  // refuses to start.
  bool StartDevice();
  void StopDevice();
  bool IsRunning() const { return mRunning.load(); }

  // Renders `count` samples (the device's block size when 0 or less) at the
  // device position, in pulls of at most kMaxProcessingBlockSize, and moves
  // the position on. Answers the samples rendered: 0 when called from within
  // a block (a sink or a stream rendering again).
  int64_t RenderBlock(int64_t count = 0);

  // The device position in device samples.
  int64_t GetPosition() const { return mPosition.load(); }
  void SetPosition(int64_t position) { mPosition.store(position); }
  // Of the started device, else of the current one (0 without a device).
  int64_t GetNumChannels() const;
  double GetSampleRate() const;
  int64_t GetBlockSize() const;

  void SetCaptureSink(const CaptureSink& sink);
  // Writes every block from now on to a WAV file at `path` (32-bit float,
  // the device's channels and rate); false when it cannot be created. An
  // empty path ends the capture. Either returns once the file is complete.
  bool SetCaptureFile(const std::string& path);

 private:
  struct PullState;
  struct Entry {
    boost::intrusive_ptr<PlaybackStream> mStream;
    AudioPullStream* mPull = nullptr;
    Player* mPlayer = nullptr;  // the connected player; cleared before it is destroyed
    boost::shared_ptr<PullState> mState;
  };
  // What one block pulls: counted references taken under mMutex.
  struct Pull {
    boost::intrusive_ptr<PlaybackStream> mStream;
    AudioPullStream* mPull = nullptr;
    boost::intrusive_ptr<Player> mPlayer;
    boost::shared_ptr<PullState> mState;
    bool mConnected = false;  // a player owns the clock (mPlayer empty: it is going away)
  };
  struct CaptureTargets {
    CaptureSink mSink;
    boost::shared_ptr<tovaudiodevice::WavFileWriter> mFile;
  };
  struct Format {
    int64_t mChannels = 0;
    double mRate = 0.0;
    int64_t mBlock = 0;
  };

  AudioDeviceRenderer() = default;
  ~AudioDeviceRenderer();
  // The device's render procedure.
  void RenderInto(float* const* out, int32_t channels, int64_t frames);
  void RenderFrames(float* const* out, const Format& format, int64_t frames);
  void RenderChunk(float* const* out, int64_t outOffset, const Format& format, int64_t count);
  void PullEntry(const Pull& pull, const Format& format, int64_t count);
  Format CurrentFormat() const;
  bool IsRenderThread() const { return mRenderThread.load() == std::this_thread::get_id(); }
  // Waits until the block in progress, if any, has let go of what it pulls.
  void WaitForBlockInProgress(std::unique_lock<std::mutex>& lock);
  void ReplaceCaptureTargets(const CaptureSink* sink, const boost::shared_ptr<tovaudiodevice::WavFileWriter>* file);

  // ---- any thread, under mMutex ----
  mutable std::mutex mMutex;
  std::condition_variable mBlockDone;
  std::vector<Entry> mEntries;
  boost::shared_ptr<const CaptureTargets> mTargets;
  uint64_t mBlockSerial = 0;
  bool mPulling = false;
  // ---- the rendering thread, under mRenderMutex ----
  std::mutex mRenderMutex;
  std::vector<Pull> mPulls;
  ScopedAudioBuffer mOutput;
  // ---- the device's start and stop, under mDeviceMutex ----
  std::mutex mDeviceMutex;
  tovaudiodevice::AudioDevicePtr mDevice;
  // ---- any thread, atomic ----
  std::atomic<int64_t> mPosition{0};
  std::atomic<bool> mManual{false};
  std::atomic<bool> mRunning{false};
  std::atomic<std::thread::id> mRenderThread{};
  std::atomic<int64_t> mDeviceChannels{0};
  std::atomic<double> mDeviceRate{0.0};
  std::atomic<int64_t> mDeviceBlock{0};
};

}  // namespace tovplayer
