/*
 * Turns frame numbers into audio sample spans, requests each span for all tracks at once and
 * gathers the answers into one packet per frame. The prefetch source does this for a ring of
 * frames ahead of playback, RenderFrame for the single frame at the stream's position. Every
 * request has a fresh GUID, by which a completion recognises its frame or packet; answers to a
 * replaced or cancelled request are dropped. Completions share an Anchor or a Pending block with
 * their owner and so may arrive after it is gone. Neither block's mutex is held while the session
 * is asked to cancel.
 */
#include "render/QXSequenceVideoPlaybackStream.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "model/QXLayer.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Clock.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {

using tovcore::utility::Guid;
using tovplayer::VideoFrame;

// One frame's duration in seconds, in lowest terms; {0, 1} when the tick
// duration is unset or not positive.
boost::rational<int64_t> FrameDurationOf(const tovmediatypes::FrameRate& rate) {
  if (rate.IsUnset() || rate.GetTicks() <= 0) return boost::rational<int64_t>(0, 1);
  return tovmediatypes::TicksToRatioTime(rate.GetTicks());
}

// a x b / c in 128 bits, truncated and kept within 64 bits: frame numbers
// times rates of a frame duration that is not small overflow 64 bits.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  const __int128 v = __int128(a) * __int128(b) / __int128(c);
  if (v > __int128(INT64_MAX)) return INT64_MAX;
  if (v < __int128(INT64_MIN)) return INT64_MIN;
  return int64_t(v);
}

// Whole pixels of a layer size; a NaN or negative size is 0.
int32_t Pixels(float size) {
  // The negated test also catches NaN, which compares false with everything. On the next line
  // float(INT32_MAX) rounds up to 2147483648, so a size that reaches the cast fits in 32 bits.
  if (!(size > 0.0f)) return 0;
  return size >= float(INT32_MAX) ? INT32_MAX : int32_t(size);
}

QXLayerProperties DefaultProperties(const boost::shared_ptr<QXSequence>& sequence) {
  QXLayerProperties properties;
  QXLayerPropertyUpdate::GetDefaultProperties(properties, sequence ? sequence->GetSceneGraphWidth() : 0.0f,
                                              sequence ? sequence->GetSceneGraphHeight() : 0.0f);
  return properties;
}

boost::shared_ptr<QXRootLayer> RootOf(const boost::shared_ptr<VideoSequenceRenderSession>& session) {
  return session && session->GetSequence() ? session->GetSequence()->GetRootSceneGraph()
                                           : boost::shared_ptr<QXRootLayer>();
}

}  // namespace

// Called once per answer that has data, by both the prefetch and the single-frame completion, with
// the lock that guards the packet held. A packet whose transaction was released by Reset takes
// nothing. Whether mBinaryData is set decides if the update is filled from the properties alone or
// from the binary frame data.
void AddTrackUpdate(QXSequencePlayerPacket& packet, const RenderSpanRequest& request, const char* who) {
  if (!packet.mTransaction) return;
  const boost::shared_ptr<QXLayerPropertyUpdate> update = boost::make_shared<QXLayerPropertyUpdate>();
  const QXLayerProperties& properties = request.mLayerProperties;
  TOV_TRACE("QXVideo", 6,
            who << " (index, layer, mFramesFound): (" << request.mSlot << ", " << properties.mName << ", "
                << request.mHasData << ")");
  packet.mTransaction->AddUpdate(properties.mName, update);
  if (!properties.mBinaryData) {
    TOV_TRACE("QXVideo", 6, who << "::add layer(videoFrameDataRef,mLayerProperties): (" << update.get() << ")");
    update->SetLayerProperties(properties);
  } else {
    TOV_TRACE("QXVideo", 6,
              who << "::add (layerPropertyUpdateRef,mBinaryData): (" << update.get() << ", "
                  << properties.mBinaryData.get() << ")");
    update->SetLayerVideoFrameDataFromBinaryData(properties);
  }
}

