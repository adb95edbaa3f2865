// An export: the render session the host creates with its parameters and
// callbacks. It is a source on the host link server (found by its GUID and
// its project file) and a job on the encoder application: running it asks
// the encoder server for a group and one output item, configures the item
// and starts encoding; the encoder's progress, end and errors reach the
// host's callbacks.
//
// Owned by shared pointers: the process-wide registry (from Make until
// Delete), the host's handle (its holder) and posted work. Threads: the
// host's thread closes it (rows 46, 48); the session executor creates,
// starts, cancels and deletes it; link threads deliver the group, the item,
// the item's state and the encoder's reports, and call the host's progress,
// finished and error callbacks. The open flag is atomic; mEncoderMutex
// guards the encoder server, group and item and is held only to read or
// swap them. The registry's recursive mutex is held for every lookup,
// insertion and erase, never while a host callback runs.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "base/HandleHeader.h"
#include "base/HostLinkServer.h"
#include "corvane/BinaryReference.h"
#include "corvane/EncoderLink.h"
#include "corvane/RenderOptions.h"
#include "corvane/SourceInfo.h"
#include "link/PublishedBlocks.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovmarshal/Responder.h"
#include "vistarix/VistaroRenderSessionTypes.h"

namespace Vistarix {

class QXBaseSequence;
class QXClip;
class QXSequence;
class OffscreenSequenceRenderer;
class VideoFrame;

// The engine's copy of a QXNewRenderSessionParams, made on the host's thread
// before anything is posted: nothing of the host's memory is referred to
// afterwards. The media handles are resolved to their objects then too, so
// a handle the host frees before the session is made cannot be followed.
struct RenderSessionParams {
  // Finds the live clip or sequence behind a media handle, or empty.
  using MediaResolver = boost::function<boost::shared_ptr<QXBaseSequence>(void* handle)>;
  // The longest text read from the record, in UTF-16 units (longer ones are cut).
  static constexpr size_t kMaxTextUnits = 32768;

  RenderSessionParams() = default;
  RenderSessionParams(const QXNewRenderSessionParams& params, const MediaResolver& resolve);

  QXSourceInfo mSource{};
  bool mUseRange = false;
  _QXGUID mEncoderFormat{};
  _QXGUID mPreset{};
  std::u16string mPresetFile;
  std::u16string mProjectName;
  std::u16string mDisplayName;
  std::u16string mProjectFile;
  std::u16string mOutputFile;
  uint32_t mOutputOption = 0;
  // A handle given (non-null) whose object was not found leaves its media
  // empty with the flag set: Make refuses such parameters.
  boost::shared_ptr<QXBaseSequence> mVideoMedia;
  boost::shared_ptr<QXBaseSequence> mAudioMedia;
  bool mVideoMediaRefused = false;
  bool mAudioMediaRefused = false;
};

class RenderSession : public boost::enable_shared_from_this<RenderSession> {
 public:
  using Ptr = boost::shared_ptr<RenderSession>;
  using Guid = tovcore::utility::Guid;
  using File = tovcore::filesupport::File;

  // Builds and registers a session; an entry under the same GUID is
  // replaced. Raises VistarixException when a media handle was refused or
  // its object is of neither kind.
  static Ptr Make(const HostLinkServerPtr& server, const RenderSessionParams& params, QXRenderProgressProc progress,
                  QXRenderFinishedProc finished, QXRenderStatusProc error, QXRenderFrameRequestProc frameRequest,
                  QXRenderCancelFrameRequestProc frameCancel, void* refCon);
  ~RenderSession();
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;

  // ---- the registry ----
  // Every session from Make to Delete is live; the map holds, under each
  // GUID, the newest live session of that GUID. Two exports of one
  // document share its GUID: the older is only out of the map, not gone.
  static std::map<Guid, Ptr>& Sessions();
  static std::recursive_mutex& SessionMapMutex();
  static Ptr Get(const Guid& guid);
  // The first registered session, in GUID order, with that project file.
  static Ptr Get(const File& projectFile);
  // The live session whose output item has that GUID, registered or not:
  // each export hears its own encoder's reports. Sessions without an item
  // are never found.
  static Ptr GetWithEncoderItemID(const Guid& item);
  // Whether the session is live (made and not yet deleted).
  static bool IsLive(const Ptr& session);
  // Ends the session: it is no longer live; when it is the one registered
  // under its GUID, the newest other live session of that GUID takes the
  // entry (a newer session under the same GUID stays registered). Its
  // offscreen renderer is closed (its drawing threads joined), its
  // pending frame requests and its audio sessions are ended and every
  // block it published that nobody took is unlinked.
  static void Delete(Ptr session);
  // The engine's last release: every live session calls the host no more
  // and its offscreen drawing ends (its threads joined); each stays live
  // until its own Delete.
  static void CloseAll();

