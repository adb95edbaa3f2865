/*
 * Turns a sequence's audio tracks into sample frames and mixes them for the audio device. A source
 * per track with audio hands out ring slots at once and asks the render session to fill them; the
 * completion callback finds its source through a locked anchor and matches the slot by request
 * guid. As frames complete, the sources count themselves in a shared gate, and the one that
 * completes the count posts the ready signal. The stream then pulls every queue for the same
 * position and adds what it gets to one mix buffer. A track that misses its data resets the gate
 * and asks its queue to reset.
 */
#include "render/QXAudioPlaybackStream.h"

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>

#include "model/ClipEntry.h"
#include "model/ClipRenderOptions.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Clock.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {

using tovplayer::AudioFrame;

// The sequence's player audio session for its audio options, made when
// there is none yet.
boost::shared_ptr<AudioSequenceRenderSession> PlayerAudioSession(QXSequence& sequence,
                                                                 const boost::shared_ptr<ClipRenderOptions>& options) {
  boost::shared_ptr<AudioSequenceRenderSession> session = sequence.GetPlayerAudioRenderSession(options);
  // Without options nothing is created and the answer can be null; the users of the session lock a
  // weak pointer and skip their calls when it is empty.
  if (!session && options)
    session = sequence.CreatePlayerAudioRenderSession(QXSequence::RenderStatusCallback(), options, true);
  return session;
}

// Entry kinds are bit flags, so an entry counts as audio even when other bits are set; null
// entries are skipped.
bool HasAudioEntry(const QXTrack& track) {
  for (const auto& item : track.GetClipEntries())
    if (item.second && (item.second->mKind & kQXClipEntryAudio)) return true;
  return false;
}

}  // namespace

// ---- sources ----

tovplayer::PrefetchSourceVector<AudioFrame*> QXSequenceAudioPrefetchSource::GetPrefetchSourceVector(
    const boost::shared_ptr<QXSequence>& sequence, const boost::shared_ptr<QXAudioTrackGate>& gate) {
  tovplayer::PrefetchSourceVector<AudioFrame*> sources;
  if (!sequence) return sources;
  const boost::shared_ptr<ClipRenderOptions> options = sequence->GetRenderOptions(true);
  if (!options) {
    TOV_TRACE("QXAudio", 1, "QXSequenceAudioPrefetchSource: the sequence has no audio render options; no sources");
    gate->SetTracks(0);
    gate->Reset();
    return sources;
  }
  const boost::shared_ptr<AudioSequenceRenderSession> session = PlayerAudioSession(*sequence, options);
  const boost::rational<long long> d = sequence->GetDuration();
  const boost::rational<int64_t> duration(int64_t(d.numerator()), int64_t(d.denominator()));
  const std::vector<boost::shared_ptr<QXTrack>> tracks = sequence->GetTracks();
  // The source keeps the index in the full track list, not its place among the sources. With audio
  // on tracks 0 and 2 only, two sources are made, numbered 0 and 2, and the gate expects 2.
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i] && HasAudioEntry(*tracks[i])) sources.push_back(Create(session, int(i), options, duration, gate));
  gate->SetTracks(int32_t(sources.size()));
  gate->Reset();
  return sources;
}

QXSequenceAudioPrefetchSource* QXSequenceAudioPrefetchSource::Create(
    const boost::shared_ptr<AudioSequenceRenderSession>& session, int track,
    const boost::shared_ptr<ClipRenderOptions>& options, const boost::rational<int64_t>& duration,
    const boost::shared_ptr<QXAudioTrackGate>& gate) {
  QXSequenceAudioPrefetchSource* source = new QXSequenceAudioPrefetchSource;
  source->Initialize(session, track, options, duration, gate);
  return source;
}

