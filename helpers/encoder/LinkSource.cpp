/*
 * Talks to the engine over a loopback connection, matching answers that arrive by callback to the
 * thread waiting for them. Connect comes first; Send then opens a slot in mSlots and returns its
 * context, a callback fills the slot through Answer, and Wait takes it out, so a context can be
 * waited for once. mMutex guards the slots and mAnswered wakes the waiters. The free functions
 * beside the class build the render options and check what comes back, turning JSON answers and
 * frame blocks into bounded values before the job uses them.
 */
#include "encoder/LinkSource.h"

#include <cstring>

#include "tovcore/Clock.h"
#include "tovcore/Serialization.h"
#include "tovcore/UTF.h"
#include "tovmarshal/Responder.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovmediatypes/VideoFrameHeader.h"
#include "tovtransport/SocketTransport.h"

namespace vxencoder {
namespace {

namespace ser = tovcore::serialization;
using tovcore::utility::Guid;

constexpr char kOperationPrefix[] = "com.quenra.corvane.";
// How often a wait looks at the job's cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

// The local pointer goes when this returns, so the reference relies on `o` still holding the
// value: keep `o` alive while using it.
const boost::any& Member(const ser::JSONObject& o, const char* key) {
  const ser::JSONValuePtr v = ser::GetVariantInObject(o, key);
  if (!v) throw ser::JSONReadError(std::string("no \"") + key + "\"");
  return *v;
}

// Whatever goes wrong with a field, missing key included, leaves here as a JSONReadError that
// carries the key. The caller then has one kind of error to report for a malformed answer.
template <class T>
T Read(const ser::JSONObject& o, const char* key) {
  try {
    return ser::JSONConvert<T>::FromJSON(Member(o, key));
  } catch (const ser::JSONReadError& e) {
    throw e.InKey(key);
  } catch (const std::exception& e) {
    // A rational with a zero scale, and the like.
    throw ser::JSONReadError(std::string(key) + ": " + e.what());
  }
}

}  // namespace

std::string LinkOperation(const char* operation) { return std::string(kOperationPrefix) + operation; }

bool ParseLinkEndpoint(const std::string& text, std::string& address, uint16_t& port) {
  static const std::string kLoopback = "127.0.0.1:";
  if (text.compare(0, kLoopback.size(), kLoopback) != 0) return false;
  const std::string digits = text.substr(kLoopback.size());
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  address = "127.0.0.1";
  port = uint16_t(value);
  return true;
}

// Throws on a missing, malformed or out-of-range field, so a description that is returned has
// passed every bound here.
SourceDescription ReadSourceAnswer(const boost::any& result) {
  const ser::JSONObject& info = ser::AsObject(Member(ser::AsObject(result), "value"));
  SourceDescription d;
  d.id = Read<Guid>(info, "id");
  d.duration = Read<Rational>(info, "duration");
  if (d.duration < 0 || d.duration > Rational(kMaxSourceSeconds))
    throw ser::JSONReadError("duration: out of 0 .. " + std::to_string(kMaxSourceSeconds) + " s");
  const tovcore::geom::RectT<int> frame = Read<tovcore::geom::RectT<int>>(info, "framesize");
  const long long width = frame.width, height = frame.height;
  // Zero passes here, while ReadFrameBlock wants at least one pixel each way of a rendered frame.
  if (width < 0 || height < 0 || width > kMaxSourceSide || height > kMaxSourceSide)
    throw ser::JSONReadError("framesize: out of 0 .. " + std::to_string(kMaxSourceSide));
  d.width = int32_t(width);
  d.height = int32_t(height);
  d.hasVideo = Read<bool>(info, "hasvideo");
  d.hasAudio = Read<bool>(info, "hasaudio");
  // The channel layout is only counted, and only up to the bound.
  const ser::JSONArray& layout = ser::AsArray(Member(info, "audiochannellayout"));
  if (layout.size() > kMaxSourceChannels)
    throw ser::JSONReadError("audiochannellayout: more than " + std::to_string(kMaxSourceChannels) + " channels");
  d.channels = layout.size();
  return d;
}

// Here "value" is the GUID itself, not an object as in the source's answer.
Guid ReadAudioSessionAnswer(const boost::any& result) { return Read<Guid>(ser::AsObject(result), "value"); }

// Checks the header against the block's real size before any pixel is touched. On success `out`
// points into the block without copying, so it is good only while the block stays mapped; on
// failure `out` is left alone and `why` says what was wrong.
bool ReadFrameBlock(const uint8_t* block, uint64_t size, FrameView& out, std::string& why) {
  using tovmediatypes::VideoFrameHeader;
  if (!block || size < VideoFrameHeader::kSize) {
    why = "a frame block of " + std::to_string(size) + " bytes has no header";
    return false;
  }
  VideoFrameHeader h;
  // Working on a copy needs no alignment of the block, and the values checked are the same ones
  // used below.
  std::memcpy(&h, block, sizeof h);
  if (h.headerSize != VideoFrameHeader::kSize || h.version != VideoFrameHeader::kVersion) {
    why = "a frame header of version " + std::to_string(h.version) + " and " + std::to_string(h.headerSize) + " bytes";
    return false;
  }
  // VideoOptionsToJSON asks for BGRA alone, but BGRX passes too: both take 4 bytes a pixel, which
  // the row check counts on.
  if (h.formatName != tovmediatypes::kPixelFormat_BGRA_4444_8u.name &&
      h.formatName != tovmediatypes::kPixelFormat_BGRX_4444_8u.name) {
    why = "a frame in a format other than 8-bit BGRA";
    return false;
  }
  // Widened before subtracting, so bounds far apart cannot overflow.
  const int64_t width = int64_t(h.boundsRight) - h.boundsLeft, height = int64_t(h.boundsBottom) - h.boundsTop;
  if (width < 1 || height < 1 || width > kMaxSourceSide || height > kMaxSourceSide) {
    why = "a frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return false;
  }
  const uint64_t offset = h.PixelOffset();
  // The order matters: `offset > size` is ruled out first, so `size - offset` cannot wrap. A 1920
  // x 1080 frame needs rows of at least 7680 bytes, and with exactly that, 8294400 bytes after the
  // offset.
  if (h.rowBytes < 4 * width || offset > size || uint64_t(h.rowBytes) * uint64_t(height) > size - offset) {
    why = "a frame whose rows of " + std::to_string(h.rowBytes) + " bytes do not fit its block of " +
          std::to_string(size) + " bytes";
    return false;
  }
  out.pixels = block + offset;
  out.width = int32_t(width);
  out.height = int32_t(height);
  out.rowBytes = h.rowBytes;
  return true;
}

ser::JSONValuePtr VideoOptionsToJSON() {
  ser::JSONValuePtr o = ser::NewObject();
  ser::AddToObject(*o, "renderquality", ser::NewInt(4));  // the best
  ser::AddToObject(*o, "fieldtype", ser::NewInt(0));
  ser::AddToObjectGeneric(*o, "regionofinterest", tovcore::geom::RectT<int>());
  ser::JSONValuePtr formats = ser::NewArray();
  for (const tovmediatypes::PixelFormat& f : {tovmediatypes::kPixelFormat_BGRA_4444_8u}) {
    ser::JSONValuePtr format = ser::NewObject();
    ser::AddToObject(*format, "fourcc", ser::NewUInt(f.name));
    ser::AddToObject(*format, "properties", ser::NewUInt(f.properties));
    ser::AppendToArray(*formats, format);
  }
  ser::AddToObject(*o, "pixelformatlist", formats);
  ser::AddToObjectGeneric(*o, "timestep", Rational(0, 1));
  // 0 x 0: the source's own size; the writer scales to the preset's.
  ser::AddToObject(*o, "width", ser::NewInt(0));
  ser::AddToObject(*o, "height", ser::NewInt(0));
  ser::AddToObject(*o, "downsamplex", ser::NewInt(1));
  ser::AddToObject(*o, "downsampley", ser::NewInt(1));
  ser::AddToObject(*o, "renderguidelayers", ser::NewBool(false));
  ser::AddToObject(*o, "renderbackgroundcolor", ser::NewBool(true));
  ser::AddToObject(*o, "usepreviewfiles", ser::NewBool(false));
  return o;
}

ser::JSONValuePtr AudioOptionsToJSON(int32_t sampleRate, size_t channels) {
  ser::JSONValuePtr o = ser::NewObject();
  ser::JSONValuePtr rate = ser::NewObject();
  // The rate is sent as ticks per sample frame, by integer division, so `sampleRate` must not be
  // zero.
  ser::AddToObject(*rate, "ticksperframe", ser::NewInt(tovmediatypes::kTicksPerSecond / sampleRate));
  ser::AddToObject(*o, "audiosamplerate", rate);
  ser::JSONValuePtr layout = ser::NewArray();
  // Six channels are labelled 1 to 6 and two are 1 and 2; a single channel takes the mono label.
  for (size_t i = 0; i < channels; ++i) {
    // Mono, or left and right first and the rest in the link's order.
    const int label = channels == 1 ? int(tovmediatypes::kAudioChannel_Mono) : int(i + 1);
    ser::JSONValuePtr channel = ser::NewObject();
    ser::AddToObject(*channel, "channellabel", ser::NewInt(label));
    ser::AppendToArray(*layout, channel);
  }
  ser::AddToObject(*o, "audiochannellayout", layout);
  ser::AddToObject(*o, "audiorenderquality", ser::NewInt(4));
  return o;
}

// ---- the connection ----

bool LinkSource::Connect(const std::string& endpoint, std::string& why) {
  std::string address;
  uint16_t port = 0;
  if (!ParseLinkEndpoint(endpoint, address, port)) {
    why = endpoint.empty() ? "the engine named no link server"
                           : "the link server \"" + endpoint.substr(0, 64) + "\" is not on 127.0.0.1";
    return false;
  }
  try {
    mClient = tovmarshal::RPCClient::Connect(address, port);
  } catch (const std::exception& e) {
    why = "the link server at " + endpoint + " does not answer: " + e.what();
    return false;
  }
  return true;
}

LinkSource::~LinkSource() {
  // The client's callbacks reach this object: they go first.
  mClient.reset();
}

bool LinkSource::IsConnected() const { return mClient && mClient->IsConnected(); }

// Never blocks for the answer and reports no failure itself: what went wrong comes out of Wait on
// the returned context.
int64_t LinkSource::Send(const char* operation, const ser::JSONValuePtr& params) {
  int64_t context;
  {
    // The slot must exist before the request goes out, or a quick answer would find none and be
    // dropped. The lock is released before sending because the callbacks take it again in Answer.
    std::lock_guard<std::mutex> lock(mMutex);
    context = mNextContext++;
    mSlots[context];
  }
  // Without a connection the slot is answered at once as closed, so Wait returns kGone instead of
  // running into its time limit.
  if (!mClient) {
    Slot gone;
    gone.answered = true;
    gone.code = tovmarshal::kErrorConnectionClosed;
    Answer(context, gone);
    return context;
  }
  mClient->SendRequest(
      ser::BuildCall(LinkOperation(operation).c_str(), params),
      [this](const ser::JSONValuePtr& result, int64_t c) {
        Slot slot;
        slot.answered = slot.ok = true;
        slot.result = result;
        Answer(c, slot);
      },
      [this](int code, const std::u16string& text, int64_t c) {
        Slot slot;
        slot.answered = true;
        slot.code = code;
        slot.text = text;
        Answer(c, slot);
      },
      context);
  return context;
}

// Opens no slot, so there is nothing to wait for; when the link is down the message is silently
// dropped.
void LinkSource::Notify(const char* operation, const ser::JSONValuePtr& params) {
  if (IsConnected()) mClient->SendNotification(ser::BuildCall(LinkOperation(operation).c_str(), params));
}

void LinkSource::HandBackFrame(const Guid& request) {
  ser::JSONValuePtr params = ser::NewArray();
  ser::AppendToArray(*params, ser::JSONConvert<Guid>::ToJSON(request));
  Notify("ReturnVideoFrame", params);
}

// An answer that comes after Wait gave up or Forget was called finds no slot and is discarded. All
// waiters are woken, and each looks at its own slot.
void LinkSource::Answer(int64_t context, const Slot& slot) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mSlots.find(context);
  if (it == mSlots.end()) return;  // forgotten
  it->second = slot;
  mAnswered.notify_all();
}

