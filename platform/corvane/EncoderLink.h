// The link to the encoder application: linked headless through the media
// link, it reports its version and its export formats with their presets;
// an export asks it for an encoder group of its project and one output item
// in that group, configures the item (preset, range, output option) and
// starts encoding; the encoder then reports the progress, end and errors of
// its output items through the server's three handlers.
//
// Behind the server is an encoder: the helper program "vistarix-encoder"
// started from the bundle, or the scripted in-process encoder of the test
// control (EncoderLinkKind). Completions and reports come once, later, on a
// link thread, never inside the call that asked for them; the synchronous
// calls raise LinkError when the encoder refuses or cannot be reached.
//
// Servers, groups and items are owned by shared pointers; any thread calls
// them. mMutex of the server guards its handlers and is held only to copy
// or replace them.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/MediaLink.h"
#include "corvane/SourceInfo.h"
#include "tovcore/File.h"
#include "tovcore/Guid.h"

namespace corvane {

struct EncoderType {
  uint32_t mFirstCode = 0;   // the codec's four-character code ("avc1")
  uint32_t mSecondCode = 0;  // the container's ("mp4 ")
};
inline bool operator==(const EncoderType& a, const EncoderType& b) {
  return a.mFirstCode == b.mFirstCode && a.mSecondCode == b.mSecondCode;
}

// The link's description of an export format.
struct EncoderInfo {
  EncoderType mType;
  uint64_t mFlags = 0;     // the link's own
  uint64_t mUserData = 0;  // handed on untouched
};

struct PresetInfo {
  std::u16string mName;
};
using PresetMap = std::map<tovcore::utility::Guid, PresetInfo>;

// The states of an output item, as QueryOutputItemState answers them.
enum OutputItemState : unsigned {
  kOutputItemState_Waiting = 0,            // made, not started
  kOutputItemState_Stopped = 1,            // stopped in the encoder
  kOutputItemState_OutputUnwritable = 2,   // the output file cannot be written
  kOutputItemState_Encoding = 3,           // started
  kOutputItemState_Done = 4,               // finished, the file written
  kOutputItemState_Cancelled = 5,          // cancelled by the engine
  kOutputItemState_SourceUnavailable = 6,  // the encoder cannot pull the item's source
  kOutputItemState_Failed = 7,             // any other failure
};

// The error an item reports when it stopped: its state tells why.
constexpr int kEncoderError_ItemStopped = 9102;
// The range kind of SetRange: an in point and an out point in seconds.
constexpr uint32_t kEncoderRange_InOut = 2;

class EncoderServer;
namespace detail {
class EncoderBackend;
}  // namespace detail

class EncoderOutputItem {
 public:
  EncoderOutputItem(const boost::shared_ptr<detail::EncoderBackend>& backend, const tovcore::utility::Guid& id,
                    const EncoderType& type, const PresetMap& presets);
  EncoderOutputItem(const EncoderOutputItem&) = delete;
  EncoderOutputItem& operator=(const EncoderOutputItem&) = delete;

  const tovcore::utility::Guid& GetID() const { return mID; }
  const EncoderType& GetType() const { return mType; }
  // Fills `presets` with the presets of the item's format.
  void GetPresets(PresetMap& presets) const;
  // The synchronous settings of the item, before StartEncoding. Each raises
  // LinkError when the encoder refuses it (a preset it does not offer, a
  // preset file it cannot read, an empty or inverted range) or is gone.
  void SetPreset(const tovcore::utility::Guid& preset);
  void SetPresetFile(const tovcore::filesupport::File& file);
  void SetRange(uint32_t kind, const RationalTime& in, const RationalTime& out);
  void SetOutputOption(uint32_t option);

 private:
  boost::shared_ptr<detail::EncoderBackend> mBackend;
  tovcore::utility::Guid mID;
  EncoderType mType;
  PresetMap mPresets;
};
using EncoderOutputItemPtr = boost::shared_ptr<EncoderOutputItem>;

class EncoderGroup {
 public:
  using OutputItemCallback = boost::function<void(ConnectionStatus, boost::shared_ptr<EncoderOutputItem>)>;

  EncoderGroup(const boost::shared_ptr<detail::EncoderBackend>& backend, int64_t id);
  EncoderGroup(const EncoderGroup&) = delete;
  EncoderGroup& operator=(const EncoderGroup&) = delete;

  // Asks for an output item that encodes the group's project in the format
  // of these codes (the second code first) into `outputFile`. The answer
  // arrives on a link thread: status 0 with the item, or status 1 (offline)
  // without one. Raises LinkError when the encoder is gone.
  void CreateOutputItem(const OutputItemCallback& callback, uint32_t secondCode, uint32_t firstCode,
                        const tovcore::filesupport::File& outputFile);
  int64_t GetID() const { return mID; }

