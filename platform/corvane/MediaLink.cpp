/*
 * Plays the server side of the media link inside the process, with outcomes read from the test
 * control's script. A caller first requests a media server, then asks it for a file server, and
 * opens media through that. Each of the two requests counts itself and copies its outcome under
 * the shared state lock, then either throws at once or posts status and server to the callback.
 * The file server forwards opens to the source opener it was given and keeps its cache path in a
 * settings file, whose readers and writers share one lock.
 */
#include "corvane/MediaLink.h"

#include <filesystem>
#include <fstream>

#include "corvane/LinkState.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace corvane {
namespace {

std::mutex sFolderMutex;
std::u16string sManagerFolder;

// The formats a file server opens when the script names none.
const std::map<std::u16string, std::u16string>& BuiltInFormats() {
  static const std::map<std::u16string, std::u16string> formats = {
      {u"*.jpg;*.jpeg", u"JPEG image"},    {u"*.png", u"PNG image"},          {u"*.tif;*.tiff", u"TIFF image"},
      {u"*.mov", u"QuickTime movie"},      {u"*.mp4;*.m4v", u"MPEG-4 movie"}, {u"*.mts;*.m2ts", u"AVCHD video"},
      {u"*.ts", u"MPEG transport stream"}, {u"*.wav", u"WAVE audio"},         {u"*.mp3", u"MP3 audio"},
      {u"*.m4a;*.aac", u"AAC audio"},
  };
  return formats;
}

std::string SettingsFile() { return testcontrol::GetSettingsFolder() + "/FileServer.settings"; }
const char kPathKey[] = "MediaAcceleratorPath=";

// Expects the caller to hold sSettingsMutex. The first line starting with the key wins; a missing
// file or key gives the "Media Cache" folder under the settings folder, while a key with nothing
// after it gives an empty path.
std::u16string ReadAcceleratorPath() {
  std::ifstream in(SettingsFile());
  std::string line;
  while (std::getline(in, line)) {
    // sizeof counts the terminating zero, hence the - 1: the key has 21 characters, so
    // "MediaAcceleratorPath=/tmp/c" yields "/tmp/c".
    if (line.compare(0, sizeof kPathKey - 1, kPathKey) == 0) return tovcore::UTF8to16(line.substr(sizeof kPathKey - 1));
  }
  return tovcore::UTF8to16(testcontrol::GetSettingsFolder() + "/Media Cache");
}

// Serialises the settings file's readers and writers.
std::mutex sSettingsMutex;

}  // namespace

void SetCorvaneManagerFolderPath(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(sFolderMutex);
  sManagerFolder = path;
}

std::u16string GetCorvaneManagerFolderPath() {
  std::lock_guard<std::mutex> lock(sFolderMutex);
  return sManagerFolder;
}

tovcore::threads::AsyncThreadedExecutorPtr LinkThread() { return LinkThreadAt(0); }

tovcore::threads::AsyncThreadedExecutorPtr LinkThreadAt(int index) {
  // Never destroyed: answers may still be posted while the process exits.
  static auto* threads = new tovcore::threads::AsyncThreadedExecutorPtr[kLinkThreadCount]{
      tovcore::threads::CreateAsyncThreadedExecutor("Corvane link", 1, 3),
      tovcore::threads::CreateAsyncThreadedExecutor("Corvane link 2", 1, 3),
  };
  // An index outside the range falls back to the first thread: with two threads, -1 and 2 both
  // give thread 0.
  return threads[(index >= 0 && index < kLinkThreadCount) ? index : 0];
}

// ---- media server ----

void CorvaneMediaServer::CreateCorvaneServer(const Callback& callback, bool flag, uint32_t number) {
  testcontrol::Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    auto& c = detail::CountersLocked();
    // Counted before the outcome is looked at, so a request that throws is recorded too.
    ++c.mediaServerRequests;
    c.lastMediaServerFlag = flag;
    c.lastMediaServerNumber = number;
    outcome = detail::ScriptLocked().mediaServer;
  }
  if (outcome == testcontrol::Outcome::kThrow) throw LinkError("the media link cannot be set up");
  // Stays null when the outcome brings no server; the callback still runs and learns why from the
  // status.
  boost::shared_ptr<CorvaneMediaServer> server;
  if (detail::OutcomeHasServer(outcome)) {
    server.reset(new CorvaneMediaServer);
    server->mFlag = flag;
    server->mNumber = number;
  }
  const ConnectionStatus status = detail::OutcomeStatus(outcome);
  detail::PostAnswer(testcontrol::MediaServerGate(), [callback, status, server] { callback(status, server); });
}