void QXSequenceAudioPrefetchSource::Initialize(const boost::shared_ptr<AudioSequenceRenderSession>& session, int track,
                                               const boost::shared_ptr<ClipRenderOptions>& options,
                                               const boost::rational<int64_t>& duration,
                                               const boost::shared_ptr<QXAudioTrackGate>& gate) {
  mRenderSession = session;
  mTrackNumber = track;
  mGate = gate ? gate : boost::shared_ptr<QXAudioTrackGate>(new QXAudioTrackGate);
  // Without this flag the base's CancelFrames returns at once, and the source would not be taken
  // as asynchronous.
  mCancellable = true;
  if (options) {
    mNumChannels = std::max(0, options->GetNumChannels());
    mSampleRate = std::max<long long>(0, options->GetSampleRate());
    const std::vector<tovmediatypes::AudioChannelDescription> layout = options->GetAudioChannelLayout();
    mChannelLayout.assign(layout.begin(), layout.end());
  }
  mSamplesPerFrame = kSamplesPerFrame;
  mNumFrames = kRingFrames;
  mReadyFrameThreshold = kReadyThreshold;
  const double seconds =
      duration.denominator() != 0 ? double(duration.numerator()) / double(duration.denominator()) : 0;
  const double samples = double(mSampleRate) * seconds;
  // At 48000 Hz, 2.5 seconds give 120000 samples. The upper bound lies just under the int64
  // maximum, so the cast cannot overflow; a duration that is zero, negative or too long becomes 0.
  mDuration = samples > 0.0 && samples < 9.2e18 ? int64_t(samples) : 0;
  // The base steps through this array as AudioFrame elements, so the derived frame type must keep
  // exactly that size.
  mFrames = new QXSequenceAudioFrame[size_t(mNumFrames)];
  mBuffers.resize(size_t(mNumFrames));
  for (int32_t i = 0; i < mNumFrames; ++i) {
    Frames()[i].Reset();
    mBuffers[size_t(i)].Reset(kSamplesPerFrame, int64_t(mChannelLayout.size()));
  }
}

QXSequenceAudioPrefetchSource::QXSequenceAudioPrefetchSource()
    : mAnchor(new Anchor), mInterrupted(boost::make_shared<std::atomic<bool>>(false)) {
  mAnchor->mSource = this;
}

QXSequenceAudioPrefetchSource::~QXSequenceAudioPrefetchSource() {
  {
    // Taking the lock waits for a completion callback that is already inside; a later one finds a
    // null source and leaves this object alone.
    std::lock_guard<std::mutex> lock(mAnchor->mMutex);
    mAnchor->mSource = nullptr;
  }
  // Once this returns no fill task writes into the buffers any more.
  if (const boost::shared_ptr<AudioSequenceRenderSession> session = mRenderSession.lock())
    session->CancelTrackTasks(mTrackNumber);
  // Freed as the type they were made with; the base then finds none.
  delete[] Frames();
  mFrames = nullptr;
}

