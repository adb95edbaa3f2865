// A stand-in of the engine's link server for the encoder program's tests:
// it serves, on loopback, the messages an export's encoder sends, for one
// source (64 x 36 pixels at 10 frames a second unless the script says
// otherwise; a solid grey per frame) with audio of a constant value, and publishes every frame and audio
// block in shared memory under its request GUID, as the engine does. A
// script makes it answer out of order, fail, hold or go.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/MessageHandlers.h"
#include "corvane/FrameBlock.h"
#include "corvane/ProcessCoordination.h"
#include "encoder/EncoderPresets.h"
#include "encoder/LinkSource.h"
#include "tovcore/Clock.h"
#include "tovmarshal/RPCServer.h"

namespace vxtest {

namespace ser = tovcore::serialization;
using tovcore::utility::Guid;
using vxencoder::Rational;

inline const char kProject[] = "/projects/Holiday.vxproj";

// How the stand-in engine answers.
struct EngineScript {
  int32_t width = 64, height = 36;
  long long frameRate = 10;  // frames a second, as the encoder asks for them
  Rational duration{1};
  bool hasAudio = true;
  bool refuseSource = false;
  // Frames are answered in groups of this many, the newest first.
  size_t answerGroup = 1;
  int failFrame = -1;       // published as a generation error
  int oversizeFrame = -1;   // its header claims more rows than its block holds
  int stopAtFrame = -1;     // the engine goes when this frame is asked for
  int holdFrom = -1;        // this frame and later ones are never answered
  bool shortAudio = false;  // audio blocks of half the size asked for
  // Each frame is answered this long after the one before (on the core
  // clock's time scale), one at a time.
  int answerDelayMs = 0;
  // Frames go into a pool of this many blocks, as the engine's do; a block
  // handed back is poisoned at once, then written again for a later frame.
  size_t pooledFrames = 0;
};

// The grey a block handed back is filled with before it is written again.
inline constexpr uint8_t kPoison = 255;

// The grey of frame i of the source.
inline uint8_t GreyOf(int64_t frame) { return uint8_t(16 + 23 * (frame % 10)); }

// The engine's link server as far as an export's encoder sees it.
class StandInEngine {
 public:
  explicit StandInEngine(const EngineScript& script) : mScript(script) {
    using vxhelper::RegisterNotification;
    using vxhelper::RegisterRequest;
    auto op = [](const char* name) { return vxencoder::LinkOperation(name); };
    RegisterRequest(mRegistrar, op("GetSource").c_str(), 2, [this](auto& r, const auto& p) { Source(r, p, true); });
    RegisterRequest(mRegistrar, op("OpenFile").c_str(), 1, [this](auto& r, const auto& p) { Source(r, p, false); });
    RegisterRequest(mRegistrar, op("RenderVideo").c_str(), 5, [this](auto& r, const auto& p) { Video(r, p); });
    RegisterRequest(mRegistrar, op("CreateAudioRenderingSession").c_str(), 5,
                    [this](auto& r, const auto& p) { AudioSession(r, p); });
    RegisterRequest(mRegistrar, op("RenderAudio").c_str(), 2, [this](auto& r, const auto& p) { Audio(r, p); });
    RegisterNotification(mRegistrar, op("CancelVideoRender").c_str(), 1,
                         [this](const auto& p) { Note("cancel video", Arg<Guid>(p, 0)); });
    RegisterNotification(mRegistrar, op("CancelAudioRender").c_str(), 2,
                         [this](const auto& p) { Note("cancel audio", Arg<Guid>(p, 1)); });
    RegisterNotification(mRegistrar, op("DisposeAudioRenderingSession").c_str(), 1,
                         [this](const auto& p) { Note("dispose", Arg<Guid>(p, 0)); });
    RegisterNotification(mRegistrar, op("ReturnVideoFrame").c_str(), 1,
                         [this](const auto& p) { HandBack(Arg<Guid>(p, 0)); });
    if (mScript.pooledFrames) mPool.reset(new processcoordination::BinaryDataPool(mScript.pooledFrames));
    mTransport = tovtransport::SocketTransport::Create(2);
    mServer = mTransport->ServerStart(0, true);
    mRPC = boost::make_shared<tovmarshal::RPCServer>(mServer, u"Stand-in engine", &mRegistrar);
    mEndpoint = "127.0.0.1:" + std::to_string(mServer->GetPort());
  }
  ~StandInEngine() {
    if (mStopper.joinable()) mStopper.join();
    Stop();
    // As the engine does at its end: the blocks published for requests that
    // the encoder never took (held, cancelled, or left by a job that
    // failed) are unlinked, not left in /dev/shm after the test.
    processcoordination::UninitializeClient();
  }

  const std::string& Endpoint() const { return mEndpoint; }
  const Guid& SourceID() const { return mSourceID; }
  // Closes the server and every connection, as an engine that goes.
  void Stop() {
    std::lock_guard<std::mutex> lock(mStopMutex);
    mRPC.reset();
    mServer.reset();
    mTransport.reset();
  }

