// A media clip: one medium opened for the host or for a clip media cache.
// The second kind of playable object beside the sequence. A media file is
// opened over the media link (a corvane::Source from the session's file
// server); a still image is decoded in-process.
//
// Always owned by a shared pointer (the registry behind the host's handle,
// a clip media cache, clip entries, players, posted work). Work it hands to
// other threads holds it through its weak self reference; the file server's
// answer holds it weakly and is dropped when the clip has gone.
//
// Threads: the host's thread constructs it, opens it and sets its progress
// listener; SetupSource runs on a media-link thread; open results reach the
// host on "Tamu Sequence Thread"; progress comes on the link thread that
// reports it. A clip whose medium the host prepares asks for it on "Tamu
// Sequence Thread" and takes the host's frame on the host's thread;
// sClipsWaitingMapMutex guards the waiting registry, its timers and each
// clip's mProvidedMediaUnwanted. mSourceMutex guards the source, the still frame and the source
// description (held only to copy or set them); mProgressMutex guards the
// progress listener (held only to copy it). The process-wide clip archive
// has its own lock (sClipArchiveMutex), never held while a host callback
// runs or while a clip is destroyed.
//
// The clip's parts have objects and locks of their own, so that one clip's
// work never waits for another's: its player's renderers (QXClipRenderers.cpp,
// ClipPlayerRenderers.h), its single-frame renderers (QXClipFrames.cpp,
// ClipFrameRenderers.h; the renderer cache has its own lock) and its
// transition requests (QXTransitionJob.cpp, ClipTransitionState.h). Each
// lock is a leaf, held only to copy or set its fields: none is held while
// another is taken, while the link, the analysis or the host is called.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "base/MyTimer.h"
#include "base/RawPointerAbstractor.h"
#include "corvane/MediaLink.h"
#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"
#include "corvane/BinaryReference.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"
#include "media/ClipFrameRenderers.h"
#include "media/ClipPlayerRenderers.h"
#include "model/QXBaseSequence.h"
#include "model/QXTrack.h"
#include "tovcore/File.h"

namespace Vistarix {

class QXSequence;
class QXStillFrame;

class QXClip : public QXBaseSequence, public boost::enable_shared_from_this<QXClip> {
 public:
  // Reports to `notify` with `refCon`; the base registers the procedure with
  // the 30-second open time-out. Own the clip by a shared pointer before
  // calling anything else.
  QXClip(QXNotifyProc notify, void* refCon);
  // A clip with a source first takes its archive entries out (under the
  // archive's lock, which it lets go before anything else is released).
  ~QXClip() override;

  // ---- opening ----
  // Starts the open and returns at once; the one result reaches the open
  // registration later (status 0, 1, 4 or the link's code), or the time-out
  // answers status 4. ".jpg", ".jpeg", ".tif" and ".png" (exactly, so
  // case-sensitively) are still images; every other file goes to the file
  // server. Raises boost::bad_weak_ptr when the clip is not owned.
  void OpenFile(const tovcore::filesupport::File& file);
  // Opens the file named by the zero-terminated UTF-16 path.
  void ProvidePathForGUID(const unsigned short* path);
  // The file server's turn: no server answers status 4 on the calling
  // thread; otherwise the server opens the file and answers SetupSource on a
  // link thread, if the clip still exists then.
  void OpenFileFromServer(boost::shared_ptr<corvane::FileServer> server, tovcore::filesupport::File file,
                          _QXGUID openGuid);
  // The file server's answer: nothing when the open registration has gone
  // (timed out, or a second open); offline posts the link's code (1 when
  // the code is 0) with its message as zero-terminated UTF-16 data; a link
  // error, or a connected answer without a source, posts 1; otherwise the
  // clip takes the source, its size and description, enters the archive
  // under the source's name and posts 0.
  void SetupSource(corvane::ConnectionStatus status, boost::shared_ptr<corvane::Source> source,
                   const std::u16string& name, int code, const std::u16string& message, _QXGUID openGuid);

  // ---- progress ----
  // Replaces the progress listener.
  void ListenToProgress(QXNotifyProc notify, void* refCon);
  // Calls the listener (if any) with a record that is zero but for the
  // status, sender kind 1, the clip's handle, the listener's reference
  // constant and the fraction. An exception of the listener is traced and
  // goes no further.
  void ProgressNotify(QXStatusEnum status, double fraction);