// ---- the source ----

int32_t QXSequenceVideoPrefetchSource::RingSize(const boost::rational<int64_t>& frameDuration, double seconds) {
  // Without a usable frame duration the ring still gets one frame, so the frame array is never
  // empty. Otherwise a duration of 1001/30000 and 1.5 seconds give 29.97 x 1.5 = 44.96, hence 44
  // frames.
  if (frameDuration.numerator() <= 0) return 1;
  // In floating point: an integer division of the rate gives 0 frames below
  // 1 frame a second and 43 for 29.97.
  const double frames = std::floor(double(frameDuration.denominator()) / double(frameDuration.numerator()) * seconds);
  if (!(frames >= 1.0)) return 1;
  return frames >= double(kMaxRingFrames) ? kMaxRingFrames : int32_t(frames);
}

// First audio sample of frame f. With a duration of 1001/30000 and 48000 samples a second, frames
// 0, 1 and 2 start at 0, 1601 and 3203. A frame ends where the next one starts, so truncation
// makes spans differ by a sample (1601, then 1602) but leaves no gap or overlap and no drift.
int64_t QXSequenceVideoPrefetchSource::SpanStart(const boost::rational<int64_t>& frameDuration, int64_t sampleRate,
                                                 int64_t f) {
  return MulDiv(frameDuration.numerator() * f, sampleRate, frameDuration.denominator());
}

// Returns a single source for the whole sequence, because its requests cover all tracks; the audio
// side makes one source per track instead. Without a sequence the vector is empty.
tovplayer::PrefetchSourceVector<VideoFrame*> QXSequenceVideoPrefetchSource::GetPrefetchSourceVector(
    const boost::shared_ptr<QXSequence>& sequence) {
  tovplayer::PrefetchSourceVector<VideoFrame*> sources;
  if (!sequence) return sources;
  const boost::shared_ptr<ClipRenderOptions> options = sequence->GetRenderOptions(false);
  sources.push_back(Create(sequence->GetPlayerVideoRenderSession(options), 0, options));
  return sources;
}

QXSequenceVideoPrefetchSource* QXSequenceVideoPrefetchSource::Create(
    const boost::shared_ptr<VideoSequenceRenderSession>& session, int, const boost::shared_ptr<ClipRenderOptions>&) {
  QXSequenceVideoPrefetchSource* source = new QXSequenceVideoPrefetchSource;
  source->Initialize(session);
  return source;
}

QXSequenceVideoPrefetchSource::QXSequenceVideoPrefetchSource() : mAnchor(new Anchor) { mAnchor->mSource = this; }

void QXSequenceVideoPrefetchSource::Initialize(const boost::shared_ptr<VideoSequenceRenderSession>& session) {
  mRenderSession = session;
  if (!session) TOV_TRACE("QXVideo", 2, "QXSequenceVideoPrefetchSource: the sequence has no player video session");
  // Time is counted in units of 1/denominator second, so a frame is numerator units long: for
  // 1001/30000 the time scale is 30000 and a frame takes 1001 units. Without a session the
  // duration is 0/1, which gives a time scale of 1 and frames of length 0.
  mFrameDuration = session ? FrameDurationOf(session->GetVideoFrameRate()) : boost::rational<int64_t>(0, 1);
  mTimeScale = mFrameDuration.denominator();
  mSampleRate = session ? session->GetAudioSampleRatePerSecond() : 0;
  mCancellable = true;
  mSamplesPerFrame = mFrameDuration.numerator();
  const boost::rational<long long> duration = session ? session->GetDuration() : boost::rational<long long>(0);
  const double units = double(mTimeScale) * double(duration.numerator()) / double(duration.denominator());
  // A 10 second sequence at a time scale of 30000 lasts 300000 units. The upper limit keeps the
  // cast within 64 bits; a value outside the range counts as duration 0.
  mDuration = units > 0.0 && units < 9.2e18 ? int64_t(units) : 0;
  // The ready threshold equals the ring size, so it stands for a completely filled ring.
  mNumFrames = mReadyFrameThreshold = RingSize(mFrameDuration, mPrefetchSeconds);
  mFrames.reset(new VideoFrame[size_t(mNumFrames)]);
}

