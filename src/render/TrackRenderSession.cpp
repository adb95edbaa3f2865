#include "render/TrackRenderSession.h"

#include <algorithm>
#include <utility>

#include "base/SessionServices.h"
#include "model/ClipEntry.h"
#include "model/ClipRenderOptions.h"
#include "model/QXSequence.h"
#include "model/QXStillFrame.h"
#include "model/QXTrack.h"
#include "render/ClipMixer.h"
#include "render/ClipRenderer.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
using tovcore::utility::Guid;
using BinaryPtr = boost::shared_ptr<processcoordination::BinaryReference>;
}  // namespace

// ---- FrameFillTask ----

FrameFillTask::FrameFillTask(const RenderSpanRequest& request, int channels, bool video)
    : mRequest(request), mChannels(channels), mVideo(video) {}

bool FrameFillTask::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCancelled;
}

FrameFillRequest* FrameFillTask::FindLocked(const Guid& fillGuid) {
  for (FrameFillRequest& part : mFillRequests)
    if (part.mGuid == fillGuid) return &part;
  return nullptr;
}

bool FrameFillTask::FinishPartLocked(FrameFillRequest& part, const Outcome& outcome, RenderSpanRequest& result,
                                     bool& hasData) {
  if (mCancelled || mFinished || part.mDone) return false;
  part.mDone = true;
  part.mHasData = outcome.hasData;
  part.mFailed = outcome.failed;
  part.mLinkFailed = outcome.linkFailed;
  part.mData = outcome.data;
  part.mFrameGuid = outcome.frameGuid;
  if (++mCompleted < int32_t(mFillRequests.size())) return false;
  mFinished = true;
  result = mRequest;
  result.mMediaFailed =
      std::any_of(mFillRequests.begin(), mFillRequests.end(), [](const FrameFillRequest& p) { return p.mLinkFailed; });
  if (!mVideo) {
    // Audio: data when any part put samples into the buffers.
    hasData =
        std::any_of(mFillRequests.begin(), mFillRequests.end(), [](const FrameFillRequest& p) { return p.mHasData; });
    return true;
  }
  // Video: the frame is the last part's, the clip whose properties the
  // request carries, so the picture always matches its properties.
  const FrameFillRequest& shown = mFillRequests.back();
  result.mLayerProperties.mBinaryData = shown.mData;
  result.mLayerProperties.mFrameGuid = shown.mFrameGuid;
  hasData = !shown.mFailed;
  return true;
}

void FrameFillTask::Finish(const boost::shared_ptr<TrackRenderSession>& track, const Guid& fillGuid,
                           const Outcome& outcome) {
  RenderSpanRequest result;
  bool hasData = false, last = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    FrameFillRequest* part = FindLocked(fillGuid);
    last = part && FinishPartLocked(*part, outcome, result, hasData);
  }
  Complete(track, last, result, hasData);
}

void FrameFillTask::Complete(const boost::shared_ptr<TrackRenderSession>& track, bool last, RenderSpanRequest& result,
                             bool hasData) {
  if (last && track) track->FrameReady(this, result, hasData);
}

