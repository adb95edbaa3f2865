/*
 * Builds export sessions from the host's parameters, keeps them in a process-wide registry and
 * drives each one through the encoder. Control runs as a chain of completions: Make registers a
 * session, Start asks for a group, the group's completion asks for an item, and the item's
 * completion configures it and starts encoding. Each completion holds the session weakly and
 * checks that it is still live before acting. Encoder reports come back by item GUID, are matched
 * through the live list and leave through the host callbacks, which are skipped once the open flag
 * is cleared. Two structures sit under the registry mutex: the GUID map used for lookup and the
 * live list that also keeps older exports of the same document.
 */
#include "link/RenderSession.h"

#include <algorithm>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "base/RawPointerAbstractor.h"
#include "base/SessionHooks.h"
#include "base/SessionServices.h"
#include "base/VistaroErrorManager.h"
#include "link/ExportServices.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/PublishedBlocks.h"
#include "link/VistarixAudioRenderer.h"
#include "link/VistarixVideoRenderer.h"
#include "media/KroffVideoFrame.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "render/SequenceRenderSession.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {
namespace {

using tovcore::utility::Guid;

// Null text gives an empty string. The bound is tested before the unit is read, so text without a
// terminator is read for kMaxTextUnits units at most and cut there.
std::u16string CopyText(const uint16_t* text) {
  std::u16string out;
  if (!text) return out;
  for (size_t i = 0; i < RenderSessionParams::kMaxTextUnits && text[i]; ++i) out.push_back(char16_t(text[i]));
  return out;
}

// Allocated once and never destroyed, so threads or hooks that still run while the process exits
// find the table intact. The other function-local tables here are kept the same way.
RawPointerAbstractor<RenderSessionHolder>& Holders() {
  static auto* holders = new RawPointerAbstractor<RenderSessionHolder>;
  return *holders;
}

// The registered holders by handle, so that a handle is looked up without
// being read.
struct HolderHandles {
  // Guards the map only. It is released before the holder table is used, so the two locks are
  // never nested here.
  std::mutex mutex;
  std::map<const void*, RenderSessionHolder*> holders;
};
HolderHandles& Handles() {
  static auto* handles = new HolderHandles;
  return *handles;
}

// Traces the reason and throws, so code after a call may rely on the refused condition not
// holding. Make registers the session as its last step, so a refusal leaves nothing in the
// registry.
[[noreturn]] void Refuse(const std::string& why) {
  TOV_TRACE("Vistarix", 1, "RenderSession::Make: " << why);
  throw VistarixException(tovcore::UTF8to16("RenderSession::Make: " + why), true, false);
}

// The clip or sequence behind a media object, by its kind.
boost::shared_ptr<QXClip> AsClip(const boost::shared_ptr<QXBaseSequence>& media) {
  // The kind is tested before the cast, and both must agree. A null media object, another kind or
  // a failed cast all give an empty pointer, which Make uses to tell clips from sequences.
  return media && media->GetKind() == kQXClipKind ? boost::dynamic_pointer_cast<QXClip>(media)
                                                  : boost::shared_ptr<QXClip>();
}
boost::shared_ptr<QXSequence> AsSequence(const boost::shared_ptr<QXBaseSequence>& media) {
  return media && media->GetKind() == kQXSequenceKind ? boost::dynamic_pointer_cast<QXSequence>(media)
                                                      : boost::shared_ptr<QXSequence>();
}

// The offscreen renderer of a sequence export: the sequence's own video
// render session at its clip render options. A sequence without a frame
// size, or one that gives no render session, cannot be exported.
boost::shared_ptr<OffscreenSequenceRenderer> MakeOffscreenRenderer(const boost::shared_ptr<QXSequence>& sequence) {
  const int32_t width = sequence->GetWidth(), height = sequence->GetHeight();
  if (width <= 0 || height <= 0)
    Refuse("the video sequence has no frame size (" + std::to_string(width) + " x " + std::to_string(height) + ")");
  const boost::shared_ptr<VideoSequenceRenderSession> session =
      sequence->CreateVideoRenderSession(QXSequence::RenderStatusCallback(), sequence->GetRenderOptions(false));
  if (!session) Refuse("the video sequence gives no render session");
  try {
    // The constructor's own VistarixException is caught below and raised again through Refuse, so
    // its text gets the same prefix and trace as the other refusals. Exceptions of other types
    // pass through unchanged.
    return boost::make_shared<OffscreenSequenceRenderer>(sequence, session);
  } catch (const VistarixException& e) {
    Refuse(e.what());
  }
}

// Every session from Make to Delete, oldest first. Under SessionMapMutex.
std::vector<RenderSession::Ptr>& LiveSessions() {
  // Order matters: Make appends at the end, so Delete can search backwards for the newest
  // remaining session of a GUID.
  static auto* live = new std::vector<RenderSession::Ptr>;
  return *live;
}

// The session a completion was asked for, while it is still live (also
// when a newer export of the same document has taken its GUID's entry).
RenderSession::Ptr Registered(const Guid&, const boost::weak_ptr<RenderSession>& asker) {
  // Locking the weak pointer is not enough, because a holder or posted work can keep a deleted
  // session in memory. The live list decides; the GUID plays no part in the answer.
  RenderSession::Ptr asking = asker.lock();
  return RenderSession::IsLive(asking) ? asking : RenderSession::Ptr();
}

// Rethrows to recover the type. The text belongs to the exception object, so it must be used
// before that object goes.
const char* DescribeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown kind";
  }
}

}  // namespace

