/*
 * Plays an audio master stream, whose consumption by the audio device moves the clock, and shows
 * an optional video stream from a display thread. Start leaves the player pending until ready
 * signals arrive on the framework's main thread; AdvanceAudioClock then moves the position and
 * wakes the display, which hands frames to the callback. Starts and stops raise mRun, and queued
 * work that carries an older run number drops out. mTransportMutex orders transport changes and is
 * taken before mStreamsMutex and the display core's mutex.
 */
#include "tovplayer/Player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>

#include <boost/make_shared.hpp>
#include <boost/rational.hpp>
#include <boost/weak_ptr.hpp>

#include "tovcore/Threads.h"
#include "tovcore/Trace.h"
#include "tovplayer/MainThread.h"

namespace tovplayer {

namespace {

// One rate shared by all players; at 0 or below, renders while scrubbing are not limited.
std::atomic<double> sScrubbingFrameRate{0.0};

// How soon the display looks again for a playing frame that was not ready.
constexpr int kRetryMs = 5;

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What the display thread and the signal slots share with the player. The
// player's pointer is cleared before the player is destroyed, so a thread
// that reaches the player through the core takes a counted reference first
// or none at all.
struct Player::DisplayCore {
  std::mutex mMutex;
  std::condition_variable mWake;
  // ---- under mMutex ----
  Player* mPlayer = nullptr;
  bool mQuit = false;
  bool mWakeRequested = false;
  bool mEnabled = true;
  bool mAlwaysDoFrameUpdates = false;
  bool mUpdateRequested = false;  // show the frame at the position again
  boost::shared_ptr<const DisplayBitmapCallback> mCallback;
  uint64_t mRenderSerial = 0;  // the latest on-demand request
  // Valid only while mRenderedSerial equals mRenderSerial; a newer request makes it stale.
  boost::shared_ptr<VideoFrameData> mRendered;
  uint64_t mRenderedSerial = 0;
  int64_t mRenderedFrame = -1;
  // ---- the display thread only ----
  int64_t mShownFrame = -1;
  int64_t mShownRun = -1;
  // The minimum matches no real frame, so the first on-demand pass asks for a render.
  int64_t mRequestedFrame = std::numeric_limits<int64_t>::min();
  int64_t mNextScrubRender = 0;  // steady-clock nanoseconds

  // TryAddRef fails once the count has reached zero, so a player being destroyed gives an empty
  // pointer. The false argument makes the pointer adopt the reference just taken instead of adding
  // another.
  Player::Ptr Lock() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPlayer && mPlayer->TryAddRef()) return Player::Ptr(mPlayer, false);
    return Player::Ptr();
  }
};

Player::Ptr Player::Create() { return Ptr(new Player); }

Player::Player() : mDisplay(boost::make_shared<DisplayCore>()) {
  mDisplay->mPlayer = this;
  // The maximum stands for an open end; EffectiveEnd limits it by the master's duration.
  mEndTime.store(std::numeric_limits<int64_t>::max());
}

// Clears the core's pointer first, so that neither the display thread nor a ready signal can
// obtain a new reference while the rest is taken down.
void Player::WillBeDestroyed() {
  {
    std::lock_guard<std::mutex> lock(mDisplay->mMutex);
    mDisplay->mPlayer = nullptr;
  }
  AudioDeviceRenderer::Instance().DisconnectPlayer(this, true);
  Playable::WillBeDestroyed();
}

Player::~Player() {
  {
    std::lock_guard<std::mutex> lock(mTransportMutex);
    StopLocked(true);
  }
  mMasterReadyConnection.disconnect();
  mVideoReadyConnection.disconnect();
  {
    std::lock_guard<std::mutex> lock(mDisplay->mMutex);
    mDisplay->mQuit = true;
    mDisplay->mWake.notify_all();
  }
  std::lock_guard<std::mutex> lock(mDisplayThreadMutex);
  if (mDisplayThread.joinable()) {
    // The display thread lets go of its reference outside any pass; when
    // that was the last one it is this thread, which then runs on, alone
    // with the core, to its end.
    if (mDisplayThread.get_id() == std::this_thread::get_id())
      mDisplayThread.detach();
    else
      mDisplayThread.join();
  }
}

