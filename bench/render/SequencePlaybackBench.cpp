// A four-track 1080p sequence (two audio tracks, two video tracks) played
// for 60 s of media on the virtual audio device in real time, through the
// factory's player: frames the display could not show when the clock
// reached them (prefetched late), audio pulls that found a track's span
// missing, and the process's CPU time per second of playback. The clips'
// renderers answer at once with shared 1080p frame blocks and computed
// audio, so the figures are the feed's own cost, not decoding.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>

#include "base/SessionServices.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "render/QXAudioPlaybackStream.h"
#include "render/QXSequenceVideoPlaybackStream.h"
#include "render/RenderTestSupport.h"  // tests/render: clip records
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"  // tests/render: manual renderers
#include "tovaudiodevice/AudioDevice.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/Player.h"
#include "tovplayer/PlayerFactory.h"

namespace {

using namespace Vistarix;
using namespace rendertest;

// User and system time of the whole process, all its threads together, so the playback threads are
// counted and not just the caller. With 2 s + 500000 us of user time and 0 s + 250000 us of system
// time it returns 2.75. The playback uses the difference between two calls.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_PlayFourTrack1080pSequence(benchmark::State& state) {
  const int64_t seconds = state.range(0);
  tovplayer::Initialize();
  tovaudiodevice::ResetCurrentDevice();
  tovplayer::AudioDeviceRenderer& device = tovplayer::AudioDeviceRenderer::Instance();
  device.SetManualRendering(false);
  const auto executor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
  SetSessionExecutorForTesting(executor);

  // The sequence and its clips last five seconds longer than the part that is played, so the end
  // time set on the player falls inside the material: for 60 s of playback the clips run to 65000
  // ms.
  const auto sequence = QXSequence::Create(boost::rational<long long>(seconds + 5), nullptr, nullptr);
  sequence->GetRootSceneGraph()->mProperties.Property(kQXWidth) = 1920;
  sequence->GetRootSceneGraph()->mProperties.Property(kQXHeight) = 1080;
  for (const char* name : {"a0", "a1"})
    sequence->CreateNewTrack(name)->AddClipFromQXClip(boost::shared_ptr<QXBaseSequence>(),
                                                      ClipRecord(0, 0, (seconds + 5) * 1000).info.get(),
                                                      LayerDefaults(name, 1920, 1080), kQXClipEntryAudio, false);
  for (const char* name : {"v0", "v1"})
    sequence->CreateNewTrack(name)->AddClipFromQXClip(boost::shared_ptr<QXBaseSequence>(),
                                                      ClipRecord(0, 0, (seconds + 5) * 1000).info.get(),
                                                      LayerDefaults(name, 1920, 1080), kQXClipEntryVideo, false);
  // One block serves every frame of both video tracks: 1920 * 1080 * 4 = 8294400 bytes and 128
  // more. The lambdas below hold it by shared pointer, so it lives as long as a renderer can still
  // hand it out.
  const auto frameBlock = boost::make_shared<MemoryBlock>(size_t(128 + 1920 * 1080 * 4));
  auto audio = boost::make_shared<TestRenderOptions>(true);
  audio->mOnCreate = [](TestClipRenderer& r, ClipEntry&) {
    const auto a = boost::make_shared<ManualAudioRenderer>(2, 32768);
    a->renders.mSynchronous = true;
    r.SetAudio(a);
  };
  auto video = boost::make_shared<TestRenderOptions>(false);
  video->mOnCreate = [frameBlock](TestClipRenderer& r, ClipEntry&) {
    const auto v = boost::make_shared<ManualVideoRenderer>();
    v->renders.mSynchronous = true;
    v->renders.Block = [frameBlock](const corvane::RationalTime&) { return frameBlock; };
    r.SetVideo(v, v);
  };
  sequence->SetPlayerAudioRenderSession(AudioSequenceRenderSession::Create(
      SequenceRenderSession::StatusCallback(), sequence, audio, true, audio->GetDataRequestSize()));
  sequence->SetPlayerVideoRenderSession(
      VideoSequenceRenderSession::Create(SequenceRenderSession::StatusCallback(), sequence, video));

  for (auto _ : state) {
    tovplayer::Player::Ptr player = tovplayer::PlayerFactory::QXSequenceCreate(sequence, false);
    if (!player) {
      state.SkipWithError("no player");
      break;
    }
    // The player's callbacks write these while this thread polls and reads them, hence the
    // atomics. They are captured by reference, so the player has to be stopped before the loop
    // body ends. A lastShown of -1 means that no frame has been shown yet.
    std::atomic<int64_t> shown{0}, lastShown{-1}, skipped{0};
    std::atomic<bool> started{false};
    player->Started().connect([&](tovplayer::Player::Ptr) { started = true; });
    player->SetDisplayBitmapCallback([&](boost::shared_ptr<tovplayer::VideoFrameDisplayInfo> info) {
      // A jump in frame numbers counts the frames in between: 13 after 10 adds 2, for 11 and 12.
      // The first frame adds nothing, nor does a repeated or earlier number, though each still
      // counts as shown.
      const int64_t last = lastShown.exchange(info->mFrameNumber);
      if (last >= 0 && info->mFrameNumber > last + 1) skipped += info->mFrameNumber - last - 1;
      ++shown;
    });
    // Player positions are in samples at 48 kHz, so 60 s end at 2880000.
    player->SetEndTime(seconds * 48000);
    player->Activate();
    player->Start();
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both clocks are read after the Started signal, which keeps activation and start-up out of
    // the CPU figure.
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    auto* master = static_cast<QXAudioPlaybackStream*>(player->GetMasterPlaybackStream().get());
    // The wait ends 4800 samples, a tenth of a second, before the end time: at 2875200 for 60 s.
    // One poll of 20 ms is 960 samples, so the counters are normally read while the player is
    // still running. IsPlaying ends the wait if playback stops early.
    while (player->GetPosition() < seconds * 48000 - 4800 && player->IsPlaying())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = CpuSeconds() - cpu0;
    auto* videoStream = static_cast<QXSequenceVideoPlaybackStream*>(player->GetVideoPlaybackStream().get());
    state.counters["frames_shown"] = double(shown.load());
    state.counters["frames_late"] = double(skipped.load() + int64_t(videoStream->GetDroppedFrameLog().size()));
    state.counters["audio_misses"] = double(master->GetDataMissCount());
    // A value of 1.0 is one core kept busy: 15 s of CPU over 60 s of wall time gives 0.25.
    state.counters["cpu_s_per_s"] = cpu / wall;
    state.counters["media_s"] = double(player->GetPosition()) / 48000.0;
    state.counters["cores"] = double(std::thread::hardware_concurrency());
    // Stopping comes after the streams' counters are read and before the locals that the callbacks
    // refer to go away.
    player->StopSynchronous(true, false);
    player->Deactivate();
  }
  for (int i = 0; i < 3; ++i) tovplayer::MainThread::WaitForAll();
  sequence->UnReference();
  device.SetManualRendering(true);
  SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
}

}  // namespace

// A single iteration already plays the full length in real time. Wall time is reported because
// this thread mostly sleeps while others do the work.
BENCHMARK(BM_PlayFourTrack1080pSequence)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