RenderSessionParams::RenderSessionParams(const QXNewRenderSessionParams& params, const MediaResolver& resolve)
    : mSource(params.source),
      mUseRange(params.useRange != 0),
      mEncoderFormat(params.encoderFormat),
      mPreset(params.preset),
      mPresetFile(CopyText(params.presetFile)),
      mProjectName(CopyText(params.projectName)),
      mDisplayName(CopyText(params.displayName)),
      mProjectFile(CopyText(params.projectFile)),
      mOutputFile(CopyText(params.outputFile)),
      mOutputOption(params.outputOption) {
  // A null handle means that there is no such media and is not refused. A non-null handle that the
  // resolver does not find, or that comes without a resolver, sets the flag, so that Make can tell
  // a bad handle from an absent one.
  if (params.videoMedia) {
    if (resolve) mVideoMedia = resolve(params.videoMedia);
    mVideoMediaRefused = !mVideoMedia;
  }
  if (params.audioMedia) {
    if (resolve) mAudioMedia = resolve(params.audioMedia);
    mAudioMediaRefused = !mAudioMedia;
  }
}

RenderSession::~RenderSession() = default;

// ---- the registry ----

std::map<Guid, RenderSession::Ptr>& RenderSession::Sessions() {
  // Returned by reference without locking: the caller must hold SessionMapMutex for as long as it
  // uses the map or an iterator into it.
  static auto* sessions = new std::map<Guid, Ptr>;
  return *sessions;
}

std::recursive_mutex& RenderSession::SessionMapMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

RenderSession::Ptr RenderSession::Get(const Guid& guid) {
  std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
  auto it = Sessions().find(guid);
  return it == Sessions().end() ? Ptr() : it->second;
}

// Looks at the map, not the live list, so an older export hidden behind a newer one with the same
// GUID is not found here.
RenderSession::Ptr RenderSession::Get(const File& projectFile) {
  std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
  for (const auto& entry : Sessions()) {
    if (entry.second->mProjectFile == projectFile) return entry.second;
  }
  return Ptr();
}

// Reading the item takes mEncoderMutex while the registry mutex is held. That fixes the lock
// order: code holding mEncoderMutex must not call into the registry, or two threads could block
// each other.
RenderSession::Ptr RenderSession::GetWithEncoderItemID(const Guid& item) {
  std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
  // By item, not by document: two exports of one document share a GUID,
  // and each has an item of its own.
  for (const Ptr& s : LiveSessions()) {
    // A session without an item holds no GUID at all, not the zero one.
    if (s->HasEncoderItem() && s->GetEncoderItemID() == item) return s;
  }
  return Ptr();
}

bool RenderSession::IsLive(const Ptr& session) {
  if (!session) return false;
  std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
  const std::vector<Ptr>& live = LiveSessions();
  return std::find(live.begin(), live.end(), session) != live.end();
}

