// The engine session object: the one process-wide object behind the session
// handle. It owns the session executor "Kroff render thread", the host's
// session callback and the links to the media link's servers (media server,
// file server, encoder), the host link server and the memory-balancer bridge.
//
// The object is published as a shared pointer: static operations copy it
// (Current()), link callbacks hold it weakly, and the last release first
// unpublishes it, then stops its executor, then lets it go.
//
// Threads: host threads start, release and command it through the
// dispatcher; link threads deliver the servers' statuses and the encoder's
// reports; "Kroff render thread" runs the work posted to it. mMutex guards
// every field that threads share and is held only to read or swap them,
// never while a host callback runs; the last release waits (on
// mHostCallsDone) for the session's host callbacks under way elsewhere. Starts and releases are serialised by a
// process-wide lock of their own, and the published pointer has another
// (both in Vistarix.cpp, neither held across a callback).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "api/HostLinkServer.h"
#include "base/HandleHeader.h"
#include "base/QXNotify.h"
#include "base/SessionServices.h"
#include "corvane/EncoderLink.h"
#include "corvane/MediaLink.h"
#include "tovcore/Config.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF16StringStream.h"
#include "vistarix/VistaroHostInfo.h"
#include "vistarix/VistaroTypes.h"

namespace Vistarix {

class KroffMemoryBalancer;

class Vistarix : public boost::enable_shared_from_this<Vistarix> {
 public:
  using Ptr = boost::shared_ptr<Vistarix>;

  // The file server's connection state.
  enum FileServerState : int32_t {
    kFileServerNone = 0,
    kFileServerConnecting = 1,
    kFileServerConnected = 2,
    kFileServerOffline = 3
  };

  static constexpr const char* kExecutorName = "Kroff render thread";
  static constexpr int kExecutorPriority = 3;

  virtual ~Vistarix();
  Vistarix(const Vistarix&) = delete;
  Vistarix& operator=(const Vistarix&) = delete;

  // Creates the engine's error manager.
  virtual tovcore::config::ErrorManager* InitErrorManager();

  // ---- start and end ----
  // A session start: the first builds the session object, later ones count
  // a reference. Returns the session handle.
  static void* VistarixFactory(const QXHostInfo* info, QXNotifyProc notify, void* refCon);
  // Releases one reference; the last ends the session.
  static void VistarixFree();
  static void RegisterMainThread();
  // The published session object, or empty.
  static Ptr Current();
  static uint32_t GetReferenceCount();
  void* GetHandle() { return mBindingHeader.Get(); }

  // The session executor, or an empty pointer while no session object is
  // published (and no test executor is installed); see GetSessionExecutor.
  static tovcore::threads::AsyncThreadedExecutorPtr GetExecutor();
  // Installs a test executor that wins over the session's (see
  // SetSessionExecutorForTesting); an empty pointer removes it.
  static void SetExecutorForTesting(const tovcore::threads::AsyncThreadedExecutorPtr& executor);

  // ---- memory-balancer bridge ----
  static boost::shared_ptr<KroffMemoryBalancer> GetMemoryBalancer();
  static void SetMemoryBalancer(const boost::shared_ptr<KroffMemoryBalancer>& bridge);
  // Stores the bridge unless the session holds one; false when not stored.
  static bool SetMemoryBalancerIfNone(const boost::shared_ptr<KroffMemoryBalancer>& bridge);
  static void MemoryBalancerTimerProc(int) {}

  // ---- notifications ----
  // A host callback is never called while an engine lock is held; an
  // exception it throws is traced and goes no further (these run on link
  // threads and executors as well as on the host's thread).
  static void CallNotifyProc(QXNotifyProc proc, void* data, unsigned long dataSize, BindingHeader binding, void* refCon,
                             QXStatusEnum status);
  static void CallNotifyProcNoBinding(QXNotifyProc proc, void* data, unsigned long dataSize, void* refCon,
                                      QXStatusEnum status);
  void VistaroNotify(QXStatusEnum status);
  void VistaroNotifyWithString(QXStatusEnum status, const std::string& text);
  // Shows a text to the host (status 3 through the session callback).
  static void DisplayMessage(const std::string& text);
  static void DisplayMessage(const std::u16string& text);
  // Delivers the device description (status 11, sender kind 4, null binding).
  static void SniffIODevicesNotify(QXNotifyProc proc, void* refCon, tovcore::oUTF16StringStream& text);

  // ---- host information and host link server ----
  void SetHostInfo(const QXHostInfo& info);
  static corvane::PointProduct GetHostPointProduct();
  void MakeHostServer(const char* name, const QXSourceTypes* table);
  static HostLinkServerPtr GetHostServer();
  static bool HostServerInitialized();
  static void SetCVMSFolderPath(const char16_t* path);
  static std::u16string GetCVMSFolderPath();

