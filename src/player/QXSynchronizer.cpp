/*
 * Drives a framework player for one bound clip or sequence. Initialize stores the sample rate,
 * length and range, creates the player and hooks up its callbacks; before that and after
 * TeardownPlayer the transport commands have no player to act on. Times in seconds become sample
 * positions through ClampedSamples, bounded by DurationSamples. On the display side
 * DrawRenderedFrame stamps the frame's start time, feeds the rate meter and passes the picture on,
 * and FinishTiming later turns that stamp into an output latency. Signals and errors leave through
 * SendPlayNotify, which drops them once the owning player is gone.
 */
#include "player/QXSynchronizer.h"

#include <cmath>
#include <limits>

#include "base/KroffTypes.h"
#include "base/QXNotify.h"
#include "model/QXBaseSequence.h"
#include "player/QXPlayer.h"
#include "render/AudioPlaybackStream.h"
#include "render/QXAudioPlaybackStream.h"
#include "render/VideoPlaybackStream.h"
#include "tovcore/Clock.h"
#include "tovcore/Trace.h"
#include "tovplayer/Player.h"

namespace Vistarix {

namespace {

// Both halves are converted before dividing; an integer division would turn 1001/30000 into 0.
double AsDouble(const QXSynchronizer::Rational& r) { return double(r.numerator()) / double(r.denominator()); }

// The most samples a position may have when the media's length is unknown:
// far beyond any media, and exactly representable as a double.
constexpr int64_t kMaxSamples = int64_t(1) << 62;

// A count of samples as a framework position: negative and undefined counts
// are 0, counts past `limit` are `limit`; clamped before the conversion,
// which is undefined for a double outside the 64-bit range.
int64_t ClampedSamples(double samples, int64_t limit) {
  // Written as a negated comparison because NaN compares false with everything: a plain test for
  // samples <= 0 would let it through to the conversion.
  if (!(samples > 0.0)) return 0;
  if (samples >= double(limit)) return limit;
  return int64_t(samples);
}

// The engine's own streams carry a gain and a dropped-frame log; the
// framework's clip streams carry neither.
tovplayer::AudioPlaybackStream* AsAudioStream(const tovplayer::PlaybackStream::Ptr& stream) {
  // Null for a stream of another type as well as for a null stream. The raw pointer owns nothing,
  // so the stream must outlive its use.
  return dynamic_cast<tovplayer::AudioPlaybackStream*>(stream.get());
}
tovplayer::VideoPlaybackStream* AsVideoStream(const tovplayer::PlaybackStream::Ptr& stream) {
  return dynamic_cast<tovplayer::VideoPlaybackStream*>(stream.get());
}

}  // namespace

boost::shared_ptr<QXBaseSequence> SharedMedia(QXBaseSequence* media) {
  return media ? media->GetSharedBase() : boost::shared_ptr<QXBaseSequence>();
}

// ---- PlayRateMeter ----

void PlayRateMeter::Start() {
  // Only arms the meter. The window opens at the first frame shown, so the time the player needs
  // to get going does not lower the measured rate.
  mState = 1;
  mFrameDuration = 0;
  mTimeScale = kTimeScale;
}

void PlayRateMeter::Stop() {
  mState = 0;
  mFrameDuration = 0;
}

void PlayRateMeter::CountFrame(uint64_t now) {
  if (mState == 1) {
    // This frame opens the window and is not counted itself, so mFrameCount holds the intervals
    // between frames rather than the frames.
    mWindowStart = now;
    mFrameCount = 0;
    mState = 2;
  } else if (mState == 2) {
    ++mFrameCount;
    const double seconds = double(now - mWindowStart) / 1e9;
    if (seconds >= 1.0) {
      // With frames 40 ms apart the 25th frame after the opening one closes the window at 1.0 s,
      // giving 1.0 / 25 of kTimeScale. The count was raised just above, so the divisor is at least
      // 1. Until a first window closes the duration stays 0.
      mFrameDuration = int64_t(seconds / mFrameCount * double(kTimeScale));
      mTimeScale = kTimeScale;
      mFrameCount = 0;
      mWindowStart = now;
    }
  }
}

// ---- QXSynchronizer ----

QXSynchronizer::QXSynchronizer() = default;

QXSynchronizer::~QXSynchronizer() {
  // The framework player is stopped and released first; the remaining signal connections are cut
  // afterwards, since TeardownPlayer ends only the stopped one.
  TeardownPlayer();
  DisconnectAll();
}

// The returned copy keeps the player alive even if a teardown clears the member meanwhile. Callers
// take one copy, test it for null and use it throughout, because a second call could return
// something else.
QXSynchronizer::FrameworkPlayerPtr QXSynchronizer::GetFrameworkPlayer() const {
  std::lock_guard<std::mutex> lock(mFrameworkMutex);
  return mFrameworkPlayer;
}

void QXSynchronizer::SetFrameworkPlayer(const FrameworkPlayerPtr& player) {
  // Declared outside the locked block so that the former player's reference is dropped after
  // mFrameworkMutex is free; its destruction may be lengthy or call back in here.
  FrameworkPlayerPtr old;
  {
    std::lock_guard<std::mutex> lock(mFrameworkMutex);
    old.swap(mFrameworkPlayer);
    mFrameworkPlayer = player;
  }
}

QXSynchronizer::Rational QXSynchronizer::GetInPoint() const {
  // A rational is two integers, so an unlocked read could pair the numerator of one range with the
  // denominator of another.
  std::lock_guard<std::mutex> lock(mFrameworkMutex);
  return mInPoint;
}

QXSynchronizer::Rational QXSynchronizer::GetOutPoint() const {
  std::lock_guard<std::mutex> lock(mFrameworkMutex);
  return mOutPoint;
}

void QXSynchronizer::DisconnectAll() {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  mStartedConnection.disconnect();
  mStoppedConnection.disconnect();
  mScrubbingStartedConnection.disconnect();
  mScrubbingStoppedConnection.disconnect();
}

void QXSynchronizer::Initialize(QXBaseSequence* media, QXPlayer* player, const tovcore::utility::Guid& bindGuid) {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  mBindGuid = bindGuid;
  // Both references are cleared before the null check, so a call without media or player leaves
  // the synchronizer unbound. Afterwards at most one of the two is set, chosen by the media's
  // kind.
  mBoundSequenceRef.reset();
  mBoundClipRef.reset();
  if (!media || !player) return;
  if (media->GetKind() == kQXClipKind)
    mBoundClipRef = SharedMedia(media);
  else
    mBoundSequenceRef = SharedMedia(media);

  const double rate = media->GetAudioSampleRate().GetRate();
  // Must be stored before DurationSamples is called below, which multiplies the duration by this
  // rate.
  mAudioSampleRate.store(rate);
  mHasVideo.store(media->ReadSourceInfo().hasVideo != 0);

  {
    std::lock_guard<std::mutex> lock(mFrameworkMutex);
    mDuration = media->GetDuration();
    // A range given earlier through SetInOutPoint survives; otherwise the whole media becomes the
    // range. Reset clears the flag, so the next media starts with its full length again.
    if (!mRangeSet.load()) {
      mInPoint = Rational(0, 1);
      mOutPoint = mDuration;
      mRangeSet.store(true);
    }
  }

  const bool audioOnly = player->AudioOnly();
  const FrameworkPlayerPtr fw = media->CreatePlayer(audioOnly);
  SetFrameworkPlayer(fw);
  if (!fw) return;

  const Rational in = GetInPoint(), out = GetOutPoint();
  // An earlier range may have been stored while the length was still unknown, so both ends are
  // bounded again here, now in samples.
  const int64_t limit = DurationSamples();
  const int64_t start = ClampedSamples(double(in.numerator()) * rate / double(in.denominator()), limit);
  const int64_t end = ClampedSamples(double(out.numerator()) * rate / double(out.denominator()), limit);
  fw->SetStartTime(start);
  // The out point is exclusive and the end handed over is the sample before it: 2 s at 48000 Hz
  // gives 96000 and an end of 95999. An empty range is left as it is, so that the end does not
  // fall below the start.
  fw->SetEndTime(end > start ? end - 1 : end);

  // Requires that a shared pointer already owns this object, otherwise shared_from_this throws. A
  // strong capture in the callbacks would form a cycle: the synchronizer holds the framework
  // player, which holds the callbacks.
  const boost::weak_ptr<QXSynchronizer> weak = shared_from_this();
  if (!audioOnly)
    fw->SetDisplayBitmapCallback(
        [weak](boost::shared_ptr<tovplayer::VideoFrameDisplayInfo> frame) { DrawRenderedFrameFunc(weak, frame); });
  // Remembered for EnableDisplayUpdates, which must not turn on picture callbacks for a player
  // that was made without pictures.
  mAudioOnly.store(audioOnly);
  fw->SetAlwaysDoFrameUpdates(!audioOnly);
  fw->Activate();
  if (player->ViewUpdatesEnabled()) {
    fw->EnableDisplayCallbacks(!audioOnly);
    TOV_TRACE("QXPlayer", 6, "QXSynchronizer::Initialize: ViewUpdates enabled");
  } else {
    TOV_TRACE("QXPlayer", 6, "QXSynchronizer::Initialize: ViewUpdates not enabled");
  }
  fw->SetStopAtEndTime(true);

  // The handlers hold the synchronizer weakly: a signal queued on the
  // framework's main thread may run after the synchronizer has gone.
  auto connect = [&](tovplayer::Player::PlayerSignal& signal, boost::signals2::connection& slot,
                     void (QXSynchronizer::*handler)()) {
    // Assigning to a plain signals2 connection does not end the old one; without this a repeated
    // Initialize would leave the previous player's handler connected.
    slot.disconnect();
    slot = signal.connect([weak, handler](tovplayer::Player::Ptr) {
      if (const boost::shared_ptr<QXSynchronizer> self = weak.lock()) ((*self).*handler)();
    });
  };
  connect(fw->Started(), mStartedConnection, &QXSynchronizer::OnPlayerStarted);
  connect(fw->Stopped(), mStoppedConnection, &QXSynchronizer::OnPlayerStopped);
  connect(fw->ScrubbingStarted(), mScrubbingStartedConnection, &QXSynchronizer::OnScrubbingStarted);
  connect(fw->ScrubbingStopped(), mScrubbingStoppedConnection, &QXSynchronizer::OnScrubbingStopped);
  fw->SetErrorCallback([weak](int code) {
    if (const boost::shared_ptr<QXSynchronizer> self = weak.lock()) self->ErrorCallback(code);
  });
}

void QXSynchronizer::TeardownPlayer() {
  FrameworkPlayerPtr fw;
  {
    // Taken before mStateMutex, in the same order as in DrawRenderedFrame. That side only tries
    // this lock, so a frame arriving during the stop returns at once instead of waiting for it.
    std::lock_guard<std::mutex> draw(mDrawMutex);
    std::lock_guard<std::recursive_mutex> state(mStateMutex);
    fw = GetFrameworkPlayer();
    if (!fw) return;
    // Stopping for a teardown tells the host nothing.
    mStoppedConnection.disconnect();
    // Callbacks go off before the stop, and the pointer is cleared last. The local copy then drops
    // its reference after both locks are released.
    fw->EnableDisplayCallbacks(false);
    fw->StopSynchronous(true, true);
    fw->Deactivate();
    SetFrameworkPlayer(FrameworkPlayerPtr());
  }
}

void QXSynchronizer::Reset(std::vector<boost::shared_ptr<void>>* released) {
  // Called before mStateMutex is taken here: it locks mDrawMutex first, and holding the state lock
  // already would reverse the lock order.
  TeardownPlayer();
  mRangeSet.store(false);
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  if (released) {
    // At least one of the two entries is null, since only one kind of media is bound at a time;
    // the receiver must accept empty pointers.
    released->push_back(mBoundSequenceRef);
    released->push_back(mBoundClipRef);
  }
  mBoundSequenceRef.reset();
  mBoundClipRef.reset();
}

bool QXSynchronizer::Start(bool afterScrub, bool loop) {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return false;
  // A player that is running or about to run is not restarted; it only takes over the new loop
  // flag, and the call counts as a success.
  if (fw->IsPlaying() || fw->IsPreRolling()) {
    fw->SetLooping(loop);
    return true;
  }
  mFramesPresented.store(0);
  const Rational in = GetInPoint(), out = GetOutPoint();
  // boost::rational keeps its values in lowest terms, so comparing the parts is an exact equality
  // test. An empty range has nothing to play.
  if (in.numerator() == out.numerator() && in.denominator() == out.denominator()) return false;
  if (fw->GetPosition() >= fw->GetEndTime()) {
    // Resuming after a scrub to the end must not jump back to the beginning; an ordinary start
    // from the end does, by going to the in point. SetPosition locks mStateMutex again, which
    // works because it is recursive.
    if (afterScrub) return false;
    SetPosition(in);
  }
  // The master stream's sources count themselves again, so that a restarted
  // stream sends its early ready signal once more.
  ResetTrackCountBugWorkaround(fw->GetMasterPlaybackStream());
  fw->SetStartTime(fw->GetPosition());
  mLoop.store(loop);
  fw->SetLooping(loop);
  fw->Start();
  {
    std::lock_guard<std::mutex> timing(mTimingMutex);
    mPlayRateMeter.Start();
  }
  if (const boost::shared_ptr<QXPlayer> player = mPlayer.lock()) player->ResetProfileData();
  return true;
}

// Expects the caller to hold mStateMutex. The rate meter is stopped even without a player, so
// GetPlayRate then reports a duration of 0.
void QXSynchronizer::PauseLocked(const FrameworkPlayerPtr& fw) {
  if (fw) fw->StopSynchronous(true, true);
  std::lock_guard<std::mutex> timing(mTimingMutex);
  mPlayRateMeter.Stop();
}

void QXSynchronizer::Pause() {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  PauseLocked(GetFrameworkPlayer());
}

void QXSynchronizer::SetPosition(const Rational& seconds) {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return;
  // Rounding up matters when a time falls between samples: 1001/30000 s at 48000 Hz is 1601.6.
  // Sample 1601 still lies before that time, in the preceding video frame, while 1602 lies within
  // the wanted one.
  const double f = double(seconds.numerator()) * mAudioSampleRate.load() / double(seconds.denominator());
  TOV_TRACE("QXPlayer", 6, "QXSynchronizer::SetPosition: " << std::ceil(f));
  // A time outside the media positions at its start or its end.
  fw->SetPosition(ClampedSamples(std::ceil(f), DurationSamples()));
}

void QXSynchronizer::SetInOutPoint(const _QXTime64* in, const _QXTime64* out) {
  if (!in || !out) return;
  Rational inPoint = ConvertTime(*in), outPoint = ConvertTime(*out);
  {
    std::lock_guard<std::mutex> lock(mFrameworkMutex);
    // Points outside the media are its start or its end, once its length
    // is known (before readiness the range is replaced anyway).
    if (mDuration > Rational(0)) {
      inPoint = std::min(std::max(inPoint, Rational(0)), mDuration);
      outPoint = std::min(std::max(outPoint, Rational(0)), mDuration);
    }
    mInPoint = inPoint;
    mOutPoint = outPoint;
  }
  // Taken only after mFrameworkMutex is released. Other methods hold the state lock while they
  // take the framework lock, so nesting them the other way round could deadlock; DurationSamples
  // also needs that plain mutex free.
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  if (const FrameworkPlayerPtr fw = GetFrameworkPlayer()) {
    const double rate = mAudioSampleRate.load();
    const int64_t limit = DurationSamples();
    const int64_t s = ClampedSamples(AsDouble(inPoint) * rate, limit);
    // The out point is rounded up so that a sample begun before it is still played: 1601.6 becomes
    // 1602, and the end passed on is 1601.
    const int64_t e = ClampedSamples(std::ceil(AsDouble(outPoint) * rate), limit);
    fw->SetPlayRange(s, e > s ? e - 1 : e);
  }
  mRangeSet.store(true);
}

int64_t QXSynchronizer::DurationSamples() const {
  Rational duration;
  {
    std::lock_guard<std::mutex> lock(mFrameworkMutex);
    duration = mDuration;
  }
  // A zero or negative length means unknown, and the far bound then leaves positions practically
  // unlimited. A known length of 10 s at 48000 Hz gives 480000.
  if (duration <= Rational(0)) return kMaxSamples;
  return ClampedSamples(AsDouble(duration) * mAudioSampleRate.load(), kMaxSamples);
}

bool QXSynchronizer::TrimTime(const _QXTime64* time, _QXTime64* result) {
  if (!time || !result) return false;
  // A zero denominator is read as time 0 instead of dividing by it.
  const double t = time->denominator ? double(time->numerator) / double(time->denominator) : 0.0;
  const double rate = mAudioSampleRate.load();
  const Rational in = GetInPoint(), out = GetOutPoint();
  const int64_t limit = DurationSamples();
  // True means the time was moved to the nearer end of the range, expressed in samples over the
  // sample rate: with an out point of 2 s at 48000 Hz, 3 s becomes 96000/48000. A time inside the
  // range, ends included, is copied with its own time scale.
  if (AsDouble(in) > t) {
    *result = _QXTime64{ClampedSamples(AsDouble(in) * rate, limit), int64_t(rate)};
    return true;
  }
  if (t > AsDouble(out)) {
    *result = _QXTime64{ClampedSamples(AsDouble(out) * rate, limit), int64_t(rate)};
    return true;
  }
  *result = *time;
  return false;
}

void QXSynchronizer::StartScrubbing() {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return;
  if (fw->IsPlaying() || fw->IsStartPending()) {
    // Set here but not cleared when the player is idle: a second StartScrubbing finds it already
    // paused and must not lose the wish to resume.
    mResumeAfterScrub.store(true);
    PauseLocked(fw);
  }
  fw->StartScrubbing();
}

void QXSynchronizer::EndScrub() {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return;
  fw->StopScrubbing();
  // The first argument keeps a scrub that finished at the end from wrapping to the in point. The
  // flag is cleared whether or not the start succeeds.
  if (mResumeAfterScrub.load()) Start(true, mLoop.load());
  mResumeAfterScrub.store(false);
}

void QXSynchronizer::EnableDisplayUpdates(bool on) {
  std::lock_guard<std::recursive_mutex> state(mStateMutex);
  TOV_TRACE("QXPlayer", 6, "QXSynchronizer::EnableDisplayUpdates: (this, inEnabled): (" << this << " ," << on << ")");
  // A request to turn updates off is only traced. A request to turn them on still leaves the
  // callbacks off for an audio-only player.
  if (!on) return;
  if (const FrameworkPlayerPtr fw = GetFrameworkPlayer()) fw->EnableDisplayCallbacks(!mAudioOnly.load());
}

void QXSynchronizer::SetVolume(int percent) {
  // The value is not stored, so it takes effect only while a framework player exists. 50 becomes a
  // gain of 0.5, anything below 1 is silence, and values above 100 amplify.
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return;
  if (tovplayer::AudioPlaybackStream* audio = AsAudioStream(fw->GetMasterPlaybackStream()))
    audio->SetGain(percent < 1 ? 0.0f : float(percent) / 100.0f);
}

_QXTime64 QXSynchronizer::GetCurrentQXTime64() const {
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return _QXTime64{0, 1};
  // Video time is preferred: frame 10 with a sample size of 1001 and a scale of 30000 gives
  // 10010/30000. Without a usable video stream the master stream's position serves, and failing
  // that 0/1, whose denominator is still valid for a conversion.
  if (const tovplayer::PlaybackStream::Ptr video = fw->GetVideoPlaybackStream())
    if (video->GetTimeScale() > 0)
      return _QXTime64{fw->GetCurrentFrame() * video->GetSampleSize(), video->GetTimeScale()};
  if (const tovplayer::PlaybackStream::Ptr master = fw->GetMasterPlaybackStream())
    if (master->GetTimeScale() > 0) return _QXTime64{fw->GetPosition(), master->GetTimeScale()};
  return _QXTime64{0, 1};
}

QXSynchronizer::Rational QXSynchronizer::GetLastFrameTime() const { return ConvertTime(GetCurrentQXTime64()); }

int64_t QXSynchronizer::GetLastFrameNumber() const {
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  return fw ? fw->GetCurrentFrame() : 0;
}

bool QXSynchronizer::GetPlaying() const {
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  return fw && fw->IsPlaying();
}

bool QXSynchronizer::GetIsStopped() const {
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  return fw && fw->IsStopped();
}

bool QXSynchronizer::GetIsPaused() const {
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw || !fw->IsStopped()) return false;
  // Paused means stopped strictly between the ends. At position 0, or at the end time, the player
  // counts as stopped but not as paused.
  const int64_t position = fw->GetPosition();
  return position >= 1 && position < fw->GetEndTime();
}