void FrameFillTask::Render(boost::shared_ptr<FrameFillTask> self, boost::shared_ptr<TrackRenderSession> track,
                           bool skipWait) {
  for (size_t i = 0; i < mFillRequests.size(); ++i) {
    Guid fillGuid;
    boost::shared_ptr<ClipRenderer> renderer;
    boost::rational<long long> time;
    bool animationOnly;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mCancelled) return;
      const FrameFillRequest& part = mFillRequests[i];
      fillGuid = part.mGuid;
      renderer = part.mRenderer;
      time = part.mTime;
      animationOnly = part.mAnimationOnly;
    }
    if (!renderer) {
      Finish(track, fillGuid, Outcome());
      continue;
    }
    const bool audio = renderer->IsAudioRender();
    // A cancel (the playback stops, the session is let go) ends the wait:
    // the task then ends without a callback, as a cancelled task does.
    if (audio || (!animationOnly && !skipWait)) renderer->WaitForRendererReady(kRendererReadyWaitMs, &mStopWaiting);
    if (IsCancelled()) return;

    if (!audio) {
      if (const boost::shared_ptr<QXStillFrame> still = renderer->GetStillFrameRef()) {
        OnVideoFrameRendered(self, fillGuid, track, still->GetGuid(), still, 0);
        continue;
      }
      // A request that does not wait for the full renderer (playback) is
      // drawn with the preview renderer.
      const bool preview = skipWait;
      const corvane::VideoRendererPtr video =
          animationOnly ? corvane::VideoRendererPtr() : renderer->GetVideoRender(preview);
      if (!video) {
        // No frame to show. Playback shows the layer without one until the
        // clip's renderer arrives; an export, which waited for the full
        // renderer, cannot make its frame.
        Outcome outcome;
        outcome.frameGuid = renderer->GetGuid();
        outcome.failed = !animationOnly && !skipWait;
        if (outcome.failed)
          TOV_TRACE("KroffSequenceRenderSession", 2,
                    "FrameFillTask::Render: no video renderer for a part of track <" << track->GetName() << ">");
        Finish(track, fillGuid, outcome);
        continue;
      }
      try {
        video->RenderVideo(
            [self, fillGuid, track](const Guid& reported, BinaryPtr data, int32_t status) {
              self->OnVideoFrameRenderedAsync(self, fillGuid, track, reported, data, status);
            },
            fillGuid, time);
      } catch (const corvane::LinkError& e) {
        TOV_TRACE("KroffSequenceRenderSession", 2, "FrameFillTask::Render: RenderVideo failed: " << e.what());
        Outcome outcome;
        outcome.failed = outcome.linkFailed = true;
        outcome.frameGuid = fillGuid;
        Finish(track, fillGuid, outcome);
      }
      continue;
    }

    const corvane::AudioRendererPtr audioRenderer = renderer->GetAudioRender();
    bool asked = false, linkFailed = false;
    if (audioRenderer) {
      try {
        audioRenderer->RenderAudioAtTime(
            [self, track](const Guid& reported, BinaryPtr data, int32_t status) {
              self->OnFrameRendered(self, track, reported, data, status);
            },
            fillGuid, time);
        asked = true;
      } catch (const corvane::LinkError& e) {
        TOV_TRACE("KroffSequenceRenderSession", 2, "FrameFillTask::Render: RenderAudioAtTime failed: " << e.what());
        linkFailed = true;
      }
    }
    // Without a renderer the part stays as the caller left it (silence).
    if (!asked) {
      Outcome outcome;
      outcome.linkFailed = linkFailed;
      Finish(track, fillGuid, outcome);
    }
  }
}

bool FrameFillTask::CopySamplesLocked(const FrameFillRequest& part, processcoordination::BinaryReference& block) {
  if (!mRequest.mBuffers || mChannels <= 0 || part.mEnd <= part.mOffset) return false;
  const float* samples = static_cast<const float*>(block.MapIntoCurrentProcess());
  if (!samples) return false;
  // A block holds frames of mChannels interleaved floats; a short block
  // fills only what it holds, the rest of the part stays as it was.
  const uint64_t frames = block.Size() / (sizeof(float) * uint64_t(mChannels));
  const int64_t count = std::min<int64_t>(part.mEnd - part.mOffset, int64_t(std::min<uint64_t>(frames, INT64_MAX)));
  if (count < part.mEnd - part.mOffset)
    TOV_TRACE("KroffSequenceRenderSession", 2,
              "FrameFillTask::OnFrameRendered: a block of " << block.Size() << " bytes holds " << count << " of "
                                                            << part.mEnd - part.mOffset << " samples");
  const float* in = samples;
  for (int64_t i = part.mOffset; i < part.mOffset + count; ++i)
    for (int c = 0; c < mChannels; ++c) mRequest.mBuffers[c][i] = *in++;
  block.UnmapFromCurrentProcess(const_cast<float*>(samples));
  return count > 0;
}

