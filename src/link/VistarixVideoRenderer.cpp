/*
 * Keeps each frame request from its arrival to its single answer. RenderVideo stores it under its
 * GUID and posts the session's work; the outcome comes back through FinishRender,
 * FinishPendingRender or one of the two cancel paths. Whichever path comes first takes the entry
 * out of the map under the state's mutex and then, with the mutex free, publishes, records and
 * answers. A later path finds no entry and does nothing, which is what keeps answers from being
 * sent twice.
 */
#include "link/VistarixVideoRenderer.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "link/PublishedBlocks.h"
#include "link/RenderSession.h"
#include "link/ServerImpl.h"
#include "media/KroffVideoFrame.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

struct VideoRenderer::State {
  mutable std::mutex mMutex;  // guards mPending
  std::map<Guid, RenderRequestPtr> mPending;

  // Search and erase share one lock, so of two threads racing for the same GUID one gets the
  // request and the other an empty pointer.
  RenderRequestPtr Pull(const Guid& request) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mPending.find(request);
    if (it == mPending.end()) return RenderRequestPtr();
    RenderRequestPtr r = it->second;
    mPending.erase(it);
    return r;
  }
};

namespace {

// The live handlers' states, weakly: a handler that goes takes its
// requests with it.
struct LiveHandlers {
  std::mutex mMutex;
  std::vector<std::weak_ptr<VideoRenderer::State>> mStates;

  // Turns the weak entries into owning pointers, so callers can walk the states with the list
  // mutex free and no state is destroyed during the walk.
  std::vector<std::shared_ptr<VideoRenderer::State>> Copy() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::shared_ptr<VideoRenderer::State>> out;
    for (const auto& w : mStates)
      if (auto s = w.lock()) out.push_back(s);
    return out;
  }
};
// Allocated on first use and never deleted, so a task that still runs during process exit cannot
// meet a destroyed list.
LiveHandlers& Live() {
  static auto* live = new LiveHandlers;
  return *live;
}

}  // namespace

// Expects a request already pulled from its map. The answer carries no status, so a failure shows
// only in the published code: status 2 gives -6, status 1 gives -1.
void PublishFrameOutcome(const tovcore::utility::Guid& request, RenderRequest& pending, VideoFrame* frame,
                         QXStatusEnum status) {
  if (status == 0) {
    if (frame) frame->Publish(request);
  } else {
    processcoordination::PutBinaryDataGenerationError(request, status == 2 ? kFrameErrorCancelled : kFrameErrorFailed);
  }
  // After the publication: a session released meanwhile unlinks it at once.
  if (pending.mPublished) pending.mPublished->Record(request);
  // Last, because the encoder may look for the outcome as soon as the OK arrives.
  pending.mResponder.SendSimpleOK();
}

VideoRenderer::VideoRenderer(const corvane::server::ServingGatePtr& gate)
    : corvane::server::VideoRenderer(gate), mState(std::make_shared<State>()) {
  LiveHandlers& live = Live();
  std::lock_guard<std::mutex> lock(live.mMutex);
  // Forget handlers that went, so the list stays as long as the live ones.
  std::vector<std::weak_ptr<State>> kept;
  for (const auto& w : live.mStates)
    if (!w.expired()) kept.push_back(w);
  // Kept weakly: the handler stays the owner, and its state can expire with it.
  kept.push_back(mState);
  live.mStates.swap(kept);
}

VideoRenderer::~VideoRenderer() = default;

void VideoRenderer::RenderVideo(tovmarshal::Responder& responder, const tovcore::filesupport::File& file,
                                const Guid& source, const Guid& request, const boost::rational<long long>& time,
                                const corvane::VideoRenderOptions& options) {
  // The export is found as the encoder names it: its project file and its GUID.
  const RenderSession::Ptr session = ServerImpl::GetRequestedSession(file, source);
  if (!session) {
    responder.SendError(kFrameErrorFailed,
                        tovcore::UTF8to16("There is no render session with ID of " + source.ToUTF8String()));
    return;
  }
  // Carries the finding out of the locked block, so the answer is sent without holding the mutex.
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(mState->mMutex);
    // Check and insert stay under one lock; otherwise two messages with the same GUID could both
    // store, and the second would overwrite the first one's responder.
    duplicate = mState->mPending.count(request) != 0;
    if (!duplicate) {
      auto stored = boost::make_shared<RenderRequest>();
      stored->mSession = source;
      stored->mPublished = session->GetPublishedBlocks();
      stored->mResponder = responder;
      // Stored before the task is posted, since a render that finishes quickly must already find
      // its request.
      mState->mPending[request] = stored;
    }
  }
  if (duplicate) {
    // The pending request goes on and answers for itself.
    responder.SendSimpleOK();
    return;
  }
  const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSessionExecutor();
  if (!executor) {
    // The request is stored by now, so it has to leave through FinishRender, which publishes -1
    // and answers OK.
    FinishRender(request, nullptr, QXStatusEnum(1));
    return;
  }
  // Captures copies and not this: the session stays alive until the task has run, and the handler
  // may be gone by then.
  executor->Post([session, request, time, options] { session->StartVideoFrameRender(request, time, options); });
}

void VideoRenderer::CancelVideoRender(const Guid& request) {
  // Pulled before the host is told, so a render ending at the same moment can no longer answer
  // this request.
  const RenderRequestPtr pending = PullRequest(request);
  if (!pending) return;
  if (const RenderSession::Ptr session = RenderSession::Get(pending->mSession))
    session->CancelVideoFrameRender(request);
  processcoordination::PutBinaryDataGenerationError(request, kFrameErrorCancelled);
  // The -6 is the session's like any outcome: it goes when the session goes.
  if (pending->mPublished) pending->mPublished->Record(request);
  pending->mResponder.SendSimpleOK();
}

RenderRequestPtr VideoRenderer::PullRequest(const Guid& request) { return mState->Pull(request); }

void VideoRenderer::FinishRender(const Guid& request, VideoFrame* frame, QXStatusEnum status) {
  const RenderRequestPtr pending = PullRequest(request);
  if (pending) PublishFrameOutcome(request, *pending, frame, status);
}

size_t VideoRenderer::PendingCount() const {
  std::lock_guard<std::mutex> lock(mState->mMutex);
  return mState->mPending.size();
}

bool VideoRenderer::FinishPendingRender(const Guid& request, VideoFrame* frame, QXStatusEnum status) {
  for (const auto& state : Live().Copy()) {
    if (const RenderRequestPtr pending = state->Pull(request)) {
      PublishFrameOutcome(request, *pending, frame, status);
      return true;
    }
  }
  return false;
}

// A null record is turned away first, because it would compare equal to any stored request that
// has no record.
void VideoRenderer::CancelSessionRequests(const PublishedBlocksPtr& published) {
  if (!published) return;
  for (const auto& state : Live().Copy()) {
    std::vector<std::pair<Guid, RenderRequestPtr>> taken;
    {
      std::lock_guard<std::mutex> lock(state->mMutex);
      for (auto it = state->mPending.begin(); it != state->mPending.end();) {
        if (it->second->mPublished == published) {
          taken.emplace_back(it->first, it->second);
          // erase returns the next valid iterator; advancing the erased one would be undefined
          // behaviour.
          it = state->mPending.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Runs after the lock is released, so publishing and answering never hold up other users of
    // the map.
    for (auto& t : taken) PublishFrameOutcome(t.first, *t.second, nullptr, QXStatusEnum(2));
  }
}

}  // namespace Vistarix
