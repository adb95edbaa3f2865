/*
 * Fans an all-tracks request out into one sub-request per participating track and merges the
 * answers into one ordered series of callbacks. RequestSpanData registers a copy of the request
 * under its GUID; each track's answer then enters TrackDone, which counts it, queues it and has
 * DeliverLocked call the caller with no lock held. Cancelling or replacing a request closes that
 * same registered record, so later track answers are dropped. Initialize has to run before any
 * request, since it builds the track sessions and sets the sample rate. A factory installed at
 * load time gives the model its options, sessions and players.
 */
#include "render/SequenceRenderSession.h"

#include <algorithm>

#include "base/MyTimer.h"
#include "media/QXClipMediaCache.h"
#include "base/VistaroErrorManager.h"
#include "model/ClipRenderOptions.h"
#include "model/QXSequenceRenderFactory.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "render/ClipRenderOptions.h"
#include "render/TrackRenderSession.h"
#include "tovcore/DebugDatabase.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovplayer/PlayerFactory.h"

namespace Vistarix {

namespace {
using tovcore::utility::Guid;

// The counter is atomic because sessions may be built on several threads at once. The first
// session gets 1, the next 2, so no two share a key.
uint64_t NewMediaCacheKey() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

// What the model asks of the render folder: options and sessions. Installed
// when the library loads.
class SequenceRenderFactory : public QXSequenceRenderFactory {
 public:
  boost::shared_ptr<ClipRenderOptions> MakeAudioOptions(const corvane::AudioRenderOptions& options) override {
    return boost::shared_ptr<ClipRenderOptions>(new ClipAudioRenderOptions(options));
  }
  boost::shared_ptr<ClipRenderOptions> MakeVideoOptions(const corvane::VideoRenderOptions& options) override {
    return boost::shared_ptr<ClipRenderOptions>(new ClipVideoRenderOptions(options));
  }
  boost::shared_ptr<VideoSequenceRenderSession> CreateVideoSession(
      const StatusCallback& callback, const boost::shared_ptr<QXSequence>& sequence,
      const boost::shared_ptr<ClipRenderOptions>& options) override {
    return VideoSequenceRenderSession::Create(callback, sequence, options);
  }
  boost::shared_ptr<AudioSequenceRenderSession> CreateAudioSession(const StatusCallback& callback,
                                                                   const boost::shared_ptr<QXSequence>& sequence,
                                                                   const boost::shared_ptr<ClipRenderOptions>& options,
                                                                   unsigned long requestSize) override {
    return AudioSequenceRenderSession::Create(callback, sequence, options, true, requestSize);
  }
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(const boost::shared_ptr<QXSequence>& sequence,
                                                       bool audioOnly) override {
    return tovplayer::PlayerFactory::QXSequenceCreate(sequence, audioOnly);
  }
};

// The variable exists only for its initializer, which installs the factory during static
// initialization.
[[maybe_unused]] const bool sFactoryInstalled = [] {
  QXSequenceRenderFactory::Install(boost::shared_ptr<QXSequenceRenderFactory>(new SequenceRenderFactory));
  return true;
}();

// The model gives the duration of one sample in ticks, not a rate: 5292000 ticks come out as 48000
// samples a second. The cast drops any fraction.
long long SampleRateOf(QXSequence& sequence) {
  const tovmediatypes::FrameRate duration = sequence.GetAudioSampleRate();
  // The result 0 stands for no usable rate. RequestSpanData tests for it before it divides.
  if (duration.IsUnset() || duration.GetTicks() <= 0) {
    TOV_TRACE("QXVideo", 2,
              "SequenceRenderSession: the sequence has no audio sample duration (" << duration.GetTicks()
                                                                                   << " ticks); sample rate 0");
    return 0;
  }
  return (long long)duration.GetRate();
}
}  // namespace

SequenceRenderSession::SequenceRenderSession()
    : mPerformanceTimers(tovcore::debug::GetBool("TAMU_EnablePerformanceTimers", false)),
      mMediaCacheKey(NewMediaCacheKey()) {}

SequenceRenderSession::~SequenceRenderSession() = default;

// This is kept out of the constructor because it calls the pure virtual GetMediaType and hands the
// tracks a shared pointer to the session, and neither is possible while the base class is being
// built.
void SequenceRenderSession::Initialize(const StatusCallback& statusCallback, boost::shared_ptr<QXSequence> sequence,
                                       boost::shared_ptr<SequenceRenderSession> self,
                                       boost::shared_ptr<ClipRenderOptions> options, unsigned long requestSize) {
  mStatusCallback = statusCallback;
  mSequence = sequence;
  mTracks.clear();
  mReadyTracks = 0;
  mSampleRate = sequence ? SampleRateOf(*sequence) : 0;
  // An audio session counts samples at the rate its clips render at: the
  // options' own (an export may ask another rate than the sequence's), so
  // that consecutive spans are consecutive samples of the clips.
  const long long optionsRate = options && GetMediaType() == kQXMediaTypeAudio ? options->GetSampleRate() : 0;
  // With options at 44100 and a sequence at 48000, an audio session counts spans at 44100. A video
  // session, or options with a rate of 0, stays with the sequence's rate.
  if (optionsRate > 0) mSampleRate = optionsRate;
  const std::vector<boost::shared_ptr<QXTrack>> tracks =
      sequence ? sequence->GetTracks() : std::vector<boost::shared_ptr<QXTrack>>();
  // Set before the first track is created, because each ready notice is compared with it. Were it
  // still 0 with three tracks, the counts 1, 2 and 3 would never match and the status callback
  // would not be called.
  mExpectedTracks = int32_t(tracks.size());
  for (const auto& track : tracks)
    mTracks.push_back(TrackRenderSession::Create(track, self, options, requestSize, mSampleRate));
  // Without tracks there is nothing to wait for: the sequence is ready.
  if (tracks.empty() && mStatusCallback) mStatusCallback(kQXSuccess);
}

// The increment and the value compared are one atomic step, so just one notice sees the full count
// even if several arrive together.
void SequenceRenderSession::NotifyTrackRenderSessionReady() {
  if (++mReadyTracks == mExpectedTracks && mStatusCallback) mStatusCallback(kQXSuccess);
}

tovmediatypes::FrameRate SequenceRenderSession::GetVideoFrameRate() const {
  return mSequence ? mSequence->GetVideoFrameRate() : tovmediatypes::FrameRate();
}

boost::rational<long long> SequenceRenderSession::GetDuration() const {
  return mSequence ? mSequence->GetDuration() : boost::rational<long long>(0);
}

bool SequenceRenderSession::HasVideo() const {
  if (!mSequence) return false;
  return mSequence->ReadSourceInfo().hasVideo != 0;
}

// Since mTrackIndex defaults to -1, a one-track request whose index was never set gets null here.
boost::shared_ptr<TrackRenderSession> SequenceRenderSession::GetTrack(int index) const {
  if (index < 0 || size_t(index) >= mTracks.size()) return boost::shared_ptr<TrackRenderSession>();
  return mTracks[size_t(index)];
}

size_t SequenceRenderSession::GetRegisteredRequestCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests.size();
}