_QXRate64 QXSynchronizer::GetPlayRate() const {
  std::lock_guard<std::mutex> timing(mTimingMutex);
  return mPlayRateMeter.GetRate();
}

std::vector<tovplayer::DroppedFrameInfo> QXSynchronizer::GetDroppedFrameLog() const {
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (!fw) return {};
  tovplayer::VideoPlaybackStream* video = AsVideoStream(fw->GetVideoPlaybackStream());
  return video ? video->GetDroppedFrameLog() : std::vector<tovplayer::DroppedFrameInfo>();
}

int32_t QXSynchronizer::GetFramesDropped() const { return int32_t(GetDroppedFrameLog().size()); }

void QXSynchronizer::DumpDroppedFrames(QXPerformanceData* data) const {
  // -1 tells the host that no count is available: there is no player, it is playing, or it has no
  // video stream. A video stream without a log gives 0 instead.
  data->framesDropped = -1;
  const FrameworkPlayerPtr fw = GetFrameworkPlayer();
  if (fw && !fw->IsPlaying() && fw->GetVideoPlaybackStream()) {
    // Copied out of the stream before the host's callback runs.
    const std::vector<tovplayer::DroppedFrameInfo> log = GetDroppedFrameLog();
    if (data->droppedFrameProc)
      for (const tovplayer::DroppedFrameInfo& d : log)
        data->droppedFrameProc(data->refCon, QXDroppedFrameRecord{d.mFrameNumber, d.mFramesPerSecond, d.mLatency});
    data->framesDropped = int32_t(log.size());
  }
}

