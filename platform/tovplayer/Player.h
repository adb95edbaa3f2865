// The player framework's player. It plays a master stream, an audio stream
// that the audio device pulls and whose position is the player's clock (in
// samples of the master stream), and optionally a video stream, whose frames
// its display thread hands to the display callback as the clock reaches
// them. It starts, stops, positions, loops and scrubs both streams together:
// a start pre-rolls both and the player plays (Started) once they report
// ready; the end of the play range stops it (Stopped) or loops it.
//
// Held through Ptr (intrusive). Any thread. mTransportMutex serialises the
// transport (start, stop, position, range, scrubbing); mStreamsMutex guards
// the stream references; the display core's mutex guards the display
// settings; the clock and the transport flags are atomic. Signals and errors
// are delivered on the framework's main thread and frames on the player's
// display thread ("tovplayer display thread"), never under a lock of the
// player: StopSynchronous and EnableDisplayCallbacks never wait for a
// callback that is already running, so a callback may take a lock under
// which its owner calls them.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/Frames.h"
#include "tovplayer/Playable.h"
#include "tovplayer/PlaybackStream.h"
#include "tovplayer/VideoDisplaySource.h"

namespace tovplayer {

class Player : public Playable {
 public:
  using Ptr = boost::intrusive_ptr<Player>;
  using PlayerSignal = boost::signals2::signal<void(Ptr)>;
  using DisplayBitmapCallback = boost::function<void(boost::shared_ptr<VideoFrameDisplayInfo>)>;
  using ErrorCallback = boost::function<void(int)>;

  // Codes handed to the error callback.
  enum Error : int {
    kErrorAudioDeviceStart = 1,  // the audio device refused to start: the player did not start
  };
  static constexpr const char* kDisplayThreadName = "tovplayer display thread";

  static Ptr Create();
  ~Player() override;

  // The master stream must be an audio stream the device pulls, the video
  // stream one that offers display frames; another is refused (traced).
  // Set them while the player is stopped.
  void SetMasterPlaybackStream(const PlaybackStream::Ptr& stream);
  PlaybackStream::Ptr GetMasterPlaybackStream() const;
  void SetVideoPlaybackStream(const PlaybackStream::Ptr& stream);
  PlaybackStream::Ptr GetVideoPlaybackStream() const;
  // True (the default): a start plays once every stream is ready. False:
  // once the master is; the video stream joins when it is ready.
  void SetSyncStreamingStateToMasterClock(bool sync) { mSyncToMaster.store(sync); }
  bool GetSyncStreamingStateToMasterClock() const { return mSyncToMaster.load(); }
  // Frames per second at which a scrubbing player renders frames, for
  // every player; 0 or less: as fast as positions come.
  static void SetScrubbingFrameRate(double rate);
  static double GetScrubbingFrameRate();

  // Called on the display thread with each frame to show: while playing,
  // every frame the clock reaches (a frame not ready in time is skipped);
  // while stopped or scrubbing, with SetAlwaysDoFrameUpdates, the frame at
  // the position whenever it changes.
  void SetDisplayBitmapCallback(const DisplayBitmapCallback& callback);
  // On by default. Off: no callback starts from the time this returns.
  void EnableDisplayCallbacks(bool enabled);
  void SetAlwaysDoFrameUpdates(bool always);

  // Delivered on the framework's main thread.
  PlayerSignal& Started() { return mStarted; }
  PlayerSignal& Stopped() { return mStopped; }
  PlayerSignal& ScrubbingStarted() { return mScrubbingStarted; }
  PlayerSignal& ScrubbingStopped() { return mScrubbingStopped; }
  // Called on the framework's main thread with an Error code.
  void SetErrorCallback(const ErrorCallback& callback);

  // The display thread runs from the first activation; Deactivate stops
  // playback and lets go of the audio device.
  void Activate() override;
  void Deactivate() override;
  // Starts at the start time (the position moves there): the master stream
  // is registered with and connected to the audio device, which starts,
  // and both streams pre-roll. Only on an active player that has a master
  // stream and is neither playing nor pre-rolling; a device that refuses to
  // start is reported through the error callback and nothing starts.
  void Start() override;
  // Both stop the player as StopSynchronous(true, true) does.
  void Pause() override;
  void Stop() override;
  // Returns once the player is stopped. With `stopStreams` the streams'
  // threads have ended too (without, the streams pause). With `notify`, a
  // player that had started sends Stopped. It waits for no callback.
  void StopSynchronous(bool stopStreams = true, bool notify = true);
  void StartScrubbing() override;
  void StopScrubbing() override;
  // True from a start until the player plays.
  bool IsPreRolling() const { return IsStartPending(); }

