#include "api/Vistarix.h"

#include <cstring>

#include "api/KroffMemoryBalancer.h"
#include "base/KroffPlatformUtils.h"
#include "base/QXNotify.h"
#include "base/SessionHooks.h"
#include "base/VistaroErrorManager.h"
#include "api/VistaroFunction.h"
#include "corvane/ProcessCoordination.h"
#include "tovaudiodevice/AudioDeviceResamplerRegistry.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "player/QXPlayer.h"
#include "tovplayer/MainThread.h"

namespace Vistarix {
namespace {

// Serialises session starts and releases. No host callback runs under it.
std::mutex& LifeMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Guards the published session pointer (held only to copy or swap it).
std::mutex& PublishMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Vistarix::Ptr* sVistarix = nullptr;  // the published session, under PublishMutex
uint32_t sReferenceCount = 0;        // under LifeMutex
// Host calls through NotifyHost under way on this thread.
thread_local int tHostCallDepth = 0;

std::mutex sEventLoopMutex;
tovcore::threads::AsyncEventLoopAdaptorPtr* eventLoopExecutor = nullptr;

// The folders below the session reach it through what it lends them (its
// executor, its messages and the build number): lent when the session is
// published, taken back when it is unpublished, so that each is visible
// exactly while Current() is. (The dispatcher lends its address itself.)
void Publish(const Vistarix::Ptr& session, const tovcore::threads::AsyncThreadedExecutorPtr& executor) {
  std::lock_guard<std::mutex> lock(PublishMutex());
  if (!sVistarix) sVistarix = new Vistarix::Ptr;
  *sVistarix = session;
  SetSessionExecutor(executor);
  SetSessionMessageFunction([](const std::string& text) { Vistarix::DisplayMessage(text); });
  SetSessionBuildNumberFunction(&Vistarix::GetBuildNumber);
  SetSessionFileServerFunction(&Vistarix::GetSourceServerRef);
}

Vistarix::Ptr Unpublish() {
  Vistarix::Ptr out;
  std::lock_guard<std::mutex> lock(PublishMutex());
  if (sVistarix) out.swap(*sVistarix);
  SetSessionExecutor(tovcore::threads::AsyncThreadedExecutorPtr());
  SetSessionMessageFunction(SessionMessageFunction());
  SetSessionBuildNumberFunction(SessionBuildNumberFunction());
  SetSessionFileServerFunction(SessionFileServerFunction());
  return out;
}

std::string UpToNul(const std::string& s) {
  const size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

}  // namespace

// ---- start and end ----

Vistarix::Vistarix(const QXHostInfo* info, QXNotifyProc notify, void* refCon) {
  if (info) {
    mLinkFlag = info->linkFlag;
    mLinkNumber = info->linkNumber;
    mHostKind = HostNameToPointProduct(info->applicationName);
  }
  mNotify.proc = notify;
  mNotify.refCon = refCon;
  if (!tovcore::config::ErrorManager::Get(true)) {
    mErrorManager = InitErrorManager();
    tovcore::config::ErrorManager::Set(mErrorManager);
  }
  mExecutor = tovcore::threads::CreateAsyncThreadedExecutor(kExecutorName, 1, kExecutorPriority);
}

tovcore::config::ErrorManager* Vistarix::InitErrorManager() { return new VistaroErrorManager; }

void* Vistarix::VistarixFactory(const QXHostInfo* info, QXNotifyProc notify, void* refCon) {
  std::unique_lock<std::mutex> life(LifeMutex());
  if (Ptr s = Current()) {
    ++sReferenceCount;
    life.unlock();
    if (info) {
      s->SetHostInfo(*info);
      s->MakeHostServer(info->hostServerName, info->sourceTypes);
    }
    if (notify) {
      std::lock_guard<std::mutex> lock(s->mMutex);
      s->mNotify.proc = notify;
      s->mNotify.refCon = refCon;
    }
    return s->GetHandle();
  }

  InitLocalizer();
  if (info && !tovcore::config::IsClientNameInitialized()) {
    tovcore::config::SetClientName(tovcore::ASCIIToUTF16(info->applicationName));
    tovcore::config::SetClientVersion(tovcore::ASCIIToUTF16(info->version));
    tovcore::config::SetClientInternalVersion(tovcore::ASCIIToUTF16(info->internalVersion));
    tovcore::config::SetClientCompanyName(u"Quenra");
    tovcore::config::SetClientBuildNumber(tovcore::ASCIIToUTF16(info->buildNumber));
  }
  // The folders are only stored; nothing is ever started from them.
  if (info && info->linkManagerFolder) {
    const auto* p = reinterpret_cast<const char16_t*>(info->linkManagerFolder);
    corvane::SetCorvaneManagerFolderPath(std::u16string(p));
  }
  if (info && info->mediaServerFolder) SetCVMSFolderPath(reinterpret_cast<const char16_t*>(info->mediaServerFolder));
  tovaudiodevice::AudioDeviceResamplerRegistry::GetInstance().SetResamplerToUse(
      tovaudiodevice::AudioDeviceResamplerRegistry::kLinear);

  Ptr s(new Vistarix(info, notify, refCon));
  Publish(s, s->mExecutor);
  // Counted before anything that can notify or fail.
  ++sReferenceCount;
  life.unlock();

  s->CreateSourceServer();
  if (info) s->MakeHostServer(info->hostServerName, info->sourceTypes);
  return s->GetHandle();
}

void Vistarix::VistarixFree() {
  Ptr s;
  {
    std::lock_guard<std::mutex> life(LifeMutex());
    if (sReferenceCount == 0) return;
    if (--sReferenceCount != 0) return;
    s = Unpublish();
  }
  // The clips' waiting registry, then the media cache.
  RunShutdownHooks();
  if (s) {
    s->Shutdown();
    s.reset();  // destroyed here unless a link callback still runs with it
  }
  QXPlayer::Terminate();
}

void Vistarix::Shutdown() {
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnded = true;
    mNotify = NotifyTarget();
    mFormatListNotify = NotifyTarget();
    mFormatBlock = nullptr;
    executor.swap(mExecutor);
  }
  {
    // The host may free what its callback uses once this release returns:
    // calls under way on other threads finish first. Those of this thread
    // (a release from inside a callback) are not waited for.
    std::unique_lock<std::mutex> lock(mMutex);
    if (mHostCalls > tHostCallDepth)
      TOV_TRACE("Vistarix", 3, "release waits for " << mHostCalls - tHostCallDepth << " host calls under way");
    mHostCallsDone.wait(lock, [this] { return mHostCalls <= tHostCallDepth; });
  }
  {
    // After mEnded: a start still under way finishes first, a later one
    // starts nothing.
    std::lock_guard<std::mutex> step(mCoordinationMutex);
    bool coordination;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      coordination = mCoordinationClient;
      mCoordinationClient = false;
    }
    if (coordination) processcoordination::UninitializeClient();
  }
  // Drops the delayed tasks (the 30-second time-outs), lets the running one
  // finish and joins; on its own thread it lets go instead.
  executor.reset();