// One-track requests go straight to their track and are not registered, so CancelRenderRequest
// does not find them. In either case the callback may run before this returns.
void SequenceRenderSession::RequestSpanData(RenderSpanRequest& request) {
  // The window position is in seconds: start sample 96000 at 48000 samples a second gives 2.0.
  if (mSequence && mSampleRate > 0) {
    if (const boost::shared_ptr<QXClipMediaCache> cache = QXClipMediaCache::Of(*mSequence))
      cache->SetCacheWindow(double(request.mStartSample) / double(mSampleRate));
  }
  const QXMediaType mediaType = GetMediaType();
  if (!request.mAllTracks) {
    const boost::shared_ptr<TrackRenderSession> track = GetTrack(request.mTrackIndex);
    if (track) return track->RequestSpanData(track, request, mediaType);
    TOV_TRACE("QXVideo", 1,
              "SequenceRenderSession::RequestSpanData: no track " << request.mTrackIndex << " of " << mTracks.size());
    // The answer goes out in a copy, so the caller's record keeps its mHasData.
    RenderSpanRequest result = request;
    result.mHasData = false;
    if (result.mCallback) result.mCallback(result, kQXRenderDone);
    return;
  }

  MyTimer timer;
  if (mPerformanceTimers) timer.Start();
  // Each sub-request's callback holds this pointer, which keeps the session alive until the last
  // of them is gone.
  const boost::shared_ptr<SequenceRenderSession> self = shared_from_this();

  // Which tracks take part, all counted before any sub-request is sent: a
  // sub-request may complete inside its track's RequestSpanData.
  const RegisteredPtr registered(new Registered);
  registered->mRequest = request;
  for (size_t i = 0; i < mTracks.size(); ++i) {
    // Every video track with a clip takes part, over its clips or not: one
    // without a clip over the span still sets its layer as its nearest clip
    // leaves it, since the layer tree keeps whatever was drawn last.
    if (mediaType == kQXMediaTypeVideo && mTracks[i]->GetClipMixers().empty()) continue;
    // The track index is stored because skipped tracks leave gaps: of video tracks 0, 1 and 2 with
    // no clips on track 1, the entries are 0 and 2 and the pending count is 2. The GUID lets
    // Cancel stop just this sub-request.
    registered->mSubRequests.emplace_back(int(i), Guid::CreateUnique());
  }
  registered->mRequest.mPendingTracks = int32_t(registered->mSubRequests.size());

  if (registered->mSubRequests.empty()) {
    request.mHasData = false;
    if (request.mCallback) request.mCallback(request, kQXRenderDone);
  } else {
    RegisteredPtr replaced;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // For a GUID not yet in the map this creates a null entry, so the swap leaves replaced null
      // unless an earlier request was there.
      RegisteredPtr& slot = mRequests[request.mGuid];
      replaced.swap(slot);
      slot = registered;
    }
    // A request under a GUID still in flight takes its place; the earlier
    // one is forgotten without a callback.
    if (replaced) {
      // Taken only after the session's lock is released. The lock order puts a request's lock
      // before the session's, so nesting them here would invert it.
      std::lock_guard<std::mutex> lock(replaced->mMutex);
      replaced->mClosed = true;
      replaced->mQueue.clear();
    }
    for (const auto& item : registered->mSubRequests) {
      RenderSpanRequest sub = request;
      sub.mParentGuid = request.mGuid;
      sub.mGuid = item.second;
      sub.mSavedContext = request.mContext;
      sub.mContext = nullptr;
      // The track's status is ignored because TrackDone derives the caller's status from the
      // pending count. Holding the registered record here lets a late answer still find mClosed
      // after the map entry is gone.
      sub.mCallback = [self, registered](RenderSpanRequest& done, QXRenderStatus) {
        self->TrackDone(registered, done);
      };
      const boost::shared_ptr<TrackRenderSession>& track = mTracks[size_t(item.first)];
      track->RequestSpanData(track, sub, mediaType);
    }
  }

  if (mPerformanceTimers) {
    timer.Stop();
    TOV_TRACE("QXVideo", 5,
              "SequenceRenderSession::RequestSpanData perfTimer: " << float(timer.GetElapsedTime() * 1000.0f) << "ms");
  }
}