// ---- streams ----

void Player::GetStreams(PlaybackStream::Ptr* master, PlaybackStream::Ptr* video) const {
  // Copies both references in one locked step, so the caller works on a pair that belongs
  // together; a null argument skips that stream.
  std::lock_guard<std::mutex> lock(mStreamsMutex);
  if (master) *master = mMaster;
  if (video) *video = mVideo;
}

PlaybackStream::Ptr Player::GetMasterPlaybackStream() const {
  std::lock_guard<std::mutex> lock(mStreamsMutex);
  return mMaster;
}

PlaybackStream::Ptr Player::GetVideoPlaybackStream() const {
  std::lock_guard<std::mutex> lock(mStreamsMutex);
  return mVideo;
}

// The slot holds the core weakly instead of the player, because the stream may outlive the player
// or signal during its destruction. It then finds no core or no player and does nothing.
boost::signals2::connection Player::ConnectReady(const PlaybackStream::Ptr& stream) {
  boost::weak_ptr<DisplayCore> weak = mDisplay;
  return stream->GetStreamReadySignal().connect([weak](PlaybackStream::Ptr ready) {
    if (boost::shared_ptr<DisplayCore> core = weak.lock())
      if (Ptr player = core->Lock()) player->OnStreamReady(ready);
  });
}

// Takes an AudioPullStream, or null to remove the master. Time scale, sample size and duration are
// read from the stream at this moment, so it should know them by then.
void Player::SetMasterPlaybackStream(const PlaybackStream::Ptr& stream) {
  if (stream && !dynamic_cast<AudioPullStream*>(stream.get())) {
    TOV_TRACE("tovplayer", 2, "a master stream must be an audio stream; refused");
    return;
  }
  PlaybackStream::Ptr previous;
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    {
      std::lock_guard<std::mutex> lock(mStreamsMutex);
      previous = mMaster;
      mMasterReadyConnection.disconnect();
      mMaster = stream;
      if (stream) mMasterReadyConnection = ConnectReady(stream);
      mMasterTimeScale.store(stream ? stream->GetTimeScale() : 0);
      mMasterSampleSize.store(stream ? stream->GetSampleSize() : 0);
      mMasterDuration.store(stream ? stream->GetDuration() : 0);
    }
    if (stream) {
      // Looping, range and position already set on the player are handed on, so values set before
      // the stream still apply to it.
      stream->SetLooping(IsLooping());
      stream->SetStartTime(GetStartTime());
      stream->SetEndTime(GetEndTime());
      stream->SetLoopBackTime(GetLoopBackTime());
      stream->SetPosition(GetPosition());
    }
  }
  // Replacing the stream disconnects the player from the device; setting the same stream again
  // keeps the connection.
  if (previous && previous != stream) AudioDeviceRenderer::Instance().DisconnectPlayer(this, true);
}

void Player::SetVideoPlaybackStream(const PlaybackStream::Ptr& stream) {
  VideoDisplaySource* source = stream ? dynamic_cast<VideoDisplaySource*>(stream.get()) : nullptr;
  if (stream && !source) {
    TOV_TRACE("tovplayer", 2, "a video stream must offer display frames; refused");
    return;
  }
  PlaybackStream::Ptr previous;  // let go outside the locks: it may be the last reference
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    {
      std::lock_guard<std::mutex> lock(mStreamsMutex);
      mVideoReadyConnection.disconnect();
      previous = mVideo;
      mVideo = stream;
      // The same object as mVideo, seen through its display interface and kept alive by that
      // reference, so the two must change together under this lock.
      mVideoSource = source;
      if (stream) mVideoReadyConnection = ConnectReady(stream);
      mVideoTimeScale.store(stream ? stream->GetTimeScale() : 0);
      mVideoSampleSize.store(stream ? stream->GetSampleSize() : 0);
    }
    if (stream) {
      stream->SetLooping(IsLooping());
      // ToVideoTime reads the scale stored above; converting before that store would use the
      // previous stream's scale.
      stream->SetStartTime(ToVideoTime(GetStartTime()));
      stream->SetEndTime(ToVideoTime(GetEndTime()));
      stream->SetLoopBackTime(ToVideoTime(GetLoopBackTime()));
      stream->SetPosition(ToVideoTime(GetPosition()));
    }
  }
  WakeDisplay(true);
}

