#include "corvane/EncoderLink.h"

#include "corvane/LinkState.h"

namespace corvane {
namespace {

constexpr uint32_t FourCC(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
         uint32_t(uint8_t(c[3]));
}

tovcore::utility::Guid PresetID(uint32_t n) {
  tovcore::utility::Guid g;
  g.data1 = 0x50524553u;  // "PRES"
  g.data2 = 0x0001;
  g.data3 = uint16_t(n);
  return g;
}

// The formats and presets an encoder offers when the script names none.
std::map<std::u16string, EncoderInfo> BuiltInFormats() {
  std::map<std::u16string, EncoderInfo> formats;
  formats[u"H.264 MP4"] = EncoderInfo{{FourCC("avc1"), FourCC("mp4 ")}, 0, 1};
  formats[u"PNG Sequence"] = EncoderInfo{{FourCC("png "), FourCC("seq ")}, 0, 2};
  return formats;
}

std::map<tovcore::utility::Guid, PresetInfo> BuiltInPresets(const std::u16string& format) {
  std::map<tovcore::utility::Guid, PresetInfo> presets;
  if (format == u"H.264 MP4") {
    presets[PresetID(1)] = PresetInfo{u"1080p High Quality"};
    presets[PresetID(2)] = PresetInfo{u"720p Web"};
  }
  return presets;
}

}  // namespace

void EncoderServer::SetErrorCallback(const ErrorCallback& callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mError = callback;
  ++mInstalls;
}
void EncoderServer::SetProgressCallback(const ProgressCallback& callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mProgress = callback;
  ++mInstalls;
}
void EncoderServer::SetFinishedCallback(const FinishedCallback& callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFinished = callback;
  ++mInstalls;
}
int EncoderServer::CallbackInstallCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mInstalls;
}

void EncoderServer::GetEncoderInfo(std::map<std::u16string, EncoderInfo>& formats) {
  std::map<std::u16string, EncoderInfo> scripted;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    if (detail::ScriptLocked().encoderInfoThrows) throw LinkError("the encoder's formats cannot be read");
    scripted = detail::ScriptLocked().encoderFormats;
  }
  if (scripted.empty()) scripted = BuiltInFormats();
  formats.insert(scripted.begin(), scripted.end());
}

void EncoderServer::RequestPresets(const PresetCallback& callback, uint32_t firstCode, uint32_t secondCode) {
  std::map<std::u16string, EncoderInfo> formats;
  std::map<std::u16string, std::map<tovcore::utility::Guid, PresetInfo>> scriptedPresets;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    if (detail::ScriptLocked().presetRequestThrows) throw LinkError("the presets cannot be requested");
    formats = detail::ScriptLocked().encoderFormats;
    scriptedPresets = detail::ScriptLocked().presets;
  }
  const bool builtIn = formats.empty();
  if (builtIn) formats = BuiltInFormats();
  int status = 1;
  std::map<tovcore::utility::Guid, PresetInfo> presets;
  for (const auto& f : formats) {
    if (f.second.mType.mFirstCode != firstCode || f.second.mType.mSecondCode != secondCode) continue;
    status = 0;
    auto it = scriptedPresets.find(f.first);
    presets = it != scriptedPresets.end() ? it->second : (builtIn ? BuiltInPresets(f.first) : presets);
    break;
  }
  detail::PostAnswer(testcontrol::EncoderGate(), [callback, status, presets] { callback(status, presets); });
}

void EncoderServer::ReportError(const tovcore::utility::Guid& item, int code) {
  ErrorCallback cb;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    cb = mError;
  }
  if (cb) cb(item, code);
}
void EncoderServer::ReportProgress(const tovcore::utility::Guid& item, double fraction) {
  ProgressCallback cb;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    cb = mProgress;
  }
  if (cb) cb(item, fraction);
}
void EncoderServer::ReportFinished(const tovcore::utility::Guid& item, const std::list<std::u16string>& files) {
  FinishedCallback cb;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    cb = mFinished;
  }
  if (cb) cb(item, files);
}

void ZULServer::CreateLink(const Callback& callback, ServerConnectionType type, const std::u16string& folder) {
  testcontrol::Outcome outcome;
  int version;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    auto& c = detail::CountersLocked();
    ++c.encoderLinkRequests;
    c.lastEncoderFolder = folder;
    c.lastConnectionType = type;
    outcome = detail::ScriptLocked().encoder;
    version = detail::ScriptLocked().encoderVersion;
  }
  if (outcome == testcontrol::Outcome::kThrow) throw LinkError("the encoder application cannot be linked");
  EncoderServerPtr server;
  if (detail::OutcomeHasServer(outcome)) {
    server.reset(new EncoderServer(version));
    detail::SetLastEncoderServer(server);
  }
  const ConnectionStatus status = detail::OutcomeStatus(outcome);
  detail::PostAnswer(testcontrol::EncoderGate(), [callback, status, server] { callback(status, server); });
}

}  // namespace corvane