void RenderSession::CloseAll() {
  std::vector<Ptr> live;
  {
    std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
    // The list is copied so that the closing below runs unlocked. Closing a renderer waits for its
    // drawing threads, and a thread that wanted the registry lock could otherwise never be joined.
    // The copies also keep the sessions alive if Delete runs meanwhile.
    live = LiveSessions();
  }
  for (const Ptr& s : live) {
    s->Close();
    if (s->mOffscreenRenderer) s->mOffscreenRenderer->Close();
  }
}

// A second call for the same session finds it gone from the live list and returns, so the teardown
// below runs once.
void RenderSession::Delete(Ptr session) {
  if (!session) return;
  Ptr erased;  // released after the lock
  {
    std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
    std::vector<Ptr>& live = LiveSessions();
    const auto at = std::find(live.begin(), live.end(), session);
    if (at == live.end()) return;
    // Must come before the search for an older session, which would otherwise find this one again.
    // With A and then B made under one GUID, the map holds B: deleting B puts A back, while
    // deleting A leaves B's entry alone.
    live.erase(at);
    auto it = Sessions().find(session->mGuid);
    if (it != Sessions().end() && it->second == session) {
      erased.swap(it->second);
      // An older export of the same document that still runs is found
      // again under its GUID.
      const auto older =
          std::find_if(live.rbegin(), live.rend(), [&](const Ptr& s) { return s->mGuid == session->mGuid; });
      if (older != live.rend()) {
        it->second = *older;
      } else {
        Sessions().erase(it);
      }
    }
  }
  // Its offscreen drawing ends here: the frames being drawn are answered
  // and every drawing thread is joined before Delete returns, so no thread
  // of the export still draws (or compiles a program) when the host goes.
  if (session->mOffscreenRenderer) session->mOffscreenRenderer->Close();
  // Work still under way for the session no longer finds it, so its
  // pending frame requests could never be answered: cancel them now. Its
  // audio sessions end with it, and so do their requests.
  VideoRenderer::CancelSessionRequests(session->mPublished);
  AudioRenderer::EndExportSessions(session->mPublished);
  // What the session published and its consumer never took goes with it,
  // and so does whatever still in flight publishes later.
  session->mPublished->Release();
}

// ---- creation ----

RenderSession::Ptr RenderSession::Make(const HostLinkServerPtr& server, const RenderSessionParams& params,
                                       QXRenderProgressProc progress, QXRenderFinishedProc finished,
                                       QXRenderStatusProc error, QXRenderFrameRequestProc frameRequest,
                                       QXRenderCancelFrameRequestProc frameCancel, void* refCon) {
  // Checked before anything is built, because a refused handle also leaves its media pointer empty
  // and would otherwise pass for an export without that media.
  if (params.mVideoMediaRefused) Refuse("the video media handle is no live clip or sequence");
  if (params.mAudioMediaRefused) Refuse("the audio media handle is no live clip or sequence");
  // The constructor is private, so make_shared cannot be used here.
  Ptr s(new RenderSession);
  s->mGuid = ConvertGUID(params.mSource.id);
  s->mProjectFile = File(params.mProjectFile);
  s->mOutputFile = File(params.mOutputFile);
  s->mProjectName = params.mProjectName;
  if (!params.mPresetFile.empty()) s->mPresetFile = File(params.mPresetFile);

  ConvertSourceInfo(params.mSource, s->mSourceInfo);
  s->mSourceInfo.mParentProjectFile = s->mProjectFile;
  // The display name wins; without one the project file's title is used. GetProjectName falls back
  // to the same title but starts from the project name.
  s->mSourceInfo.mName = params.mDisplayName.empty() ? s->mProjectFile.GetTitle() : params.mDisplayName;

  // A clip is rendered through the clip, a sequence offscreen.
  if (params.mVideoMedia) {
    // A clip leaves the offscreen renderer empty. Only a sequence gets one, and its creation can
    // still refuse the export.
    s->mClip = AsClip(params.mVideoMedia);
    if (!s->mClip) {
      s->mVideoSequence = AsSequence(params.mVideoMedia);
      if (!s->mVideoSequence) Refuse("the video media is neither a clip nor a sequence");
      s->mOffscreenRenderer = MakeOffscreenRenderer(s->mVideoSequence);
    }
  }
  if (params.mAudioMedia) {
    s->mAudioClip = AsClip(params.mAudioMedia);
    s->mAudioSequence = AsSequence(params.mAudioMedia);
    if (!s->mAudioClip && !s->mAudioSequence) Refuse("the audio media is neither a clip nor a sequence");
  }
  // Audio details come from the audio media itself and overwrite what was converted from the
  // host's record. Without audio media the flag is cleared, whatever the record said.
  if (QXBaseSequence* audio = s->GetAudioSequence()) {
    const QXSourceInfo info = audio->ReadSourceInfo();
    s->mSourceInfo.mHasAudio = info.hasAudio != 0;
    ConvertAudioChannelLayout(info.audioChannelLayout, s->mSourceInfo.mAudioChannelLayout);
    s->mSourceInfo.mAudioSampleRate = ConvertFrameRate(info.audioSampleRate);
  } else {
    s->mSourceInfo.mHasAudio = false;
  }

  s->mOutputOption = params.mOutputOption;
  s->mUseRange = params.mUseRange;
  s->mEncoderFormat = params.mEncoderFormat;
  s->mPreset = params.mPreset;
  s->mServer = server;
  s->mProgress = progress;
  s->mFinished = finished;
  s->mError = error;
  s->mFrameRequest = frameRequest;
  s->mFrameCancel = frameCancel;
  s->mRefCon = refCon;
  // Set after the callbacks and refCon are in place and before registration, so a thread that
  // finds the session sees it open and complete.
  s->mOpen.store(1);

  // The engine's last release closes the sessions the host never freed.
  AddShutdownHook(kShutdownRenderSessions, "render sessions", &RenderSession::CloseAll);
  std::lock_guard<std::recursive_mutex> lock(SessionMapMutex());
  // A session replaced under its GUID stays live until its own Delete.
  Sessions()[s->mGuid] = s;
  // Goes in under the same lock as the map entry, so that no other thread sees a session that is
  // registered but not live.
  LiveSessions().push_back(s);
  return s;
}