// Multiplies by videoScale / masterScale and rounds toward zero: with a master scale of 48000 and
// a video scale of 24000, 96001 becomes 48000. The product is formed in 128 bits and the result
// clamped, so an open end at the int64 maximum cannot wrap when the video scale is the larger one.
// Until both scales are positive the time passes through unchanged.
int64_t Player::ToVideoTime(int64_t masterTime) const {
  const int64_t videoScale = mVideoTimeScale.load();
  const int64_t masterScale = mMasterTimeScale.load();
  if (videoScale <= 0 || masterScale <= 0) return masterTime;
  const __int128 t = __int128(masterTime) * videoScale / masterScale;
  if (t > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (t < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(t);
}

// Counts in video samples when the video time base is known, otherwise in master samples. Position
// 96000 at a master scale of 48000 is 48000 at a video scale of 24000; with a video sample size of
// 1001 that is frame 47. Without a usable size the position itself is the answer.
int64_t Player::GetCurrentFrame() const {
  const int64_t position = GetPosition();
  const int64_t videoSize = mVideoSampleSize.load();
  if (mVideoTimeScale.load() > 0 && videoSize > 0) return ToVideoTime(position) / videoSize;
  const int64_t masterSize = mMasterSampleSize.load();
  return masterSize > 0 ? position / masterSize : position;
}

// ---- times and transport ----

void Player::SetLooping(bool looping) {
  // The player's value and those of both streams change under one transport lock, so a Start or a
  // change of stream cannot fall between them. The other setters follow the same pattern.
  std::lock_guard<std::mutex> transport(mTransportMutex);
  Playable::SetLooping(looping);
  PlaybackStream::Ptr master, video;
  GetStreams(&master, &video);
  if (master) master->SetLooping(looping);
  if (video) video->SetLooping(looping);
}

void Player::SetStartTime(int64_t t) {
  std::lock_guard<std::mutex> transport(mTransportMutex);
  Playable::SetStartTime(t);
  PlaybackStream::Ptr master, video;
  GetStreams(&master, &video);
  if (master) master->SetStartTime(t);
  if (video) video->SetStartTime(ToVideoTime(t));
}

void Player::SetEndTime(int64_t t) {
  std::lock_guard<std::mutex> transport(mTransportMutex);
  Playable::SetEndTime(t);
  PlaybackStream::Ptr master, video;
  GetStreams(&master, &video);
  if (master) master->SetEndTime(t);
  if (video) video->SetEndTime(ToVideoTime(t));
}

void Player::SetLoopBackTime(int64_t t) {
  std::lock_guard<std::mutex> transport(mTransportMutex);
  Playable::SetLoopBackTime(t);
  PlaybackStream::Ptr master, video;
  GetStreams(&master, &video);
  if (master) master->SetLoopBackTime(t);
  if (video) video->SetLoopBackTime(ToVideoTime(t));
}

// Sets the loop-back and end times and leaves the start time alone. Reversed bounds are swapped:
// 500 and 100 give a loop-back of 100 and an end of 500.
void Player::SetPlayRange(int64_t first, int64_t last) {
  if (last < first) std::swap(first, last);
  SetLoopBackTime(first);
  SetEndTime(last);
}

void Player::SetSpeed(float speed) {
  std::lock_guard<std::mutex> transport(mTransportMutex);
  Playable::SetSpeed(speed);
  PlaybackStream::Ptr master, video;
  GetStreams(&master, &video);
  if (master) master->SetSpeed(speed);
  if (video) video->SetSpeed(speed);
}

// Negative positions become 0. The update request makes a player that is not playing render again
// even when the frame number stays the same, provided frame updates are on.
void Player::SetPosition(int64_t position) {
  position = std::max<int64_t>(0, position);
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    Playable::SetPosition(position);
    PlaybackStream::Ptr master, video;
    GetStreams(&master, &video);
    if (master) master->SetPosition(position);
    if (video) video->SetPosition(ToVideoTime(position));
  }
  WakeDisplay(true);
}

// The last sample to play, inclusive. With a duration of 1000 an open end gives 999 and an end of
// 500 gives 500; with no known duration the end is used as set.
int64_t Player::EffectiveEnd() const {
  const int64_t duration = mMasterDuration.load();
  const int64_t end = GetEndTime();
  return duration > 0 ? std::min(end, duration - 1) : end;
}

void Player::Activate() {
  Playable::Activate();
  std::lock_guard<std::mutex> lock(mDisplayThreadMutex);
  // The thread gets the core and not the player, so it does not keep the player alive. It survives
  // Deactivate, sleeping until woken, and a later Activate reuses it.
  if (!mDisplayThread.joinable()) mDisplayThread = std::thread(&Player::DisplayLoop, mDisplay);
}

void Player::Deactivate() {
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    StopLocked(true);
    Playable::Deactivate();
  }
  AudioDeviceRenderer::Instance().DisconnectPlayer(this, true);
}

