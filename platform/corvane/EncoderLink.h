// The link to the encoder application: linked headless through the media
// link, it reports its version, its export formats with their presets, and
// the progress, end and errors of its output items.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/MediaLink.h"
#include "tovcore/Guid.h"

namespace corvane {

struct EncoderType {
  uint32_t mFirstCode = 0;
  uint32_t mSecondCode = 0;
};

// The link's description of an export format.
struct EncoderInfo {
  EncoderType mType;
  uint64_t mFlags = 0;     // the link's own
  uint64_t mUserData = 0;  // handed on untouched
};

struct PresetInfo {
  std::u16string mName;
};

class EncoderServer {
 public:
  using ErrorCallback = boost::function<void(const tovcore::utility::Guid&, const int&)>;
  using ProgressCallback = boost::function<void(const tovcore::utility::Guid&, const double&)>;
  using FinishedCallback = boost::function<void(const tovcore::utility::Guid&, std::list<std::u16string>)>;
  using PresetCallback = boost::function<void(int, std::map<tovcore::utility::Guid, PresetInfo>)>;

  explicit EncoderServer(int version) : mVersion(version) {}
  EncoderServer(const EncoderServer&) = delete;
  EncoderServer& operator=(const EncoderServer&) = delete;

  int GetVersionNumber() const { return mVersion; }
  void SetErrorCallback(const ErrorCallback& callback);
  void SetProgressCallback(const ProgressCallback& callback);
  void SetFinishedCallback(const FinishedCallback& callback);
  // Fills the map of export formats by name. Raises LinkError when the link fails.
  void GetEncoderInfo(std::map<std::u16string, EncoderInfo>& formats);
  // Asks for the presets of the format with these codes; the answer arrives
  // on the link thread (status 0 with the presets, 1 for an unknown format).
  void RequestPresets(const PresetCallback& callback, uint32_t firstCode, uint32_t secondCode);

  // What the encoder reports about an output item (used by the test control).
  void ReportError(const tovcore::utility::Guid& item, int code);
  void ReportProgress(const tovcore::utility::Guid& item, double fraction);
  void ReportFinished(const tovcore::utility::Guid& item, const std::list<std::u16string>& files);
  // How many times each callback was installed.
  int CallbackInstallCount() const;

 private:
  int mVersion;
  mutable std::mutex mMutex;
  ErrorCallback mError;
  ProgressCallback mProgress;
  FinishedCallback mFinished;
  int mInstalls = 0;
};
using EncoderServerPtr = boost::shared_ptr<EncoderServer>;

class ZULServer {
 public:
  using Callback = boost::function<void(ConnectionStatus, boost::shared_ptr<EncoderServer>)>;
  // Links the encoder application; the answer arrives on the link thread.
  // Raises LinkError when the link cannot be set up.
  void CreateLink(const Callback& callback, ServerConnectionType type, const std::u16string& folder);
};

}  // namespace corvane