void CreateQXRenderSession(const HostLinkServerPtr& server, const RenderSessionParams& params,
                           const QXRenderSessionCallbacks& callbacks, void* refCon) {
  RenderSession::Ptr session;
  // No exception leaves this function from Make: each is traced and becomes a kQXFailure callback
  // with a null handle, so the host still gets its answer.
  try {
    session = RenderSession::Make(server, params, callbacks.progress, callbacks.finished, callbacks.status,
                                  callbacks.frameRequest, callbacks.cancelFrameRequest, refCon);
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "CreateQXRenderSession: no session: " << DescribeException(std::current_exception()));
  }
  if (!session) {
    if (callbacks.sessionCreated) callbacks.sessionCreated(int32_t(kQXFailure), nullptr, refCon);
    return;
  }
  boost::shared_ptr<RenderSessionHolder> holder(new RenderSessionHolder);
  holder->mSession = session;
  // Both tables are filled before the callback runs, so the host can already use the handle inside
  // it. The holder table keeps the holder alive after this function returns.
  Holders().Insert(holder);
  {
    std::lock_guard<std::mutex> lock(Handles().mutex);
    Handles().holders[holder->GetHandle()] = holder.get();
  }
  if (callbacks.sessionCreated) callbacks.sessionCreated(int32_t(kQXSuccess), holder->GetHandle(), refCon);
}

boost::shared_ptr<RenderSessionHolder> FindRenderSessionHolder(void* handle) {
  RenderSessionHolder* holder = nullptr;
  {
    std::lock_guard<std::mutex> lock(Handles().mutex);
    // The handle serves only as a key and is not dereferenced, so a freed or invented value simply
    // finds nothing.
    const auto it = Handles().holders.find(handle);
    if (it == Handles().holders.end()) return {};
    holder = it->second;
  }
  // Turns the raw pointer into a shared one through the holder table, so the caller's copy keeps
  // the holder alive during use.
  return Holders().Find(holder);
}

void ReleaseRenderSessionHolder(RenderSessionHolder* holder) {
  {
    std::lock_guard<std::mutex> lock(Handles().mutex);
    // The handle goes first, because GetHandle reads the holder and erasing it from the other
    // table may destroy it. It also stops new lookups by handle before the holder is dropped.
    Handles().holders.erase(holder->GetHandle());
  }
  Holders().Erase(holder);
}