// Clearing mSource under the lock waits for a completion in progress and turns later ones into
// no-ops, before the frames they point to are freed. The requests are cancelled only after the
// lock is released.
QXSequenceVideoPrefetchSource::~QXSequenceVideoPrefetchSource() {
  {
    std::lock_guard<std::recursive_mutex> lock(mAnchor->mMutex);
    mAnchor->mSource = nullptr;
  }
  if (const boost::shared_ptr<VideoSequenceRenderSession> session = mRenderSession.lock())
    for (const Guid& g : RingGuids()) session->CancelRenderRequest(g);
}

// Copies the ids under the completion lock, so that callers can cancel them after it is released.
// Frames without a request have a null id and are skipped.
std::vector<Guid> QXSequenceVideoPrefetchSource::RingGuids() {
  std::vector<Guid> guids;
  std::lock_guard<std::recursive_mutex> lock(mAnchor->mMutex);
  for (int32_t i = 0; i < mNumFrames; ++i)
    if (!mFrames[size_t(i)].mRequestGuid.IsNull()) guids.push_back(mFrames[size_t(i)].mRequestGuid);
  return guids;
}

int64_t QXSequenceVideoPrefetchSource::GetNextFrame(VideoFrame** out) {
  int64_t f = GetNextFrameNumber();
  const int64_t endFrame = GetEndFrame();
  // The last frame is the last one that starts before the end. With 1001 units a frame and an end
  // frame of 10, a duration of 10010 makes 9 the last, since frame 10 would start exactly at the
  // end; a duration of 10011 makes it 10.
  const int64_t last = mSamplesPerFrame * endFrame >= GetDuration() ? endFrame - 1 : endFrame;
  // A step above 1 can jump over the last frame: going from 8 to 12 when the last is 9, the
  // request is moved back to 9. Once the current frame has reached the last one, the call returns
  // -1.
  if (f > last) {
    if (GetCurrentFrame() >= last) return -1;
    f = last;  // the last frame once, then nothing
    SetNextFrameNumber(f);
  }
  // Checked before the position and the ring index advance, so a call that finds the session gone
  // uses up no slot.
  const boost::shared_ptr<VideoSequenceRenderSession> session = mRenderSession.lock();
  if (!session) return -1;
  UpdateFramePosition();
  const uint64_t slot = mFrameIndex;
  mFrameIndex = slot + 1 >= uint64_t(mNumFrames) ? 0 : slot + 1;
  VideoFrame* frame = &mFrames[size_t(slot)];
  const boost::shared_ptr<QXRootLayer> root = RootOf(session);
  const Guid guid = Guid::CreateUnique();
  {
    // The slot may still have a request from its previous use. Replacing packet and GUID under the
    // completion lock means a late answer to that request finds a different GUID and is ignored,
    // so it cannot add its layers to the new frame.
    std::lock_guard<std::recursive_mutex> lock(mAnchor->mMutex);
    frame->Reset();
    frame->mFrameData = boost::make_shared<QXSequencePlayerPacket>(root);
    frame->mRequestGuid = guid;
    frame->mFrameNumber.store(f);
    frame->mRequestTime.store(int64_t(tovcore::clock::NowNanoseconds()));
  }

  RenderSpanRequest request;
  request.mAllTracks = true;
  request.mSlot = mFrameIndex;
  request.mStartSample = SpanStart(mFrameDuration, mSampleRate, f);
  request.mEndSample = SpanStart(mFrameDuration, mSampleRate, f + 1);
  const boost::shared_ptr<Anchor> anchor = mAnchor;
  // The callback keeps the anchor and the root alive by value. The frame is a bare pointer into
  // the source's ring and may be used only while mSource is set, which the lock keeps true for the
  // whole call.
  request.mCallback = [anchor, root, frame](RenderSpanRequest& done, QXRenderStatus status) {
    std::lock_guard<std::recursive_mutex> lock(anchor->mMutex);
    if (anchor->mSource) GetNextVideoFrameDone(done, status, root, frame);
  };
  request.mContext = this;
  request.mGuid = guid;
  request.mSkipWait = true;
  request.mLayerProperties = DefaultProperties(session->GetSequence());
  TOV_TRACE("QXVideo", 6, "GetNextFrame,time: " << request.mSlot << ", " << request.mStartSample);
  session->RequestSpanData(request);
  if (out) *out = frame;
  return f;
}