 private:
  boost::shared_ptr<detail::EncoderBackend> mBackend;
  int64_t mID;
};
using EncoderGroupPtr = boost::shared_ptr<EncoderGroup>;

// Held through shared pointers (Create); its backend reports to it. Any
// thread calls it; the reports come on link threads. mMutex guards the
// three handlers and the install count; a report copies its handler under
// the lock and calls it without.
class EncoderServer : public boost::enable_shared_from_this<EncoderServer> {
 public:
  using ErrorHandler = boost::function<void(const tovcore::utility::Guid&, const int&)>;
  using ProgressHandler = boost::function<void(const tovcore::utility::Guid&, const double&)>;
  using FinishedHandler = boost::function<void(const tovcore::utility::Guid&, const std::vector<std::u16string>&)>;
  using PresetCallback = boost::function<void(int, PresetMap)>;
  using GroupCallback = boost::function<void(ConnectionStatus, boost::shared_ptr<EncoderGroup>)>;
  using ItemStateCallback = boost::function<void(ConnectionStatus, unsigned)>;

  // The backend reports to this server from now on.
  static boost::shared_ptr<EncoderServer> Create(const boost::shared_ptr<detail::EncoderBackend>& backend);
  ~EncoderServer();
  EncoderServer(const EncoderServer&) = delete;
  EncoderServer& operator=(const EncoderServer&) = delete;

  int GetVersionNumber() const;
  // One handler each for all output items; a later one replaces the earlier.
  void SetErrorHandler(const ErrorHandler& handler);
  void SetProgressHandler(const ProgressHandler& handler);
  void SetFinishedHandler(const FinishedHandler& handler);
  // Fills the map of export formats by name. Raises LinkError when the link fails.
  void GetEncoderInfo(std::map<std::u16string, EncoderInfo>& formats);
  // Asks for the presets of the format with these codes; the answer arrives
  // on a link thread (status 0 with the presets, 1 for an unknown format or
  // a failed link). Raises LinkError when the encoder is gone.
  void RequestPresets(const PresetCallback& callback, uint32_t firstCode, uint32_t secondCode);

  // Asks for an encoder group that encodes `projectFile`, which the encoder
  // opens as a source on the engine's link server; the ForSource form also
  // hands the encoder the source's description. The answer arrives on a
  // link thread: status 0 with the group, or 1 (offline) without one.
  // Raise LinkError when the encoder is gone.
  void CreateEncoderGroup(const GroupCallback& callback, const tovcore::filesupport::File& projectFile,
                          PointProduct host);
  void CreateEncoderGroupForSource(const GroupCallback& callback, const tovcore::filesupport::File& projectFile,
                                   const SourceInfo& source, PointProduct host);
  // Starts every output item made and not yet started. Raises LinkError.
  void StartEncoding();
  // Answers the item's state on a link thread: status 0 and the state, or
  // status 1 (offline) when the encoder cannot be asked.
  void QueryOutputItemState(const tovcore::utility::Guid& item, const ItemStateCallback& callback);
  // Stops the item; the encoder removes what it wrote of its output. An
  // unknown item changes nothing. Raises LinkError.
  void CancelOutputItem(const tovcore::utility::Guid& item);

  // What the encoder reports, to the installed handler (backends call
  // these on a link thread).
  void ReportError(const tovcore::utility::Guid& item, int code);
  void ReportProgress(const tovcore::utility::Guid& item, double fraction);
  void ReportFinished(const tovcore::utility::Guid& item, const std::vector<std::u16string>& files);
  // How many times a handler was installed.
  int HandlerInstallCount() const;

 private:
  explicit EncoderServer(const boost::shared_ptr<detail::EncoderBackend>& backend);

  boost::shared_ptr<detail::EncoderBackend> mBackend;
  mutable std::mutex mMutex;
  ErrorHandler mError;
  ProgressHandler mProgress;
  FinishedHandler mFinished;
  int mInstalls = 0;
};
using EncoderServerPtr = boost::shared_ptr<EncoderServer>;

// The engine's own link server, where an encoder pulls the frames and
// audio of the exports it encodes: the link server names its endpoint when
// it starts listening and withdraws it when it stops (a withdrawal of an
// endpoint that was replaced meanwhile changes nothing). The encoder
// program is handed the endpoint with each start of encoding. Any thread;
// guarded by an internal mutex.
void SetEngineLinkServer(const std::string& address, uint16_t port);
void WithdrawEngineLinkServer(const std::string& address, uint16_t port);
// "127.0.0.1:<port>", or "" while no link server listens.
std::string GetEngineLinkServer();

// Which encoder the encoder link reaches.
enum class EncoderLinkKind {
  kHelper,    // the encoder program beside the engine
  kScripted,  // the in-process script of the test control
};

class ZULServer {
 public:
  using Callback = boost::function<void(ConnectionStatus, boost::shared_ptr<EncoderServer>)>;
  // Links the encoder application; the answer arrives on a link thread.
  // Raises LinkError when the link cannot be set up.
  void CreateLink(const Callback& callback, ServerConnectionType type, const std::u16string& folder);
  // Why the last link answered offline (the encoder program that could not
  // be started and why, with the folder it was looked for in); empty after
  // a link that came up, or when the reason is not known.
  static std::string LastFailure();
};

}  // namespace corvane
