// The encoder program's way to an export's source: an RPC client of the
// engine's link server on 127.0.0.1 that opens the source by project file
// (and source GUID), asks for frames ("RenderVideo") and audio blocks
// ("CreateAudioRenderingSession", "RenderAudio") under request GUIDs of its
// own, and waits for their answers; each answered request's block is then
// found in shared memory under its request GUID. A frame block the engine
// writes again is handed back when the job is done with it.
//
// Everything the engine answers is outside input: the readers below bound
// every size before anything is allocated or read, and raise
// tovcore::serialization::JSONReadError (or answer false with a reason)
// for anything out of bounds.
//
// Owned by one export job and used on its thread; the answers arrive on the
// RPC client's thread, which only fills a request's slot (mMutex guards the
// slots) and wakes the job.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/any.hpp>
#include <boost/rational.hpp>

#include "tovcore/Guid.h"
#include "tovcore/JSONValue.h"
#include "tovmarshal/RPCClient.h"

namespace vxencoder {

using Rational = boost::rational<long long>;

// Bounds of what the encoder takes from the engine.
constexpr int32_t kMaxSourceSide = 16384;
constexpr size_t kMaxSourceChannels = 32;
// Sources of up to a day, frame and sample durations of at most a second.
constexpr long long kMaxSourceSeconds = 24 * 3600;

// What the encoder needs of a source description.
struct SourceDescription {
  tovcore::utility::Guid id;
  Rational duration{0, 1};  // seconds
  int32_t width = 0, height = 0;
  bool hasVideo = false;
  bool hasAudio = false;
  size_t channels = 0;  // of the source's audio
};

// "127.0.0.1:<port>" (port 1 to 65535, decimal, nothing else): the only
// endpoints the encoder connects to.
bool ParseLinkEndpoint(const std::string& text, std::string& address, uint16_t& port);
// The "value" of an OpenFile or GetSource answer. Raises JSONReadError for
// a missing or mistyped key, a frame size out of 0 .. kMaxSourceSide, more
// than kMaxSourceChannels channels, or a duration that is negative, has a
// zero scale or lasts longer than kMaxSourceSeconds.
SourceDescription ReadSourceAnswer(const boost::any& result);
// The session GUID of a CreateAudioRenderingSession answer.
tovcore::utility::Guid ReadAudioSessionAnswer(const boost::any& result);

// The pixels of a video frame block: the frame header, then 8-bit B, G, R,
// A (or X) bytes, `rowBytes` apart, bottom row first.
struct FrameView {
  const uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0, rowBytes = 0;
};
// Checks a frame block of `size` bytes: a version-6 header of its own
// size, a 4-byte BGRA or BGRX format, a size of 1 .. kMaxSourceSide on each
// side, rows of at least 4 x width bytes, and every row inside the block.
bool ReadFrameBlock(const uint8_t* block, uint64_t size, FrameView& out, std::string& why);

// The render options the encoder sends: frames of the source's size in
// 8-bit BGRA at full quality; audio at `sampleRate` samples a second over
// `channels` channels.
tovcore::serialization::JSONValuePtr VideoOptionsToJSON();
tovcore::serialization::JSONValuePtr AudioOptionsToJSON(int32_t sampleRate, size_t channels);

class LinkSource {
 public:
  // How a request ended.
  // kNotServed: the engine answered that nobody serves the request (a
  // link server without that message, or one that is stopping and drops
  // what it has not handled).
  enum class Outcome { kAnswered, kRefused, kNotServed, kGone, kTimedOut, kCancelled };

  // The longest wait for one answer, on the core clock (tests scale it).
  static constexpr int64_t kAnswerTimeoutMs = 30000;

  // Connects to the engine's link server; false with the reason when the
  // endpoint is not a loopback one or nothing answers there.
  bool Connect(const std::string& endpoint, std::string& why);
  ~LinkSource();

  // Sends a request; its context for Wait.
  int64_t Send(const char* operation, const tovcore::serialization::JSONValuePtr& params);
  // Sends a notification (a cancel, a dispose); nothing when disconnected.
  void Notify(const char* operation, const tovcore::serialization::JSONValuePtr& params);
  // Tells the engine the job is done with the frame block of `request`
  // ("ReturnVideoFrame"): the engine may write a later frame into it. Only
  // for a block kept open to be named again, once nothing reads it.
  void HandBackFrame(const tovcore::utility::Guid& request);
  // Waits for the answer of `context` and forgets it: kAnswered with its
  // result, kRefused with the engine's code and text, kNotServed, kGone
  // when the connection closed, kTimedOut, or kCancelled once `cancelled`
  // is set.
  Outcome Wait(int64_t context, const std::atomic<bool>& cancelled, tovcore::serialization::JSONValuePtr* result,
               std::string* why);
  // Forgets the answer of `context` whenever it comes.
  void Forget(int64_t context);
  // A bound for the whole job: no Wait goes on past `deadline`, however
  // recently its request was sent, so answers that each come just before
  // their own limit cannot stretch the job without end. `what` says what
  // the bound was (for the reason a Wait gives). Job thread only.
  void SetDeadline(std::chrono::steady_clock::time_point deadline, const std::string& what);

  bool IsConnected() const;

 private:
  struct Slot {
    bool answered = false;
    bool ok = false;
    int code = 0;
    std::u16string text;
    tovcore::serialization::JSONValuePtr result;
  };
  void Answer(int64_t context, const Slot& slot);

  tovmarshal::RPCClientPtr mClient;
  std::mutex mMutex;
  std::condition_variable mAnswered;
  std::map<int64_t, Slot> mSlots;  // requests waited for
  int64_t mNextContext = 1;
  // ---- job thread only ----
  std::chrono::steady_clock::time_point mDeadline = std::chrono::steady_clock::time_point::max();
  std::string mDeadlineWhat;
};

// The full name of a link operation ("com.quenra.corvane." + operation).
std::string LinkOperation(const char* operation);

}  // namespace vxencoder