// Goes back to the start time, starts the streams and leaves the player pending for OnStreamReady
// to complete. The call is ignored when the player is inactive, already running or without a
// master; when the device cannot render, an error is posted and no new run begins.
void Player::Start() {
  std::lock_guard<std::mutex> transport(mTransportMutex);
  if (GetPlayableState() != kActive) {
    TOV_TRACE("tovplayer", 3, "Start of a player that is not active is ignored");
    return;
  }
  if (IsPlaying() || IsStartPending()) return;
  PlaybackStream::Ptr master, video;
  GetStreams(&master, &video);
  if (!master) {
    TOV_TRACE("tovplayer", 3, "Start of a player without a master stream is ignored");
    return;
  }
  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  const bool rendering = device.RegisterPlaybackStream(master);
  device.ConnectToPlayer(Ptr(this));
  if (!rendering) {
    PostError(kErrorAudioDeviceStart);
    return;
  }
  const int64_t run = ++mRun;
  mMasterReady = mVideoReady = false;
  mEndPosted.store(false);
  const int64_t start = std::max<int64_t>(0, GetStartTime());
  Playable::SetPosition(start);
  // Once the streams' threads have ended every signal of the previous run
  // is queued on the main thread; the marker posted after them tells the
  // ready signals of this run from those.
  master->Stop();
  if (video) video->Stop();
  master->SetPosition(start);
  if (video) video->SetPosition(ToVideoTime(start));
  Playable::Start();
  Ptr self(this);
  // Queued before either stream starts, so this run's ready signals come after it.
  MainThread::CallFunction([self, run] { self->AcceptReadySignals(run); });
  master->Start();
  if (video) video->Start();
}

void Player::AcceptReadySignals(int64_t run) {
  std::lock_guard<std::mutex> transport(mTransportMutex);
  // A run stopped or restarted before its marker is reached no longer matches, and its ready
  // signals stay refused.
  if (run == mRun.load()) mAcceptReadyRun = run;
}

// Completes a pending start once the streams it needs are ready. Suppose Start makes the run 5,
// Stop 6 and the next Start 7: a late signal of run 5 finds mAcceptReadyRun still at 5 and
// returns.
void Player::OnStreamReady(const PlaybackStream::Ptr& stream) {
  bool started = false;
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    const int64_t run = mRun.load();
    if (mAcceptReadyRun != run || !stream) return;
    PlaybackStream::Ptr master, video;
    GetStreams(&master, &video);
    if (stream == master)
      mMasterReady = true;
    else if (stream == video)
      mVideoReady = true;
    else
      return;
    if (IsStartPending()) {
      // With synchronisation off the master alone completes the start; a video stream that is not
      // ready by then joins through the branch below.
      if (!mMasterReady || (video && mSyncToMaster.load() && !mVideoReady)) return;
      master->CompleteStart();
      if (video && mVideoReady) video->CompleteStart();
      Playable::CompleteStart();
      // Lets StopLocked tell a run that reached playing from one stopped while still pending.
      mStartedRun = run;
      started = true;
    } else if (IsPlaying() && stream == video) {
      video->CompleteStart();  // a video stream not synchronised with the master joins late
    }
  }
  if (!started) return;
  WakeDisplay(false);
  // The transport lock is released by now, so a slot may call Stop or SetPosition without
  // deadlocking.
  if (MainThread::IsCurrentThread())
    mStarted(Ptr(this));
  else
    PostSignal(&Player::mStarted);
}