  // ---- media server and file server ----
  void CreateSourceServer();
  void CorvaneMediaServerStatus(corvane::ConnectionStatus status,
                                boost::shared_ptr<corvane::CorvaneMediaServer> server);
  static void GetSourceServerRef(const FileServerRequest& request);
  void ConnectToFileServer();
  // Starts connecting to the file server for the requests that waited for
  // the media server's answer, or, without a media server, answers them
  // that there is none.
  void ServeRequestsThatAwaitedTheMediaServer();
  void FileServerStatus(corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server);
  void ProgressCallback(std::string name, double fraction, std::list<std::u16string> items);
  bool CodecInvocationCallback(std::string codec);
  static std::u16string GetBuildNumber();
  static void SetMediaCacheFolder(const std::u16string& path, QXNotifyProc proc, void* refCon);
  static void GetMediaCacheFolder(QXNotifyProc proc, void* refCon);
  void DoSetMediaCacheFolder(const std::u16string& path, QXNotifyProc proc, void* refCon);
  void DoGetMediaCacheFolder(QXNotifyProc proc, void* refCon);
  static void CallSetMediaAcceleratorPathCallback(corvane::ConnectionStatus status,
                                                  boost::shared_ptr<corvane::FileServer> server, std::u16string path,
                                                  QXNotifyProc proc, void* refCon);
  static void CallGetMediaAcceleratorPathCallback(corvane::ConnectionStatus status,
                                                  boost::shared_ptr<corvane::FileServer> server, QXNotifyProc proc,
                                                  void* refCon);
  static void SetMediaAcceleratorPathCallback(std::u16string path, QXNotifyProc proc, void* refCon);
  static void GetMediaAcceleratorPathCallback(std::u16string path, QXNotifyProc proc, void* refCon);
  FileServerState GetFileServerState() const;

  // ---- supported formats ----
  static void GetSupportedFormats();
  void DoGetSupportedFormats(corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server);

  // ---- encoder link ----
  static void GetZULFormatNames(QXNotifyProc proc, void* refCon);
  void DoGetZULFormatNames(QXNotifyProc proc, void* refCon);
  void CreateZULLink();
  void CreateHeadlessZULLink(corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server);
  void EncoderServerStatus(corvane::ConnectionStatus status, boost::shared_ptr<corvane::EncoderServer> server);
  void GetZULInfoFromServer(boost::shared_ptr<corvane::EncoderServer> server);
  // The encoder type of the format with that identifier, or null. The format
  // map never changes once published, so the pointer lasts for the session.
  static const corvane::EncoderType* GetEncoderType(_QXGUID formatID);
  static void GetZULPresetNames(_QXGUID formatID, QXNotifyProc proc, void* refCon);
  static void PresetListStatus(QXNotifyProc proc, void* refCon, int status,
                               std::map<tovcore::utility::Guid, corvane::PresetInfo> presets);
  static const char16_t* GetZULFormatName(unsigned short index);
  static boost::shared_ptr<corvane::EncoderServer> GetZULLinkedServer();

 protected:
  Vistarix(const QXHostInfo* info, QXNotifyProc notify, void* refCon);

 private:
  struct NotifyTarget {
    QXNotifyProc proc = nullptr;
    void* refCon = nullptr;
  };
  // Calls the host through one of the session's own targets (mNotify or
  // mFormatListNotify) unless the session has ended. The last release waits
  // for such calls under way on other threads, so that none reaches the
  // host after its release has returned.
  void NotifyHost(NotifyTarget Vistarix::*target, void* data, unsigned long dataSize, QXStatusEnum status);
  // A status-3 text to this session's own callback. Link answers use it
  // rather than DisplayMessage, so that a late answer to a session that has
  // ended never reaches the host through a newer session.
  void ShowMessage(const std::string& text) { VistaroNotifyWithString(kQXDisplayMessage, text); }
  // The teardown of the last release, after the object was unpublished.
  void Shutdown();
  // Ends an encoder link attempt that did not publish a format list.
  void EndZULLinkAttempt();
  void AnswerFormatList(QXStatusEnum status, void* data, unsigned long dataSize);

  // Held across the process-coordination client's start (with its end
  // check) and across its stop; taken before mMutex, never after.
  std::mutex mCoordinationMutex;
  // Guards every field below that threads share.
  mutable std::mutex mMutex;
  NotifyTarget mNotify;
  NotifyTarget mFormatListNotify;
  int mHostCalls = 0;  // NotifyHost calls under way on any thread
  std::condition_variable mHostCallsDone;
  tovcore::config::ErrorManager* mErrorManager = nullptr;
  boost::shared_ptr<corvane::CorvaneMediaServer> mMediaServer;
  boost::shared_ptr<corvane::FileServer> mFileServer;
  FileServerState mFileServerState = kFileServerNone;
  // Requests waiting for the file server, or, while the media server's
  // answer is awaited, for the media server.
  std::vector<FileServerRequest> mWaitingRequests;
  // From the media server request until the link answers it.
  bool mMediaServerAwaited = false;
  corvane::PointProduct mHostKind = 0;
  HostLinkServerPtr mHostServer;
  bool mCoordinationClient = false;
  boost::shared_ptr<KroffMemoryBalancer> mMemoryBalancer;
  corvane::ZULServer mZULServer;
  boost::shared_ptr<corvane::EncoderServer> mEncoderServer;
  std::vector<uint8_t> mFormatBlockStorage;
  uint8_t* mFormatBlock = nullptr;
  std::map<std::u16string, corvane::EncoderInfo> mFormatMap;
  bool mZULLinkInFlight = false;
  HandleHeader mBindingHeader{this};
  int32_t mLinkFlag = 0;
  uint32_t mLinkNumber = 0;
  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  bool mEnded = false;
};

// The answer text of the supported formats: bare extensions of the format
// map's keys, each followed by ";", without repeats, then "CSV;".
std::u16string BuildSupportedFormatsText(const std::map<std::u16string, std::u16string>& formats);

// The identifier of an export format: data1 the second code, data2/data3 the
// halves of the first code, data4 all 0xFB.
_QXGUID MakeFormatID(const corvane::EncoderType& type);

}  // namespace Vistarix