void FrameFillTask::OnFrameRendered(boost::shared_ptr<FrameFillTask>, boost::shared_ptr<TrackRenderSession> track,
                                    const Guid& fillGuid, BinaryPtr data, int status) {
  RenderSpanRequest result;
  bool hasData = false, last;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    FrameFillRequest* part = FindLocked(fillGuid);
    if (!part || mCancelled || mFinished || part->mDone) return;
    Outcome outcome;
    // A failed block leaves the part as the caller left it (silence), and
    // the request says the media link failed it.
    if (status == 0 && data) outcome.hasData = CopySamplesLocked(*part, *data);
    outcome.linkFailed = status != 0;
    last = FinishPartLocked(*part, outcome, result, hasData);
  }
  Complete(track, last, result, hasData);
}

void FrameFillTask::OnVideoFrameRenderedAsync(boost::shared_ptr<FrameFillTask> self, const Guid& fillGuid,
                                              boost::shared_ptr<TrackRenderSession> track, const Guid& reportedGuid,
                                              BinaryPtr data, int status) {
  // Video frames complete on the session executor, one at a time; without
  // a session there is none, and the frame completes where it arrived.
  const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
  if (!executor) return OnVideoFrameRendered(self, fillGuid, track, reportedGuid, data, status);
  executor->Post([self, fillGuid, track, reportedGuid, data, status] {
    self->OnVideoFrameRendered(self, fillGuid, track, reportedGuid, data, status);
  });
}

void FrameFillTask::OnVideoFrameRendered(boost::shared_ptr<FrameFillTask>, const Guid& fillGuid,
                                         boost::shared_ptr<TrackRenderSession> track, const Guid& frameGuid,
                                         BinaryPtr data, int status) {
  Outcome outcome;
  outcome.data = data;
  outcome.frameGuid = frameGuid;
  outcome.hasData = status == 0 && data;
  // A frame the media link could not render is not shown as if it were one.
  outcome.failed = !outcome.hasData;
  outcome.linkFailed = status != 0;
  if (outcome.failed) {
    outcome.data.reset();
    TOV_TRACE("KroffSequenceRenderSession", 2,
              "FrameFillTask::OnVideoFrameRendered: no frame (status " << status << ") for track <"
                                                                       << (track ? track->GetName() : "") << ">");
  }
  Finish(track, fillGuid, outcome);
}

void FrameFillTask::Cancel() {
  std::vector<std::pair<boost::shared_ptr<ClipRenderer>, Guid>> outstanding;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCancelled) return;
    mCancelled = true;
    mStopWaiting.store(true);
    for (const FrameFillRequest& part : mFillRequests)
      if (!part.mDone && part.mRenderer) outstanding.emplace_back(part.mRenderer, part.mGuid);
  }
  for (const auto& item : outstanding) {
    item.first->WakeWaiters();
    try {
      item.first->CancelRender(item.second);
    } catch (const corvane::LinkError& e) {
      TOV_TRACE("KroffSequenceRenderSession", 2, "FrameFillTask::Cancel: " << e.what());
    }
  }
}

// ---- TrackRenderSession ----

boost::shared_ptr<TrackRenderSession> TrackRenderSession::Create(boost::shared_ptr<QXTrack> track,
                                                                 boost::shared_ptr<SequenceRenderSession> session,
                                                                 boost::shared_ptr<ClipRenderOptions> options,
                                                                 unsigned long requestSize, long long sampleRate) {
  boost::shared_ptr<TrackRenderSession> self(new TrackRenderSession);
  self->Initialize(session, self, track, options, requestSize, sampleRate);
  return self;
}

