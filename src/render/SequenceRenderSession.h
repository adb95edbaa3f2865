// A sequence render session renders spans of one sequence on request: the
// one entry point through which the playback feed and the export obtain
// audio samples and per-layer video updates. It owns one track render
// session per track; a request names one track or all tracks, and an
// all-tracks request is fanned out into one sub-request per track that
// takes part, each track's result handed back to the caller as it
// completes. Two flavours: AudioSequenceRenderSession (planar float
// samples) and VideoSequenceRenderSession (layer updates).
//
// Owned by shared pointers (the sequence for its player, prefetch sources,
// playback streams, export renderers, and every sub-request in flight).
//
// Threads. RequestSpanData runs on stream threads, the host's thread and
// "Kroff render thread"; MixBuffer on the audio device's render thread or
// the export's audio path (one thread at a time per session). Callbacks
// run on whatever thread completes the work: the requesting thread (still
// frames, spans without clips, requests no track takes part in), the media
// link's threads (audio) or "Kroff render thread" (video frames).
//
// Callbacks of an all-tracks request: status 1 for each track that
// finished with data, then exactly one final callback, status 0 (the last
// track's record, with or without data) or status 2 (cancelled); nothing
// starts after the final one has started. A request's callbacks never run
// two at a time, except that a cancel delivers its status 2 at once on the
// cancelling thread while a status-1 callback may still be running on
// another. Once a callback of status 0 or 2 has started, no other callback
// of that request starts.
//
// Locks, in the order they may be taken (each is held only for its own
// bookkeeping, never while a callback, a renderer or the media link runs):
//   1. a registered request's mMutex (its counts and its delivery queue),
//   2. the session's mMutex (the map of registered requests),
//   3. a track session's mMutex, then (never nested with it) a fill task's.
// So no completion ever runs under a lock that a cancel takes, and a
// callback may cancel requests or issue new ones on the same session.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "render/RenderSpanRequest.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

class ClipRenderOptions;
class QXSequence;
class TrackRenderSession;

class SequenceRenderSession : public boost::enable_shared_from_this<SequenceRenderSession> {
 public:
  using StatusCallback = boost::function<void(QXStatusEnum)>;

  virtual ~SequenceRenderSession();
  SequenceRenderSession(const SequenceRenderSession&) = delete;
  SequenceRenderSession& operator=(const SequenceRenderSession&) = delete;

  virtual QXMediaType GetMediaType() const = 0;

  // Builds one track session per track of the sequence; the status callback
  // is called with 0 once every track session is built (at once, for a
  // sequence without tracks), on this thread, before Initialize returns.
  void Initialize(const StatusCallback& statusCallback, boost::shared_ptr<QXSequence> sequence,
                  boost::shared_ptr<SequenceRenderSession> self, boost::shared_ptr<ClipRenderOptions> options,
                  unsigned long requestSize);

  // Moves the sequence's media window to the span's start, then renders the
  // request; the result comes through its callback. A one-track request
  // with a track index out of range completes at once without data.
  void RequestSpanData(RenderSpanRequest& request);
  // Counts one built track session; at the last, calls the status callback with 0.
  void NotifyTrackRenderSessionReady();
  // Cancels one all-tracks request: its callback gets status 2 once, its
  // tracks' fill tasks are cancelled; nothing for an unknown GUID.
  void CancelRenderRequest(const tovcore::utility::Guid& guid);
  // track >= 0: cancels that track's fill tasks (no callbacks). -1: when any
  // all-tracks request is registered, cancels every one of them (status 2
  // each, in GUID order) and then every track's fill tasks.
  void CancelTrackTasks(int track);
  // The MixBuffer of the track session at that index; nothing for an index
  // out of range.
  void MixBuffer(int track, int64_t start, int64_t count, float** dest, float** src);

  // The samples a second that spans count in: an audio session's options'
  // rate when they carry one, else 254016000000 / the sequence's audio
  // sample duration; 0 when that is unset or not positive (then every clip
  // sits at sample 0 and no span overlaps one).
  long long GetAudioSampleRatePerSecond() const { return mSampleRate; }
  tovmediatypes::FrameRate GetVideoFrameRate() const;
  boost::rational<long long> GetDuration() const;
  bool HasVideo() const;
  const boost::shared_ptr<QXSequence>& GetSequence() const { return mSequence; }
  size_t GetTrackCount() const { return mTracks.size(); }
  boost::shared_ptr<TrackRenderSession> GetTrack(int index) const;
  // All-tracks requests registered and not yet complete.
  size_t GetRegisteredRequestCount() const;
  // The key under which this session's clip renderers register with the
  // media cache, apart from every other session's.
  uint64_t GetMediaCacheKey() const { return mMediaCacheKey; }

 protected:
  SequenceRenderSession();

 private:
  // The registered copy of an all-tracks request and its delivery state.
  struct Registered {
    RenderSpanRequest mRequest;                                        // mPendingTracks counts the tracks outstanding
    std::vector<std::pair<int, tovcore::utility::Guid>> mSubRequests;  // track index, sub-request GUID
    std::mutex mMutex;                                                 // guards everything below and mPendingTracks
    std::deque<std::pair<RenderSpanRequest, QXRenderStatus>> mQueue;
    bool mDelivering = false;  // a thread is calling the callback for this request
    bool mClosed = false;      // status 0 taken for delivery, or cancelled
  };
  using RegisteredPtr = boost::shared_ptr<Registered>;

  void TrackDone(const RegisteredPtr& registered, RenderSpanRequest& subRequest);
  // Delivers the queue's records one after the other, unless a thread
  // already does. Called with the request's lock held; returns with it held.
  void DeliverLocked(const RegisteredPtr& registered, std::unique_lock<std::mutex>& lock);
  // Cancels the request's tracks' tasks and calls its callback with status
  // 2, unless it is already closed.
  void Cancel(const RegisteredPtr& registered);
  void Forget(const RegisteredPtr& registered);

  boost::shared_ptr<QXSequence> mSequence;
  std::vector<boost::shared_ptr<TrackRenderSession>> mTracks;
  bool mPerformanceTimers = false;
  std::atomic<int32_t> mReadyTracks{0};
  int32_t mExpectedTracks = 0;
  StatusCallback mStatusCallback;
  long long mSampleRate = 0;
  const uint64_t mMediaCacheKey;
  mutable std::mutex mMutex;  // guards mRequests
  std::map<tovcore::utility::Guid, RegisteredPtr> mRequests;
};

// Renders audio clip entries into planar float buffers.
class AudioSequenceRenderSession : public SequenceRenderSession {
 public:
  // requestSize: floats of one media-link block (channels x 32768). The
  // flag is taken for the callers that pass it and changes nothing.
  static boost::shared_ptr<AudioSequenceRenderSession> Create(const StatusCallback& statusCallback,
                                                              boost::shared_ptr<QXSequence> sequence,
                                                              boost::shared_ptr<ClipRenderOptions> options, bool,
                                                              unsigned long requestSize);
  QXMediaType GetMediaType() const override { return kQXMediaTypeAudio; }

 private:
  AudioSequenceRenderSession() = default;
};

// Renders video clip entries into layer properties and frames.
class VideoSequenceRenderSession : public SequenceRenderSession {
 public:
  static boost::shared_ptr<VideoSequenceRenderSession> Create(const StatusCallback& statusCallback,
                                                              boost::shared_ptr<QXSequence> sequence,
                                                              boost::shared_ptr<ClipRenderOptions> options);
  QXMediaType GetMediaType() const override { return kQXMediaTypeVideo; }

 private:
  VideoSequenceRenderSession() = default;
};

}  // namespace Vistarix