// With three tracks the count runs 2, 1, 0. If the first has data it is reported as
// kQXRenderTrackDone, a second without data is counted but not reported, and the third is reported
// as kQXRenderDone even without data.
void SequenceRenderSession::TrackDone(const RegisteredPtr& registered, RenderSpanRequest& subRequest) {
  // The caller sees its own request again.
  subRequest.mContext = subRequest.mSavedContext;
  subRequest.mGuid = subRequest.mParentGuid;
  bool last = false;
  {
    std::unique_lock<std::mutex> lock(registered->mMutex);
    if (registered->mClosed) return;  // cancelled or replaced: dropped
    const int32_t pending = --registered->mRequest.mPendingTracks;
    // A track the media link failed fails the whole request, whichever
    // track completes it.
    if (subRequest.mMediaFailed) registered->mRequest.mMediaFailed = true;
    // The failure is passed on to each later record. Records queued before it keep false, so only
    // the final record speaks for all tracks.
    subRequest.mMediaFailed = registered->mRequest.mMediaFailed;
    if (pending > 0) {
      if (!subRequest.mHasData) return;  // a track without data is not reported
      registered->mQueue.emplace_back(subRequest, kQXRenderTrackDone);
    } else {
      registered->mQueue.emplace_back(subRequest, kQXRenderDone);
      last = true;
    }
    DeliverLocked(registered, lock);
  }
  // Forget takes the session's lock, so it runs after the request's lock is released. The thread
  // that counted the last track does this even when another thread is delivering the records.
  if (last) Forget(registered);
}

// The queue and mDelivering change only under the request's lock. A thread that queues a record
// and finds mDelivering set can therefore leave: the delivering thread looks at the queue again
// before it clears the flag.
void SequenceRenderSession::DeliverLocked(const RegisteredPtr& registered, std::unique_lock<std::mutex>& lock) {
  if (registered->mDelivering) return;  // the thread delivering takes this record too
  registered->mDelivering = true;
  // The callback comes from the registered request because the queued records still carry the
  // sub-request's own, which would lead back into TrackDone.
  const RenderSpanRequest::Callback& callback = registered->mRequest.mCallback;
  // A cancel empties the queue; the final record is always the last one.
  while (!registered->mQueue.empty()) {
    // Moved out before unlocking, since a cancel may clear the queue while the callback runs and a
    // reference into it would dangle.
    std::pair<RenderSpanRequest, QXRenderStatus> item = std::move(registered->mQueue.front());
    registered->mQueue.pop_front();
    if (item.second == kQXRenderDone) registered->mClosed = true;  // a cancel now finds it complete
    // The mutex is not recursive, so a callback that cancels its own request would deadlock if the
    // lock were still held.
    lock.unlock();
    if (callback) callback(item.first, item.second);
    lock.lock();
  }
  registered->mDelivering = false;
}

