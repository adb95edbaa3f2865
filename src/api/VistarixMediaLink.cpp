// The media server and the file server: obtained from the media link, the
// file server on first need with the requests that come meanwhile queued.
#include "base/KroffPlatformUtils.h"
#include "base/QXNotify.h"
#include "base/SessionHooks.h"
#include "api/Vistarix.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Trace.h"

namespace Vistarix {
namespace {

using FileServerPtr = boost::shared_ptr<corvane::FileServer>;

// Callers release mMutex first, since a request may come back into the session and lock it again.
// An empty request is skipped.
void AnswerRequest(const FileServerRequest& request, corvane::ConnectionStatus status, const FileServerPtr& server) {
  if (request) request(status, server);
}

void NotifyNoBinding(QXNotifyProc proc, void* refCon, QXStatusEnum status, void* data = nullptr,
                     unsigned long size = 0) {
  Vistarix::CallNotifyProcNoBinding(proc, data, size, refCon, status);
}

// The size is in bytes without the terminator: a path of 5 units is passed as 10. An empty path
// gives size 0 and a pointer to the terminator.
void NotifyPath(const std::u16string& path, QXNotifyProc proc, void* refCon) {
  std::u16string copy = path;  // NUL-terminated for the call
  NotifyNoBinding(proc, refCon, kQXMediaCacheFolder, &copy[0], (unsigned long)(copy.size() * 2));
}

}  // namespace

void Vistarix::CreateSourceServer() {
  ShowMessage("CreateSourceServer:Creating QXServer");
  boost::weak_ptr<Vistarix> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Set before the request goes out, so that GetSourceServerRef queues from now on and an answer
    // arriving inside the call already finds the flag.
    mMediaServerAwaited = true;
  }
  bool failed = false;
  try {
    corvane::CorvaneMediaServer::CreateCorvaneServer(
        [weak](corvane::ConnectionStatus status, boost::shared_ptr<corvane::CorvaneMediaServer> server) {
          if (Ptr s = weak.lock()) s->CorvaneMediaServerStatus(status, server);
        },
        mLinkFlag != 0, mLinkNumber);
  } catch (const std::exception& e) {
    TOV_TRACE("Vistarix", 1, "media server request failed: " << e.what());
    failed = true;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // With no media server recorded, this refuses the queued requests as offline. It comes before
    // the notice, so they are settled by the time the host hears of the failure.
    ServeRequestsThatAwaitedTheMediaServer();
    ShowMessage("CreateSourceServer:Creating - Failed");
    VistaroNotify(kQXFailure);
  }
}

void Vistarix::CorvaneMediaServerStatus(corvane::ConnectionStatus status,
                                        boost::shared_ptr<corvane::CorvaneMediaServer> server) {
  // An empty server counts as offline, whatever the status says.
  if (status == corvane::kConnectionStatus_Offline || !server) {
    ServeRequestsThatAwaitedTheMediaServer();
    ShowMessage("QXServerSstatus:Creating QXServer - Server OFFLINE!");
    VistaroNotify(kQXOffline);
    return;
  }
  {
    // The end check, the client's start and its record are one step against
    // Shutdown, which takes the same lock to stop the client: a shutdown can
    // no longer come between them and leave the client started.
    std::lock_guard<std::mutex> step(mCoordinationMutex);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mEnded) return;
      mMediaServer = server;
    }
    const bool coordination = processcoordination::InitializeClient();
    std::lock_guard<std::mutex> lock(mMutex);
    mCoordinationClient = coordination;
  }
  // Has to follow the recording of mMediaServer, which decides between connecting and refusing,
  // and has to run with mMutex released, because it takes that lock itself.
  ServeRequestsThatAwaitedTheMediaServer();
  VistaroNotify(kQXSuccess);
}

// Settles the queue once the media server's answer is known. Clearing the flag makes a second call
// return at once. With nothing queued no connection is started, which leaves the file server to
// the first request that needs it.
void Vistarix::ServeRequestsThatAwaitedTheMediaServer() {
  std::vector<FileServerRequest> refused;
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mMediaServerAwaited) return;
    mMediaServerAwaited = false;
    if (mEnded || mFileServerState != kFileServerNone || mWaitingRequests.empty()) return;
    if (mMediaServer && mExecutor) {
      // The state changes under the lock, so a request arriving before the posted job runs joins
      // the queue instead of posting a second job. The queue itself is left in place for
      // FileServerStatus to answer.
      mFileServerState = kFileServerConnecting;
      executor = mExecutor;
    } else {
      refused.swap(mWaitingRequests);
    }
  }
  if (executor) {
    boost::weak_ptr<Vistarix> weak = weak_from_this();
    return executor->Post([weak] {
      if (Ptr session = weak.lock()) session->ConnectToFileServer();
    });
  }
  for (const FileServerRequest& request : refused)
    AnswerRequest(request, corvane::kConnectionStatus_Offline, FileServerPtr());
}