  std::map<std::u16string, corvane::EncoderInfo> formats;
  std::vector<uint8_t> block;
  boost::shared_ptr<corvane::EncoderServer> encoder;
  boost::shared_ptr<KroffMemoryBalancer> bridge;
  HostLinkServerPtr hostServer;
  std::vector<FileServerRequest> waiting;
  boost::shared_ptr<corvane::FileServer> fileServer;
  boost::shared_ptr<corvane::CorvaneMediaServer> mediaServer;
  tovcore::config::ErrorManager* errorManager;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    formats.swap(mFormatMap);
    block.swap(mFormatBlockStorage);
    encoder.swap(mEncoderServer);
    bridge.swap(mMemoryBalancer);
    hostServer.swap(mHostServer);
    waiting.swap(mWaitingRequests);
    fileServer.swap(mFileServer);
    mediaServer.swap(mMediaServer);
    mFileServerState = kFileServerOffline;
    errorManager = mErrorManager;
    mErrorManager = nullptr;
  }
  formats.clear();
  block.clear();
  encoder.reset();
  // Its balancer's reports end here, also when a report thread still holds
  // the bridge.
  if (bridge) bridge->Stop();
  bridge.reset();
  ShutDownHostServer(hostServer);
  // Requests still waiting for the file server hear that there is none.
  for (const FileServerRequest& request : waiting) {
    try {
      if (request) request(corvane::kConnectionStatus_Offline, boost::shared_ptr<corvane::FileServer>());
    } catch (...) {
      TOV_TRACE("Vistarix", 1, "a file-server request raised at shutdown");
    }
  }
  waiting.clear();
  fileServer.reset();
  mediaServer.reset();
  if (errorManager) {
    tovcore::config::ErrorManager::Set(nullptr);
    delete errorManager;
  }
}

Vistarix::~Vistarix() {
  // Normally Shutdown has emptied everything; a session that was never
  // published (a failed start) lets its executor and error manager go here.
  mExecutor.reset();
  if (mErrorManager) {
    tovcore::config::ErrorManager::Set(nullptr);
    delete mErrorManager;
  }
}

void Vistarix::RegisterMainThread() {
  std::lock_guard<std::mutex> lock(sEventLoopMutex);
  if (eventLoopExecutor && *eventLoopExecutor) return;
  if (!eventLoopExecutor) eventLoopExecutor = new tovcore::threads::AsyncEventLoopAdaptorPtr;
  *eventLoopExecutor = tovcore::threads::RegisterCurrentThreadAsMainThread();
}