size_t RenderSessionHolderCount() { return Holders().Size(); }

// ---- what others read ----

std::u16string RenderSession::GetProjectName() const {
  return mProjectName.empty() ? mProjectFile.GetTitle() : mProjectName;
}

// The pointer is borrowed: it stays valid only while the caller keeps the session, which owns the
// media.
QXBaseSequence* RenderSession::GetAudioSequence() const {
  if (mAudioSequence) return mAudioSequence.get();
  return mAudioClip.get();
}

// Returns a shared copy, so callers can talk to the encoder without holding the mutex.
corvane::EncoderServerPtr RenderSession::GetEncoderServer() const {
  std::lock_guard<std::mutex> lock(mEncoderMutex);
  return mEncoderServer;
}

corvane::EncoderOutputItemPtr RenderSession::GetOutputItem() const {
  std::lock_guard<std::mutex> lock(mEncoderMutex);
  return mOutputItem;
}

bool RenderSession::HasEncoderItem() const { return bool(GetOutputItem()); }

Guid RenderSession::GetEncoderItemID() const {
  corvane::EncoderOutputItemPtr item = GetOutputItem();
  return item ? item->GetID() : Guid();
}

// ---- the encoder job ----

void RenderSession::Start(Ptr session, corvane::EncoderServerPtr server) {
  if (!session) return;
  try {
    session->DoStart(server);
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "RenderSession::Start: " << DescribeException(std::current_exception()));
    session->NotifyError(kQXZULError);
  }
}

void RenderSession::DoStart(const corvane::EncoderServerPtr& server) {
  {
    std::lock_guard<std::mutex> lock(mEncoderMutex);
    // Stored before the request goes out, since the group's completion reads the server back from
    // the session.
    mEncoderServer = server;
  }
  if (!server) return NotifyError(kQXFailure);
  corvane::EncoderType type;
  if (!FindEncoderType(mEncoderFormat, type)) return NotifyError(kQXFailure);
  const corvane::PointProduct host = GetExportHostKind();
  const Guid guid = mGuid;
  // Weak, so that a pending request does not keep a deleted session alive. The GUID and encoder
  // type are captured by value for the same reason: the completion must not depend on the
  // session's memory.
  boost::weak_ptr<RenderSession> asker = shared_from_this();
  auto completion = [guid, asker, type](corvane::ConnectionStatus status, corvane::EncoderGroupPtr group) {
    EncoderGroupStatus(guid, asker, type, status, group);
  };
  try {
    // Only a named project sends the source information along with the group request. Without a
    // name the group is asked for by project file alone.
    if (!mProjectName.empty()) {
      server->CreateEncoderGroupForSource(completion, mProjectFile, mSourceInfo, host);
    } else {
      server->CreateEncoderGroup(completion, mProjectFile, host);
    }
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("Vistarix", 1, "RenderSession::DoStart: " << e.what());
    NotifyError(kQXFailure);
  }
}

void RenderSession::EncoderGroupStatus(const Guid& guid, const boost::weak_ptr<RenderSession>& asker,
                                       const corvane::EncoderType& type, corvane::ConnectionStatus status,
                                       corvane::EncoderGroupPtr group) {
  Ptr s = Registered(guid, asker);
  if (!s) return;
  try {
    if (status == corvane::kConnectionStatus_Offline) return s->NotifyError(kQXOffline);
    corvane::EncoderServerPtr server;
    {
      std::lock_guard<std::mutex> lock(s->mEncoderMutex);
      s->mEncoderGroup = group;
      // Copied for the item's completion, which needs a server to cancel the item even when the
      // session has gone by then.
      server = s->mEncoderServer;
    }
    if (!group) return s->NotifyError(kQXZULError);
    group->CreateOutputItem(
        [guid, asker, server](corvane::ConnectionStatus st, corvane::EncoderOutputItemPtr item) {
          EncoderOutputItemStatus(guid, asker, server, st, item);
        },
        type.mSecondCode, type.mFirstCode, s->mOutputFile);
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "RenderSession::EncoderGroupStatus: " << DescribeException(std::current_exception()));
    s->NotifyError(kQXZULError);
  }
}