// Answers at once when the outcome is known, otherwise queues. Each path that answers unlocks
// first. If three requests come before the file server is connected, the first moves the state to
// connecting and posts one job, the other two only join the queue, and FileServerStatus answers
// all three in order.
void Vistarix::GetSourceServerRef(const FileServerRequest& request) {
  Ptr s = Current();
  if (!s) return AnswerRequest(request, corvane::kConnectionStatus_Offline, FileServerPtr());
  std::unique_lock<std::mutex> lock(s->mMutex);
  // A file is often opened as soon as the session starts, before the link
  // has answered for the media server: the request waits for that answer
  // rather than being told there is no server.
  if (!s->mMediaServer && s->mMediaServerAwaited && !s->mEnded) {
    s->mWaitingRequests.push_back(request);
    return;
  }
  if (!s->mMediaServer || s->mEnded) {
    lock.unlock();
    return AnswerRequest(request, corvane::kConnectionStatus_Offline, FileServerPtr());
  }
  if (s->mFileServer) {
    FileServerPtr server = s->mFileServer;
    lock.unlock();
    return AnswerRequest(request, corvane::kConnectionStatus_OK, server);
  }
  switch (s->mFileServerState) {
    case kFileServerNone: {
      tovcore::threads::AsyncThreadedExecutorPtr executor = s->mExecutor;
      // Without an executor the state stays kFileServerNone, so this request is refused but a
      // later one can still try.
      if (!executor) break;
      s->mFileServerState = kFileServerConnecting;
      s->mWaitingRequests.push_back(request);
      lock.unlock();
      boost::weak_ptr<Vistarix> weak = s;
      executor->Post([weak] {
        if (Ptr session = weak.lock()) session->ConnectToFileServer();
      });
      return;
    }
    case kFileServerConnecting:
      s->mWaitingRequests.push_back(request);
      return;
    // An offline file server ends up here: the request is refused at once and no new attempt is
    // started.
    default:
      break;
  }
  lock.unlock();
  AnswerRequest(request, corvane::kConnectionStatus_Offline, FileServerPtr());
}

// Runs as a job on the executor. The media server is copied under the lock and called without it,
// as its answer leads to FileServerStatus, which locks mMutex.
void Vistarix::ConnectToFileServer() {
  boost::shared_ptr<corvane::CorvaneMediaServer> media;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // A session that has ended asks for nothing; its shutdown answers the
    // waiting requests.
    if (mEnded) return;
    media = mMediaServer;
  }
  boost::weak_ptr<Vistarix> weak = weak_from_this();
  try {
    // Thrown so that a missing server takes the same way out as a failed request, through
    // FileServerStatus, which empties the queue.
    if (!media) throw corvane::LinkError("no media server");
    media->RequestFileServer(
        [weak](corvane::ConnectionStatus status, FileServerPtr server) {
          if (Ptr s = weak.lock()) s->FileServerStatus(status, server);
        },
        GetCVMSFolderPath());
  } catch (const std::exception& e) {
    TOV_TRACE("Vistarix", 1, "file server request failed: " << e.what());
    FileServerStatus(corvane::kConnectionStatus_Offline, FileServerPtr());
  } catch (...) {
    FileServerStatus(corvane::kConnectionStatus_Offline, FileServerPtr());
  }
}

// The end of a connection attempt, good or bad. mEnded is tested twice because the callbacks are
// installed without the lock and the session may end in between.
void Vistarix::FileServerStatus(corvane::ConnectionStatus status, FileServerPtr server) {
  // A server handed over as offline, or none handed over, is no server;
  // neither is one that arrives after the session ended.
  bool usable = status != corvane::kConnectionStatus_Offline && server;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded) usable = false;
  }
  if (usable) {
    boost::weak_ptr<Vistarix> weak = weak_from_this();
    // Installed before mFileServer is set, so no request is handed a server that lacks its
    // callbacks. Weak pointers keep the server from holding the session alive.
    server->SetProgressCallback([weak](std::string name, double fraction, std::list<std::u16string> items) {
      if (Ptr s = weak.lock()) s->ProgressCallback(name, fraction, items);
    });
    server->SetCodecInvocationCallback([weak](std::string codec) {
      Ptr s = weak.lock();
      // Without a session the answer is true, the same as when no host callback changes the
      // record.
      return s ? s->CodecInvocationCallback(codec) : true;
    });
  }
  std::vector<FileServerRequest> waiting;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded) {
      usable = false;
    } else {
      mFileServer = usable ? server : FileServerPtr();
      mFileServerState = usable ? kFileServerConnected : kFileServerOffline;
    }
    // Taken under the same lock as the state change: a request comes either early enough to be in
    // this batch or late enough to see the new state. The swap happens for an ended session too,
    // so its requests are still answered.
    waiting.swap(mWaitingRequests);
  }
  if (!usable) {
    ShowMessage("FileServerStatus: Creating linked CorvaneMediaServer - Server OFFLINE!");
    // A status of OK that came with an empty server must not reach the requests as a success.
    status = corvane::kConnectionStatus_Offline;
    server.reset();
  }
  for (const FileServerRequest& request : waiting) AnswerRequest(request, status, server);
}