// Hands out the next ring slot before its samples exist; the caller must wait for the frame's
// mDataReady. The number is read before UpdateFramePosition, which would otherwise already have
// moved it one step on.
int64_t QXSequenceAudioPrefetchSource::GetNextFrame(AudioFrame** out) {
  const int64_t f = GetNextFrameNumber();
  const int64_t n = int64_t(mChannelLayout.size());
  UpdateFramePosition();
  const uint64_t slot = mFrameIndex;
  mFrameIndex = slot + 1 >= uint64_t(mNumFrames) ? 0 : slot + 1;
  QXSequenceAudioFrame& frame = Frames()[slot];
  tovplayer::ScopedAudioBuffer& buffer = mBuffers[size_t(slot)];
  tovcore::utility::Guid guid = tovcore::utility::Guid::CreateUnique();
  {
    // DoFrameReady compares guids under this same lock, so a late answer sees either the old
    // request or the complete new one, never a half-filled frame.
    std::lock_guard<std::mutex> lock(mAnchor->mMutex);
    frame.Reset();
    frame.mChannels = buffer.GetBuffers();
    frame.mNumChannels = n;
    frame.mFrameNumber.store(f);
    frame.mRequestGuid = guid;
    frame.mRequestTime.store(int64_t(tovcore::clock::NowNanoseconds()));
  }
  // Clears what the slot's previous frame left, so old samples do not remain where the fill writes
  // nothing.
  buffer.Clear(kSamplesPerFrame);
  if (out) *out = &frame;

  RenderSpanRequest request;
  request.mAllTracks = false;
  request.mTrackIndex = mTrackNumber;
  request.mSlot = slot;
  request.mBuffers = frame.mChannels;
  // The end equals the start of the following frame. Were a frame 1024 samples, frame 3 would ask
  // for 3072 to 4096.
  request.mStartSample = kSamplesPerFrame * f;
  request.mEndSample = kSamplesPerFrame * (f + 1);
  const boost::shared_ptr<Anchor> anchor = mAnchor;
  // The callback shares ownership of the anchor, so the mutex outlives the source. The raw pointer
  // in mContext may be used only after mSource was found set under this lock.
  request.mCallback = [anchor](RenderSpanRequest& done, QXRenderStatus status) {
    std::lock_guard<std::mutex> lock(anchor->mMutex);
    if (anchor->mSource) GetNextFrameDone(done, status);
  };
  request.mContext = this;
  request.mGuid = guid;
  request.mInterrupted = mInterrupted;
  TOV_TRACE("QXAudio", 6,
            "RequestSpanData: " << request.mStartSample << " : " << request.mTrackIndex << ", " << request.mSlot);
  const boost::shared_ptr<AudioSequenceRenderSession> session = mRenderSession.lock();
  if (!session) return -1;
  // Called with the anchor's lock released: that mutex is not recursive, so a callback run inside
  // this call would deadlock on it.
  session->RequestSpanData(request);
  return f;
}

void GetNextFrameDone(RenderSpanRequest& request, QXRenderStatus) {
  TOV_TRACE("QXAudio", 6,
            "FrameReady: " << request.mStartSample << " : " << request.mTrackIndex << ", " << request.mSlot);
  if (auto* source = static_cast<QXSequenceAudioPrefetchSource*>(request.mContext)) source->DoFrameReady(request);
}

void QXSequenceAudioPrefetchSource::DoFrameReady(const RenderSpanRequest& request) {
  QXSequenceAudioFrame* frame = GetFrame(int32_t(request.mSlot));
  if (!frame || request.mSlot >= uint64_t(mNumFrames)) return;
  // The slot was handed out again since: this answer is for an old frame.
  if (frame->mRequestGuid != request.mGuid) return;
  FrameReady(*frame);
}

// Runs under the anchor's lock, taken by the request's callback. It publishes the frame, then
// decides whether this source has enough frames to count itself in the gate.
void QXSequenceAudioPrefetchSource::FrameReady(QXSequenceAudioFrame& frame) {
  if (frame.mCancelled.load() == 1) return;
  TOV_TRACE("QXAudio", 6, "FrameReady: set mDataReady " << mTrackNumber);
  // Set before FrameCompleted, which may open the pre-roll gate: whoever that wakes must find the
  // frame ready.
  frame.mDataReady.store(1);
  const int64_t now = int64_t(tovcore::clock::NowNanoseconds());
  frame.mLatency = double(std::llabs(now - frame.mRequestTime.load())) / 1e9;
  FrameCompleted();
  // Once the signal is out, further completions are not counted until Start or Stop clears the
  // flag.
  if (mSourceReadySent.load() == 1) return;
  const int32_t ready = mFramesReady.fetch_add(1) + 1;
  // In a long play range only the completion that exactly meets the threshold passes. Were the
  // threshold 8 and the range 3 frames, the third completion would pass, and so would each one
  // after it.
  if (ready != mReadyFrameThreshold && ready < GetPlayRangeInFrames()) return;
  // Each source counts itself once a round: with a short play range every
  // later frame meets the condition again, and one source alone would
  // complete the count.
  const int64_t round = mGate->GetRound();
  if (mCountedRound.exchange(round) == round) return;
  // A source whose count does not complete the gate ends here, so the signal comes from the one
  // that does.
  if (!mGate->CountOne()) return;
  TOV_TRACE("QXAudio", 6, "SendSourceReadySignal " << mTrackNumber);
  SendSourceReadySignal();
}