void RenderSession::EncoderOutputItemStatus(const Guid& guid, const boost::weak_ptr<RenderSession>& asker,
                                            const corvane::EncoderServerPtr& server, corvane::ConnectionStatus status,
                                            corvane::EncoderOutputItemPtr item) {
  Ptr s = Registered(guid, asker);
  if (!s) {
    // Offline, no item or no server leaves nothing to cancel. Otherwise the late item is
    // withdrawn, and a failure is only traced because there is no session left to report to.
    if (status == corvane::kConnectionStatus_Offline || !item || !server) return;
    try {
      server->CancelOutputItem(item->GetID());
    } catch (...) {
      TOV_TRACE("Vistarix", 1,
                "RenderSession::EncoderOutputItemStatus: an unclaimed item stays: "
                    << DescribeException(std::current_exception()));
    }
    return;
  }
  try {
    if (status == corvane::kConnectionStatus_Offline) return s->NotifyError(kQXOffline);
    {
      std::lock_guard<std::mutex> lock(s->mEncoderMutex);
      // The item must be stored before the open flag is tested. If the test came first, the host
      // could close the session and Cancel could find no item just after it passed, and the item
      // would then start anyway. In this order either Cancel sees the item or the test below sees
      // the closed session; both may happen, and then both ask for the cancellation.
      s->mOutputItem = item;
    }
    if (!item) return s->NotifyError(kQXZULError);
    if (!s->IsOpen()) {
      // The host cancelled the export before its item came: the item is
      // not started, and the encoder forgets it.
      if (server) server->CancelOutputItem(item->GetID());
      return;
    }
    s->ConfigureAndStart(item, server);
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "RenderSession::EncoderOutputItemStatus: " << DescribeException(std::current_exception()));
    s->NotifyError(kQXZULError);
  }
}

void RenderSession::ConfigureAndStart(const corvane::EncoderOutputItemPtr& item,
                                      const corvane::EncoderServerPtr& server) {
  // An existing preset file wins over the preset GUID. A file that is set but missing falls back
  // to the GUID, and a GUID the item does not offer leaves the item's preset as it was.
  if (!mPresetFile.IsEmpty() && mPresetFile.Exists()) {
    item->SetPresetFile(mPresetFile);
  } else {
    corvane::PresetMap presets;
    item->GetPresets(presets);
    const Guid wanted = ConvertGUID(mPreset);
    for (const auto& p : presets) {
      if (p.first == wanted) {
        item->SetPreset(p.first);
        break;
      }
    }
  }
  // An empty or reversed range is ignored: with in and out both at 10, 10 < 10 is false and no
  // range is set on the item.
  if (mUseRange && mSourceInfo.mWorkInPoint < mSourceInfo.mWorkOutPoint)
    item->SetRange(corvane::kEncoderRange_InOut, mSourceInfo.mWorkInPoint, mSourceInfo.mWorkOutPoint);
  item->SetOutputOption(mOutputOption);
  if (!server) return NotifyError(kQXZULError);
  // Comes last, so that the item already carries its preset, range and output option when encoding
  // begins.
  server->StartEncoding();
}

void RenderSession::CallError(QXStatusEnum status) {
  // The session's GUID goes with each callback, so a host that shares one refCon between exports
  // can tell them apart.
  if (IsOpen() && mError) mError(ConvertGUID(mGuid), status, mRefCon);
}

void RenderSession::NotifyError(const int& code) {
  if (!IsOpen() || !mError) return;
  // The code passed in is mostly not what the host receives: kQXFailure from DoStart, for example,
  // arrives as kQXZULError. Only kEncoderError_ItemStopped takes the longer way, asking the
  // encoder for the item's state so that QueryStateResult can pick a more exact status.
  if (code != corvane::kEncoderError_ItemStopped) return CallError(kQXZULError);
  corvane::EncoderServerPtr server = GetEncoderServer();
  if (!server) return CallError(kQXZULError);
  // The answer may come after the session has gone: it is dropped then.
  boost::weak_ptr<RenderSession> weak = shared_from_this();
  try {
    server->QueryOutputItemState(GetEncoderItemID(), [weak](corvane::ConnectionStatus status, unsigned state) {
      if (Ptr s = weak.lock()) s->QueryStateResult(status, state);
    });
  } catch (const std::exception& e) {
    TOV_TRACE("Vistarix", 1, "RenderSession::NotifyError: the item's state cannot be asked: " << e.what());
    CallError(kQXZULError);
  }
}