  // Waits (bounded) until `n` notes of `kind` have come; their GUIDs.
  std::set<Guid> WaitForNotes(const std::string& kind, size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mNotes[kind].size() >= n; });
    return mNotes[kind];
  }
  // Waits (bounded) until `n` frame requests are held; how many are.
  size_t WaitForHeld(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mHeld.size() >= n; });
    return std::min(n, mHeld.size());
  }
  std::set<Guid> Held() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeld;
  }
  std::vector<Rational> AudioStarts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAudioStarts;
  }
  // Frames written into the pool's blocks, and the objects it keeps.
  size_t PooledFrames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPooledFrames;
  }
  size_t PoolObjects() const { return mPool ? mPool->ObjectCount() : 0; }

 private:
  template <class T>
  static T Arg(const tovmarshal::Params& p, size_t i) {
    return ser::JSONConvert<T>::FromJSON(ser::Deref(p.at(i)));
  }
  void Note(const std::string& kind, const Guid& id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNotes[kind].insert(id);
    mChanged.notify_all();
  }

  void Source(tovmarshal::Responder& r, const tovmarshal::Params& p, bool byID) {
    if (Arg<std::string>(p, 0) != kProject || mScript.refuseSource || (byID && !(Arg<Guid>(p, 1) == mSourceID)))
      return r.SendError(-10004, u"Invalid project");
    ser::JSONValuePtr info = ser::NewObject();
    ser::AddToObjectGeneric(*info, "id", mSourceID);
    ser::AddToObjectGeneric(*info, "duration", mScript.duration);
    ser::AddToObjectGeneric(*info, "framesize", tovcore::geom::RectT<int>(0, 0, mScript.width, mScript.height));
    ser::AddToObject(*info, "hasvideo", ser::NewBool(true));
    ser::AddToObject(*info, "hasaudio", ser::NewBool(mScript.hasAudio));
    ser::JSONValuePtr layout = ser::NewArray();
    if (mScript.hasAudio) {
      for (int label : {1, 2}) {
        ser::JSONValuePtr channel = ser::NewObject();
        ser::AddToObject(*channel, "channellabel", ser::NewInt(label));
        ser::AppendToArray(*layout, channel);
      }
    }
    ser::AddToObject(*info, "audiochannellayout", layout);
    ser::JSONValuePtr answer = ser::NewObject();
    ser::AddToObject(*answer, "value", info);
    r.SendGeneralResult(answer);
  }

  void Video(tovmarshal::Responder& r, const tovmarshal::Params& p) {
    const Guid request = Arg<Guid>(p, 2);
    const Rational frames = Arg<Rational>(p, 3) * mScript.frameRate;
    EXPECT_EQ(frames.denominator(), 1) << "a frame time between frames";
    const int64_t index = frames.numerator();
    // A frame held is never answered while the engine serves.
    if (index == mScript.stopAtFrame || (mScript.holdFrom >= 0 && index >= mScript.holdFrom)) {
      if (index == mScript.stopAtFrame) mStopper = std::thread([this] { Stop(); });
      std::lock_guard<std::mutex> lock(mMutex);
      mHeld.insert(request);
      mHeldResponders.push_back(r);
      mChanged.notify_all();
      return;
    }
    if (mScript.answerDelayMs > 0) {
      std::lock_guard<std::mutex> lock(mPaceMutex);
      std::this_thread::sleep_for(tovcore::clock::ScaledDelay(mScript.answerDelayMs));
    }
    Publish(request, index);
    mWaiting.emplace_back(r, index);
    const int64_t last = vxencoder::Rational(mScript.duration * mScript.frameRate).numerator() - 1;
    if (mWaiting.size() < mScript.answerGroup && index != last) return;
    for (auto it = mWaiting.rbegin(); it != mWaiting.rend(); ++it) it->first.SendSimpleOK();
    mWaiting.clear();
  }

  void Publish(const Guid& request, int64_t index) {
    if (index == mScript.failFrame) {
      processcoordination::PutBinaryDataGenerationError(request, -1);
      return;
    }
    corvane::FrameLayout layout;
    ASSERT_TRUE(
        corvane::ComputeFrameLayout(tovmediatypes::kPixelFormat_BGRA_4444_8u, mScript.width, mScript.height, layout));
    const uint64_t size = corvane::FrameBlockBytes(layout);
    processcoordination::WritableBinaryReferencePtr block;
    // Whether the block is one of the pool's (past its room, one of its own).
    bool pooled = false;
    if (!mPool) {
      ASSERT_TRUE(processcoordination::GetWritableBinaryData(size, block, &request));
    } else if (mPool->GetReturnedBinaryData(size, block)) {
      pooled = true;
    } else {
      const size_t before = mPool->ObjectCount();
      ASSERT_TRUE(mPool->GetWritableBinaryData(size, Guid::CreateUnique(), block, SIZE_MAX));
      pooled = mPool->ObjectCount() > before;
    }
    auto* bytes = static_cast<uint8_t*>(block->MapIntoCurrentProcess());
    corvane::WriteFrameBlockHeader(bytes, layout, tovmediatypes::PixelAspectRatio(1, 1), 0);
    if (index == mScript.oversizeFrame) reinterpret_cast<tovmediatypes::VideoFrameHeader*>(bytes)->boundsBottom = 72;
    uint8_t* pixels = bytes + tovmediatypes::VideoFrameHeader::kSize;
    const uint8_t grey = GreyOf(index);
    const uint32_t pixel = uint32_t(grey) | uint32_t(grey) << 8 | uint32_t(grey) << 16 | 0xFF000000u;
    for (uint64_t i = 0; i < layout.pixelBytes; i += 4) std::memcpy(pixels + i, &pixel, 4);
    block->UnmapFromCurrentProcess(bytes);
    processcoordination::PutCompletedBinaryData(request, block, false);
    if (!pooled) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mLent[request] = block;
    ++mPooledFrames;
  }

  // As an engine that writes the next frame into a block the moment it is
  // handed back: a block handed back while the encoder still reads it puts
  // the poison in the movie.
  void HandBack(const Guid& request) {
    processcoordination::WritableBinaryReferencePtr block;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto it = mLent.find(request);
      if (it != mLent.end()) {
        block = it->second;
        mLent.erase(it);
      }
    }
    if (block) {
      auto* bytes = static_cast<uint8_t*>(block->MapIntoCurrentProcess());
      std::memset(bytes + tovmediatypes::VideoFrameHeader::kSize, kPoison,
                  size_t(block->Size()) - tovmediatypes::VideoFrameHeader::kSize);
      block.reset();
    }
    processcoordination::ReturnPublishedBinaryData(request);
    Note("return video", request);
  }

  void AudioSession(tovmarshal::Responder& r, const tovmarshal::Params& p) {
    mSampleCount = Arg<uint32_t>(p, 4);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mAudioStarts.push_back(Arg<Rational>(p, 3));
    }
    ser::JSONValuePtr answer = ser::NewObject();
    ser::AddToObjectGeneric(*answer, "value", mAudioSessionID);
    r.SendGeneralResult(answer);
  }

  void Audio(tovmarshal::Responder& r, const tovmarshal::Params& p) {
    EXPECT_EQ(Arg<Guid>(p, 0), mAudioSessionID);
    const Guid request = Arg<Guid>(p, 1);
    const uint64_t floats = mScript.shortAudio ? mSampleCount / 2 : mSampleCount;
    processcoordination::WritableBinaryReferencePtr block;
    ASSERT_TRUE(processcoordination::GetWritableBinaryData(floats * sizeof(float), block, &request));
    auto* samples = static_cast<float*>(block->MapIntoCurrentProcess());
    for (uint64_t i = 0; i < floats; ++i) samples[i] = 0.25f;
    block->UnmapFromCurrentProcess(samples);
    processcoordination::PutCompletedBinaryData(request, block, false);
    r.SendSimpleOK();
  }

  const EngineScript mScript;
  const Guid mSourceID = Guid::CreateUnique();
  const Guid mAudioSessionID = Guid::CreateUnique();
  uint32_t mSampleCount = 0;
  tovmarshal::MessageRegistrar mRegistrar;
  tovtransport::SocketTransportPtr mTransport;
  boost::shared_ptr<tovtransport::SocketTransport::Server> mServer;
  tovmarshal::RPCServerPtr mRPC;
  std::mutex mStopMutex;
  std::mutex mPaceMutex;  // held through each late frame's wait
  std::string mEndpoint;
  std::thread mStopper;
  // Frames published and not yet answered (handled one at a time per connection).
  std::vector<std::pair<tovmarshal::Responder, int64_t>> mWaiting;
  std::mutex mMutex;  // guards what follows
  std::condition_variable mChanged;
  std::map<std::string, std::set<Guid>> mNotes;
  std::set<Guid> mHeld;
  std::vector<tovmarshal::Responder> mHeldResponders;
  std::vector<Rational> mAudioStarts;
  std::unique_ptr<processcoordination::BinaryDataPool> mPool;
  std::map<Guid, processcoordination::WritableBinaryReferencePtr> mLent;  // pooled frames not handed back
  size_t mPooledFrames = 0;
};

// 64 x 36 at 10 frames a second, AAC stereo at 48 kHz.
inline vxencoder::EncoderPreset SmallPreset() {
  vxencoder::EncoderPreset p;
  p.container = "mp4";
  p.videoCodec = "h264";
  p.width = 64;
  p.height = 36;
  p.frameRate = Rational(10);
  p.videoBitRate = 1000000;
  p.audioCodec = "aac";
  p.audioBitRate = 128000;
  p.audioSampleRate = 48000;
  p.audioChannels = 2;
  return p;
}

}  // namespace vxtest
