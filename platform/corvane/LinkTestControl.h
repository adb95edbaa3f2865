// Scripting of the in-process media link, for tests: how the media server,
// the file server and the encoder answer, gates that hold their answers,
// counters of what was asked, and the file server's settings folder.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "corvane/EncoderLink.h"
#include "corvane/MediaLink.h"

namespace corvane {
namespace testcontrol {

enum class Outcome {
  kOnline,             // status 0 with a server
  kOffline,            // status 1, no server
  kThrow,              // the request raises LinkError
  kOnlineEmpty,        // status 0 with no server
  kOfflineWithServer,  // status 1 with a server
};

struct Script {
  Outcome mediaServer = Outcome::kOnline;
  Outcome fileServer = Outcome::kOnline;
  Outcome encoder = Outcome::kOnline;
  int encoderVersion = 7;
  bool formatMapThrows = false;    // the file server's format map
  bool encoderInfoThrows = false;  // the encoder's format map
  bool presetRequestThrows = false;
  bool initializeClientResult = true;
  std::map<std::u16string, std::u16string> fileFormats;  // empty: the built-in table
  std::map<std::u16string, EncoderInfo> encoderFormats;  // by default an H.264 MP4 and a PNG sequence
  std::map<std::u16string, std::map<tovcore::utility::Guid, PresetInfo>> presets;  // by format name
};

// Puts the default script back, opens every gate, zeroes the counters and
// forgets the servers handed out. Call before each test.
void Reset();
Script& GetScript();

// While closed, the answers of that kind wait on the link thread.
tovcore::threads::Gate& MediaServerGate();
tovcore::threads::Gate& FileServerGate();
tovcore::threads::Gate& EncoderGate();

struct Counters {
  int mediaServerRequests = 0;
  int fileServerRequests = 0;
  int encoderLinkRequests = 0;
  int initializeClientCalls = 0;
  int uninitializeClientCalls = 0;
  std::u16string lastFileServerFolder;
  std::u16string lastEncoderFolder;
  ServerConnectionType lastConnectionType = kServerConnection_Normal;
  bool lastMediaServerFlag = false;
  uint32_t lastMediaServerNumber = 0;
};
Counters GetCounters();

// The last file server and encoder server the link handed out (empty if none).
FileServerPtr LastFileServer();
EncoderServerPtr LastEncoderServer();

// Runs every answer queued on the link thread so far (gates must be open).
void WaitForLink();

// The folder of the file server's settings file (default: the user's cache
// folder + "/corvane"). Tests point it at a temporary folder.
void SetSettingsFolder(const std::string& folder);
std::string GetSettingsFolder();

}  // namespace testcontrol
}  // namespace corvane