  // Times in samples of the master stream; the video stream receives them
  // in its own units.
  void SetLooping(bool looping) override;
  void SetStartTime(int64_t t) override;
  // The last sample played (inclusive); no end until one is set.
  void SetEndTime(int64_t t) override;
  // Where a looping player starts again.
  void SetLoopBackTime(int64_t t) override;
  // The range [first, last], inclusive: the loop-back and end times.
  void SetPlayRange(int64_t first, int64_t last);
  // Other than 1: the clock runs at that speed and no audio is heard.
  void SetSpeed(float speed) override;
  // Moves the clock (and the streams, whose prefetching restarts there
  // while playing); negative positions become 0.
  void SetPosition(int64_t position) override;
  // The frame of the video stream at the clock; without a video stream,
  // the clock in blocks of the master stream's sample size.
  int64_t GetCurrentFrame() const;
  // A master-stream time in units of the video stream (truncated).
  int64_t ToVideoTime(int64_t masterTime) const;

  // For the audio device, on its rendering thread.
  AudioTransport GetAudioTransport() const;
  // The device played from `from` to `to`; false (nothing changed) when the
  // clock was repositioned meanwhile.
  bool AdvanceAudioClock(int64_t from, int64_t to, bool reachedEnd);

 protected:
  Player();
  void WillBeDestroyed() override;

 private:
  struct DisplayCore;
  static void DisplayLoop(boost::shared_ptr<DisplayCore> core);
  // One pass of the display thread; answers how long to wait before the
  // next one in milliseconds (negative: until woken).
  int DisplayPass();
  void Deliver(const boost::shared_ptr<VideoFrameData>& data, int64_t frame, int64_t run, bool playing);
  void WakeDisplay(bool update);
  void OnStreamReady(const PlaybackStream::Ptr& stream);
  void AcceptReadySignals(int64_t run);
  void OnEndReached(int64_t run);
  // Under mTransportMutex: stops; answers whether the player had started.
  bool StopLocked(bool stopStreams);
  void PostSignal(PlayerSignal Player::*signal);
  void PostError(int code);
  void GetStreams(PlaybackStream::Ptr* master, PlaybackStream::Ptr* video) const;
  boost::signals2::connection ConnectReady(const PlaybackStream::Ptr& stream);
  int64_t EffectiveEnd() const;

  // ---- under mTransportMutex (the ready flags also on the main thread) ----
  std::mutex mTransportMutex;
  bool mMasterReady = false;
  bool mVideoReady = false;
  int64_t mAcceptReadyRun = -1;  // ready signals count from this run's marker on
  int64_t mStartedRun = -1;      // the run that sent Started
  // ---- under mStreamsMutex ----
  mutable std::mutex mStreamsMutex;
  PlaybackStream::Ptr mMaster;
  PlaybackStream::Ptr mVideo;
  VideoDisplaySource* mVideoSource = nullptr;
  boost::signals2::connection mMasterReadyConnection;
  boost::signals2::connection mVideoReadyConnection;
  // ---- any thread, atomic ----
  std::atomic<int64_t> mRun{0};  // moves with every start and stop
  std::atomic<bool> mEndPosted{false};
  std::atomic<bool> mSyncToMaster{true};
  std::atomic<int64_t> mMasterTimeScale{0}, mMasterSampleSize{0}, mMasterDuration{0};
  std::atomic<int64_t> mVideoTimeScale{0}, mVideoSampleSize{0};
  // ---- signals and callbacks ----
  PlayerSignal mStarted, mStopped, mScrubbingStarted, mScrubbingStopped;
  std::mutex mErrorMutex;
  ErrorCallback mErrorCallback;
  // ---- the display thread ----
  boost::shared_ptr<DisplayCore> mDisplay;
  std::mutex mDisplayThreadMutex;
  std::thread mDisplayThread;
};

}  // namespace tovplayer