  // ---- the base's operations ----
  // A clip with a source: its source's description; with a still frame: the
  // description kept for it; otherwise the record is left as it was.
  void GetSourceInfo(QXSourceInfo& info) const override;
  // Asks the source for its metadata text; the answer (status 0 with the
  // text, or 1 with none) arrives under the GUID written to *id. A clip
  // without a source answers 1 before returning, without asking the link.
  void GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) override;
  // One frame copied for the host with the output look applied, under the
  // GUID written to *id: status 0 with a _QXGetFrameNotifyData, 15 when the
  // source has no video (or there is no source), 4 when it is offline, 1 for
  // any other failure. A still answers before returning.
  void GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) override;
  // One frame as a new C video frame (sender kind 3, the frame's handle as
  // binding), under the request's own GUID; status 1 and no frame when no
  // renderer can be had (answered before returning) or the render fails.
  void RenderVideo(const QXVideoRenderRequestInfo& request, QXNotifyProc notify, void* refCon) override;
  // Forgets the request and stops its render at the renderer that has it.
  void CancelVideoRender(const _QXGUID& request) override;
  // Fits a frame of the clip's size and pixel aspect ratio into the rectangle.
  void FitClipToRect(QXRect* rect) override;
  tovmediatypes::FrameRate GetAudioSampleRate() override;
  tovmediatypes::FrameRate GetVideoFrameRate() override;
  // The pixel properties of the source's native formats, best first: with
  // `properties`, min(count, capacity) records are filled and their number
  // answered; without, the count. No source (or a negative capacity): 0.
  int GetPixelProperties(QXPixelProperties* properties, int capacity) override;
  boost::rational<long long> GetDuration() override;
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool audioOnly) override;
  int32_t GetYDownSampleFactor() override;
  // True once the clip has a source or a still frame.
  bool IsValidSequence() override;
  // Releases the player's renderers, clears both ready flags and asks the
  // source again: video (unless `params` is null: no picture) and audio.
  void SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) override;
  void SetupPlayerVideoRenderOptions(DrawFrameParams* params, QXRect rect) override;
  void SetupAudioRenderOptions(boost::rational<long long> time) override;
  bool RendersReady() override;
  bool GetHorizontalHalfWidth() override;
  int32_t GetWidth() override;
  int32_t GetHeight() override;
  // The host closes the clip: a running transition job is cancelled and its
  // request answered with status 2, the progress listener goes and the
  // sound-only sequence (which holds the clip) is let go.
  boost::shared_ptr<QXBaseSequence> GetSharedBase() override { return shared_from_this(); }
  void UnReference() override;

  // ---- player renderers (QXClipRenderers.cpp) ----
  // Fills the normal and the preview render options for a display
  // rectangle (pixel formats, downsample factors, bounds, field type) and
  // records the chosen downsample factors and half-width flag on the clip,
  // whoever calls it. `quality` is not used: both sets get quality 1. A
  // clip without a source or without video leaves everything unchanged.
  void CreatePlayerVideoRenderOptions(QXRect rect, tovmediatypes::RenderQuality quality, bool rgbForced,
                                      const DrawFrameParams* params, corvane::VideoRenderOptions& normal,
                                      corvane::VideoRenderOptions& preview);
  // Whether the display draws the format directly.
  static bool CanHandleFormat(tovmediatypes::PixelFormat format, bool rgbForced);
  // The pixel formats to ask for, from the source's native ones; true when a
  // non-packed format is handled as it is. `halfWidth` comes back true when
  // a vertical factor of 2 became a horizontal-only one.
  static bool BestFormatForDisplay(const std::vector<tovmediatypes::PixelFormat>& natives, int downX, int downY,
                                   bool rgbForced, uint32_t quality, std::vector<tovmediatypes::PixelFormat>& out,
                                   int& outDownX, int& outDownY, bool& halfWidth);
  // The power-of-two downsample of the clip's frame for an area: doubles
  // from `start` while half the frame is larger than the area on both sides
  // and twice the factor stays below `limit`.
  void FindBestDownsample(int areaWidth, int areaHeight, int& out, int limit, int start);
  // Sets the audio or video ready flag; the transition to both set posts one
  // readiness notice to the bound player (NotifyIfReady) on the sequence
  // executor. The second argument is not used.
  void NotifyRendererReady(bool audio, bool unused = false);
  void NotifyVideoRendererReady() { NotifyRendererReady(false, false); }
  void NotifyAudioRendererReady() { NotifyRendererReady(true, false); }
  // The one-track sequence through which a clip without video plays.
  void CreateRenderForSoundOnlyFile();
  // The source's answers to the player's renderer requests of one set-up
  // (`generation`); answers of an earlier set-up are dropped.
  void RendererOpenedVideo(uint64_t generation, corvane::ConnectionStatus status,
                           const corvane::VideoRendererPtr& renderer);
  void RendererOpenedPreviewVideo(uint64_t generation, corvane::ConnectionStatus status,
                                  const corvane::VideoRendererPtr& renderer);
  void RendererOpenedAudio(uint64_t generation, corvane::ConnectionStatus status,
                           const corvane::AudioRendererPtr& renderer);
  corvane::VideoRendererPtr GetVideoRenderer() const;
  corvane::VideoRendererPtr GetPreviewRenderer() const;
  corvane::VideoRenderOptions GetVideoRenderOptions() const;
  corvane::VideoRenderOptions GetPreviewRenderOptions() const;
  boost::shared_ptr<QXSequence> GetSoundOnlySequence() const;
  int32_t GetXDownSampleFactor() const { return mDownsampleX; }

  // ---- single frames (QXClipFrames.cpp) ----
  // The export's frame: `done` gets the frame block and 0 on a link thread,
  // or no block and -1 (on the sequence executor) when no renderer can be had.
  using FrameDone =
      boost::function<void(const tovcore::utility::Guid&, processcoordination::BinaryReferencePtr, int32_t)>;
  void RenderVideo(const tovcore::utility::Guid& request, const boost::rational<long long>& time,
                   const corvane::VideoRenderOptions& options, const FrameDone& done);
  // kQXCancelClipOperation on a clip: stops the render of that request at
  // the renderer that has it (the registration is the base's to forget).
  void CancelFrameRender(const _QXGUID& request);
  // The clip's renderer cache.
  const boost::shared_ptr<VideoRendererCache>& GetRendererCache() const { return mFrames.Cache(); }

  // ---- the transition job (QXTransitionJob.cpp) ----
  class QXTransitionJob;
  // What the clip keeps of its requests and jobs (ClipTransitionState.h).
  class TransitionState;
  // Starts the job, recalculates a finished one or refuses (status 1) while
  // one runs. Every request's registration is answered exactly once: status
  // 31 with the transition records, or 1 (2 when the clip is closed, 4 when
  // its source is offline).
  void GetClipTransitions(QXTransitionParams params, QXNotifyProc notify, void* refCon, _QXGUID* id);

  // The still decoder's completion: status 0 with the frame, or 1 and none.
  using StillCompletion = boost::function<void(QXStatusEnum, boost::shared_ptr<QXStillFrame>)>;
  // Decodes the image file (PNG, JPEG or TIFF, told by its content) on the
  // calling thread into a new 8-bit BGRA still frame of the image's size
  // (rows the frame header's row bytes apart), from the top when `topDown`
  // and from the bottom
  // otherwise; three-component images get alpha 255. Calls `completion`
  // exactly once before returning; a file that cannot be decoded, or a frame
  // that cannot be made, is traced and gives status 1. Nothing is thrown for
  // a bad file.
  static void DoOpenStillFile(const StillCompletion& completion, const tovcore::filesupport::File& file, bool topDown);
  // Posts DoOpenStillFile (rows from the bottom) to the sequence executor.
  static void OpenStillFile(const StillCompletion& completion, const tovcore::filesupport::File& file);
  // The still road's end: a decoded frame becomes the clip's still frame,
  // with its size and a still's description, and the open result 0 is
  // posted; a failure posts 1 and changes nothing.
  void SetupStillSource(QXStatusEnum status, boost::shared_ptr<QXStillFrame> frame);

  tovmediatypes::PixelAspectRatio GetPixelAspectRatio() const;
  std::vector<tovmediatypes::AudioChannelDescription> GetAudioChannelLayout() const;
  bool GetVideoRendererReady() const;
  bool GetAudioRendererReady() const;
  corvane::AudioRendererPtr GetAudioRenderer() const;
  corvane::AudioRenderOptions GetAudioRenderOptions() const;

  // The opened source, or empty (not open yet, a still, or failed).
  corvane::SourcePtr GetSource() const;
  boost::shared_ptr<QXStillFrame> GetStillFrame() const;

  // ---- media the host prepares ----
  // Asks the host for the clip's medium instead of opening a file: posts
  // RequestAsyncProvidedFrameHelper with a copy of `info` and the clip to the
  // sequence executor. Raises boost::bad_weak_ptr when the clip is not owned.
  void RequestAsyncProvidedFrame(const PrepareMediaAsyncInfo& info);
  // Takes in the host's frame (kQXProvidePreparedMedia, on the host's
  // thread): a new still frame of the description's size and pixel format
  // (its pixels zero), filled with bounds.bottom rows of rowBytes bytes read
  // from `pixels`, the first row to the last frame row unless sameRowOrder
  // is set; then SetupStillSource on the calling thread. Only rows that fit
  // the frame are copied and no byte past bounds.bottom x rowBytes is read.
  // A frame that cannot be taken in (no description or pixels, a size the
  // frame refuses, a row bytes value that is not positive, rows that do not
  // fit the frame) is traced and reports status 1, never 0.
  void CopyAsyncProvidedFrame(const QXVideoFrameInfo* info, const void* pixels);

  // ---- clips waiting for media the host prepares ----
  // The clips that asked the host for their media, with the timers started
  // when they asked. sClipsWaitingMapMutex is taken before the registry's
  // own lock around every change of either.
  static RawPointerAbstractor<QXClip>& sClipsWaitingForAsyncProvidedMedia;
  static std::map<QXClip*, MyTimer>& sClipsWaitingTimeMap;
  static boost::mutex& sClipsWaitingMapMutex;
  // The waiting clip whose handle (binding header) is `handle`, or empty:
  // the host names a waiting clip by the handle of its status-27 request.
  static boost::shared_ptr<QXClip> FindWaitingClip(const void* handle);
  // Ends the clip's wait: out of the registry, its timer stopped (the
  // elapsed time traced) and removed. Nothing when it does not wait. The
  // registry's reference is let go after the locks. With `forGood` (a load
  // clip its cache has dropped) a request still on its way to the host is
  // not sent either.
  static void EndWaitForProvidedMedia(QXClip* clip, bool forGood = false);
  // The session's last release: empties both. The clips they held are let
  // go after the locks, so their destructors may post and wait.
  static void ClearClipsWaitingForMedia();

 protected:
  // Copies of the source description and its accessors' source.
  QXSourceInfo CopySourceInfo() const;
  // Posts OpenFileNotify(status) to the sequence executor, holding the clip.
  void PostOpenResult(QXStatusEnum status);

  mutable std::mutex mSourceMutex;  // mSource, mStillFrame, mSourceInfo
  corvane::SourcePtr mSource;
  std::atomic<int32_t> mWidth{0};  // frame size in pixels; 0 until opened
  std::atomic<int32_t> mHeight{0};
  mutable std::mutex mProgressMutex;  // mProgressProc, mProgressRefCon
  QXNotifyProc mProgressProc = nullptr;
  void* mProgressRefCon = nullptr;
  boost::shared_ptr<QXStillFrame> mStillFrame;

 private:
  // The answer for one of the two player video renderers: stores it and,
  // once both are there, sets the video ready.
  void VideoRendererOpened(uint64_t generation, corvane::ConnectionStatus status,
                           const corvane::VideoRendererPtr& renderer, ClipPlayerRenderers::Video which);

  // ---- player renderers (their own lock) ----
  ClipPlayerRenderers mPlayerRenderers{mVideoRenderersReady, mAudioRenderersReady};
  // ---- any thread, atomic ----
  std::atomic<int32_t> mDownsampleX{1};
  std::atomic<int32_t> mDownsampleY{1};
  std::atomic<bool> mHalfWidth{false};

  // ---- single frames ----
  void SetupVideoRenderer(const corvane::VideoRenderOptions& options,
                          const boost::function<void(QXStatusEnum, corvane::VideoRendererPtr)>& fn);
  void VideoRendererCallback(const boost::function<void(QXStatusEnum, corvane::VideoRendererPtr)>& fn,
                             const corvane::VideoRenderOptions& options, corvane::ConnectionStatus status,
                             const corvane::VideoRendererPtr& renderer);
  void GetFrameRendererSetupNotify(const _QXGetFrameOptions& options, const tovcore::utility::Guid& guid,
                                   QXStatusEnum status, const corvane::VideoRendererPtr& renderer);
  void GetClipFrameDataAsync(const tovcore::utility::Guid& guid, const boost::rational<long long>& time,
                             const tovcore::utility::Guid& answered, processcoordination::BinaryReferencePtr data,
                             int32_t error);
  void RenderVideoNotify(const tovcore::utility::Guid& request, const boost::rational<long long>& time,
                         const tovcore::utility::Guid& answered, processcoordination::BinaryReferencePtr data,
                         int32_t error);
  void CallRenderVideoNotifyProc(processcoordination::BinaryReferencePtr data, const tovcore::utility::Guid& request,
                                 const boost::rational<long long>& time, QXStatusEnum status);
  void GetXMPCallback(const tovcore::utility::Guid& guid, corvane::ConnectionStatus status, const std::string& text);
  // The frame renderers (their own lock).
  ClipFrameRenderers mFrames;

  // ---- the transition job ----
  void SetupTransitionAudioRenderOptions(_QXGUID request);
  void TransitionRendererOpenedAudio(const boost::shared_ptr<QXTransitionJob>& job, corvane::ConnectionStatus status,
                                     const corvane::AudioRendererPtr& renderer);
  void ProcessTransitionJob(const boost::shared_ptr<QXTransitionJob>& job);
  void RequestTransitionBlock(const boost::shared_ptr<QXTransitionJob>& job);
  // RequestTransitionBlock from the main thread's queue after delayMs (on the
  // core clock's scale): no thread waits for the delay.
  void RequestTransitionBlockLater(const boost::shared_ptr<QXTransitionJob>& job, int delayMs);
  void OnAudioFrameRendered(const boost::shared_ptr<QXTransitionJob>& job, const tovcore::utility::Guid& guid,
                            processcoordination::BinaryReferencePtr data, int32_t status);
  // The block's analysis, on the job's analysis thread (OnAudioFrameRendered
  // hands it over, so the link thread stays free).
  void AnalyseTransitionBlock(const boost::shared_ptr<QXTransitionJob>& job,
                              processcoordination::BinaryReferencePtr data, int32_t status);
  void ProcessTransitions(const boost::shared_ptr<QXTransitionJob>& job);
  void TransitionCalculationInternalWorkUnit(int task, const boost::shared_ptr<QXTransitionJob>& job, int frames);
  void FinishTransitionJob(const boost::shared_ptr<QXTransitionJob>& job);
  void RecalculateTransitions(const boost::shared_ptr<QXTransitionJob>& job, const _QXGUID& request,
                              const std::string& pace, const std::vector<float>& params);
  // Ends the request's job without a result, so that later requests start a
  // new one; any status but 0 answers the request's registration.
  void EndTransitionJob(const _QXGUID& request, QXStatusEnum status);
  // Answers a transition request: status 31 with the records, else no data.
  void AnswerTransitions(const _QXGUID& request, QXStatusEnum status, const std::vector<float>& times,
                         const std::vector<float>& weights);

  // The requests and jobs (their own lock); set once, by the constructor.
  const std::unique_ptr<TransitionState> mTransitions;

  bool mProvidedMediaUnwanted = false;  // under sClipsWaitingMapMutex

  friend void RequestAsyncProvidedFrameHelper(PrepareMediaAsyncInfo info, boost::shared_ptr<QXClip> clip);
};

