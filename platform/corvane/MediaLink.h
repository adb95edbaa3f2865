// The client side of the media link: the media server, the file server it
// hands out, and the values they report. The servers are in-process here;
// every answer comes later on the link thread ("Corvane link"), never inside
// the call that asked for it.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "tovcore/File.h"
#include "tovcore/Threads.h"

namespace corvane {

// The outcome the link reports with a server: 0 usable, 1 offline; other
// values are the link's own and count as online.
using ConnectionStatus = int32_t;
constexpr ConnectionStatus kConnectionStatus_OK = 0;
constexpr ConnectionStatus kConnectionStatus_Offline = 1;

// The kind of application the engine runs in, handed to the encoder.
using PointProduct = int32_t;

enum ServerConnectionType : int32_t { kServerConnection_Normal = 0, kServerConnection_Headless = 1 };

// A failure of the link. The code is the link's own; 0 means "no code".
class LinkError : public std::runtime_error {
 public:
  explicit LinkError(const std::string& message, int32_t code = 0) : std::runtime_error(message), mCode(code) {}
  int32_t GetCode() const { return mCode; }

 private:
  int32_t mCode;
};

// Where the link manager lives. Only kept: nothing is started from it.
void SetCorvaneManagerFolderPath(const std::u16string& path);
std::u16string GetCorvaneManagerFolderPath();

// The link thread on which every answer of the link arrives. It catches,
// traces and survives an exception of a callback.
tovcore::threads::AsyncThreadedExecutorPtr LinkThread();

class Source;
namespace detail {
class SourceOpener;
}  // namespace detail

// The answer to FileServer::OpenFile: the status, the source (none when
// offline), a text nobody reads, the link's code and its message.
using OpenFileCallback = boost::function<void(ConnectionStatus, boost::shared_ptr<Source>, const std::u16string& text,
                                              int32_t code, const std::u16string& message)>;

// The codes of an offline open answer.
constexpr int32_t kOpenCode_Failed = 1;       // the file is missing or is not media the link opens
constexpr int32_t kOpenCode_Unavailable = 4;  // the media server cannot be reached

// Which link opens sources.
enum class MediaLinkKind {
  kMediaServer,  // the media server program beside the engine
  kScripted,     // the in-process script of the test control
};

// The number of link threads answers arrive on.
constexpr int kLinkThreadCount = 2;
tovcore::threads::AsyncThreadedExecutorPtr LinkThreadAt(int index);

class FileServer {
 public:
  using ProgressCallback = boost::function<void(std::string, double, std::list<std::u16string>)>;
  using CodecInvocationCallback = boost::function<bool(std::string)>;
  using PathCallback = boost::function<void(std::u16string)>;

  FileServer() = default;
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::u16string GetBuildNumber() const;
  void SetProgressCallback(const ProgressCallback& callback);
  void SetCodecInvocationCallback(const CodecInvocationCallback& callback);
  // Stores the media cache folder (the media accelerator path) in the file
  // server's settings file and answers the stored path on the link thread.
  void SetMediaAcceleratorPath(const std::u16string& path, const PathCallback& callback);
  void GetMediaAcceleratorPath(const PathCallback& callback);
  // Fills the map of the file formats the server opens: file-name patterns
  // ("*.jpg;*.jpeg") to a description. Raises LinkError when the link fails.
  void GetSupportedFormats(std::map<std::u16string, std::u16string>& formats);

  // What a conforming file server reports (used by the test control).
  void ReportProgress(const std::string& name, double fraction, const std::list<std::u16string>& items);
  // Asks the codec question; true when no one listens.
  bool AskCodecInvocation(const std::string& codec);

  // Opens a media file; returns at once and answers later on a link thread
  // (Source.h). Raises LinkError when the link is gone.
  void OpenFile(const OpenFileCallback& callback, const tovcore::filesupport::File& file);
  // The link behind OpenFile (set by whoever makes the file server).
  void SetSourceOpener(const boost::shared_ptr<detail::SourceOpener>& opener);

 private:
  mutable std::mutex mMutex;
  ProgressCallback mProgress;
  CodecInvocationCallback mCodec;
  boost::shared_ptr<detail::SourceOpener> mOpener;
};
using FileServerPtr = boost::shared_ptr<FileServer>;

// Held through shared pointers (the answer of CreateCorvaneServer). Any
// thread: mMutex guards the progress and codec callbacks and the source
// opener.
class CorvaneMediaServer {
 public:
  using Callback = boost::function<void(ConnectionStatus, boost::shared_ptr<CorvaneMediaServer>)>;
  using FileServerCallback = boost::function<void(ConnectionStatus, boost::shared_ptr<FileServer>)>;

  // Requests the media server; the answer arrives on the link thread.
  // Raises LinkError when the link cannot be set up.
  static void CreateCorvaneServer(const Callback& callback, bool flag, uint32_t number);
  // Requests the file server of this media server, for the media-server
  // folder; the answer arrives on the link thread. May raise LinkError.
  void RequestFileServer(const FileServerCallback& callback, const std::u16string& folder);

  bool GetFlag() const { return mFlag; }
  uint32_t GetNumber() const { return mNumber; }

 private:
  bool mFlag = false;
  uint32_t mNumber = 0;
};
using CorvaneMediaServerPtr = boost::shared_ptr<CorvaneMediaServer>;

}  // namespace corvane