// Caps every later Wait on top of its own time limit. These fields are not under mMutex, so set
// them on the thread that waits.
void LinkSource::SetDeadline(std::chrono::steady_clock::time_point deadline, const std::string& what) {
  mDeadline = deadline;
  mDeadlineWhat = what;
}

void LinkSource::Forget(int64_t context) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSlots.erase(context);
}

// Every way out removes the slot, so a second Wait on the same context returns kGone. `why` is
// left as it was on success, on cancellation and for an unknown context.
LinkSource::Outcome LinkSource::Wait(int64_t context, const std::atomic<bool>& cancelled, ser::JSONValuePtr* result,
                                     std::string* why) {
  const auto answerBy = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(kAnswerTimeoutMs);
  const auto deadline = std::min(answerBy, mDeadline);
  std::unique_lock<std::mutex> lock(mMutex);
  auto it = mSlots.find(context);
  if (it == mSlots.end()) return Outcome::kGone;
  for (;;) {
    // Looked at before the cancel flag and the clock, so an answer already in wins over both.
    if (it->second.answered) break;
    if (cancelled) {
      mSlots.erase(it);
      return Outcome::kCancelled;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      mSlots.erase(it);
      // The job's own deadline is named only when it falls before this answer's limit.
      if (why) *why = deadline < answerBy ? mDeadlineWhat : "the link server did not answer in time";
      return Outcome::kTimedOut;
    }
    // Wakes at least every kCancelPoll, since setting the cancel flag does not signal mAnswered.
    mAnswered.wait_until(lock, std::min(deadline, now + kCancelPoll));
  }
  const Slot slot = it->second;
  mSlots.erase(it);
  if (slot.ok) {
    if (result) *result = slot.result;
    return Outcome::kAnswered;
  }
  if (slot.code == tovmarshal::kErrorConnectionClosed) {
    if (why) *why = "the link server has gone";
    return Outcome::kGone;
  }
  if (why) *why = "error " + std::to_string(slot.code) + " " + tovcore::UTF16to8(slot.text.substr(0, 256));
  // An operation the server does not support is told apart from one it refused, and the job words
  // the two differently.
  return slot.code == tovmarshal::kErrorNotSupported ? Outcome::kNotServed : Outcome::kRefused;
}

}  // namespace vxencoder
