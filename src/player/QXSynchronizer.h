// The synchronizer stands between a player and the player framework's Player
// that plays the player's bound clip or sequence: it builds and configures
// the framework player once the media is ready, keeps the play range,
// converts host times (seconds) into framework positions (audio samples of
// the media), starts, pauses and scrubs, hands every displayed frame to the
// player's presentation, measures the displayed frame rate and turns the
// framework's signals and errors into the player's play notifications.
//
// Owned by its QXPlayer (shared pointer); the framework's display callback
// and signal handlers hold it weakly. Threads: the host's thread commands it;
// the sequence executor initialises and resets it (readiness); the
// framework's display thread runs DrawRenderedFrame and FinishTiming; the
// framework's main thread runs the signal handlers and ErrorCallback.
// Locks: mDrawMutex (plain) before mStateMutex (recursive, held across
// framework transport calls, which never wait for a running callback);
// mFrameworkMutex (plain) is held only to copy or replace the framework
// player's pointer, so queries and handlers never see it half-replaced;
// mTimingMutex (plain) guards the rate meter and the frame start time, which
// the display thread writes and host commands reset.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/weak_ptr.hpp>
#include <vector>
#include <vistarix/VistaroPlayerTypes.h>
#include <vistarix/VistaroTypes.h>

#include "tovcore/Guid.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovplayer/Frames.h"
#include "tovplayer/Player.h"

namespace Vistarix {

class QXBaseSequence;
class QXPlayer;

// Measures the duration of a displayed frame over windows of one second.
// Not locked: its owner serialises the calls.
class PlayRateMeter {
 public:
  static constexpr int64_t kTimeScale = tovmediatypes::kTicksPerSecond;
  void Start();
  void Stop();
  // A frame shown at `now` (nanoseconds of the high-precision clock).
  void CountFrame(uint64_t now);
  _QXRate64 GetRate() const { return _QXRate64{mFrameDuration, mTimeScale}; }

 private:
  uint32_t mState = 0;  // 0 stopped, 1 armed, 2 counting
  int32_t mFrameCount = -1;
  uint64_t mWindowStart = ~uint64_t(0);
  int64_t mFrameDuration = 0;
  int64_t mTimeScale = kTimeScale;
};

class QXSynchronizer : public boost::enable_shared_from_this<QXSynchronizer> {
 public:
  using FrameworkPlayerPtr = boost::intrusive_ptr<tovplayer::Player>;
  using Rational = boost::rational<long long>;

  QXSynchronizer();
  ~QXSynchronizer();
  QXSynchronizer(const QXSynchronizer&) = delete;
  QXSynchronizer& operator=(const QXSynchronizer&) = delete;

  void SetQXPlayer(const boost::weak_ptr<QXPlayer>& player) { mPlayer = player; }

  // Builds the framework player of `media` for `player` and configures it
  // (range, display callback, signals, error callback). The media's own
  // shared pointer is kept while initialised. Throws what CreatePlayer
  // throws, and boost::bad_weak_ptr for media no shared pointer owns.
  void Initialize(QXBaseSequence* media, QXPlayer* player, const tovcore::utility::Guid& bindGuid);
  // Stops and releases the framework player; no play-stop notification.
  void TeardownPlayer();
  // TeardownPlayer, forgets the range and lets the media go. Media
  // references go into `released` when given, so that the caller drops them
  // after its own locks (the media's destruction unbinds its player).
  void Reset(std::vector<boost::shared_ptr<void>>* released = nullptr);

  bool Start(bool afterScrub, bool loop);
  void Pause();
  void SetPosition(const Rational& seconds);
  void SetInOutPoint(const _QXTime64* in, const _QXTime64* out);
  bool TrimTime(const _QXTime64* time, _QXTime64* result);
  void StartScrubbing();
  void EndScrub();
  void EnableDisplayUpdates(bool on);
  void SetVolume(int percent);

  _QXTime64 GetCurrentQXTime64() const;
  Rational GetLastFrameTime() const;
  int64_t GetLastFrameNumber() const;
  bool GetPlaying() const;
  bool GetIsStopped() const;
  bool GetIsPaused() const;
  int64_t GetDuration() const { return 0; }