void TrackRenderSession::Initialize(boost::shared_ptr<SequenceRenderSession> session,
                                    boost::shared_ptr<TrackRenderSession> self, boost::shared_ptr<QXTrack> track,
                                    boost::shared_ptr<ClipRenderOptions> options, unsigned long requestSize,
                                    long long sampleRate) {
  mTrack = track;
  mName = track ? track->GetName() : std::string();
  mSequence = track ? boost::weak_ptr<QXSequence>(track->GetOwner()) : boost::weak_ptr<QXSequence>();
  mChannels = options ? options->GetNumChannels() : 0;
  mSampleRate = sampleRate;
  const uint32_t mask = session && session->GetMediaType() == kQXMediaTypeAudio
                            ? uint32_t(kQXClipEntryAudio)
                            : uint32_t(kQXClipEntryVideo | kQXClipEntryAnimationOnly);
  if (track) {
    for (const auto& item : track->GetClipEntries())
      if (item.second && (item.second->mKind & mask))
        mClipMixers.push_back(ClipMixer::Create(item.second, session, self, options, requestSize, sampleRate));
  }
  if (session) session->NotifyTrackRenderSessionReady();
}

bool TrackRenderSession::Overlaps(int64_t start, int64_t end) const {
  for (const auto& m : mClipMixers) {
    const SampleSegment& span = m->GetSpan();
    if (std::max(span.start, start) < std::min(span.end, end)) return true;
  }
  return false;
}

size_t TrackRenderSession::GetTaskCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTasks.size();
}

void TrackRenderSession::CompleteEmpty(RenderSpanRequest& request) {
  RenderSpanRequest result = request;
  result.mLayerProperties.mName = mName;
  result.mHasData = false;
  if (result.mCallback) result.mCallback(result, kQXRenderDone);
}

void TrackRenderSession::CompleteHeld(RenderSpanRequest& request) {
  // The display keeps the last update a layer was given in the shared layer
  // tree: without one here, a layer between its clips would show whatever
  // the latest render left, so that a frame before a segment came out
  // differently once any render had gone past that segment (its moved-in
  // layers drawn over the earlier photos).
  const ClipMixer* held = nullptr;
  for (const auto& m : mClipMixers) {
    if (m->GetSpan().start >= request.mEndSample) {
      if (!held) held = m.get();
      break;
    }
    held = m.get();
  }
  if (!held) return CompleteEmpty(request);
  // A clip still to come is evaluated where it begins, one that has ended at
  // its last sample (past its keys they no longer apply).
  const SampleSegment& span = held->GetSpan();
  const int64_t at = span.start >= request.mEndSample ? span.start : std::max(span.start, span.end - 1);
  RenderSpanRequest result = request;
  held->GetClipEntryRef()->InterpolateVideoChannelsAtTime(held->GlobalAudioTicks2LocalTicks(at),
                                                          result.mLayerProperties);
  result.mLayerProperties.mName = mName;
  result.mLayerProperties.mBinaryData.reset();  // no frame: the layer draws no picture
  if (const boost::shared_ptr<QXSequence> sequence = mSequence.lock())
    result.mLayerProperties.mHorizontalHalfWidth = sequence->GetLayerHorizontalHalfWidth(mName);
  result.mHasData = true;
  if (result.mCallback) result.mCallback(result, kQXRenderDone);
}