// The interrupt flag is lowered first so that the new run's requests may wait again. Old frames
// are reset before the base sets the new position, and the ring restarts at slot 0.
void QXSequenceAudioPrefetchSource::Start(int64_t frame, int64_t step) {
  mInterrupted->store(false);
  CancelFrames(true, mFrames);
  tovplayer::AudioPrefetchSource::Start(frame, step);
  mFramesReady.store(0);
  mFrameIndex = 0;
}

void QXSequenceAudioPrefetchSource::Stop() {
  TOV_TRACE("QXAudio", 6, "Stop " << mTrackNumber);
  // Without clear, unfinished frames stay marked as cancelled, so late answers are dropped; the
  // next Start resets them.
  CancelFrames(false, mFrames);
  mRunning = false;
  mSourceReadySent.store(0);
  mFramesReady.store(0);
  TOV_TRACE("QXAudio", 6, "Stopped " << mTrackNumber);
}

// Lock order is mCancelMutex, then the anchor's mutex, then the base's mCancelLock. The anchor's
// mutex keeps callbacks from reading guids and flags while the base changes them.
void QXSequenceAudioPrefetchSource::CancelFrames(bool clear, AudioFrame* frames) {
  TOV_TRACE("QXAudio", 6, "Enter CancelFrames " << mTrackNumber);
  {
    std::lock_guard<std::recursive_mutex> lock(mCancelMutex);
    std::lock_guard<std::mutex> guids(mAnchor->mMutex);
    tovplayer::AudioPrefetchSource::CancelFrames(clear, frames);
  }
  // The track's tasks stop after the frames are marked: a late answer then
  // finds its frame cancelled or reset. No lock of this source is held
  // while the session cancels.
  if (const boost::shared_ptr<AudioSequenceRenderSession> session = mRenderSession.lock())
    session->CancelTrackTasks(mTrackNumber);
  TOV_TRACE("QXAudio", 6, "CancelFrames " << mTrackNumber);
}

// The flag stays up until Start, so a request made in between carries it as well. No frame is
// marked here; that is left to CancelFrames.
void QXSequenceAudioPrefetchSource::InterruptPendingRequests() {
  // The flag first: a request registered after the cancel below sees it.
  mInterrupted->store(true);
  if (const boost::shared_ptr<AudioSequenceRenderSession> session = mRenderSession.lock())
    session->CancelTrackTasks(mTrackNumber);
}

// Frees nothing: the slot and its samples belong to the ring and are used again when the index
// comes round.
void QXSequenceAudioPrefetchSource::RecycleBuffer(AudioFrame* frame) {
  if (frame) frame->mDataReady.store(0);
}

// ---- the stream ----

double QXAudioPlaybackStream::SampleRateOf(QXSequence& sequence) { return sequence.GetAudioSampleRate().GetRate(); }

namespace {
int64_t DurationInSamples(QXSequence& sequence, double rate) {
  const boost::rational<long long> d = sequence.GetDuration();
  if (d.denominator() == 0) return 0;
  const double samples = double(d.numerator()) / double(d.denominator()) * rate;
  // Same limits as for a source's duration: 10 seconds at 48000 give 480000, and a value out of
  // range gives 0.
  return samples > 0.0 && samples < 9.2e18 ? int64_t(samples) : 0;
}
}  // namespace

