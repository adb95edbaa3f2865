// The link server's video render handler: the encoder's frame requests of
// an export. Each request is stored under its request GUID until it is
// finished (a frame published, or a generation error) or cancelled, and is
// answered exactly once, with an empty OK, after its outcome is in shared
// memory. Where the frame comes from is the render session's choice.
//
// Its base registers the video group's messages (the framework's defaults
// answer the others). Owned by the link server. A handler's pending requests live in a state
// that the handler shares with a process-wide list of live handlers, so
// that work finishing on the session executor (an offscreen frame, a clip's
// render, the host's frame) reaches the very handler that stored its
// request, also after the server was replaced, and nothing once that
// handler is gone. Threads: RenderVideo and CancelVideoRender on the
// message layer's threads; FinishRender on the session executor. Each
// state's plain mutex guards its pending map and is held only to search,
// extend or shorten it; the list of live handlers has a mutex of its own,
// taken before a state's, never the reverse.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "corvane/RenderOptions.h"
#include "link/CorvaneServerHandlers.h"
#include "link/PublishedBlocks.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovmarshal/Responder.h"

namespace Vistarix {

class VideoFrame;

// One stored frame request: the export session it is for, that session's
// record of published blocks (its outcome goes there, whatever publishes
// it) and the answer channel of the encoder's message.
struct RenderRequest {
  tovcore::utility::Guid mSession;
  PublishedBlocksPtr mPublished;
  tovmarshal::Responder mResponder;
};
using RenderRequestPtr = boost::shared_ptr<RenderRequest>;

// Generation-error codes published for a request.
constexpr int32_t kFrameErrorCancelled = -6;
constexpr int32_t kFrameErrorFailed = -1;

class VideoRenderer : public corvane::server::VideoRenderer {
 public:
  using Guid = tovcore::utility::Guid;

  explicit VideoRenderer(const corvane::server::ServingGatePtr& gate = corvane::server::ServingGatePtr());
  // Drops the pending requests without answers (their responders then
  // answer that the request was not answered).
  ~VideoRenderer() override;
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // Stores the request and posts the session's frame task. The session is
  // the export of that project file and GUID; none is answered error -1; a
  // request GUID already pending is answered OK at once and not stored.
  void RenderVideo(tovmarshal::Responder& responder, const tovcore::filesupport::File& file, const Guid& source,
                   const Guid& request, const boost::rational<long long>& time,
                   const corvane::VideoRenderOptions& options) override;
  // Publishes -6 and answers OK for a pending request; tells an open
  // session's host. Nothing for an unknown request.
  void CancelVideoRender(const Guid& request) override;

  // Removes and returns the pending request (empty when none).
  RenderRequestPtr PullRequest(const Guid& request);
  // Completes a pending request: status 0 with a frame publishes it under
  // the request GUID; 2 publishes -6; any other non-zero status -1; status 0
  // without a frame publishes nothing (the frame was published by whoever
  // rendered it under the request GUID). Then answers OK. Nothing at all for
  // a request no longer pending. The caller keeps the frame.
  void FinishRender(const Guid& request, VideoFrame* frame, QXStatusEnum status);
  size_t PendingCount() const;

  // ---- every live handler ----
  // FinishRender at the handler that holds the request; false when none does.
  static bool FinishPendingRender(const Guid& request, VideoFrame* frame, QXStatusEnum status);
  // Finishes every pending request of the session that owns `published`
  // as cancelled (-6, then OK) at every handler: a deleted session's
  // requests cannot complete. Sessions are told apart by their record, not
  // their GUID, which two exports of one document share.
  static void CancelSessionRequests(const PublishedBlocksPtr& published);

  struct State;

 private:
  std::shared_ptr<State> mState;
};

// Publishes the outcome of a request removed from a pending map, then
// answers it; the rule of FinishRender.
void PublishFrameOutcome(const tovcore::utility::Guid& request, RenderRequest& pending, VideoFrame* frame,
                         QXStatusEnum status);

}  // namespace Vistarix
