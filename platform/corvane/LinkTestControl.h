// Scripting of the in-process media link, for tests: how the media server,
// the file server and the encoder answer, gates that hold their answers,
// counters of what was asked, and the file server's settings folder.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane/EncoderLink.h"
#include "corvane/MediaLink.h"
#include "corvane/SourceInfo.h"

namespace corvane {
namespace testcontrol {

enum class Outcome {
  kOnline,             // status 0 with a server
  kOffline,            // status 1, no server
  kThrow,              // the request raises LinkError
  kOnlineEmpty,        // status 0 with no server
  kOfflineWithServer,  // status 1 with a server
};

// A medium of the scripted link: what opening its path describes.
struct SourceSpec {
  int32_t width = 320, height = 240;
  std::vector<tovmediatypes::PixelFormat> nativeFormats;  // empty: 8-bit BGRA
  int32_t fieldType = 0;                                  // native field type
  int64_t frameTicks = tovmediatypes::kTicksPerSecond / 30;
  RationalTime duration{2, 1};
  int64_t sampleTicks = tovmediatypes::kFrameRate_Audio48000;
  std::vector<tovmediatypes::AudioChannelDescription> channels{tovmediatypes::kAudioChannel_Left,
                                                               tovmediatypes::kAudioChannel_Right};
  bool hasVideo = true, hasAudio = true;
  std::u16string producer = u"Scripted media";
  std::string xmp;
};

// How one kind of call answers.
struct Fault {
  enum Kind {
    kAnswer,     // answers normally
    kOffline,    // answers offline (status 1) with the code and message; renders answer the code
    kLinkError,  // the call raises LinkError
    kNoAnswer,   // never answers
  };
  Fault() = default;
  Fault(Kind k, int delay = 0, int onThread = -1, int32_t withCode = 0, std::u16string withMessage = u"")
      : kind(k), delayMs(delay), thread(onThread), code(withCode), message(std::move(withMessage)) {}
  Kind kind = kAnswer;
  int delayMs = 0;  // before the answer, on the core clock's time scale
  int thread = -1;  // the link thread that answers (-1: the usual one)
  int32_t code = 0;
  std::u16string message;
};

// How the scripted encoder answers an export's requests.
struct EncoderScript {
  Outcome group = Outcome::kOnline;  // CreateEncoderGroup(ForSource); kThrow raises LinkError
  Outcome item = Outcome::kOnline;   // CreateOutputItem
  // Item answers wait until ReleaseHeldOutputItems (they never block a link thread).
  bool holdItems = false;
  bool settingThrows = false;  // SetPreset, SetPresetFile, SetRange, SetOutputOption
  bool startThrows = false;
  bool cancelThrows = false;
  bool groupCallThrowsOther = false;      // the group request raises an exception that is no LinkError
  Outcome stateQuery = Outcome::kOnline;  // kOffline answers status 1; kThrow raises LinkError
  int itemState = -1;                     // what a state query answers; -1: the item's own state
  // The job each started item runs on a link thread: these progress
  // reports, then the end.
  enum End { kNoEnd, kFinish, kError };
  std::vector<double> progress;
  End end = kNoEnd;
  int errorCode = 0;
  bool runJobsOnStart = true;
  // After the progress reports the encoder goes: every started item not
  // ended reports kEncoderError_ItemStopped, state queries answer offline
  // and every other call raises LinkError.
  bool vanish = false;
};

// What the scripted encoder was asked.
struct EncoderLog {
  struct Group {
    int64_t id = 0;
    std::u16string project;
    bool withSource = false;
    SourceInfo source;
    PointProduct host = 0;
  };
  struct Item {
    tovcore::utility::Guid id;
    int64_t group = 0;
    EncoderType type;
    std::u16string output;
    // "preset <GUID>", "presetfile <path>", "range <kind> <in> <out>", "option <n>", in call order.
    std::vector<std::string> settings;
    unsigned state = kOutputItemState_Waiting;
  };
  std::vector<Group> groups;
  std::vector<Item> items;
  int starts = 0;
  int stateQueries = 0;
  std::vector<tovcore::utility::Guid> cancels;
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
  EncoderScript encoderJob;
  // The encoder the encoder link reaches (the debug switch
  // "CorvaneScriptedEncoder" picks the scripted one by default).
  EncoderLinkKind encoderLink = DefaultEncoderLinkKind();
  // The encoder program started from the helpers folder (a file name).
  std::string encoderProgram = "vistarix-encoder";

  // The link behind file servers made from now on (the debug switch
  // "CorvaneScriptedMediaLink" picks the scripted one by default).
  MediaLinkKind mediaLink = DefaultMediaLinkKind();
  // The media server program started from the helpers folder (a file name).
  std::string mediaServerProgram = "vistarix-mediaserver";
  // Media of the scripted link by path; an unknown path answers offline
  // with code 1 and a message.
  std::map<std::u16string, SourceSpec> sources;
  Fault open, videoRenderer, audioRenderer, renderVideo, renderAudio, xmp;
  std::map<std::u16string, Fault> openByPath;  // overrides `open` for a path

  static MediaLinkKind DefaultMediaLinkKind();
  static EncoderLinkKind DefaultEncoderLinkKind();
};

// Puts the default script back, opens every gate, zeroes the counters and
// forgets the servers handed out. Call before each test.
void Reset();
Script& GetScript();

// While closed, the answers of that kind wait on the link thread.
tovcore::threads::Gate& MediaServerGate();
tovcore::threads::Gate& FileServerGate();
tovcore::threads::Gate& EncoderGate();
// Answers of the scripted link's opens, renderer requests and renders.
tovcore::threads::Gate& SourceGate();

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
  int openRequests = 0;
  int renderRequests = 0;  // video and audio
  int cancelRequests = 0;
  // The pixel formats of the renderer options of the last video render.
  std::vector<tovmediatypes::PixelFormat> lastVideoRenderFormats;
  // The start of the shared-memory names of each media server program's
  // blocks, in the order the programs were started.
  std::vector<std::string> mediaServerBlockPrefixes;
};
Counters GetCounters();

EncoderLog GetEncoderLog();
// Sends the item answers held by EncoderScript::holdItems.
void ReleaseHeldOutputItems();
// Runs the script's job for an item of the scripted encoder on a link thread.
void RunEncoderJob(const tovcore::utility::Guid& item);

// The last file server and encoder server the link handed out (empty if none).
FileServerPtr LastFileServer();
EncoderServerPtr LastEncoderServer();

// Runs every answer queued on the link thread so far (gates must be open).
void WaitForLink();

// What the scripted link's frames and audio hold. A frame's pixels start
// with its frame number (32 bits), then the render time's numerator and
// denominator (64 bits each), little-endian; every other pixel byte is the
// frame number's low byte. Audio is a 440 Hz tone of amplitude 0.25 x
// (channel + 1) at the renderer's rate, sample 0 at time 0.
struct SyntheticStamp {
  uint32_t frameNumber = 0;
  int64_t numerator = 0, denominator = 0;
};
SyntheticStamp ReadSyntheticStamp(const void* pixels);
float ScriptedToneSample(uint64_t index, uint32_t channel, uint32_t rateHz);

// The folder of the file server's settings file (default: the user's cache
// folder + "/corvane"). Tests point it at a temporary folder.
void SetSettingsFolder(const std::string& folder);
std::string GetSettingsFolder();

}  // namespace testcontrol
}  // namespace corvane