// The gate is made here so that the sources and the stream share one. A null sequence gives rate
// 0, no sources and no channels.
QXAudioPlaybackStream::QXAudioPlaybackStream(const boost::shared_ptr<QXSequence>& sequence)
    : QXAudioPlaybackStream(sequence, boost::shared_ptr<QXAudioTrackGate>(new QXAudioTrackGate),
                            sequence ? SampleRateOf(*sequence) : 0.0) {}

// The base is built before mGate, so the sources must be given the parameter, not the member.
QXAudioPlaybackStream::QXAudioPlaybackStream(const boost::shared_ptr<QXSequence>& sequence,
                                             const boost::shared_ptr<QXAudioTrackGate>& gate, double rate)
    : tovplayer::AudioPlaybackStream(int64_t(rate), tovplayer::AudioDeviceRenderer::kMaxProcessingBlockSize,
                                     QXSequenceAudioPrefetchSource::GetPrefetchSourceVector(sequence, gate),
                                     sequence ? DurationInSamples(*sequence, rate) : 0,
                                     sequence ? sequence->GetAudioNumChannels() : 0, true),
      mGate(gate),
      mSequence(sequence) {
  if (sequence) mRenderSession = PlayerAudioSession(*sequence, sequence->GetRenderOptions(true));
  mMixBuffer.Reset(kMaxPullSamples, mNumChannels);
  mTrackBuffer.Reset(kMaxPullSamples, mNumChannels);
}

// Answers true when at least one queue delivered; a track that missed is just absent from the mix.
// The output pointer is set before the count is checked, so it is valid even when a bad count
// gives false.
bool QXAudioPlaybackStream::GetAudioDataImpl(int64_t position, int64_t count, float*** channels) {
  if (!channels) return false;
  *channels = mMixBuffer.GetBuffers();
  if (count <= 0) return false;
  if (count > kMaxPullSamples) {
    // The buffers hold no more; the device splits its blocks below this.
    TOV_TRACE("QXAudio", 1, "QXAudioPlaybackStream: a pull of " << count << " samples is over " << kMaxPullSamples);
    mMixBuffer.Clear();
    return false;
  }
  // Tracks are added one by one, so the previous pull must be cleared first.
  mMixBuffer.Clear(count);
  const int32_t queues = GetNumPrefetchQueues();
  if (queues == 0) return false;
  const boost::shared_ptr<AudioSequenceRenderSession> session = mRenderSession.lock();
  bool result = false;
  for (int32_t i = 0; i < queues; ++i) {
    tovplayer::AudioStreamPrefetchQueue* queue = GetAudioQueue(i);
    // A queue still waiting for its reset is passed over, so one miss is not counted again on
    // every pull.
    if (!queue || queue->mResetRequested.load() != 0) continue;
    float** track = mTrackBuffer.GetBuffers();
    if (queue->GetAudioData(position, count, &track)) {
      result = true;
      if (session) {
        // The static cast holds because this stream's queues are built only from
        // GetPrefetchSourceVector, which makes no other source type.
        const auto* source = static_cast<const QXSequenceAudioPrefetchSource*>(queue->GetSource());
        session->MixBuffer(source->GetTrackNumber(), position, count, mMixBuffer.GetBuffers(), track);
      }
    } else if (GetResetPrefetchOnDataMiss()) {
      // The gate is reset before the queue is asked to, so this reset cannot wipe counts from the
      // refill it triggers.
      mGate->Reset();
      queue->mResetRequested.store(1);
      mDataMisses.fetch_add(1);
      TOV_TRACE("QXAudio", 5, "Prefetch behind detected");
    }
  }
  return result;
}

// A null master stream or one of another type fails the cast and nothing happens.
void ResetTrackCountBugWorkaround(const tovplayer::PlaybackStream::Ptr& masterStream) {
  if (auto* stream = dynamic_cast<QXAudioPlaybackStream*>(masterStream.get())) stream->ResetTrackCount();
}

}  // namespace Vistarix