void CorvaneMediaServer::RequestFileServer(const FileServerCallback& callback, const std::u16string& folder) {
  testcontrol::Outcome outcome;
  MediaLinkKind kind;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    auto& c = detail::CountersLocked();
    ++c.fileServerRequests;
    c.lastFileServerFolder = folder;
    outcome = detail::ScriptLocked().fileServer;
    // Read under the same lock as the outcome, so both come from one state of the script.
    kind = detail::ScriptLocked().mediaLink;
  }
  if (outcome == testcontrol::Outcome::kThrow) throw LinkError("the file server cannot be reached");
  FileServerPtr server;
  if (detail::OutcomeHasServer(outcome)) {
    server.reset(new FileServer);
    // The opener is chosen once, here: a later change of the script's link kind affects only file
    // servers requested afterwards.
    server->SetSourceOpener(kind == MediaLinkKind::kScripted ? detail::MakeScriptedOpener()
                                                             : detail::MakeMediaServerOpener());
    detail::SetLastFileServer(server);
  }
  const ConnectionStatus status = detail::OutcomeStatus(outcome);
  detail::PostAnswer(testcontrol::FileServerGate(), [callback, status, server] { callback(status, server); });
}

// ---- file server ----

std::u16string FileServer::GetBuildNumber() const { return u"7.0.1 (in-process)"; }

void FileServer::SetProgressCallback(const ProgressCallback& callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mProgress = callback;
}

void FileServer::SetCodecInvocationCallback(const CodecInvocationCallback& callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCodec = callback;
}

void FileServer::SetMediaAcceleratorPath(const std::u16string& path, const PathCallback& callback) {
  std::lock_guard<std::mutex> lock(sSettingsMutex);
  std::error_code ignored;
  // An error is not raised here; if the folder is missing, opening the file below fails and is
  // traced.
  std::filesystem::create_directories(testcontrol::GetSettingsFolder(), ignored);
  {
    // The inner scope closes the stream, flushing the new line to the file before
    // ReadAcceleratorPath opens it again.
    std::ofstream out(SettingsFile(), std::ios::trunc);
    out << kPathKey << tovcore::UTF16to8(path) << "\n";
    if (!out) TOV_TRACE("corvane", 1, "cannot write the file server settings " << SettingsFile());
  }
  // Answers what the file holds now, not the argument, so after a failed write the callback can
  // hear a different path.
  const std::u16string stored = ReadAcceleratorPath();
  detail::PostAnswer(testcontrol::FileServerGate(), [callback, stored] { callback(stored); });
}

void FileServer::GetMediaAcceleratorPath(const PathCallback& callback) {
  std::lock_guard<std::mutex> lock(sSettingsMutex);
  const std::u16string stored = ReadAcceleratorPath();
  detail::PostAnswer(testcontrol::FileServerGate(), [callback, stored] { callback(stored); });
}

void FileServer::GetSupportedFormats(std::map<std::u16string, std::u16string>& formats) {
  std::map<std::u16string, std::u16string> scripted;
  {
    std::lock_guard<std::mutex> lock(detail::StateMutex());
    if (detail::ScriptLocked().formatMapThrows) throw LinkError("the format list cannot be read");
    scripted = detail::ScriptLocked().fileFormats;
  }
  // A scripted list replaces the built-in one entirely; the two are not merged.
  const auto& table = scripted.empty() ? BuiltInFormats() : scripted;
  // insert keeps what the caller's map already holds: an existing "*.png" entry retains its
  // description.
  formats.insert(table.begin(), table.end());
}

void FileServer::ReportProgress(const std::string& name, double fraction, const std::list<std::u16string>& items) {
  ProgressCallback callback;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Copied so that the call happens outside the lock: a callback may then set a new callback
    // without deadlocking on mMutex. One replaced meanwhile can still run this once, on the
    // reporting thread.
    callback = mProgress;
  }
  if (callback) callback(name, fraction, items);
}

void FileServer::OpenFile(const OpenFileCallback& callback, const tovcore::filesupport::File& file) {
  boost::shared_ptr<detail::SourceOpener> opener;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The shared copy keeps the opener alive through the call even if SetSourceOpener replaces it
    // meanwhile.
    opener = mOpener;
  }
  if (!opener) throw LinkError("the file server opens no media");
  opener->OpenFile(callback, file);
}

void FileServer::SetSourceOpener(const boost::shared_ptr<detail::SourceOpener>& opener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpener = opener;
}

bool FileServer::AskCodecInvocation(const std::string& codec) {
  CodecInvocationCallback callback;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    callback = mCodec;
  }
  // Runs on the asking thread, since the answer is needed at once, and outside the lock as in
  // ReportProgress.
  return callback ? callback(codec) : true;
}

}  // namespace corvane