void GetNextVideoFrameDone(RenderSpanRequest& request, QXRenderStatus status,
                           const boost::shared_ptr<QXRootLayer>& root, VideoFrame* frame) {
  if (auto* source = static_cast<QXSequenceVideoPrefetchSource*>(request.mContext))
    source->OnVideoFrameRendered(request, status, root, frame);
}

void QXSequenceVideoPrefetchSource::OnVideoFrameRendered(const RenderSpanRequest& request, QXRenderStatus status,
                                                         const boost::shared_ptr<QXRootLayer>& root,
                                                         VideoFrame* frame) {
  // Drops answers that no longer belong to the frame: it was cancelled, its slot was given to
  // another request, or the request itself ended as cancelled.
  if (!frame || frame->mCancelled.load() == 1 || frame->mRequestGuid != request.mGuid || status == kQXRenderCancelled)
    return;
  auto* packet = dynamic_cast<QXSequencePlayerPacket*>(frame->mFrameData.get());
  if (!packet) return;
  // Data is added before the status is tested, because the final answer can carry an update as
  // well. Answers with any status but done leave the frame waiting for more.
  if (request.mHasData) AddTrackUpdate(*packet, request, "QXSequenceVideoPrefetchSource::OnVideoFrameRendered");
  if (status != kQXRenderDone) return;

  packet->mTransaction->mRootLayer = root;
  packet->SetFrameSize(Pixels(root ? root->mProperties.Property(kQXWidth) : 0.0f),
                       Pixels(root ? root->mProperties.Property(kQXHeight) : 0.0f));
  packet->mTransaction->DumpQXLayerTransaction();
  // Raised only after the updates, root and size are in the packet, so that a reader who sees the
  // flag finds them complete.
  frame->mDataReady.store(1);
  frame->mLatency = double(std::llabs(int64_t(tovcore::clock::NowNanoseconds()) - frame->mRequestTime.load())) / 1e9;
  const int64_t number = frame->mFrameNumber.load();
  const float speed = GetSpeed();
  const int64_t furthest = mFurthestReadyFrame.load();
  // Completions may come out of order: forwards, 5, 7, 6 leave the mark at 7, and backwards the
  // smallest number wins. Until a frame has been read, whichever completes last sets it.
  if ((speed > 0.0f && number > furthest) || (speed < 0.0f && number < furthest) || mLastFrameRead == -1)
    mFurthestReadyFrame.store(number);
  if (mSourceReadySent.load() != 1) mFramesFound.fetch_add(1);
  // Counts the completion and opens the engine's pre-roll gate at its target.
  FrameCompleted();
}

// The old run is cancelled first, so none of its answers can land in the ring once numbering
// restarts at slot 0.
void QXSequenceVideoPrefetchSource::Start(int64_t frame, int64_t step) {
  TOV_TRACE("QXVideo", 6, "Start: ");
  CancelFrames(true, mFrames.get());
  PrefetchSource<VideoFrame*>::Start(frame, step);
  mFramesFound.store(0);
  mFrameIndex = 0;
}