  // ---- what the link server and the frame handlers read ----
  const Guid& GetGuid() const { return mGuid; }
  const File& GetProjectFile() const { return mProjectFile; }
  const File& GetOutputFile() const { return mOutputFile; }
  const File& GetPresetFile() const { return mPresetFile; }
  const corvane::SourceInfo& GetSourceInfo() const { return mSourceInfo; }
  // The project name, or the project file's title when the name is empty.
  std::u16string GetProjectName() const;
  // The record of what the session published; released by Delete.
  const PublishedBlocksPtr& GetPublishedBlocks() const { return mPublished; }
  const boost::shared_ptr<QXClip>& GetClip() const { return mClip; }
  // The sequence whose frames are rendered offscreen (the video media when
  // it is a sequence); empty otherwise.
  const boost::shared_ptr<QXSequence>& GetVideoSequence() const { return mVideoSequence; }
  // The audio sequence, else the audio clip; null when there is none.
  QXBaseSequence* GetAudioSequence() const;
  // The audio media when it is a sequence; empty otherwise.
  const boost::shared_ptr<QXSequence>& GetAudioSequencePtr() const { return mAudioSequence; }
  const HostLinkServerPtr& GetServer() const { return mServer; }
  uint32_t GetOutputOption() const { return mOutputOption; }
  bool GetUseRange() const { return mUseRange; }
  // The output item's GUID, the zero GUID without an item.
  Guid GetEncoderItemID() const;
  bool HasEncoderItem() const;

  bool IsOpen() const { return mOpen.load() != 0; }
  // Clears the open flag: the session calls the host no more.
  void Close() { mOpen.store(0); }

  // ---- the encoder job ----
  // Runs DoStart; an exception other than a link error is reported as an
  // encoder problem (status 20) instead of reaching the executor.
  static void Start(Ptr session, corvane::EncoderServerPtr server);
  void DoStart(const corvane::EncoderServerPtr& server);
  // The completions of the group and item requests. Each is for the session
  // that asked (`asker`) while it is still the one registered under `guid`:
  // a session freed since, or replaced by a newer one under its GUID, is
  // not given the group or item. An item nobody will configure, start or
  // cancel is cancelled at once, so that the next start of the encoder
  // does not encode it.
  static void EncoderGroupStatus(const Guid& guid, const boost::weak_ptr<RenderSession>& asker,
                                 const corvane::EncoderType& type, corvane::ConnectionStatus status,
                                 corvane::EncoderGroupPtr group);
  static void EncoderOutputItemStatus(const Guid& guid, const boost::weak_ptr<RenderSession>& asker,
                                      const corvane::EncoderServerPtr& server, corvane::ConnectionStatus status,
                                      corvane::EncoderOutputItemPtr item);
  // Reports an encoder problem: 9102 asks the item's state first; any other
  // code reaches the host as status 20. Nothing for a closed session.
  void NotifyError(const int& code);
  void QueryStateResult(corvane::ConnectionStatus status, unsigned state);
  void NotifyProgress(const double& progress);
  void NotifyFinished();
  // The encoder's reports, by output-item GUID.
  static void ZULProgress(const Guid& item, const double& progress);
  static void ZULFinished(const Guid& item, const std::vector<std::u16string>& files);
  static void ZULError(const Guid& item, const int& code);
  // Cancels the encoder job (the host has closed the session already) and
  // ends the session's audio sessions: the encoder pulls no more audio.
  static void Cancel(Ptr session);

  // ---- the source's metadata ----
  // On the session executor: asks the clip's media-link source for its XMP
  // between the two times and answers with the text, or error -10000
  // "Source is offline" when the source does not give it; a session without
  // a clip or a clip without a source answers error -1 "No XMP".
  void RenderXMP(tovmarshal::Responder& responder, const boost::rational<long long>& start,
                 const boost::rational<long long>& end);
  static void RenderXMPCallback(tovmarshal::Responder& responder, corvane::ConnectionStatus status,
                                const std::string& xmp);

