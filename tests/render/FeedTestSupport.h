// The fixture of the playback feed tests: a sequence whose player render
// sessions give every audio entry a manual audio renderer and every video
// entry a manual video renderer (kept by layer name), so that a test answers
// renders itself or lets them be answered inside the call; the audio device
// in manual mode, its blocks captured.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "render/SequenceRenderSession.h"
#include "render/SessionTestSupport.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/MainThread.h"

namespace rendertest {

class FeedFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    tovplayer::Initialize();
    tovaudiodevice::ResetCurrentDevice();
    Device().SetManualRendering(true);
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) tovplayer::MainThread::WaitForAll();
    Device().SetCaptureSink(tovplayer::AudioDeviceRenderer::CaptureSink());
    tovaudiodevice::ResetCurrentDevice();
    if (mSequence) mSequence->UnReference();
    SessionFixture::TearDown();
  }
  static tovplayer::AudioDeviceRenderer& Device() { return tovplayer::AudioDeviceRenderer::Instance(); }

  // `count` tracks "a0", "a1"... each with one audio entry over the whole
  // sequence.
  void AudioTracks(int count, int64_t ms = 10000) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "a" + std::to_string(i);
      Add(Track(name), ClipRecord(0, 0, ms), Vistarix::kQXClipEntryAudio, name);
    }
  }
  void VideoTracks(int count, int64_t ms = 10000) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "v" + std::to_string(i);
      Add(Track(name), ClipRecord(0, 0, ms), Vistarix::kQXClipEntryVideo, name);
    }
  }
  // Makes the sequence's player sessions over manual renderers; with
  // `synchronous` every render is answered inside the call. Without
  // `audioReady` the audio clip renderers never become ready.
  void Sessions(bool synchronous, bool audioReady = true) {
    auto audio = boost::make_shared<TestRenderOptions>(true);
    audio->mOnCreate = [this, synchronous, audioReady](TestClipRenderer& r, Vistarix::ClipEntry& e) {
      if (!audioReady) return;
      const auto a = boost::make_shared<ManualAudioRenderer>(2, 32768);
      a->renders.mSynchronous = synchronous;
      std::lock_guard<std::mutex> lock(mMutex);
      mAudio[e.mInitialProperties.mName] = a;
      r.SetAudio(a);
    };
    auto video = boost::make_shared<TestRenderOptions>(false);
    video->mOnCreate = [this, synchronous](TestClipRenderer& r, Vistarix::ClipEntry& e) {
      const auto v = boost::make_shared<ManualVideoRenderer>();
      v->renders.mSynchronous = synchronous;
      std::lock_guard<std::mutex> lock(mMutex);
      mVideo[e.mInitialProperties.mName] = v;
      r.SetVideo(v, v);
    };
    mSequence->SetPlayerAudioRenderSession(Vistarix::AudioSequenceRenderSession::Create(
        Vistarix::SequenceRenderSession::StatusCallback(), mSequence, audio, true, audio->GetDataRequestSize()));
    mSequence->SetPlayerVideoRenderSession(Vistarix::VideoSequenceRenderSession::Create(
        Vistarix::SequenceRenderSession::StatusCallback(), mSequence, video));
  }
  boost::shared_ptr<ManualAudioRenderer> AudioRenderer(const std::string& layer) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAudio[layer];
  }
  boost::shared_ptr<ManualVideoRenderer> VideoRenderer(const std::string& layer) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mVideo[layer];
  }
  // Waits (bounded) until `done` holds; the answers come on other threads.
  template <class Done>
  static bool WaitUntil(const Done& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::mutex mMutex;
  std::map<std::string, boost::shared_ptr<ManualAudioRenderer>> mAudio;
  std::map<std::string, boost::shared_ptr<ManualVideoRenderer>> mVideo;
};

}  // namespace rendertest
