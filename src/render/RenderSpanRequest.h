// The one span request record of the engine: what a caller asks a sequence
// render session for (one track or all tracks, a half-open span of audio
// samples) and what comes back through the record's own completion callback.
// The playback feed, the export's frame renderer and its audio render
// handler all fill this record; the session, its track sessions and their
// fill tasks copy it freely.
//
// A plain value record: copies share the layer properties' frame data
// through its shared pointer and hold copies of the callback. No thread
// contract of its own; the session's header says on which threads the
// callback runs.
#pragma once
#include <atomic>
#include <cstdint>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "model/QXLayerProperties.h"
#include "tovcore/Guid.h"

namespace Vistarix {

// The medium of a render session.
enum QXMediaType : int32_t {
  kQXMediaTypeAudio = 1,
  kQXMediaTypeVideo = 2,
};

// The status a span request's callback receives.
enum QXRenderStatus : int32_t {
  kQXRenderDone = 0,       // complete; for all tracks, the last track's callback
  kQXRenderTrackDone = 1,  // one track of an all-tracks request finished with data; more follow
  kQXRenderCancelled = 2,  // the request was cancelled
};

struct RenderSpanRequest {
  using Callback = boost::function<void(RenderSpanRequest&, QXRenderStatus)>;

  RenderSpanRequest() { mLayerProperties.mName = "default"; }

  // true: every track that takes part; false: the track mTrackIndex.
  bool mAllTracks = false;
  // In the session's registered copy of an all-tracks request: the track
  // sub-requests still outstanding.
  int32_t mPendingTracks = 0;
  // The track of a one-track request; unchanged in sub-requests.
  int32_t mTrackIndex = -1;
  // The caller's own index (a prefetch frame's ring slot), carried unchanged.
  uint64_t mSlot = 0;
  // Audio: one planar float buffer per channel; sample s of the span lands
  // at index s - mStartSample. Each holds at least mEndSample - mStartSample
  // floats.
  float** mBuffers = nullptr;
  int64_t mStartSample = 0;  // first sample of the span
  int64_t mEndSample = 0;    // first sample after the span
  Callback mCallback;
  void* mContext = nullptr;            // the caller's context, carried back in every callback
  void* mSavedContext = nullptr;       // mContext of the parent while a sub-request is in flight
  tovcore::utility::Guid mGuid;        // names the request
  tovcore::utility::Guid mParentGuid;  // in a sub-request: the all-tracks request's mGuid
  // Video: the properties a track starts from; on completion the track's
  // evaluated properties with its name, its frame and the frame's GUID.
  QXLayerProperties mLayerProperties;
  // On completion: whether the track produced data for the span (for video,
  // false also when the frame the track needed could not be rendered).
  bool mHasData = true;
  // On completion: a clip's renderer was there but the media link failed
  // it (its media server was lost and could not be started again). The
  // result lacks that clip's picture or sound: an export fails rather than
  // pass it off as complete.
  bool mMediaFailed = false;
  // true: do not wait for clip renderers and use the preview renderers of
  // video clips (playback); false: wait for the full renderers (export).
  bool mSkipWait = true;
  // Set by the caller when the request's waits for clip renderers are to
  // end (its playback stops): the caller then cancels the request's tasks,
  // and a task that finds it set once registered cancels itself. Null:
  // the request is only ended by a cancel.
  boost::shared_ptr<const std::atomic<bool>> mInterrupted;
  // Carried unchanged for the export's frame renderer: the export render
  // session that asked for the frame, and the registered host callback that
  // takes the frame instead of the media link (all zero for link requests).
  tovcore::utility::Guid mRenderSessionGuid;
  tovcore::utility::Guid mCallbackGuid;
};

}  // namespace Vistarix