  // ---- frames (RenderSessionFrames.cpp) ----
  // The frame task of an encoder's request (executor): a closed session
  // finishes it cancelled; a sequence export renders it offscreen; a clip
  // renders it at the media link (and with output options, the engine
  // copies it and applies them); without video media the host is asked.
  void StartVideoFrameRender(const Guid& request, const boost::rational<long long>& time,
                             const corvane::VideoRenderOptions& options);
  // The clip's completion, on any thread: posts the Async step.
  static void RenderVideoWithOutputOptions(const Guid& session, const Guid& render, const Guid& request,
                                           const boost::rational<long long>& time, const Guid& rendered,
                                           processcoordination::BinaryReferencePtr data, int status);
  // Finishes a clip-rendered request (executor): the clip's frame is copied
  // into a frame made under the request GUID (with the output options
  // applied when the clip rendered it under a GUID of its own), or the
  // failure is published.
  static void RenderVideoWithOutputOptionsAsync(const Guid& session, const Guid& render, const Guid& request,
                                                const boost::rational<long long>& time, const Guid& rendered,
                                                processcoordination::BinaryReferencePtr data, int status);
  // The host's frame-request and frame-cancel callbacks of an open session.
  void NotifyFrameRequest(const QXVideoRenderRequestInfo& info);
  void CancelVideoFrameRender(const Guid& request);
  // The host's answer to a frame request, with the frame the host handed
  // over (taken from the host's frames when the row ran; empty for none):
  // the engine owns it from then on and lets it go here. Status 0 without
  // a frame is a failure: nothing was rendered for the encoder to read.
  void PublishRenderedFrame(QXPublishFrameParams params, QXStatusEnum status, boost::shared_ptr<VideoFrame> frame);
  // One offscreen frame for the test selector; needs the offscreen renderer
  // of a sequence export, else the callback is never called.
  void StartSingleVideoFrameRenderForTest(boost::rational<long long> time, QXNotifyProc notify, void* refCon);
  // The renderer of a sequence export's frames; empty for other exports.
  const boost::shared_ptr<OffscreenSequenceRenderer>& GetOffscreenRenderer() const { return mOffscreenRenderer; }
  void SetOffscreenRenderer(const boost::shared_ptr<OffscreenSequenceRenderer>& renderer) {
    mOffscreenRenderer = renderer;
  }

 private:
  RenderSession() = default;

  void CallError(QXStatusEnum status);
  // Configures a kept item and starts encoding; false after a failure
  // reported to the host.
  void ConfigureAndStart(const corvane::EncoderOutputItemPtr& item, const corvane::EncoderServerPtr& server);
  corvane::EncoderServerPtr GetEncoderServer() const;
  corvane::EncoderOutputItemPtr GetOutputItem() const;

  // ---- set by Make, then read only ----
  std::atomic<int32_t> mOpen{0};
  PublishedBlocksPtr mPublished = std::make_shared<PublishedBlocks>();
  Guid mGuid;
  File mProjectFile;
  File mOutputFile;
  std::u16string mProjectName;
  corvane::SourceInfo mSourceInfo;
  bool mUseRange = false;
  _QXGUID mEncoderFormat{};
  _QXGUID mPreset{};
  File mPresetFile;
  boost::shared_ptr<QXClip> mClip;
  boost::shared_ptr<QXSequence> mVideoSequence;
  boost::shared_ptr<QXClip> mAudioClip;
  boost::shared_ptr<QXSequence> mAudioSequence;
  HostLinkServerPtr mServer;
  uint32_t mOutputOption = 0;
  QXRenderProgressProc mProgress = nullptr;
  QXRenderFinishedProc mFinished = nullptr;
  QXRenderStatusProc mError = nullptr;
  QXRenderFrameRequestProc mFrameRequest = nullptr;
  QXRenderCancelFrameRequestProc mFrameCancel = nullptr;
  void* mRefCon = nullptr;
  boost::shared_ptr<OffscreenSequenceRenderer> mOffscreenRenderer;
  // ---- any thread, under mEncoderMutex ----
  mutable std::mutex mEncoderMutex;
  corvane::EncoderServerPtr mEncoderServer;
  corvane::EncoderGroupPtr mEncoderGroup;
  corvane::EncoderOutputItemPtr mOutputItem;
};

// The creation task of kQXNewRenderSession: makes and registers the session,
// then hands its handle to the host through the created callback with
// status 0. When the session cannot be made the callback gets status 1 and
// a null handle.
void CreateQXRenderSession(const HostLinkServerPtr& server, const RenderSessionParams& params,
                           const QXRenderSessionCallbacks& callbacks, void* refCon);

// What a render session's handle names: the handle is the address of its
// binding header, which outlives the holder. Made by CreateQXRenderSession
// and registered until kQXFreeRenderSession; a handle that is not
// registered (freed, or never made here) is refused.
struct RenderSessionHolder {
  HandleHeader mHeader{this};
  RenderSession::Ptr mSession;
  void* GetHandle() const { return mHeader.Get(); }
};
// The live holder behind a handle, or empty.
boost::shared_ptr<RenderSessionHolder> FindRenderSessionHolder(void* handle);
// Unregisters a holder; it is destroyed when the last pin goes.
void ReleaseRenderSessionHolder(RenderSessionHolder* holder);
size_t RenderSessionHolderCount();

}  // namespace Vistarix