// The caller holds mTransportMutex. The answer is true only when the run had reached playing, so a
// start cancelled while pending brings no stopped signal. The run number moves before the streams
// are stopped, which makes an end notice or frame of the old run stale at once.
bool Player::StopLocked(bool stopStreams) {
  const bool wasStarted = IsPlaying() && mStartedRun == mRun.load();
  const bool wasRunning = IsPlaying() || IsStartPending();
  ++mRun;
  Playable::Stop();
  PlaybackStream::Ptr master, video;
  VideoDisplaySource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(mStreamsMutex);
    master = mMaster;
    video = mVideo;
    source = mVideoSource;
  }
  // When nothing was running the streams are left alone, and a repeated stop only raises the run
  // number and wakes the display.
  if (wasRunning) {
    for (const PlaybackStream::Ptr& stream : {master, video}) {
      if (!stream) continue;
      if (stopStreams)
        stream->Stop();
      else
        stream->Pause();
    }
    if (source) source->UpdateFrameOnStopped();
  }
  // Taking the display's lock after the run moved: no frame of the old run
  // is handed out from here on.
  WakeDisplay(wasRunning);
  return wasStarted;
}

// With stopStreams false the streams are paused and keep their threads. The stopped signal is
// queued after the lock is released, so its slots may use the transport.
void Player::StopSynchronous(bool stopStreams, bool notify) {
  bool started;
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    started = StopLocked(stopStreams);
  }
  if (started && notify) PostSignal(&Player::mStopped);
}

// Pausing ends the run just as Stop does and leaves the paused flag clear. The position stays, but
// the next Start goes back to the start time.
void Player::Pause() { StopSynchronous(true, true); }
void Player::Stop() { StopSynchronous(true, true); }

void Player::OnEndReached(int64_t run) {
  bool started;
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    // A stop or restart may have come while this notice waited in the queue; without the check it
    // would cut off the new run.
    if (run != mRun.load() || !IsPlaying()) return;
    started = StopLocked(true);
  }
  if (started) mStopped(Ptr(this));  // on the main thread already
}

// Leaves the playing flag as it is, while GetAudioTransport reports the transport as not running
// until StopScrubbing. A repeated call returns early and sends no second signal.
void Player::StartScrubbing() {
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    if (IsScrubbing()) return;
    Playable::StartScrubbing();
    PlaybackStream::Ptr master, video;
    GetStreams(&master, &video);
    if (master) master->StartScrubbing();
    if (video) video->StartScrubbing();
  }
  WakeDisplay(true);
  PostSignal(&Player::mScrubbingStarted);
}

void Player::StopScrubbing() {
  {
    std::lock_guard<std::mutex> transport(mTransportMutex);
    if (!IsScrubbing()) return;
    Playable::StopScrubbing();
    PlaybackStream::Ptr master, video;
    GetStreams(&master, &video);
    if (master) master->StopScrubbing();
    if (video) video->StopScrubbing();
  }
  WakeDisplay(true);
  PostSignal(&Player::mScrubbingStopped);
}

void Player::SetScrubbingFrameRate(double rate) { sScrubbingFrameRate.store(rate); }
double Player::GetScrubbingFrameRate() { return sScrubbingFrameRate.load(); }

// ---- signals and errors ----

void Player::PostSignal(PlayerSignal Player::*signal) {
  if (!TryAddRef()) return;  // being destroyed: nobody is told any more
  // Adopts the reference taken above; the copy in the queued call keeps the player alive until the
  // slots have run.
  Ptr self(this, false);
  MainThread::CallFunction([self, signal] { ((*self).*signal)(self); });
}