void QXSequenceVideoPrefetchSource::Stop() {
  TOV_TRACE("QXVideo", 6, "Stop: ");
  CancelFrames(false, mFrames.get());
  mRunning = false;
  mSourceReadySent.store(0);
  mFramesFound.store(0);
  mFrameIndex = 0;
}

// RingGuids has released the lock by the time the loop runs. The base class's cancel does take it,
// because it changes frames that completions read.
void QXSequenceVideoPrefetchSource::CancelFrames(bool clear, VideoFrame* frames) {
  TOV_TRACE("QXVideo", 6, "Enter CancelFrames ");
  // The session cancels with none of this source's locks held: its status-2
  // answers come back through the completion lock.
  if (const boost::shared_ptr<VideoSequenceRenderSession> session = mRenderSession.lock())
    for (const Guid& g : RingGuids()) session->CancelRenderRequest(g);
  {
    std::lock_guard<std::recursive_mutex> lock(mAnchor->mMutex);
    PrefetchSource<VideoFrame*>::CancelFrames(clear, frames);
  }
  TOV_TRACE("QXVideo", 6, "CancelFrames: ");
}

// ---- the stream ----

struct QXSequenceVideoPlaybackStream::Pending {
  mutable std::mutex mMutex;
  std::map<Guid, boost::shared_ptr<QXSequencePlayerPacket>> mPackets;
};

namespace {
// Hands out one half of the duration at a time, because the base constructor takes time scale and
// frame length as separate arguments. Without a sequence they are 1 and 0.
int64_t FrameDurationPart(const boost::shared_ptr<QXSequence>& sequence, bool denominator) {
  const boost::rational<int64_t> d =
      sequence ? FrameDurationOf(sequence->GetVideoFrameRate()) : boost::rational<int64_t>(0, 1);
  return denominator ? d.denominator() : d.numerator();
}
}  // namespace

QXSequenceVideoPlaybackStream::QXSequenceVideoPlaybackStream(const boost::shared_ptr<QXSequence>& sequence)
    : tovplayer::VideoPlaybackStream(FrameDurationPart(sequence, true), FrameDurationPart(sequence, false),
                                     QXSequenceVideoPrefetchSource::GetPrefetchSourceVector(sequence),
                                     sequence ? sequence->GetDurationInt64() : 0),
      mPending(new Pending) {
  if (sequence) mRenderSession = sequence->GetPlayerVideoRenderSession(sequence->GetRenderOptions(false));
}

// The ids are copied out first: a cancelled request's callback takes this same mutex, which is not
// recursive, so cancelling under it could deadlock.
QXSequenceVideoPlaybackStream::~QXSequenceVideoPlaybackStream() {
  std::vector<Guid> guids;
  {
    std::lock_guard<std::mutex> lock(mPending->mMutex);
    for (const auto& item : mPending->mPackets) guids.push_back(item.first);
  }
  if (const boost::shared_ptr<VideoSequenceRenderSession> session = mRenderSession.lock())
    for (const Guid& g : guids) session->CancelRenderRequest(g);
}

size_t QXSequenceVideoPlaybackStream::GetPendingFrameCount() const {
  std::lock_guard<std::mutex> lock(mPending->mMutex);
  return mPending->mPackets.size();
}