// ---- the display thread ----

void QXSynchronizer::DrawRenderedFrameFunc(const boost::weak_ptr<QXSynchronizer>& weak,
                                           const boost::shared_ptr<tovplayer::VideoFrameDisplayInfo>& info) {
  if (const boost::shared_ptr<QXSynchronizer> self = weak.lock()) self->DrawRenderedFrame(info);
}

void QXSynchronizer::DrawRenderedFrame(const boost::shared_ptr<tovplayer::VideoFrameDisplayInfo>& info) {
  // mStateMutex may be held through a long stop, so the callback first tries this lock and gives
  // the frame up rather than block the display thread behind a teardown.
  std::unique_lock<std::mutex> draw(mDrawMutex, std::try_to_lock);
  if (!draw.owns_lock()) return;  // a teardown is under way: the frame is skipped
  FrameworkPlayerPtr fw;
  tovplayer::PlaybackStream::Ptr video;
  int64_t frame = 0;
  tovcore::utility::Guid guid;
  {
    std::lock_guard<std::recursive_mutex> state(mStateMutex);
    fw = GetFrameworkPlayer();
    if (!fw) return;
    frame = fw->GetCurrentFrame();
    video = fw->GetVideoPlaybackStream();
    guid = mBindGuid;
  }
  // Presentation and the host's notification run without either lock, so they cannot hold up a
  // teardown. The local pointers keep the player and its stream alive if one happens in the
  // meantime.
  draw.unlock();
  if (!video) return;
  const int64_t sampleSize = video->GetSampleSize(), timeScale = video->GetTimeScale();

  const boost::shared_ptr<QXPlayer> player = mPlayer.lock();
  if (!player) return;
  player->SetCurrentProfileFrameNumber(frame);
  player->LogProfileTime(kProfileNewFrame);
  const uint64_t now = tovcore::clock::NowNanoseconds();
  {
    std::lock_guard<std::mutex> timing(mTimingMutex);
    mFrameStartTime = now;
    mPlayRateMeter.CountFrame(now);
  }
  player->DrawNextFrameFromSource(info, player->GetVideoFrameInterpolator(), guid, frame);
  player->LogProfileTime(kProfileRender);
  // Frames drawn while paused or scrubbing are shown but not announced as next frames.
  if (fw->IsPlaying()) {
    TOV_TRACE("QXPlayer", 6, "kQXNextFrame: " << frame * sampleSize << "/" << timeScale);
    SendPlayNotify(kQXNextFrame, _QXTime64{frame * sampleSize, timeScale});
  }
  player->LogProfileTime(kProfileNotify);
  player->LogProfileTime(kProfileDone);
  player->PushCurrentProfileStruct();
}