void Player::SetErrorCallback(const ErrorCallback& callback) {
  std::lock_guard<std::mutex> lock(mErrorMutex);
  mErrorCallback = callback;
}

// The callback is looked up when the queued call runs, so one set after the error but before
// delivery still receives it. It is called outside mErrorMutex, so it may itself call
// SetErrorCallback.
void Player::PostError(int code) {
  TOV_TRACE("tovplayer", 2, "player error " << code);
  if (!TryAddRef()) return;
  Ptr self(this, false);
  MainThread::CallFunction([self, code] {
    ErrorCallback callback;
    {
      std::lock_guard<std::mutex> lock(self->mErrorMutex);
      callback = self->mErrorCallback;
    }
    if (callback) callback(code);
  });
}

// ---- the audio device's side ----

AudioTransport Player::GetAudioTransport() const {
  // Separate atomic reads with no lock, so the audio side does not wait for a transport change. A
  // position that moves afterwards is caught by the comparison in AdvanceAudioClock.
  AudioTransport t;
  t.mRunning = IsPlaying() && !IsScrubbing() && GetPlayableState() == kActive;
  t.mPosition = GetPosition();
  t.mEnd = EffectiveEnd();
  const int64_t loopBack = GetLoopBackTime();
  // A loop-back beyond the end turns looping off: with an end of 999, 999 is still accepted and
  // 1200 is not.
  t.mLooping = IsLooping() && loopBack >= 0 && loopBack <= t.mEnd;
  t.mLoopBack = t.mLooping ? loopBack : 0;
  t.mSpeed = GetSpeed();
  return t;
}

// Moves the clock only while it still stands at `from`. If the device pulled from 1000 to 1512 and
// SetPosition(5000) came in between, the exchange fails, 5000 stays and the answer is false.
bool Player::AdvanceAudioClock(int64_t from, int64_t to, bool reachedEnd) {
  if (!AdvancePosition(from, to)) return false;
  if (from != to) {
    {
      // The streams follow the clock (mStreamsMutex is only ever held to
      // copy or replace the references, so the device hardly waits here).
      std::lock_guard<std::mutex> lock(mStreamsMutex);
      if (mMaster) mMaster->UpdatePosition(to);
      if (mVideo) mVideo->UpdatePosition(ToVideoTime(to));
    }
    WakeDisplay(false);
  }
  // mEndPosted lets one end notice through per run, and Start clears it. The stop is left to the
  // main thread because it joins stream threads, which would hold up the device's pull.
  if (reachedEnd && GetStopAtEndTime() && IsPlaying() && !mEndPosted.exchange(true)) {
    Ptr self(this);  // the device holds a reference while it pulls
    const int64_t run = mRun.load();
    MainThread::CallFunction([self, run] { self->OnEndReached(run); });
  }
  return true;
}

// ---- the display ----

void Player::SetDisplayBitmapCallback(const DisplayBitmapCallback& callback) {
  std::lock_guard<std::mutex> lock(mDisplay->mMutex);
  // Shared, so that Deliver can copy the pointer under the lock and call it afterwards; a callback
  // replaced during a call lives until that call returns. An empty function is stored as null,
  // which turns the display pass off.
  mDisplay->mCallback = callback ? boost::make_shared<const DisplayBitmapCallback>(callback)
                                 : boost::shared_ptr<const DisplayBitmapCallback>();
  mDisplay->mUpdateRequested = mDisplay->mWakeRequested = true;
  mDisplay->mWake.notify_all();
}

// Once this returns after disabling, no further delivery is let through, but a callback that
// Deliver had already let through may still be running.
void Player::EnableDisplayCallbacks(bool enabled) {
  std::lock_guard<std::mutex> lock(mDisplay->mMutex);
  mDisplay->mEnabled = enabled;
  if (enabled) mDisplay->mUpdateRequested = mDisplay->mWakeRequested = true;
  mDisplay->mWake.notify_all();
}

