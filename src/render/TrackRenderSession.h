// The rendering of one track of a sequence: one clip mixer per clip entry of
// the session's medium, the split of a span request over the clips that
// overlap it, and one frame fill task per request that asks each clip's
// renderer for its part (audio samples at a time, a rendered video frame or
// the clip's still frame) and completes the request when every part is in.
//
// Owned by its sequence render session (shared pointer); fill tasks and the
// media link's answers hold it while they run.
//
// Threads and locks. Requests and their fill tasks' Render run on the
// requesting thread (stream threads, the host's thread, "Kroff render
// thread" for exports); audio parts complete on the media link's threads,
// video frames on "Kroff render thread" (the session executor), still
// frames and parts without a renderer on the requesting thread. Two locks,
// never nested and never held while calling out (to a renderer, to the
// media link or to a request's callback):
//   - TrackRenderSession::mMutex guards mTasks;
//   - FrameFillTask::mMutex guards the task's parts, counters and request
//     copy, and is held while a part's samples are copied into the caller's
//     buffers, so once CancelTrackTasks has returned no copy into the
//     buffers of a cancelled request is running or will start.
// A request's callback thus runs with no lock of the track or the task held,
// and may cancel or issue requests.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "corvane/BinaryReference.h"
#include "render/RenderSpanRequest.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class ClipMixer;
class ClipRenderOptions;
class ClipRenderer;
class QXSequence;
class QXTrack;
class SequenceRenderSession;
class TrackRenderSession;

// The longest a fill task waits for a clip renderer to become ready, in
// milliseconds on the core clock's time scale.
constexpr int kRendererReadyWaitMs = 20000;

// One part of a span that one clip renders.
struct FrameFillRequest {
  tovcore::utility::Guid mGuid;  // names the part at the media link
  boost::shared_ptr<ClipRenderer> mRenderer;
  boost::rational<long long> mTime;  // clip time of the first sample of the part, seconds
  int64_t mOffset = 0;               // first sample of the part, from the request's start
  int64_t mEnd = 0;                  // first sample after the part, from the request's start
  bool mAnimationOnly = false;       // an entry without media: no renderer to wait for
  // ---- the outcome, under the task's mutex ----
  bool mDone = false;
  bool mHasData = false;     // audio: samples were copied; video: a frame or a still came back
  bool mFailed = false;      // video: the frame the part needed could not be had
  bool mLinkFailed = false;  // the media link failed the part's render
  boost::shared_ptr<processcoordination::BinaryReference> mData;
  tovcore::utility::Guid mFrameGuid;
};

class FrameFillTask {
 public:
  FrameFillTask(const RenderSpanRequest& request, int channels, bool video);
  FrameFillTask(const FrameFillTask&) = delete;
  FrameFillTask& operator=(const FrameFillTask&) = delete;

  // Before Render only.
  void AddFillRequest(const FrameFillRequest& part) { mFillRequests.push_back(part); }
  RenderSpanRequest& Request() { return mRequest; }
  size_t GetFillRequestCount() const { return mFillRequests.size(); }

  // Asks every part's renderer for its data, in clip order.
  void Render(boost::shared_ptr<FrameFillTask> self, boost::shared_ptr<TrackRenderSession> track, bool skipWait);
  // Audio completion of one part from the media link.
  void OnFrameRendered(boost::shared_ptr<FrameFillTask> self, boost::shared_ptr<TrackRenderSession> track,
                       const tovcore::utility::Guid& fillGuid,
                       boost::shared_ptr<processcoordination::BinaryReference> data, int status);
  // Video completion from the media link: moved to the session executor.
  void OnVideoFrameRenderedAsync(boost::shared_ptr<FrameFillTask> self, const tovcore::utility::Guid& fillGuid,
                                 boost::shared_ptr<TrackRenderSession> track,
                                 const tovcore::utility::Guid& reportedGuid,
                                 boost::shared_ptr<processcoordination::BinaryReference> data, int status);
  // Video completion of one part: the part's GUID, then the frame's, in the
  // order the asynchronous completion takes them.
  void OnVideoFrameRendered(boost::shared_ptr<FrameFillTask> self, const tovcore::utility::Guid& fillGuid,
                            boost::shared_ptr<TrackRenderSession> track, const tovcore::utility::Guid& frameGuid,
                            boost::shared_ptr<processcoordination::BinaryReference> data, int status);
  // Cancels every outstanding part at its renderer and wakes a Render
  // waiting for one to become ready; no callback follows.
  void Cancel();
  bool IsCancelled() const;

