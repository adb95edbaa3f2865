// The offscreen renderer of a sequence export: each frame request asks the
// sequence's video render session for the layer updates of all tracks over
// the frame's span, collects them into a layer transaction of the frame's
// own, renders the sequence's layer tree on an offscreen surface straight
// into a new shared-memory video frame, and finishes the request at the
// video render handler that holds it (or, on the test path, hands the
// frame to a host callback registered in the callback registry).
//
// Several frames are drawn at once: the renderer keeps a few offscreen
// surfaces (kDefaultSurfaces, or VISTARIX_EXPORT_SURFACES from 1 to
// kMaxSurfaces), each with its own GL context and render thread ("Kroff
// drawing N") and its own copy of the sequence's layer tree, since drawing
// writes each frame's updates into the tree it draws. Frames whose updates
// are complete wait in the order they completed and go to the first surface
// that is free; each request is answered as soon as its frame is drawn (the
// encoder waits for each of its requests by name, in its own order).
//
// A frame's shared-memory block comes from the export's FrameBlockPool: a
// block the encoder has handed back is written again, mapped and faulted
// in already. A new one is made and its pages faulted in ahead of time, on
// a thread of the renderer's own ("Kroff frame maker"), so that the render
// threads only draw and read back: a new 8 MB block costs as much as the
// drawing of a frame. A few blocks wait ready; each is published under the
// request by a forward.
//
// Owned by the export render session through a shared pointer; every span
// request in flight holds one too. Close (the session's Delete, the
// engine's last release, or the destructor) joins every thread of the
// renderer before it returns: no GL context of an export outlives it.
// Threads: StartVideoFrameRender and the span callbacks run on the session
// executor ("Kroff render thread"), or inside RequestSpanData when a span
// completes at once; a frame is drawn and answered on its surface's render
// thread, which then starts the next waiting frame; the maker's tasks run
// on its own thread. mMutex (plain) guards the surfaces, the waiting frames
// and the ready blocks; it is held while a frame is queued on a surface
// (which only posts), never while the render session is called, a frame is
// answered or a block is made.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "corvane/RenderOptions.h"
#include "link/PublishedBlocks.h"
#include "model/QXInterpolator.h"
#include "model/QXLayerTransaction.h"
#include "render/RenderSpanRequest.h"
#include "tovcore/Guid.h"
#include "tovcore/Threads.h"

namespace Vistarix {

class QXSequence;
class QXSurface;
class VideoFrame;
class VideoSequenceRenderSession;
enum SurfaceChangedEnum : int32_t;

class OffscreenSequenceRenderer : public boost::enable_shared_from_this<OffscreenSequenceRenderer> {
 public:
  using Guid = tovcore::utility::Guid;

  // Renders through the given video render session of the sequence.
  // Raises VistarixException for a sequence without a size or a session.
  OffscreenSequenceRenderer(boost::shared_ptr<QXSequence> sequence,
                            boost::shared_ptr<VideoSequenceRenderSession> session);
  ~OffscreenSequenceRenderer();
  OffscreenSequenceRenderer(const OffscreenSequenceRenderer&) = delete;
  OffscreenSequenceRenderer& operator=(const OffscreenSequenceRenderer&) = delete;

  // Starts the frame that contains `time` (seconds). Link requests pass
  // their export session's GUID and an all-zero callback GUID; the test
  // path passes the GUID of the host callback it registered. The options
  // are not used: every frame is the sequence's size in BGRA.
  void StartVideoFrameRender(const Guid& requestGuid, const boost::rational<long long>& time,
                             const corvane::VideoRenderOptions& options, const Guid& renderSessionGuid,
                             const Guid& callbackGuid);
  // The span callback: collects a track's update; at status 0 renders and
  // finishes the frame; at status 2 forgets it.
  void OnFrameRendered(RenderSpanRequest& request, QXRenderStatus status);
  void OnSurfaceChanged(SurfaceChangedEnum, double, const std::string&) {}

  // [start, end) in audio samples of the frame that contains `time`; false
  // (nothing set) for a negative time or one whose span does not fit.
  bool FrameSpan(const boost::rational<long long>& time, int64_t& start, int64_t& end) const;
  const QXVideoFrameInfo& GetFrameDescription() const { return mFrameDescription; }
  size_t FramesInProgress() const;
  // Blocks made ahead and not used yet (at most kReadyFrames).
  size_t ReadyFrames() const;
  // The surfaces that draw at once (0 once closed).
  size_t SurfaceCount() const;

  // Stops drawing and joins every thread of the renderer: frames being
  // drawn finish and are answered, waiting ones and later ones fail, and
  // the blocks made ahead are unlinked. Any thread but the renderer's own;
  // more than one call does nothing more. (A renderer whose last owner lets
  // go on one of its drawing threads cannot join that thread: it lets it
  // finish alone. Its session's Delete and the engine's release close it
  // on a thread of their own first.)
  void Close();
  const FrameBlockPool& GetFrameBlocks() const { return mBlocks; }

  static constexpr size_t kReadyFrames = 3;
  static constexpr size_t kDefaultSurfaces = 2;
  static constexpr size_t kMaxSurfaces = 4;

 private:
  struct Frame;
  struct Surface {
    boost::shared_ptr<QXSurface> surface;
    // The copy of the sequence's layer tree this surface draws.
    boost::shared_ptr<QXRootLayer> root;
    // The sequence's look for this surface's programs.
    boost::shared_ptr<QXInterpolator> interpolator;
    bool busy = false;
  };

  // Queues a frame whose updates are complete and starts it on a free surface.
  void FinishFrame(const RenderSpanRequest& request, const QXLayerTransactionPtr& transaction);
  // Draws `frame` on surface `index`, which is marked busy; when it cannot
  // be drawn, answers it and starts the next.
  void Draw(size_t index, const std::shared_ptr<Frame>& frame);
  // On the surface's render thread: answers the frame, then starts the next one there.
  void Drawn(size_t index, const std::shared_ptr<Frame>& frame, bool rendered);
  // The next waiting frame for surface `index`, or the surface is free.
  void DrawNext(size_t index);
  // Answers a frame's request: the published frame, or a failure.
  void Answer(Frame& frame, bool rendered);
  // A frame in a block the encoder handed back; else one made ahead when
  // there is one, or one made now, and the maker is asked to make up for it.
  std::unique_ptr<VideoFrame> TakeFrame();
  void MakeReadyFrames();
  std::unique_ptr<VideoFrame> MakeFrame();

  // ---- set at construction, then read only ----
  boost::shared_ptr<QXSequence> mSequence;
  boost::shared_ptr<VideoSequenceRenderSession> mRenderSession;
  boost::rational<long long> mFrameDuration;  // seconds
  int64_t mSampleRate = 0;
  tovcore::geom::RectT<int> mBounds;
  QXVideoFrameInfo mFrameDescription{};
  float mSceneWidth = 0, mSceneHeight = 0;
  // ---- any thread, with a mutex of its own ----
  FrameBlockPool mBlocks;
  // ---- any thread, under mMutex ----
  mutable std::mutex mMutex;
  std::map<Guid, QXLayerTransactionPtr> mPackets;
  std::vector<Surface> mSurfaces;  // emptied by Close
  std::deque<std::shared_ptr<Frame>> mWaiting;
  bool mClosed = false;
  std::vector<std::unique_ptr<VideoFrame>> mReady;
  bool mMaking = false;  // a maker task is queued or running
  // ---- the maker's thread; destroyed (and joined) before the blocks ----
  tovcore::threads::AsyncThreadedExecutorPtr mMaker;
};

}  // namespace Vistarix
