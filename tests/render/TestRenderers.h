// Clip renderers for the render session tests. A test clip renderer holds
// whatever media-link renderers or still frame the test gives it: renderers
// of the scripted media link (answers later on the link's threads), or
// manual renderers whose renders the test answers itself, on any thread, or
// at once inside the call.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "model/ClipEntry.h"
#include "model/ClipRenderOptions.h"
#include "model/QXStillFrame.h"
#include "render/ClipRenderer.h"

namespace rendertest {

using tovcore::utility::Guid;

// A block of this process's memory.
class MemoryBlock : public processcoordination::BinaryReference {
 public:
  explicit MemoryBlock(size_t bytes) : mBytes(bytes) {}
  uint64_t Size() const override { return mBytes.size(); }
  void* MapIntoCurrentProcess() override { return mBytes.data(); }
  void UnmapFromCurrentProcess(void*) override {}
  std::vector<uint8_t> mBytes;
};

// What one manual render was asked.
struct PendingRender {
  corvane::RenderDone done;
  Guid request;
  corvane::RationalTime time;
};

// Renders are kept until the test answers them (or answered inside the
// call when mSynchronous). Cancels are recorded.
class ManualRenders {
 public:
  void Ask(const corvane::RenderDone& done, const Guid& request, const corvane::RationalTime& time) {
    std::unique_lock<std::mutex> lock(mMutex);
    mTimes.push_back(time);
    if (mSynchronous) {
      lock.unlock();
      done(request, Block(time), 0);
      return;
    }
    mPending.push_back(PendingRender{done, request, time});
  }
  void Cancel(const Guid& request) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled.push_back(request);
  }
  // Answers the oldest pending render; false when none is pending.
  bool AnswerNext(int status = 0) {
    PendingRender r;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mPending.empty()) return false;
      r = mPending.front();
      mPending.pop_front();
    }
    r.done(r.request, status == 0 ? Block(r.time) : processcoordination::BinaryReferencePtr(), status);
    return true;
  }
  size_t PendingCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.size();
  }
  std::vector<corvane::RationalTime> Times() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTimes;
  }
  size_t CancelCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled.size();
  }
  bool mSynchronous = false;
  std::function<processcoordination::BinaryReferencePtr(const corvane::RationalTime&)> Block;

 private:
  mutable std::mutex mMutex;
  std::deque<PendingRender> mPending;
  std::vector<corvane::RationalTime> mTimes;
  std::vector<Guid> mCancelled;
};

class ManualVideoRenderer : public corvane::VideoRenderer {
 public:
  ManualVideoRenderer() : VideoRenderer(corvane::VideoRenderOptions()) {
    renders.Block = [](const corvane::RationalTime&) { return boost::make_shared<MemoryBlock>(256); };
  }
  void RenderVideo(const corvane::RenderDone& done, const Guid& request, const corvane::RationalTime& time) override {
    renders.Ask(done, request, time);
  }
  void CancelVideoRender(const Guid& request) override { renders.Cancel(request); }
  ManualRenders renders;
};

// Blocks of `frames` interleaved frames of `channels` floats; sample i of
// channel c of a block for time t is AudioValue(t x rate + i, c).
inline float AudioValue(int64_t sample, int channel) { return float(sample) + 0.25f * float(channel + 1); }

class ManualAudioRenderer : public corvane::AudioRenderer {
 public:
  ManualAudioRenderer(int channels, uint32_t frames, int64_t rate = 48000)
      : AudioRenderer(corvane::AudioRenderOptions(), corvane::RationalTime(0), frames) {
    renders.Block = [channels, frames, rate](const corvane::RationalTime& t) {
      const auto block = boost::make_shared<MemoryBlock>(size_t(frames) * size_t(channels) * sizeof(float));
      float* out = reinterpret_cast<float*>(block->mBytes.data());
      const int64_t first = boost::rational_cast<int64_t>(t * corvane::RationalTime(rate));
      for (uint32_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) *out++ = AudioValue(first + i, c);
      return block;
    };
  }
  void RenderAudioAtTime(const corvane::RenderDone& done, const Guid& request,
                         const corvane::RationalTime& time) override {
    renders.Ask(done, request, time);
  }
  void CancelAudioRender(const Guid& request) override { renders.Cancel(request); }
  ManualRenders renders;
};