// ---- the clip archive ----
// A media name (the source's GetName()) and the clip that opened it.
// Constructing one traces "Created" (category "ClipArchiveEntry", level 6).
struct ClipArchiveEntry {
  ClipArchiveEntry(const std::u16string& name, const boost::shared_ptr<QXClip>& clip);
  std::u16string mName;
  boost::weak_ptr<QXClip> mClip;
};

// Every clip that opened a source, in the order they opened; several
// entries may carry one name. Guarded by sClipArchiveMutex.
extern std::vector<ClipArchiveEntry>& sClipArchive;
extern boost::mutex& sClipArchiveMutex;

// Calls `fn` for every live clip whose entry carries exactly `name` (same
// UTF-16 code units), in archive order. The clips are collected under the
// archive's lock and called, and let go, after it is released: `fn` may
// reach the host, and the host may close a clip from inside.
void callOnClipsForClipName(const std::u16string& name, const boost::function<void(boost::shared_ptr<QXClip>)>& fn);

// On the sequence executor: the clip joins the waiting registry with a new
// timer (replacing one it had), then, with no lock held, the host's
// registration under info.mCallbackGuid is notified (and kept) with status
// 27, sender kind 1, the clip's handle as sender and info.mMediaGuid as the
// request GUID. The host answers with kQXProvidePreparedMedia on that handle.
void RequestAsyncProvidedFrameHelper(PrepareMediaAsyncInfo info, boost::shared_ptr<QXClip> clip);

}  // namespace Vistarix