void SequenceRenderSession::Forget(const RegisteredPtr& registered) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = mRequests.find(registered->mRequest.mGuid);
  // The pointer is compared as well as the GUID: a newer request may have taken the same GUID, and
  // its entry must stay.
  if (it != mRequests.end() && it->second == registered) mRequests.erase(it);
}

// Whoever sets mClosed first under the lock owns the final callback, so a cancel racing with
// another cancel or with the last track yields just one. Callers take the request out of the map
// beforehand.
void SequenceRenderSession::Cancel(const RegisteredPtr& registered) {
  {
    std::lock_guard<std::mutex> lock(registered->mMutex);
    if (registered->mClosed) return;
    registered->mClosed = true;
    registered->mQueue.clear();
  }
  // The tracks stop working on it; their late answers are dropped.
  for (const auto& item : registered->mSubRequests)
    if (const boost::shared_ptr<TrackRenderSession> track = GetTrack(item.first)) track->CancelTask(item.second);
  if (registered->mRequest.mCallback) {
    // No lock is needed for the copy: once mClosed is set, TrackDone returns before it writes to
    // mRequest.
    RenderSpanRequest record = registered->mRequest;
    record.mCallback(record, kQXRenderCancelled);
  }
}

void SequenceRenderSession::CancelRenderRequest(const Guid& guid) {
  RegisteredPtr registered;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mRequests.find(guid);
    if (it == mRequests.end()) return;
    // The entry leaves the map under the session's lock, but Cancel runs without it, as it takes
    // the request's lock and calls back. A second cancel of the same GUID finds nothing.
    registered.swap(it->second);
    mRequests.erase(it);
  }
  Cancel(registered);
}

void SequenceRenderSession::CancelTrackTasks(int track) {
  if (track != -1) {
    if (const boost::shared_ptr<TrackRenderSession> t = GetTrack(track))
      t->CancelTrackTasks();
    else
      TOV_TRACE("QXVideo", 1, "SequenceRenderSession::CancelTrackTasks: no track " << track);
    return;
  }
  std::map<Guid, RegisteredPtr> requests;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // One-track requests are not in the map, so they alone do not get past this test.
    if (mRequests.empty()) return;
    // Emptying the map in one step lets the callbacks below register new requests without
    // disturbing the loop over the old ones.
    requests.swap(mRequests);
  }
  for (const auto& item : requests) Cancel(item.second);
  for (const auto& t : mTracks) t->CancelTrackTasks();
}

// Reads mTracks without a lock, which relies on the vector changing only in Initialize.
void SequenceRenderSession::MixBuffer(int track, int64_t start, int64_t count, float** dest, float** src) {
  if (track < 0 || size_t(track) >= mTracks.size()) return;
  mTracks[size_t(track)]->MixBuffer(start, count, dest, src);
}

// ---- the two flavours ----

boost::shared_ptr<AudioSequenceRenderSession> AudioSequenceRenderSession::Create(
    const StatusCallback& statusCallback, boost::shared_ptr<QXSequence> sequence,
    boost::shared_ptr<ClipRenderOptions> options, bool, unsigned long requestSize) {
  // The shared pointer has to exist before Initialize, which passes it to the tracks. The status
  // callback can run inside that call, before the caller has received the session.
  boost::shared_ptr<AudioSequenceRenderSession> self(new AudioSequenceRenderSession);
  self->Initialize(statusCallback, sequence, self, options, requestSize);
  return self;
}

boost::shared_ptr<VideoSequenceRenderSession> VideoSequenceRenderSession::Create(
    const StatusCallback& statusCallback, boost::shared_ptr<QXSequence> sequence,
    boost::shared_ptr<ClipRenderOptions> options) {
  boost::shared_ptr<VideoSequenceRenderSession> self(new VideoSequenceRenderSession);
  // Video callers give no block size, so the tracks are built with a fixed request size of 1.
  self->Initialize(statusCallback, sequence, self, options, 1);
  return self;
}

}  // namespace Vistarix