void TrackRenderSession::RequestSpanData(boost::shared_ptr<TrackRenderSession> self, RenderSpanRequest& request,
                                         QXMediaType mediaType) {
  const bool video = mediaType == kQXMediaTypeVideo;
  const boost::shared_ptr<FrameFillTask> task(new FrameFillTask(request, mChannels, video));
  const int64_t start = request.mStartSample, end = request.mEndSample;
  FrameFillRequest shown;  // video: the last clip overlapping the span
  bool any = false;
  for (const auto& m : mClipMixers) {
    const SampleSegment& span = m->GetSpan();
    const int64_t s = std::max(span.start, start), e = std::min(span.end, end);
    if (s >= e) {
      if (end <= span.start) break;  // later mixers start later still
      continue;
    }
    FrameFillRequest part;
    part.mGuid = Guid::CreateUnique();
    part.mRenderer = m->GetRendererRef();
    part.mTime = boost::rational<long long>(s - m->GetOrigin(), mSampleRate);
    part.mOffset = s - start;
    part.mEnd = e - start;
    part.mAnimationOnly = (m->GetClipEntryRef()->mKind & kQXClipEntryAnimationOnly) != 0;
    any = true;
    if (!video) {
      task->AddFillRequest(part);
      continue;
    }
    // Every overlapping clip is evaluated at the span's start; the later
    // clip's properties win, and so does its frame.
    m->GetClipEntryRef()->InterpolateVideoChannelsAtTime(m->GlobalAudioTicks2LocalTicks(start),
                                                         task->Request().mLayerProperties);
    shown = part;
    if (e == end) break;
  }
  if (video && any) {
    task->AddFillRequest(shown);
    if (const boost::shared_ptr<QXSequence> sequence = mSequence.lock()) {
      QXLayerProperties& p = task->Request().mLayerProperties;
      p.mHorizontalHalfWidth = sequence->GetLayerHorizontalHalfWidth(p.mName);
    }
  }
  if (!any) return video ? CompleteHeld(request) : CompleteEmpty(request);
  boost::shared_ptr<FrameFillTask> replaced;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    boost::shared_ptr<FrameFillTask>& slot = mTasks[request.mGuid];
    replaced.swap(slot);
    slot = task;
  }
  // A request under a GUID still in flight takes its place: the earlier
  // one could never complete.
  if (replaced) replaced->Cancel();
  // The caller's interrupt sets the flag, then cancels the tasks it finds
  // registered: a task registered after that cancel sees the flag here.
  if (request.mInterrupted && request.mInterrupted->load()) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      const auto it = mTasks.find(request.mGuid);
      if (it != mTasks.end() && it->second == task) mTasks.erase(it);
    }
    task->Cancel();
    return;
  }
  task->Render(task, self, request.mSkipWait);
}

void TrackRenderSession::FrameReady(RenderSpanRequest& request, bool hasData) { FrameReady(nullptr, request, hasData); }

void TrackRenderSession::FrameReady(const FrameFillTask* completing, RenderSpanRequest& request, bool hasData) {
  boost::shared_ptr<FrameFillTask> task;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mTasks.find(request.mGuid);
    // Cancelled, or a later request under the same GUID took the place.
    if (it == mTasks.end() || (completing && it->second.get() != completing)) return;
    task.swap(it->second);
    mTasks.erase(it);
  }
  request.mLayerProperties.mName = mName;
  request.mHasData = hasData;
  if (request.mCallback) request.mCallback(request, kQXRenderDone);
}

void TrackRenderSession::CancelTrackTasks() {
  std::map<Guid, boost::shared_ptr<FrameFillTask>> tasks;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    tasks.swap(mTasks);
  }
  for (const auto& item : tasks) item.second->Cancel();
}

bool TrackRenderSession::CancelTask(const Guid& requestGuid) {
  boost::shared_ptr<FrameFillTask> task;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mTasks.find(requestGuid);
    if (it == mTasks.end()) return false;
    task.swap(it->second);
    mTasks.erase(it);
  }
  task->Cancel();
  return true;
}

void TrackRenderSession::MixBuffer(long long start, long long count, float** dest, float** src) {
  const long long end = start + count;
  for (const auto& m : mClipMixers) {
    const SampleSegment& span = m->GetSpan();
    if (span.start >= end) break;
    const long long s = std::max<long long>(span.start, start), e = std::min<long long>(span.end, end);
    if (s >= e) continue;
    m->FindOverlappingScalarKeyframeSegments(m->GetClipEntryRef()->mVolumeKeys, s, e - s);
    m->MixClip(dest, src, s, s - start, e - s, 0, mChannels);
  }
}

}  // namespace Vistarix
