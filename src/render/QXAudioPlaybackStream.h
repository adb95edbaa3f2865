// The audio half of a sequence player. QXAudioPlaybackStream is the
// player's master stream: the audio device pulls it and it answers each
// pull by mixing the prefetched audio of every track that carries audio,
// with the track's keyframed gain. The audio comes from one
// QXSequenceAudioPrefetchSource per such track, each filling a ring of 4
// frames of 32768 samples with one-track span requests to the sequence's
// audio render session.
//
// The sources of one stream share a ready gate (QXAudioTrackGate): the
// source whose fourth completed frame makes every source of the stream
// ready sends the one early source-ready signal. The gate belongs to the
// stream, so two players never reset or complete each other's count.
//
// Ownership: the player owns the stream, the stream's queues own the
// sources, each source its frames and buffers; the stream and its sources
// hold the sequence and its render session weakly.
// Threads: the stream thread hands out frames, starts and stops the sources
// (CancelFrames under a source's mCancelMutex); completions run on the
// render session's threads under the source's completion lock (its
// anchor's mutex), which GetNextFrame and CancelFrames hold while they
// write a frame's request GUID and which the destructor takes to cut the
// source off, so no completion reaches a source that is gone; the audio
// device's render thread pulls GetAudioDataImpl; frame flags and the
// gate's counts are atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "render/AudioPlaybackStream.h"
#include "render/PrefetchSource.h"
#include "render/RenderSpanRequest.h"
#include "tovplayer/Frames.h"

namespace Vistarix {

class AudioSequenceRenderSession;
class ClipRenderOptions;
class QXSequence;

// The ready count of one stream's audio sources. Any thread, atomic.
class QXAudioTrackGate {
 public:
  void SetTracks(int32_t tracks) { mTracks.store(tracks); }
  int32_t GetTracks() const { return mTracks.load(); }
  // A new round: every source counts itself again. Sources that counted in
  // an earlier round see the round move on.
  void Reset() {
    mInitialized.store(0);
    mRound.fetch_add(1);
  }
  int64_t GetRound() const { return mRound.load(); }
  int32_t GetInitialized() const { return mInitialized.load(); }
  // One source became ready; true when it completes the count.
  bool CountOne() { return mInitialized.fetch_add(1) + 1 >= mTracks.load(); }

 private:
  std::atomic<int32_t> mTracks{0};
  std::atomic<int32_t> mInitialized{0};
  std::atomic<int64_t> mRound{0};
};

// A frame of an audio source; nothing beyond the framework's frame, so the
// template's cancel can walk an array of them as framework frames.
class QXSequenceAudioFrame : public tovplayer::AudioFrame {
 public:
  void Reset() override { tovplayer::AudioFrame::Reset(); }
};
static_assert(sizeof(QXSequenceAudioFrame) == sizeof(tovplayer::AudioFrame),
              "an audio source's frames are walked as framework frames");

class QXSequenceAudioPrefetchSource : public tovplayer::AudioPrefetchSource {
 public:
  static constexpr int64_t kSamplesPerFrame = 32768;
  static constexpr int32_t kRingFrames = 4;
  static constexpr int32_t kReadyThreshold = 4;

  // One source for every track that has an audio clip entry, in track
  // order; the gate gets their number. Makes the sequence's player audio
  // session when it has none. Empty without render options.
  static tovplayer::PrefetchSourceVector<tovplayer::AudioFrame*> GetPrefetchSourceVector(
      const boost::shared_ptr<QXSequence>& sequence, const boost::shared_ptr<QXAudioTrackGate>& gate);
  static QXSequenceAudioPrefetchSource* Create(const boost::shared_ptr<AudioSequenceRenderSession>& session, int track,
                                               const boost::shared_ptr<ClipRenderOptions>& options,
                                               const boost::rational<int64_t>& duration,
                                               const boost::shared_ptr<QXAudioTrackGate>& gate);
  ~QXSequenceAudioPrefetchSource() override;

  void Start(int64_t frame, int64_t step) override;
  void Stop() override;
  void CancelFrames(bool clear, tovplayer::AudioFrame* frames) override;
  // Sets the run's interrupt flag and cancels the track's tasks: a request
  // waiting for a clip renderer that is not ready ends without an answer.
  void InterruptPendingRequests() override;
  void RecycleBuffer(tovplayer::AudioFrame* frame) override;
  int64_t GetNextFrame(tovplayer::AudioFrame** out) override;