void Player::SetAlwaysDoFrameUpdates(bool always) {
  std::lock_guard<std::mutex> lock(mDisplay->mMutex);
  // While off, frames are shown only during playing; DisplayPass returns before its on-demand
  // part.
  mDisplay->mAlwaysDoFrameUpdates = always;
  mDisplay->mUpdateRequested = mDisplay->mWakeRequested = true;
  mDisplay->mWake.notify_all();
}

// The flag is set under the mutex the display loop waits with, so a wake sent during a pass is
// kept and ends the next wait at once.
void Player::WakeDisplay(bool update) {
  std::lock_guard<std::mutex> lock(mDisplay->mMutex);
  mDisplay->mWakeRequested = true;
  if (update) mDisplay->mUpdateRequested = true;
  mDisplay->mWake.notify_all();
}

// Takes a counted reference for a single pass and drops it before sleeping again. The pass answers
// the next timeout in milliseconds, -1 meaning until woken.
void Player::DisplayLoop(boost::shared_ptr<DisplayCore> core) {
  tovcore::threads::SetCurrentThreadName(kDisplayThreadName);
  int waitMs = -1;
  for (;;) {
    Ptr player;
    {
      std::unique_lock<std::mutex> lock(core->mMutex);
      auto woken = [&] { return core->mQuit || core->mWakeRequested; };
      if (waitMs < 0)
        core->mWake.wait(lock, woken);
      else
        core->mWake.wait_for(lock, std::chrono::milliseconds(waitMs), woken);
      if (core->mQuit) return;
      core->mWakeRequested = false;
      if (core->mPlayer && core->mPlayer->TryAddRef()) player = Ptr(core->mPlayer, false);
    }
    // Reset before the pass, so a missing player or a pass that throws leads to a wait for the
    // next wake instead of a repeat of the old timeout.
    waitMs = -1;
    if (!player) continue;
    try {
      waitMs = player->DisplayPass();
    } catch (const std::exception& e) {
      TOV_TRACE("tovplayer", 3, "display pass threw: " << e.what());
    } catch (...) {
      TOV_TRACE("tovplayer", 3, "display pass threw");
    }
    player.reset();  // may be the last reference: the player then lets this thread go
  }
}