void RenderSession::QueryStateResult(corvane::ConnectionStatus status, unsigned state) {
  // Tested again because the host may have closed the session while the query was under way.
  if (!IsOpen() || !mError) return;
  if (status == corvane::kConnectionStatus_Offline) return CallError(kQXOffline);
  struct Row {
    unsigned state;
    QXStatusEnum status;
  };
  static constexpr Row kRows[] = {
      {corvane::kOutputItemState_Stopped, kQXZULItemState1},
      {corvane::kOutputItemState_OutputUnwritable, kQXZULItemState2},
      {corvane::kOutputItemState_SourceUnavailable, kQXZULItemState6},
      {corvane::kOutputItemState_Failed, kQXZULError},
  };
  // The first matching row is reported. A state without a row ends the loop with no callback to
  // the host.
  for (const Row& r : kRows) {
    if (r.state == state) return CallError(r.status);
  }
}

void RenderSession::NotifyProgress(const double& progress) {
  if (IsOpen() && mProgress) mProgress(ConvertGUID(mGuid), float(progress), mRefCon);
}

void RenderSession::NotifyFinished() {
  if (IsOpen() && mFinished) mFinished(ConvertGUID(mGuid), mRefCon);
}

void RenderSession::ZULProgress(const Guid& item, const double& progress) {
  // The lookup releases the registry lock before it returns, so the host's callback runs unlocked
  // while the shared pointer keeps the session alive. A report for an unknown item is dropped.
  if (Ptr s = GetWithEncoderItemID(item)) s->NotifyProgress(progress);
}

void RenderSession::ZULFinished(const Guid& item, const std::vector<std::u16string>&) {
  if (Ptr s = GetWithEncoderItemID(item)) s->NotifyFinished();
}

void RenderSession::ZULError(const Guid& item, const int& code) {
  if (Ptr s = GetWithEncoderItemID(item)) s->NotifyError(code);
}

// Does not clear the open flag itself; the caller must have closed the session first. The item's
// completion depends on that to recognise a cancelled export when its item arrives late.
void RenderSession::Cancel(Ptr session) {
  if (!session) return;
  try {
    corvane::EncoderServerPtr server;
    corvane::EncoderOutputItemPtr item;
    {
      // Server and item are read under one lock so that they belong together, then used after it
      // is released, so the encoder is not called with the mutex held.
      std::lock_guard<std::mutex> lock(session->mEncoderMutex);
      server = session->mEncoderServer;
      item = session->mOutputItem;
    }
    // The encoder pulls no more audio of a cancelled export.
    AudioRenderer::EndExportSessions(session->mPublished);
    // Without an item yet, the item is cancelled when it arrives.
    if (server && item) server->CancelOutputItem(item->GetID());
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "RenderSession::Cancel: " << DescribeException(std::current_exception()));
    session->NotifyError(kQXZULError);
  }
}

// ---- the source's metadata ----

void RenderSession::RenderXMP(tovmarshal::Responder& responder, const boost::rational<long long>& start,
                              const boost::rational<long long>& end) {
  // Only the video clip is asked, so a sequence export or one without video media gets the error
  // answer at once.
  const corvane::SourcePtr source = mClip ? mClip->GetSource() : corvane::SourcePtr();
  if (!source) {
    responder.SendError(tovmarshal::kErrorFailed, u"No XMP");
    return;
  }
  // The reference may no longer be valid when the source answers, so the completion owns a copy.
  // Its lambda is mutable because the callback takes the responder by non-const reference.
  tovmarshal::Responder copy = responder;
  source->RenderXMP(start, end, [copy](corvane::ConnectionStatus status, const std::string& xmp) mutable {
    RenderXMPCallback(copy, status, xmp);
  });
}

void RenderSession::RenderXMPCallback(tovmarshal::Responder& responder, corvane::ConnectionStatus status,
                                      const std::string& xmp) {
  // Only status 0 delivers the text. Every other status gives the offline error, and the text
  // passed with it is ignored.
  if (status == 0) {
    responder.SendResult(xmp);
  } else {
    responder.SendError(tovmarshal::kErrorNotSupported, u"Source is offline");
  }
}

}  // namespace Vistarix