  int GetTrackNumber() const { return mTrackNumber; }
  int64_t GetSampleRate() const { return mSampleRate; }
  int64_t GetNumChannels() const { return mNumChannels; }
  // A completion of one of this source's requests; the caller holds the
  // completion lock.
  void DoFrameReady(const RenderSpanRequest& request);
  QXSequenceAudioFrame* GetFrame(int32_t slot) const {
    return slot >= 0 && slot < mNumFrames ? &Frames()[slot] : nullptr;
  }
  int32_t GetFramesReady() const { return mFramesReady.load(); }

 private:
  // What a request's callback holds: the completion lock and the source,
  // null once the source is being destroyed.
  struct Anchor {
    std::mutex mMutex;
    QXSequenceAudioPrefetchSource* mSource = nullptr;
  };

  QXSequenceAudioPrefetchSource();
  void Initialize(const boost::shared_ptr<AudioSequenceRenderSession>& session, int track,
                  const boost::shared_ptr<ClipRenderOptions>& options, const boost::rational<int64_t>& duration,
                  const boost::shared_ptr<QXAudioTrackGate>& gate);
  void FrameReady(QXSequenceAudioFrame& frame);
  QXSequenceAudioFrame* Frames() const { return static_cast<QXSequenceAudioFrame*>(mFrames); }

  // ---- stream thread only ----
  uint64_t mFrameIndex = 0;
  std::vector<tovplayer::ScopedAudioBuffer> mBuffers;
  // ---- set once by Initialize ----
  boost::weak_ptr<AudioSequenceRenderSession> mRenderSession;
  boost::shared_ptr<QXAudioTrackGate> mGate;
  int64_t mSampleRate = 0;
  int mTrackNumber = 0;
  int64_t mNumChannels = 0;
  // ---- any thread ----
  std::atomic<int32_t> mFramesReady{0};
  std::atomic<int64_t> mCountedRound{-1};  // the gate round this source counted itself in
  std::recursive_mutex mCancelMutex;       // serialises CancelFrames
  const boost::shared_ptr<Anchor> mAnchor;
  // Carried by every request; set by a stop, cleared by the next Start.
  const boost::shared_ptr<std::atomic<bool>> mInterrupted;
};

// The completion of an audio source's request: DoFrameReady on the source
// in the request's context. Called with that source's completion lock held.
void GetNextFrameDone(RenderSpanRequest& request, QXRenderStatus status);

class QXAudioPlaybackStream : public tovplayer::AudioPlaybackStream {
 public:
  using Ptr = boost::intrusive_ptr<QXAudioPlaybackStream>;
  // The mix and track buffers hold this many samples a channel; longer
  // pulls are refused.
  static constexpr int64_t kMaxPullSamples = 32768;

  explicit QXAudioPlaybackStream(const boost::shared_ptr<QXSequence>& sequence);

  // Mixes samples [position, position + count) of every track into the mix
  // buffer and points *channels at it; true when any track had them.
  bool GetAudioDataImpl(int64_t position, int64_t count, float*** channels) override;

  // The sources count themselves again before the next early ready signal.
  void ResetTrackCount() { mGate->Reset(); }
  const QXAudioTrackGate& GetTrackGate() const { return *mGate; }
  // Pulls in which a track's queue lacked the span and was flagged for a
  // prefetch reset.
  int64_t GetDataMissCount() const { return mDataMisses.load(); }
  // 254016000000 / the sequence's sample duration; 0 when it is unset.
  static double SampleRateOf(QXSequence& sequence);

 private:
  QXAudioPlaybackStream(const boost::shared_ptr<QXSequence>& sequence, const boost::shared_ptr<QXAudioTrackGate>& gate,
                        double rate);

  boost::shared_ptr<QXAudioTrackGate> mGate;
  boost::weak_ptr<QXSequence> mSequence;
  boost::weak_ptr<AudioSequenceRenderSession> mRenderSession;
  std::atomic<int64_t> mDataMisses{0};
  // ---- the audio device's render thread only ----
  tovplayer::ScopedAudioBuffer mTrackBuffer;
  tovplayer::ScopedAudioBuffer mMixBuffer;
};

// The synchronizer's reset of the ready count when playback starts: the
// player's master stream, when it is a sequence's audio stream, counts its
// sources from zero again. Nothing for any other stream.
void ResetTrackCountBugWorkaround(const tovplayer::PlaybackStream::Ptr& masterStream);

}  // namespace Vistarix