  // The measured frame duration {ticks, ticks a second}; read under the lock.
  _QXRate64 GetPlayRate() const;
  int32_t GetFramesPresented() const { return mFramesPresented.load(); }
  // Dropped-frame records of the framework player's video stream.
  int32_t GetFramesDropped() const;
  std::vector<tovplayer::DroppedFrameInfo> GetDroppedFrameLog() const;
  // The dropped-frame part of the performance data (see QXPlayer).
  void DumpDroppedFrames(QXPerformanceData* data) const;

  double GetAudioSampleRate() const { return mAudioSampleRate.load(); }
  bool HasVideo() const { return mHasVideo.load(); }
  bool HasFrameworkPlayer() const { return bool(GetFrameworkPlayer()); }
  // Whether the framework player was made without pictures (audio alone).
  bool IsAudioOnly() const { return mAudioOnly.load(); }
  FrameworkPlayerPtr GetFrameworkPlayer() const;
  // The loop flag of the last start (or of a play request before readiness).
  void SetLoop(bool loop) { mLoop.store(loop); }
  bool GetLoop() const { return mLoop.load(); }
  Rational GetInPoint() const;
  Rational GetOutPoint() const;
  // The bound media's length in samples, or a far bound while it is unknown.
  int64_t DurationSamples() const;

  // The display callback the framework player calls (display thread).
  static void DrawRenderedFrameFunc(const boost::weak_ptr<QXSynchronizer>& self,
                                    const boost::shared_ptr<tovplayer::VideoFrameDisplayInfo>& info);
  void DrawRenderedFrame(const boost::shared_ptr<tovplayer::VideoFrameDisplayInfo>& info);
  // Called by presentation once a frame was handed to the surface.
  void FinishTiming();

  void OnPlayerStarted();
  void OnPlayerStopped();
  void OnScrubbingStarted();
  void OnScrubbingStopped();
  void ErrorCallback(int code);

 private:
  void SetFrameworkPlayer(const FrameworkPlayerPtr& player);
  void PauseLocked(const FrameworkPlayerPtr& player);
  void SendPlayNotify(QXStatusEnum status, const _QXTime64& time);
  void DisconnectAll();

  // ---- any thread, atomic ----
  std::atomic<double> mAudioSampleRate{0};
  std::atomic<int32_t> mFramesPresented{0};
  std::atomic<bool> mResumeAfterScrub{false};
  std::atomic<bool> mLoop{false};
  std::atomic<bool> mHasVideo{false};
  std::atomic<bool> mAudioOnly{false};
  std::atomic<bool> mRangeSet{false};
  boost::weak_ptr<QXPlayer> mPlayer;  // set once, before any other thread sees the synchronizer
  // ---- under mFrameworkMutex ----
  mutable std::mutex mFrameworkMutex;
  FrameworkPlayerPtr mFrameworkPlayer;
  Rational mInPoint{0, 1};
  Rational mOutPoint{0, 1};
  Rational mDuration{0, 1};  // of the media of the last Initialize
  // ---- under mTimingMutex ----
  mutable std::mutex mTimingMutex;
  PlayRateMeter mPlayRateMeter;
  uint64_t mFrameStartTime = 0;
  // ---- under mStateMutex ----
  mutable std::recursive_mutex mStateMutex;
  boost::signals2::connection mStartedConnection, mStoppedConnection, mScrubbingStartedConnection,
      mScrubbingStoppedConnection;
  boost::shared_ptr<QXBaseSequence> mBoundSequenceRef;
  boost::shared_ptr<QXBaseSequence> mBoundClipRef;
  tovcore::utility::Guid mBindGuid;
  // ---- taken by teardown, tried by the display callback ----
  std::mutex mDrawMutex;
};

// The media's own shared pointer (clip or sequence); throws
// boost::bad_weak_ptr when no shared pointer owns it.
boost::shared_ptr<QXBaseSequence> SharedMedia(QXBaseSequence* media);

}  // namespace Vistarix