// A clip renderer holding what the test gives it; ready once it holds
// something (or when the test says so).
class TestClipRenderer : public Vistarix::ClipRenderer {
 public:
  explicit TestClipRenderer(bool audio) : ClipRenderer(65536), mAudio(audio) {}

  void SetAudio(const corvane::AudioRendererPtr& r) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mAudioRenderer = r;
    }
    NotifyRendererReady();
  }
  void SetVideo(const corvane::VideoRendererPtr& normal, const corvane::VideoRendererPtr& preview) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mNormal = normal;
      mPreview = preview;
    }
    NotifyRendererReady();
  }
  void SetStill(const boost::shared_ptr<Vistarix::QXStillFrame>& still) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStill = still;
    }
    NotifyRendererReady();
  }

  void CancelRender(const Guid& g) override {
    if (const auto a = GetAudioRender()) a->CancelAudioRender(g);
    if (const auto v = GetVideoRender(false)) v->CancelVideoRender(g);
  }
  bool IsAudioRender() override { return mAudio; }
  bool HasStillFrameRef() override { return bool(GetStillFrameRef()); }
  corvane::AudioRendererPtr GetAudioRender() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAudioRenderer;
  }
  corvane::VideoRendererPtr GetVideoRender(bool preview) override {
    std::lock_guard<std::mutex> lock(mMutex);
    return preview ? mPreview : mNormal;
  }
  Guid GetGuid() override {
    const auto still = GetStillFrameRef();
    return still ? still->GetGuid() : Guid::CreateUnique();
  }
  boost::shared_ptr<Vistarix::QXStillFrame> GetStillFrameRef() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStill;
  }

 private:
  const bool mAudio;
  corvane::AudioRendererPtr mAudioRenderer;
  corvane::VideoRendererPtr mNormal, mPreview;
  boost::shared_ptr<Vistarix::QXStillFrame> mStill;
};

// Options that give every clip entry a test clip renderer, kept by the
// entry's layer name for the test to fill.
class TestRenderOptions : public Vistarix::ClipRenderOptions {
 public:
  explicit TestRenderOptions(bool audio, int channels = 2) : mAudio(audio), mChannels(audio ? channels : 1) {}
  int GetNumChannels() override { return mChannels; }
  unsigned long GetDataRequestSize() override { return mAudio ? unsigned(mChannels) * 32768u : 4u; }
  long long GetSampleRate() override { return mAudio ? 48000 : 30; }
  boost::shared_ptr<Vistarix::ClipRenderer> CreateRenderer(boost::shared_ptr<Vistarix::ClipEntry> entry,
                                                           boost::shared_ptr<Vistarix::SequenceRenderSession>,
                                                           boost::shared_ptr<Vistarix::TrackRenderSession>,
                                                           unsigned long) override {
    const auto r = boost::make_shared<TestClipRenderer>(mAudio);
    std::lock_guard<std::mutex> lock(mMutex);
    mRenderers[entry->mInitialProperties.mName] = r;
    if (mOnCreate) mOnCreate(*r, *entry);
    return r;
  }
  std::vector<tovmediatypes::AudioChannelDescription> GetAudioChannelLayout() override {
    return std::vector<tovmediatypes::AudioChannelDescription>(size_t(mAudio ? mChannels : 0), 0);
  }
  boost::shared_ptr<TestClipRenderer> Renderer(const std::string& layer) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRenderers[layer];
  }
  std::function<void(TestClipRenderer&, Vistarix::ClipEntry&)> mOnCreate;

 private:
  const bool mAudio;
  const int mChannels;
  std::mutex mMutex;
  std::map<std::string, boost::shared_ptr<TestClipRenderer>> mRenderers;
};

}  // namespace rendertest
