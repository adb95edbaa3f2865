// The sound a host's player sends to the audio device, through the C
// interface: a sequence with one track holding the sound of a WAV file
// whose every sample says its own index (a ramp of 20000 steps), bound to an
// audio-only player and played. At the (virtual) device the indices must
// follow one another: a gap or a repeat anywhere in the played stretch
// breaks the count, and play starts at the sample of the position sought.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "player/PlayerTestSupport.h"
#include "support/HostCalls.h"
#include "support/WavFile.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using playertest::Heards;

namespace {

constexpr int kRate = 48000, kSeconds = 4, kPeriod = 20000;
constexpr int kLongWait = 60;  // seconds

// The index a sample value stands for, modulo the ramp's period.
int IndexOf(float value, float gain) { return int(std::lround(value / gain * 32767.0f)) + kPeriod / 2; }

TEST(PlayerAudioAtTheDevice, EverySampleArrivesOnceAndInOrderFromThePositionSought) {
  const fs::path folder = fs::temp_directory_path() / ("vx-caudio-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::vector<float> ramp;
  for (int i = 0; i < kRate * kSeconds; ++i) {
    const float v = float((i % kPeriod) - kPeriod / 2) / 32767.0f;
    ramp.push_back(v);
    ramp.push_back(v);
  }
  ASSERT_TRUE(wavfile::Write((folder / "ramp.wav").string(), ramp, 2, kRate));

  const VistaroFunction qx = GetVistaroFunction();
  QXHostInfo info{};
  info.applicationName = "audio-index-test";
  info.version = info.internalVersion = "1.0";
  info.buildNumber = "1";
  Heards sessionHeard;
  void* session = reinterpret_cast<void*>(qx(kQXInitVistarix, nullptr,
                                             reinterpret_cast<void*>(uintptr_t(VISTARO_WRAPPER_API_VERSION)), &info,
                                             &Heards::Proc, &sessionHeard));
  ASSERT_NE(session, nullptr);
  // The media server, which opens the file, is there once the session says so.
  ASSERT_TRUE(sessionHeard.WaitFor(kQXSuccess, 0, kLongWait));
  Heards opened;
  const std::vector<uint16_t> path16 = hostcalls::Path16((folder / "ramp.wav").string());
  void* clip = reinterpret_cast<void*>(
      qx(kQXOpenClip, nullptr, const_cast<uint16_t*>(path16.data()), nullptr, &Heards::Proc, &opened));
  ASSERT_NE(clip, nullptr);
  ASSERT_TRUE(opened.WaitFor(kQXSuccess, 0, kLongWait))
      << "the WAV file did not open: " << ::testing::PrintToString(opened.Statuses());

  const _QXTime64 duration{kSeconds, 1};
  void* sequence = reinterpret_cast<void*>(
      qx(kQXNewSequence, nullptr, const_cast<_QXTime64*>(&duration), nullptr, nullptr, nullptr));
  void* track = reinterpret_cast<void*>(hostcalls::CallOn(kQXNewSequenceTrack, sequence));
  QXTrackClipInfo entry{};
  entry.startTime = entry.inTime = _QXTime64{0, 1};
  entry.outTime = _QXTime64{kSeconds, 1};
  hostcalls::CallOn(kQXAddClip, track, clip, &entry);

  DrawFrameParams params{};
  params.noDisplay = 1;
  Heards play, bind;
  void* player = reinterpret_cast<void*>(qx(kQXNewPlayer, nullptr, &params, nullptr, &Heards::Proc, &play));
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(hostcalls::CallOn(kQXBindClipToPlayer, player, sequence, nullptr, &Heards::Proc, &bind), 1u);
  ASSERT_TRUE(bind.WaitFor(kQXSuccess, 0, kLongWait)) << "the sequence did not become ready";

  struct Capture {
    std::mutex mutex;
    std::condition_variable grown;
    std::vector<float> left;
  } capture;
  tovplayer::AudioDeviceRenderer& device = tovplayer::AudioDeviceRenderer::Instance();
  device.SetCaptureSink([&capture](const float* const* channels, int64_t, int64_t count, int64_t) {
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.left.insert(capture.left.end(), channels[0], channels[0] + count);
    capture.grown.notify_all();
  });
  // From half a second in: sample 24000, index 4000 of the ramp's second period.
  const _QXTime64 half{1, 2};
  hostcalls::CallOn(kQXSetNextFramePos, player, const_cast<_QXTime64*>(&half));
  ASSERT_EQ(hostcalls::CallOn(kQXPlay, player), 1u);
  ASSERT_TRUE(play.WaitFor(kQXPlayStart, 0, kLongWait));
  std::vector<float> heard;
  {
    std::unique_lock<std::mutex> lock(capture.mutex);
    // The played stretch begins at the first sample that is not silence.
    auto started = [&] {
      for (size_t i = 0; i < capture.left.size(); ++i)
        if (capture.left[i] != 0.0f) return capture.left.size() - i >= size_t(kRate);
      return false;
    };
    ASSERT_TRUE(capture.grown.wait_for(lock, std::chrono::seconds(kLongWait), started));
    heard = capture.left;
  }
  hostcalls::CallOn(kQXPause, player);
  device.SetCaptureSink(tovplayer::AudioDeviceRenderer::CaptureSink());

  size_t first = 0;
  while (heard[first] == 0.0f) ++first;
  // The gain the sound arrives with, from the ramp's step (the mix may
  // scale it); the ramp wraps once per period, where the step is negative.
  float gain = 0;
  for (size_t i = first; i + 1 < heard.size() && gain == 0; ++i)
    if (heard[i + 1] > heard[i]) gain = (heard[i + 1] - heard[i]) * 32767.0f;
  ASSERT_GT(gain, 0.0f);
  EXPECT_EQ(IndexOf(heard[first], gain), 24000 % kPeriod) << "play did not start at the position sought";
  size_t breaks = 0, firstBreak = 0;
  for (size_t i = first + 1; i < first + size_t(kRate); ++i) {
    const int expected = (IndexOf(heard[i - 1], gain) + 1) % kPeriod;
    if (IndexOf(heard[i], gain) != expected && breaks++ == 0) firstBreak = i - first;
  }
  EXPECT_EQ(breaks, 0u) << "the count breaks first " << firstBreak << " samples into play";

  hostcalls::CallOn(kQXFreePlayer, player);
  hostcalls::CallOn(kQXFreeSequence, sequence);
  hostcalls::CallOn(kQXCloseClip, clip);
  hostcalls::CallOn(kQXShutDownVistaro, session);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
