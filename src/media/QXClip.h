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
// reports it. mSourceMutex guards the source, the still frame and the source
// description (held only to copy or set them); mProgressMutex guards the
// progress listener (held only to copy it). The process-wide clip archive
// has its own lock (sClipArchiveMutex), never held while a host callback
// runs or while a clip is destroyed.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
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
#include "model/QXBaseSequence.h"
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
  void GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) override;
  void GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) override;
  void RenderVideo(const QXVideoRenderRequestInfo& request, QXNotifyProc notify, void* refCon) override;
  void CancelVideoRender(const _QXGUID& request) override;
  // Fits a frame of the clip's size and pixel aspect ratio into the rectangle.
  void FitClipToRect(QXRect* rect) override;
  tovmediatypes::FrameRate GetAudioSampleRate() override;
  tovmediatypes::FrameRate GetVideoFrameRate() override;
  bool GetPixelProperties(QXPixelProperties* properties, int index) override;
  boost::rational<long long> GetDuration() override;
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool audioOnly) override;
  int32_t GetYDownSampleFactor() override;
  // True once the clip has a source or a still frame.
  bool IsValidSequence() override;
  void SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) override;
  void SetupPlayerVideoRenderOptions(DrawFrameParams* params, QXRect rect) override;
  void SetupAudioRenderOptions(boost::rational<long long> time) override;
  bool RendersReady() override;
  bool GetHorizontalHalfWidth() override;
  int32_t GetWidth() override;
  int32_t GetHeight() override;
  // Nothing for a clip.
  void UnReference() override;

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
  bool GetVideoRendererReady() const { return mVideoRenderersReady; }
  bool GetAudioRendererReady() const { return mAudioRenderersReady; }
  corvane::AudioRendererPtr GetAudioRenderer() const { return mAudioRenderer; }
  corvane::AudioRenderOptions* GetAudioRenderOptions() { return &mAudioRenderOptions; }

  // The opened source, or empty (not open yet, a still, or failed).
  corvane::SourcePtr GetSource() const;
  boost::shared_ptr<QXStillFrame> GetStillFrame() const;

  // ---- clips waiting for media the host prepares ----
  // The clips that asked the host for their media, with the timers started
  // when they asked. sClipsWaitingMapMutex is taken before the registry's
  // own lock around every change of either.
  static RawPointerAbstractor<QXClip>& sClipsWaitingForAsyncProvidedMedia;
  static std::map<QXClip*, MyTimer>& sClipsWaitingTimeMap;
  static boost::mutex& sClipsWaitingMapMutex;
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
  corvane::VideoRendererPtr mFrameRenderer;
  corvane::VideoRenderOptions mFrameRenderOptions;
  int32_t mDownsampleX = 1;
  int32_t mDownsampleY = 1;
  corvane::VideoRenderOptions mVideoRenderOptions;
  corvane::VideoRenderOptions mPreviewRenderOptions;
  corvane::VideoRendererPtr mVideoRenderer;
  corvane::VideoRendererPtr mPreviewRenderer;
  bool mHalfWidth = false;
  corvane::AudioRenderOptions mAudioRenderOptions;
  corvane::AudioRendererPtr mAudioRenderer;
  boost::shared_ptr<QXSequence> mSoundOnlySequence;
  mutable std::mutex mProgressMutex;  // mProgressProc, mProgressRefCon
  QXNotifyProc mProgressProc = nullptr;
  void* mProgressRefCon = nullptr;
  boost::shared_ptr<QXStillFrame> mStillFrame;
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

}  // namespace Vistarix
