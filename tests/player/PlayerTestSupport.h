// Pieces of the player tests: media whose framework player plays a ramp of
// audio and solid-colour video frames on the real framework stand-in, a
// recorder of notifications with their times, and a virtual view whose
// presented pictures the test can read.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "model/QXBaseSequence.h"
#include "model/TestSequence.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovplayer/Player.h"
#include "tovplayer/TestStreams.h"

namespace playertest {

// What one player notification carried.
struct Heard {
  uint32_t status;
  _QXTime64 time;
  const void* sender;
};

class Heards {
 public:
  static void Proc(_QXResult* r, QXStatusEnum status) {
    auto* self = static_cast<Heards*>(r->refCon);
    std::function<void(uint32_t)> then;
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      self->mHeard.push_back({uint32_t(status), r->time, r->binding});
      then = self->mOnHeard;
    }
    self->mChanged.notify_all();
    if (then) then(uint32_t(status));
  }
  // Waits (up to `seconds`) until a notification of `status` is among the
  // heard ones, from `from` on.
  bool WaitFor(uint32_t status, size_t from = 0, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (size_t i = from; i < mHeard.size(); ++i)
        if (mHeard[i].status == status) return true;
      return false;
    });
  }
  std::vector<Heard> All() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeard;
  }
  std::vector<uint32_t> Statuses() {
    std::vector<uint32_t> out;
    for (const Heard& h : All()) out.push_back(h.status);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeard.size();
  }
  void OnHeard(std::function<void(uint32_t)> fn) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOnHeard = std::move(fn);
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Heard> mHeard;
  std::function<void(uint32_t)> mOnHeard;
};

// A BGRA frame of one colour with a version-6 header.
class SolidFrame : public tovplayer::VideoFrameData {
 public:
  SolidFrame(int32_t w, int32_t h, uint32_t bgra, uint32_t parNum = 1, uint32_t parDen = 1)
      : mBlock(tovmediatypes::VideoFrameHeader::kSize + size_t(w) * h * 4, 0) {
    auto* header = reinterpret_cast<tovmediatypes::VideoFrameHeader*>(mBlock.data());
    header->headerSize = tovmediatypes::VideoFrameHeader::kSize;
    header->version = tovmediatypes::VideoFrameHeader::kVersion;
    header->totalSize = uint32_t(mBlock.size());
    header->formatName = tovmediatypes::kPixelFormat_BGRA_4444_8u.name;
    header->formatProperties = tovmediatypes::kPixelFormat_BGRA_4444_8u.properties;
    header->boundsRight = w;
    header->boundsBottom = h;
    header->field40 = 1;
    header->parNumerator = parNum;
    header->parDenominator = parDen;
    header->rowBytes = w * 4;
    for (size_t i = tovmediatypes::VideoFrameHeader::kSize; i < mBlock.size(); i += 4)
      std::memcpy(&mBlock[i], &bgra, 4);
  }
  const tovmediatypes::VideoFrameHeader* GetVideoFrameHeader() const override {
    return reinterpret_cast<const tovmediatypes::VideoFrameHeader*>(mBlock.data());
  }
  const uint8_t* GetVideoFrameBaseAddress() const override {
    return mBlock.data() + tovmediatypes::VideoFrameHeader::kSize;
  }
  void Reset() override {}

 private:
  std::vector<uint8_t> mBlock;
};

// 30 frames a second of 16 x 16 pixels of one colour.
class SolidVideoStream : public testsupport::ReadyStream, public tovplayer::VideoDisplaySource {
 public:
  explicit SolidVideoStream(uint32_t bgra) : ReadyStream(30, 1, int64_t(1) << 40), mColour(bgra) {}
  bool GetDisplayFrame(int64_t, boost::shared_ptr<tovplayer::VideoFrameData>* out) override {
    *out = boost::make_shared<SolidFrame>(16, 16, mColour);
    return true;
  }
  bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) override {
    callback(boost::make_shared<SolidFrame>(16, 16, mColour), time);
    return true;
  }
  const uint32_t mColour;
};

// A clip or sequence of `duration` seconds at 48 kHz whose renderers the
// test makes ready, and whose framework player plays a ramp and (with
// video) solid frames.
class TestMedia : public TestSequence, public boost::enable_shared_from_this<TestMedia> {
 public:
  explicit TestMedia(Vistarix::QXSequenceType kind = Vistarix::kQXClipKind, bool video = true)
      : TestSequence(nullptr, nullptr, kind) {
    mSourceInfo.hasVideo = video;
    mSourceInfo.hasAudio = 1;
  }
  tovmediatypes::FrameRate GetAudioSampleRate() override {
    return tovmediatypes::FrameRate(tovmediatypes::kTicksPerSecond / 48000);
  }
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool audioOnly) override {
    ++mCreatePlayerCalls;
    if (mNoPlayer) return boost::intrusive_ptr<tovplayer::Player>();
    const tovplayer::Player::Ptr player = tovplayer::Player::Create();
    player->SetMasterPlaybackStream(new testsupport::RampAudioStream(48000));
    if (mSourceInfo.hasVideo && !audioOnly) player->SetVideoPlaybackStream(new SolidVideoStream(mColour));
    mFrameworkPlayer = player;
    return player;
  }
  bool IsValidSequence() override { return mValid; }
  void SetupPlayerRenderers(DrawFrameParams* params, QXRect, const boost::rational<long long>&) override {
    ++mSetupCalls;
    mSetupWithParams = params != nullptr;
    if (mThrowOnSetup) throw std::runtime_error("renderers refused");
  }
  bool RendersReady() override { return mReady; }
  int32_t GetWidth() override { return 16; }
  int32_t GetHeight() override { return 16; }
  boost::shared_ptr<QXBaseSequence> GetSharedBase() override { return shared_from_this(); }

  uint32_t mColour = 0xFFFF0000u;  // opaque red: bytes B 0, G 0, R 255, A 255
  bool mReady = false, mValid = true, mNoPlayer = false, mThrowOnSetup = false;
  int mCreatePlayerCalls = 0, mSetupCalls = 0;
  bool mSetupWithParams = false;
  tovplayer::Player::Ptr mFrameworkPlayer;
};

}  // namespace playertest
