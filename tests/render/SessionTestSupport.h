// The fixture of the render session tests: a sequence built from clip
// records, the scripted media link, the session executor, and a recorder
// of span request callbacks.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/SessionServices.h"
#include "corvane/LinkTestControl.h"
#include "corvane/LinkTestSupport.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "render/RenderSpanRequest.h"
#include "render/RenderTestSupport.h"
#include "render/TestRenderers.h"
#include "tovcore/Clock.h"

namespace rendertest {

// One callback of a span request.
struct Call {
  Vistarix::QXRenderStatus status;
  Vistarix::RenderSpanRequest record;
  std::thread::id thread;
};

class Calls {
 public:
  Vistarix::RenderSpanRequest::Callback Callback() {
    return [this](Vistarix::RenderSpanRequest& r, Vistarix::QXRenderStatus s) {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back(Call{s, r, std::this_thread::get_id()});
      mChanged.notify_all();
    };
  }
  // Waits (bounded, for other threads' answers) until n calls came.
  bool WaitFor(size_t n, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(seconds), [&] { return mCalls.size() >= n; });
  }
  std::vector<Call> Get() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.size();
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Call> mCalls;
};

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::testcontrol::Reset();
    corvane::testcontrol::GetScript().mediaLink = corvane::MediaLinkKind::kScripted;
    mExecutor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    Vistarix::SetSessionExecutorForTesting(mExecutor);
    mSequence = Vistarix::QXSequence::Create(boost::rational<long long>(10), nullptr, nullptr);
  }
  void TearDown() override {
    Settle();
    // As the host's free does: the sequence's player sessions hold it.
    if (mSequence) mSequence->UnReference();
    mSequence.reset();
    Vistarix::SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
    mExecutor.reset();
    tovcore::clock::SetTimeScale(1.0);
    corvane::testcontrol::Reset();
  }

  // Lets the link threads and the session executor run what they have.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      corvane::testcontrol::WaitForLink();
      if (mExecutor) mExecutor->WaitForAll();
    }
  }

  boost::shared_ptr<Vistarix::QXTrack> Track(const std::string& name) { return mSequence->CreateNewTrack(name); }
  // An entry without a clip; its layer is named `layer`.
  static void Add(const boost::shared_ptr<Vistarix::QXTrack>& track, const ClipRecord& r, uint32_t kind,
                  const std::string& layer) {
    track->AddClipFromQXClip(boost::shared_ptr<Vistarix::QXBaseSequence>(), r.info.get(), LayerDefaults(layer.c_str()),
                             kind, false);
  }

  // The samples of video frame n at 30 frames a second and 48 kHz.
  static Vistarix::RenderSpanRequest VideoFrame(int64_t n) {
    Vistarix::RenderSpanRequest r;
    r.mAllTracks = true;
    r.mStartSample = n * 1600;
    r.mEndSample = (n + 1) * 1600;
    r.mGuid = tovcore::utility::Guid::CreateUnique();
    return r;
  }

  // A scripted medium and a source opened on it.
  static corvane::SourcePtr ScriptedSource(const std::u16string& path, bool video, bool audio) {
    corvane::testcontrol::SourceSpec spec;
    spec.hasVideo = video;
    spec.hasAudio = audio;
    spec.duration = corvane::RationalTime(60);
    corvane::testcontrol::GetScript().sources[path] = spec;
    const corvane::FileServerPtr server = GetFileServer();
    return server ? Open(server, path).source : corvane::SourcePtr();
  }

  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  boost::shared_ptr<Vistarix::QXSequence> mSequence;
};

}  // namespace rendertest