// Runs on the display thread. While playing it shows the prefetched frame of the clock; otherwise
// it first delivers a finished on-demand render and then asks for a new one if the position moved
// or an update was requested.
int Player::DisplayPass() {
  DisplayCore& d = *mDisplay;
  bool enabled, always, update;
  {
    std::lock_guard<std::mutex> lock(d.mMutex);
    enabled = d.mEnabled && d.mCallback;
    always = d.mAlwaysDoFrameUpdates;
    update = d.mUpdateRequested;
  }
  PlaybackStream::Ptr video;  // keeps the source alive through the pass
  VideoDisplaySource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(mStreamsMutex);
    video = mVideo;
    source = mVideoSource;
  }
  if (!enabled || !source) return -1;
  const int64_t frame = GetCurrentFrame();
  if (IsPlaying() && !IsScrubbing()) {
    const int64_t run = mRun.load();
    // The run is compared too, so a restart on the same frame number shows that frame again.
    if (frame == d.mShownFrame && run == d.mShownRun) return -1;
    boost::shared_ptr<VideoFrameData> data;
    if (!source->GetDisplayFrame(frame, &data) || !data) return kRetryMs;
    Deliver(data, frame, run, true);
    return -1;
  }
  if (!always) return -1;
  // Stopped, positioned or scrubbing: the frame at the position, rendered on demand.
  boost::shared_ptr<VideoFrameData> rendered;
  int64_t renderedFrame = -1;
  {
    std::lock_guard<std::mutex> lock(d.mMutex);
    // Only the answer to the latest request is taken, and the swap empties the slot so that it is
    // delivered once.
    if (d.mRendered && d.mRenderedSerial == d.mRenderSerial) {
      rendered.swap(d.mRendered);
      renderedFrame = d.mRenderedFrame;
    }
  }
  if (rendered) Deliver(rendered, renderedFrame, mRun.load(), false);
  if (frame == d.mRequestedFrame && !update) return -1;
  // The video stream renders at its own position: under the transport lock
  // that position and the clock are the same frame. A transport change in
  // progress is waited out by looking again shortly.
  std::unique_lock<std::mutex> transport(mTransportMutex, std::try_to_lock);
  if (!transport.owns_lock()) return kRetryMs;
  // Read again under the transport lock, since the position may have moved since the start of the
  // pass.
  const int64_t requested = GetCurrentFrame();
  const double rate = GetScrubbingFrameRate();
  const bool limited = IsScrubbing() && rate > 0.0;
  const int64_t now = SteadyNanoseconds();
  // Rounded up so the thread does not wake just too early: 33.2 ms left becomes a wait of 34.
  if (limited && now < d.mNextScrubRender) return int(std::ceil(double(d.mNextScrubRender - now) / 1e6));
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(d.mMutex);
    // Cleared only now that a render is asked for; the early returns above leave the request
    // standing for the next pass. Raising the serial makes answers still on their way stale.
    d.mUpdateRequested = false;
    serial = ++d.mRenderSerial;
    d.mRendered.reset();
  }
  d.mRequestedFrame = requested;
  // At a rate of 25 the next render is due 40,000,000 ns, or 40 ms, from now.
  if (limited) d.mNextScrubRender = now + int64_t(1e9 / rate);
  const int64_t scale = mMasterTimeScale.load();
  // The position over the time scale: 96000 at 48000 gives 2/1. Without a scale it is 0/1, because
  // a rational must not have a zero denominator.
  const boost::rational<int64_t> time(scale > 0 ? GetPosition() : 0, scale > 0 ? scale : 1);
  // The render may finish after the player is gone, so its callback holds the core weakly. It only
  // stores the frame and wakes the display thread, which delivers it in a later pass.
  boost::weak_ptr<DisplayCore> weak = mDisplay;
  const bool asked = source->RenderFrame(
      time, [weak, serial, requested](boost::shared_ptr<VideoFrameData> data, const boost::rational<int64_t>&) {
        boost::shared_ptr<DisplayCore> core = weak.lock();
        if (!core || !data) return;
        std::lock_guard<std::mutex> lock(core->mMutex);
        if (serial != core->mRenderSerial) return;  // a later position was asked for meanwhile
        core->mRendered = data;
        core->mRenderedSerial = serial;
        core->mRenderedFrame = requested;
        core->mWakeRequested = true;
        core->mWake.notify_all();
      });
  // Released before Deliver, so the display callback may use the transport.
  transport.unlock();
  if (!asked) {
    // Nothing renders on demand: the prefetched frame, when there is one.
    boost::shared_ptr<VideoFrameData> data;
    if (source->GetDisplayFrame(requested, &data) && data) Deliver(data, requested, mRun.load(), false);
  }
  return -1;
}

// Wraps the frame with its header and number and calls the display callback with no lock held. A
// playing frame whose run has ended is dropped; an on-demand frame is not tied to a run.
void Player::Deliver(const boost::shared_ptr<VideoFrameData>& data, int64_t frame, int64_t run, bool playing) {
  boost::shared_ptr<VideoFrameDisplayInfo> info = boost::make_shared<VideoFrameDisplayInfo>();
  info->mFrameData = data;
  info->mHeader = data->GetVideoFrameHeader();
  info->mFrameNumber = frame;
  boost::shared_ptr<const DisplayBitmapCallback> callback;
  {
    std::lock_guard<std::mutex> lock(mDisplay->mMutex);
    // Decided under the lock that EnableDisplayCallbacks and the stops take.
    if (!mDisplay->mEnabled || (playing && run != mRun.load())) return;
    callback = mDisplay->mCallback;
  }
  if (!callback) return;
  // Recorded before the call, so a callback that throws is not given the same playing frame again
  // on the next pass.
  mDisplay->mShownFrame = frame;
  mDisplay->mShownRun = run;
  try {
    (*callback)(info);
  } catch (const std::exception& e) {
    TOV_TRACE("tovplayer", 3, "display callback threw: " << e.what());
  } catch (...) {
    TOV_TRACE("tovplayer", 3, "display callback threw");
  }
}

}  // namespace tovplayer