 private:
  struct Outcome {
    bool hasData = false;
    bool failed = false;
    bool linkFailed = false;
    boost::shared_ptr<processcoordination::BinaryReference> data;
    tovcore::utility::Guid frameGuid;
  };
  // Records the part's outcome and, when it was the last, completes the
  // track after the task's mutex is released.
  void Finish(const boost::shared_ptr<TrackRenderSession>& track, const tovcore::utility::Guid& fillGuid,
              const Outcome& outcome);
  // Records the part's outcome; when it was the last, fills `result` with
  // the completed request and answers true.
  bool FinishPartLocked(FrameFillRequest& part, const Outcome& outcome, RenderSpanRequest& result, bool& hasData);
  FrameFillRequest* FindLocked(const tovcore::utility::Guid& fillGuid);
  // Copies the block's interleaved samples into the request's buffers,
  // bounded by the part and by the block's own size; true when any was copied.
  bool CopySamplesLocked(const FrameFillRequest& part, processcoordination::BinaryReference& block);
  // Completes the track when `last`.
  void Complete(const boost::shared_ptr<TrackRenderSession>& track, bool last, RenderSpanRequest& result, bool hasData);

  mutable std::mutex mMutex;
  RenderSpanRequest mRequest;
  int mChannels;
  bool mVideo;
  bool mCancelled = false;
  // Set with mCancelled; read by a renderer's wait under the renderer's own
  // mutex, which this task's mutex is never taken inside.
  std::atomic<bool> mStopWaiting{false};
  bool mFinished = false;
  int32_t mCompleted = 0;
  std::vector<FrameFillRequest> mFillRequests;  // in clip order
};

class TrackRenderSession {
 public:
  static boost::shared_ptr<TrackRenderSession> Create(boost::shared_ptr<QXTrack> track,
                                                      boost::shared_ptr<SequenceRenderSession> session,
                                                      boost::shared_ptr<ClipRenderOptions> options,
                                                      unsigned long requestSize, long long sampleRate);
  TrackRenderSession(const TrackRenderSession&) = delete;
  TrackRenderSession& operator=(const TrackRenderSession&) = delete;

  // Builds the clip mixers (and through them the clip renderers) of the
  // entries of the session's medium, then reports to the session.
  void Initialize(boost::shared_ptr<SequenceRenderSession> session, boost::shared_ptr<TrackRenderSession> self,
                  boost::shared_ptr<QXTrack> track, boost::shared_ptr<ClipRenderOptions> options,
                  unsigned long requestSize, long long sampleRate);

  // Splits the span over the overlapping clips and starts a fill task; a
  // span that no clip of the track overlaps completes at once without data.
  void RequestSpanData(boost::shared_ptr<TrackRenderSession> self, RenderSpanRequest& request, QXMediaType mediaType);
  // Completes the request of the task stored under its GUID: names it after
  // the track, sets mHasData and calls its callback with status 0. Nothing
  // when the task was cancelled, or when `completing` is given and another
  // task now stands under the GUID.
  void FrameReady(RenderSpanRequest& request, bool hasData);
  void FrameReady(const FrameFillTask* completing, RenderSpanRequest& request, bool hasData);
  // Cancels and forgets every fill task; no callback is made for them.
  void CancelTrackTasks();
  // Cancels and forgets the task of one request; false when there is none.
  bool CancelTask(const tovcore::utility::Guid& requestGuid);
  // Adds the track's samples src of [start, start + count) to dest with the
  // gain of each clip that covers them; both indexed from start. One thread
  // at a time; allocates nothing.
  void MixBuffer(long long start, long long count, float** dest, float** src);

  bool Overlaps(int64_t start, int64_t end) const;
  const std::string& GetName() const { return mName; }
  int GetNumChannels() const { return mChannels; }
  const std::vector<boost::shared_ptr<ClipMixer>>& GetClipMixers() const { return mClipMixers; }
  size_t GetTaskCount() const;

 private:
  TrackRenderSession() = default;
  // A request that no part serves: completes at once, without data.
  void CompleteEmpty(RenderSpanRequest& request);
  // A video request over a span without a clip: completes at once with the
  // layer's properties as its nearest clip leaves them (the last clip that
  // began before the span, else the first at its start) and no frame; empty
  // when the track has no clip at all.
  void CompleteHeld(RenderSpanRequest& request);

  boost::shared_ptr<QXTrack> mTrack;
  std::string mName;
  boost::weak_ptr<QXSequence> mSequence;
  std::vector<boost::shared_ptr<ClipMixer>> mClipMixers;
  int mChannels = 0;
  long long mSampleRate = 0;
  mutable std::mutex mMutex;  // guards mTasks
  std::map<tovcore::utility::Guid, boost::shared_ptr<FrameFillTask>> mTasks;
};

}  // namespace Vistarix