Vistarix::Ptr Vistarix::Current() {
  std::lock_guard<std::mutex> lock(PublishMutex());
  return sVistarix ? *sVistarix : Ptr();
}

uint32_t Vistarix::GetReferenceCount() {
  std::lock_guard<std::mutex> life(LifeMutex());
  return sReferenceCount;
}

tovcore::threads::AsyncThreadedExecutorPtr Vistarix::GetExecutor() { return GetSessionExecutor(); }

void Vistarix::SetExecutorForTesting(const tovcore::threads::AsyncThreadedExecutorPtr& executor) {
  SetSessionExecutorForTesting(executor);
}

// ---- memory-balancer bridge ----

boost::shared_ptr<KroffMemoryBalancer> Vistarix::GetMemoryBalancer() {
  Ptr s = Current();
  if (!s) return boost::shared_ptr<KroffMemoryBalancer>();
  std::lock_guard<std::mutex> lock(s->mMutex);
  return s->mMemoryBalancer;
}

void Vistarix::SetMemoryBalancer(const boost::shared_ptr<KroffMemoryBalancer>& bridge) {
  Ptr s = Current();
  if (!s) return;
  boost::shared_ptr<KroffMemoryBalancer> old;
  {
    std::lock_guard<std::mutex> lock(s->mMutex);
    old.swap(s->mMemoryBalancer);
    s->mMemoryBalancer = bridge;
  }
  // Stopped outside the lock (its balancer joins its report thread).
  if (old && old != bridge) old->Stop();
}

bool Vistarix::SetMemoryBalancerIfNone(const boost::shared_ptr<KroffMemoryBalancer>& bridge) {
  Ptr s = Current();
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mMutex);
  if (s->mMemoryBalancer || s->mEnded) return false;
  s->mMemoryBalancer = bridge;
  return true;
}

// ---- notifications ----

void Vistarix::CallNotifyProc(QXNotifyProc proc, void* data, unsigned long dataSize, BindingHeader binding,
                              void* refCon, QXStatusEnum status) {
  if (!proc) return;
  StAutoReleasePool pool;
  (void)pool;
  _QXResult r = MakeResult(status, kQXSenderSession);
  r.binding = &binding;
  r.data = data;
  r.dataSize = dataSize;
  r.refCon = refCon;
  CallHostSwallowing(proc, r);
}

void Vistarix::CallNotifyProcNoBinding(QXNotifyProc proc, void* data, unsigned long dataSize, void* refCon,
                                       QXStatusEnum status) {
  if (!proc) return;
  StAutoReleasePool pool;
  (void)pool;
  _QXResult r = MakeResult(status, kQXSenderSession);
  r.data = data;
  r.dataSize = dataSize;
  r.refCon = refCon;
  CallHostSwallowing(proc, r);
}

void Vistarix::NotifyHost(NotifyTarget Vistarix::*target, void* data, unsigned long dataSize, QXStatusEnum status) {
  NotifyTarget t;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded || !(this->*target).proc) return;
    t = this->*target;
    ++mHostCalls;
  }
  ++tHostCallDepth;
  struct Leave {
    Vistarix* session;
    ~Leave() {
      --tHostCallDepth;
      std::lock_guard<std::mutex> lock(session->mMutex);
      if (--session->mHostCalls == 0) session->mHostCallsDone.notify_all();
    }
  } leave{this};
  CallNotifyProc(t.proc, data, dataSize, *mBindingHeader.Get(), t.refCon, status);
}

void Vistarix::VistaroNotify(QXStatusEnum status) { NotifyHost(&Vistarix::mNotify, nullptr, 0, status); }

void Vistarix::VistaroNotifyWithString(QXStatusEnum status, const std::string& text) {
  std::string copy = text;  // NUL-terminated, valid for the call
  NotifyHost(&Vistarix::mNotify, &copy[0], copy.size(), status);
}

void Vistarix::DisplayMessage(const std::string& text) {
  if (Ptr s = Current()) s->VistaroNotifyWithString(kQXDisplayMessage, text);
}

void Vistarix::DisplayMessage(const std::u16string& text) {
  if (Ptr s = Current()) s->VistaroNotifyWithString(kQXDisplayMessage, UpToNul(tovcore::UTF16to8(text)));
}

void Vistarix::SniffIODevicesNotify(QXNotifyProc proc, void* refCon, tovcore::oUTF16StringStream& text) {
  ::Vistarix::SniffIODevicesNotify(proc, refCon, text);
}

}  // namespace Vistarix