Vistarix::FileServerState Vistarix::GetFileServerState() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFileServerState;
}

// Only the stage named "Conforming" is passed on, and only with its first item; progress with an
// empty list is dropped.
void Vistarix::ProgressCallback(std::string name, double fraction, std::list<std::u16string> items) {
  if (items.empty() || name != "Conforming") return;
  const ConformProgressHandler handler = GetConformProgressHandler();
  if (handler) handler(items.front(), fraction);
}

// The host answers by writing to the record, which is read back after NotifyHost returns; 0 means
// no. codecName points into the local string, so it is valid only during the call.
bool Vistarix::CodecInvocationCallback(std::string codec) {
  QXCodecInvocationRecord record;
  std::memset(&record, 0, sizeof record);
  record.codecName = codec.c_str();
  record.answer = 1;  // stays so without a host callback
  NotifyHost(&Vistarix::mNotify, &record, sizeof record, kQXCodecInvocation);
  return record.answer != 0;
}

// Asks only a file server already connected and does not start a connection; until then the text
// is empty.
std::u16string Vistarix::GetBuildNumber() {
  Ptr s = Current();
  if (!s) return std::u16string();
  FileServerPtr server;
  {
    std::lock_guard<std::mutex> lock(s->mMutex);
    server = s->mFileServer;
  }
  return server ? server->GetBuildNumber() : std::u16string();
}

// ---- the media cache folder ----

void Vistarix::SetMediaCacheFolder(const std::u16string& path, QXNotifyProc proc, void* refCon) {
  if (Ptr s = Current()) s->DoSetMediaCacheFolder(path, proc, refCon);
}

void Vistarix::GetMediaCacheFolder(QXNotifyProc proc, void* refCon) {
  if (Ptr s = Current()) s->DoGetMediaCacheFolder(proc, refCon);
}

void Vistarix::DoSetMediaCacheFolder(const std::u16string& path, QXNotifyProc proc, void* refCon) {
  // path is captured by value because the request may wait in the queue long after the caller's
  // string is gone.
  GetSourceServerRef([path, proc, refCon](corvane::ConnectionStatus status, FileServerPtr server) {
    CallSetMediaAcceleratorPathCallback(status, server, path, proc, refCon);
  });
}

void Vistarix::DoGetMediaCacheFolder(QXNotifyProc proc, void* refCon) {
  GetSourceServerRef([proc, refCon](corvane::ConnectionStatus status, FileServerPtr server) {
    CallGetMediaAcceleratorPathCallback(status, server, proc, refCon);
  });
}

// Besides a missing server, a status other than OK and an exception from the call are also
// reported as kQXOffline, so the host has a single failure code to handle.
void Vistarix::CallSetMediaAcceleratorPathCallback(corvane::ConnectionStatus status, FileServerPtr server,
                                                   std::u16string path, QXNotifyProc proc, void* refCon) {
  if (status != corvane::kConnectionStatus_OK || !server) return NotifyNoBinding(proc, refCon, kQXOffline);
  try {
    server->SetMediaAcceleratorPath(
        path, [proc, refCon](std::u16string result) { SetMediaAcceleratorPathCallback(result, proc, refCon); });
  } catch (...) {
    NotifyNoBinding(proc, refCon, kQXOffline);
  }
}

void Vistarix::CallGetMediaAcceleratorPathCallback(corvane::ConnectionStatus status, FileServerPtr server,
                                                   QXNotifyProc proc, void* refCon) {
  if (status != corvane::kConnectionStatus_OK || !server) return NotifyNoBinding(proc, refCon, kQXOffline);
  try {
    server->GetMediaAcceleratorPath(
        [proc, refCon](std::u16string result) { GetMediaAcceleratorPathCallback(result, proc, refCon); });
  } catch (...) {
    NotifyNoBinding(proc, refCon, kQXOffline);
  }
}

// Reports the path the server hands back, not the one that was asked for. Setting and getting both
// answer with kQXMediaCacheFolder, so the status alone does not tell them apart.
void Vistarix::SetMediaAcceleratorPathCallback(std::u16string path, QXNotifyProc proc, void* refCon) {
  NotifyPath(path, proc, refCon);
}

void Vistarix::GetMediaAcceleratorPathCallback(std::u16string path, QXNotifyProc proc, void* refCon) {
  NotifyPath(path, proc, refCon);
}

}  // namespace Vistarix