void QXSynchronizer::FinishTiming() {
  if (const FrameworkPlayerPtr fw = GetFrameworkPlayer()) {
    uint64_t start;
    {
      std::lock_guard<std::mutex> timing(mTimingMutex);
      start = mFrameStartTime;
    }
    const uint64_t now = tovcore::clock::NowNanoseconds();
    // The values are unsigned, so the smaller is subtracted from the larger; a stamp later than
    // now would otherwise wrap to a huge latency. 10 ms at a time scale of 30000 gives 300.
    const double elapsed = double(now > start ? now - start : start - now);
    if (const tovplayer::PlaybackStream::Ptr video = fw->GetVideoPlaybackStream())
      video->SetOutputLatency(int64_t(double(video->GetTimeScale()) * elapsed / 1e9));
  }
  ++mFramesPresented;
}

// ---- the framework's main thread ----

void QXSynchronizer::SendPlayNotify(QXStatusEnum status, const _QXTime64& time) {
  if (const boost::shared_ptr<QXPlayer> player = mPlayer.lock()) player->PlayNotify(status, time);
}

void QXSynchronizer::OnPlayerStarted() {
  const _QXTime64 t = GetCurrentQXTime64();
  TOV_TRACE("QXPlayer", 6, "kQXPlayStart: " << t.numerator << "/" << t.denominator);
  SendPlayNotify(kQXPlayStart, t);
}