// The time argument is ignored; the frame comes from GetPosition. True means only that a request
// went out: the callback runs when the frame completes, and not at all if it is cancelled, for
// instance by the next RenderFrame.
bool QXSequenceVideoPlaybackStream::RenderFrame(const boost::rational<int64_t>&, const RenderFrameCallback& callback) {
  const boost::shared_ptr<VideoSequenceRenderSession> session = mRenderSession.lock();
  if (!session) return false;
  // A newer frame supersedes the single frames still outstanding; the
  // prefetch requests go on, so scrubbing never stalls the ring.
  std::vector<Guid> earlier;
  {
    std::lock_guard<std::mutex> lock(mPending->mMutex);
    for (const auto& item : mPending->mPackets) earlier.push_back(item.first);
  }
  for (const Guid& g : earlier) session->CancelRenderRequest(g);

  const int64_t rate = session->GetAudioSampleRatePerSecond();
  const int64_t timeScale = GetTimeScale();
  if (timeScale <= 0) return false;
  const int64_t position = GetPosition();
  RenderSpanRequest request;
  request.mAllTracks = true;
  request.mGuid = Guid::CreateUnique();
  request.mSlot = 0;
  // The frame at the stream's position, the same span a prefetched frame
  // there asks for (end exclusive).
  request.mStartSample = MulDiv(position, rate, timeScale);
  // At position 1001, with a frame length of 1001, a time scale of 30000 and 48000 samples a
  // second, the span is 1601 to 3203, which is what SpanStart gives for frame 1.
  request.mEndSample = MulDiv(position + GetSampleSize(), rate, timeScale);
  request.mContext = this;
  request.mSkipWait = true;
  request.mLayerProperties = DefaultProperties(session->GetSequence());
  {
    // The packet must be registered before the request is sent, since a completion that finds no
    // packet for its GUID is dropped.
    std::lock_guard<std::mutex> lock(mPending->mMutex);
    mPending->mPackets[request.mGuid] = boost::make_shared<QXSequencePlayerPacket>(RootOf(session));
  }
  const boost::shared_ptr<Pending> pending = mPending;
  request.mCallback = [pending, callback, rate](RenderSpanRequest& done, QXRenderStatus status) {
    OnSingleVideoFrameRenderedSync(pending, callback, rate, done, status);
  };
  TOV_TRACE("QXVideo", 6, "RenderFrame(),index,mStartSample: " << request.mSlot << ", " << request.mStartSample);
  session->RequestSpanData(request);
  return true;
}

// Static, and works on the shared block alone, so it never touches a stream that may be gone.
// Updates are added under the mutex, which keeps answers arriving on several threads from changing
// one transaction at once.
void QXSequenceVideoPlaybackStream::OnSingleVideoFrameRenderedSync(const boost::shared_ptr<Pending>& pending,
                                                                   const RenderFrameCallback& callback, int64_t rate,
                                                                   RenderSpanRequest& request, QXRenderStatus status) {
  TOV_TRACE("QXVideo", request.mHasData ? 6 : 7,
            "OnSingleVideoFrameRenderedSync: (ID, mFramesFound, mBinarydata) : ("
                << request.mLayerProperties.mName << ", " << request.mHasData << ", "
                << request.mLayerProperties.mBinaryData.get() << ")");
  boost::shared_ptr<QXSequencePlayerPacket> packet;
  {
    std::lock_guard<std::mutex> lock(pending->mMutex);
    const auto it = pending->mPackets.find(request.mGuid);
    if (it == pending->mPackets.end()) return;
    if (status == kQXRenderCancelled) {
      pending->mPackets.erase(it);
      return;
    }
    if (request.mHasData)
      AddTrackUpdate(*it->second, request, "QXSequenceVideoPlaybackStream::OnSingleVideoFrameRenderedSync");
    if (status != kQXRenderDone) return;
    // Taking the packet out of the map ensures the callback runs at most once per request. It is
    // called after the mutex is released, so it may itself call RenderFrame.
    packet = it->second;
    pending->mPackets.erase(it);
  }
  TOV_TRACE("QXVideo", 6,
            "OnSingleVideoFrameRenderedSync: (kQXRenderDone), count= " << packet->mTransaction->mLayerUpdates.size());
  packet->mTransaction->DumpQXLayerTransaction();
  // The time is the span's start in seconds, taken from the truncated sample number: frame 1 above
  // reports 1601/48000, not exactly 1001/30000.
  const boost::rational<int64_t> time =
      rate > 0 ? boost::rational<int64_t>(request.mStartSample, rate) : boost::rational<int64_t>(0);
  if (callback) callback(packet, time);
}

}  // namespace Vistarix