void QXSynchronizer::OnPlayerStopped() {
  const _QXTime64 t = GetCurrentQXTime64();
  TOV_TRACE("QXPlayer", 6, "kQXPlayStop: " << t.numerator << "/" << t.denominator);
  // The final position is announced as a frame before the stop, so a host that follows frame
  // notifications ends at the place where playback ended.
  SendPlayNotify(kQXNextFrame, t);
  SendPlayNotify(kQXPlayStop, t);
}

void QXSynchronizer::OnScrubbingStarted() {
  const _QXTime64 t = GetCurrentQXTime64();
  TOV_TRACE("QXPlayer", 6, "kQXScrubStart: " << t.numerator << "/" << t.denominator);
  SendPlayNotify(kQXScrubStart, t);
}

void QXSynchronizer::OnScrubbingStopped() {
  const _QXTime64 t = GetCurrentQXTime64();
  TOV_TRACE("QXPlayer", 6, "kQXScrubStopped: " << t.numerator << "/" << t.denominator);
  SendPlayNotify(kQXScrubStopped, t);
}

void QXSynchronizer::ErrorCallback(int) {
  // Read before the pause, so the notification carries the position at which the error arrived. It
  // is sent after the state lock is released, because the host's handler may issue commands of its
  // own.
  const _QXTime64 t = GetCurrentQXTime64();
  {
    std::lock_guard<std::recursive_mutex> state(mStateMutex);
    const FrameworkPlayerPtr fw = GetFrameworkPlayer();
    if (fw && (fw->IsPlaying() || fw->IsStartPending())) PauseLocked(fw);
  }
  SendPlayNotify(kQXPlayerError, t);
}

}  // namespace Vistarix
