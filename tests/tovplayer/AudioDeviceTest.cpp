/*
 * Drives the shared audio device renderer with ramp streams, whose sample values equal their
 * positions, so that captured output can be checked by arithmetic. In most tests the test itself
 * renders blocks by hand and a capture sink collects what leaves the device; others let a device
 * thread pull, or write a WAV file. The renderer is one instance for the whole process, so the
 * fixture puts back manual rendering, the output setting, the sink and the capture file around
 * each test. Streams have to be started and completed before they are registered to be heard.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestStreams.h"
#include "support/TraceCapture.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovcore/Threads.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/MainThread.h"

using namespace tovplayer;
using testsupport::RampAudioStream;

namespace {

// Every block that leaves the device, appended.
struct Capture {
  // Guards the fields below, since the sink may run on the device's thread while a test waits.
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::vector<float>> mChannels;
  std::vector<int64_t> mBlockSizes;
  std::string mThreadName;

  // The returned sink holds a plain pointer to this Capture. No block may be rendered once the
  // Capture is gone, until the sink has been replaced or removed.
  AudioDeviceRenderer::CaptureSink Sink() {
    return [this](const float* const* channels, int64_t numChannels, int64_t count, int64_t) {
      std::lock_guard<std::mutex> lock(mMutex);
      // With an unchanged channel count the resize keeps what earlier blocks appended, so sample i
      // of a channel is the i-th sample since the capture began.
      mChannels.resize(size_t(numChannels));
      for (int64_t c = 0; c < numChannels; ++c)
        mChannels[size_t(c)].insert(mChannels[size_t(c)].end(), channels[c], channels[c] + count);
      mBlockSizes.push_back(count);
      mThreadName = tovcore::threads::GetCurrentThreadName();
      mChanged.notify_all();
    };
  }
  // Counts calls of the sink, not samples, and has no time limit: a device that delivers too few
  // blocks hangs the test here.
  void WaitForBlocks(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mBlockSizes.size() >= n; });
  }
};

// A stream that plays on its own: started and complete, no thread of its own.
boost::intrusive_ptr<RampAudioStream> PlayingStream(int64_t rate = 48000, int64_t channels = 2) {
  boost::intrusive_ptr<RampAudioStream> stream(new RampAudioStream(rate, int64_t(1) << 40, channels));
  // Manual mode has to be set before Start, which would otherwise run a stream thread. Start alone
  // leaves the stream pending; CompleteStart makes it play.
  stream->SetThreadMode(PlaybackStream::kManual);
  stream->Start();
  stream->CompleteStart();
  return stream;
}

// The device is a singleton, so whatever one test leaves behind would reach the next. SetUp and
// TearDown therefore both reset the current device and the environment variable that selects it.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(tovaudiodevice::kOutputSettingVariable);
    tovaudiodevice::ResetCurrentDevice();
    device.SetManualRendering(true);
    device.SetPosition(0);
  }
  void TearDown() override {
    // Some tests have already unregistered a stream that is listed here, or failed to register it,
    // so this call also has to accept streams the device does not hold.
    for (auto& stream : streams) device.UnregisterPlaybackStream(stream);
    // A Capture local to the test body is already destroyed at this point, so its sink must go
    // before anything renders again.
    device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
    device.SetCaptureFile("");
    device.SetManualRendering(true);
    unsetenv(tovaudiodevice::kOutputSettingVariable);
    tovaudiodevice::ResetCurrentDevice();
    MainThread::WaitForAll();
  }
  // Also keeps a reference in the list, so the stream lives until TearDown can unregister it.
  boost::intrusive_ptr<RampAudioStream> Add(boost::intrusive_ptr<RampAudioStream> stream) {
    EXPECT_TRUE(device.RegisterPlaybackStream(stream));
    streams.push_back(stream);
    return stream;
  }

  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  std::vector<boost::intrusive_ptr<PlaybackStream>> streams;
};

// A device whose hardware will not start.
class RefusingDevice : public tovaudiodevice::AudioDevice {
 public:
  RefusingDevice() : AudioDevice("Refusing Output", 2, 48000.0f, 512) {}
  // Refuses without keeping the render procedure, so no block is ever pulled through this device.
  bool Start(const tovaudiodevice::RenderProc&) override { return false; }
};

}  // namespace

// Each row sets the variable, drops the current device and asks for a new one. The two settings
// that cannot be met still yield the virtual output, but with a warning; "none" yields no device
// and no warning is expected.
TEST_F(DeviceTest, TheSettingChoosesTheOutputAndAPortAudioOutputThatDoesNotOpenFallsBack) {
  struct Row {
    const char* what;
    const char* setting;
    bool device;
    const char* trace;  // a warning that must be written, or null
  } rows[] = {
      {"default", "", true, nullptr},
      {"virtual", "virtual", true, nullptr},
      {"no device", "none", false, nullptr},
      {"a PortAudio device that does not exist", "portaudio:No Such Output 42", true,
       "no PortAudio output \"No Such Output 42\" opened"},
      {"not an output", "loudspeaker", true, "is not an output"},
  };
  for (const Row& r : rows) {
    TraceCapture trace("tovaudiodevice:2");
    setenv(tovaudiodevice::kOutputSettingVariable, r.setting, 1);
    // The variable is set first, so that the device chosen after the reset is picked from this
    // row's setting.
    tovaudiodevice::ResetCurrentDevice();
    tovaudiodevice::AudioDevicePtr current = tovaudiodevice::GetCurrentDevice();
    ASSERT_EQ(bool(current), r.device) << r.what;
    EXPECT_EQ(device.CanBeRendered(48000.0f), r.device) << r.what;
    if (current) {
      EXPECT_TRUE(current->IsVirtual()) << r.what;
      EXPECT_EQ(current->GetName(0), "Virtual Output") << r.what;
      EXPECT_EQ(current->GetChannelCount(0), 2) << r.what;
      EXPECT_EQ(current->GetSampleRate(), 48000.0f) << r.what;
      EXPECT_EQ(current->GetIOBlockSize(), 512) << r.what;
    }
    bool traced = false;
    // The null test comes first because find must not be given a null pointer. Rows without an
    // expected warning leave traced false.
    for (const std::string& m : trace.Messages("tovaudiodevice"))
      traced |= r.trace && m.find(r.trace) != std::string::npos;
    EXPECT_EQ(traced, r.trace != nullptr) << r.what;
  }

  // The machine's default output: a sound card plays, a machine without one
  // (CI) falls back to the virtual output.
  setenv(tovaudiodevice::kOutputSettingVariable, "portaudio", 1);
  tovaudiodevice::ResetCurrentDevice();
  tovaudiodevice::AudioDevicePtr current = tovaudiodevice::GetCurrentDevice();
  ASSERT_TRUE(current);
  // The skip returns from the test, so the remaining checks run just on machines where the default
  // output fell back.
  if (!current->IsVirtual()) GTEST_SKIP() << "this machine has a sound output: \"" << current->GetName(0) << "\"";
  EXPECT_EQ(current->GetName(0), "Virtual Output");

  // Zero, negative, far too high and NaN rates are refused. NaN needs its own case because its
  // comparisons with a limit are false, so a check that merely looks for values outside the limits
  // would let it through.
  EXPECT_FALSE(device.CanBeRendered(0.0f));
  EXPECT_FALSE(device.CanBeRendered(-48000.0f));
  EXPECT_FALSE(device.CanBeRendered(1e7f));
  EXPECT_FALSE(device.CanBeRendered(std::nanf("")));
}

TEST_F(DeviceTest, BlocksOfAnySizeAreSplitIntoPullsOfAtMostTheProcessingBlock) {
  auto a = Add(PlayingStream());
  auto b = Add(PlayingStream());
  // The qualified name calls the base class version directly, without virtual dispatch. The offset
  // of 1000 makes the two ramps differ, so the sum shows that both streams were mixed.
  b->PlaybackStream::SetPosition(1000);
  Capture capture;
  device.SetCaptureSink(capture.Sink());
  const int64_t kBlock = 100000;  // larger than any stream buffer
  EXPECT_EQ(device.RenderBlock(kBlock), kBlock);
  ASSERT_EQ(capture.mChannels.size(), 2u);
  ASSERT_EQ(capture.mChannels[0].size(), size_t(kBlock));
  for (int64_t size : capture.mBlockSizes) EXPECT_LE(size, AudioDeviceRenderer::kMaxProcessingBlockSize);
  EXPECT_LE(a->mLargestPull.load(), AudioDeviceRenderer::kMaxProcessingBlockSize);
  // The indices are the two ends and the samples around 4096. At 4096 the left channel holds 4096
  // + 5096 = 9192 and the right its negative. Sums this small are whole numbers that a float holds
  // exactly, so equality is the right comparison.
  for (int64_t i : {int64_t(0), int64_t(4095), int64_t(4096), kBlock - 1}) {
    EXPECT_EQ(capture.mChannels[0][size_t(i)], float(i) + float(1000 + i)) << i;  // the two streams summed
    EXPECT_EQ(capture.mChannels[1][size_t(i)], -(float(i) + float(1000 + i))) << i;
  }
  EXPECT_EQ(a->GetPosition(), kBlock);
  EXPECT_EQ(b->GetPosition(), 1000 + kBlock);
  EXPECT_EQ(device.GetPosition(), kBlock);

  // The device thread of a device with such blocks splits them the same way.
  tovaudiodevice::SetCurrentDevice(tovaudiodevice::AudioDevicePtr(
      new tovaudiodevice::AudioDevice("Big Blocks", 2, 48000.0f, 70000, tovaudiodevice::AudioDevice::kFreeRunning)));
  // Manual rendering has to be off for the device's own thread to do the pulling.
  device.SetManualRendering(false);
  ASSERT_TRUE(device.StartDevice());
  EXPECT_TRUE(device.IsRunning());
  const size_t before = capture.mBlockSizes.size();
  capture.WaitForBlocks(before + 40);
  device.StopDevice();
  EXPECT_FALSE(device.IsRunning());
  // The name was recorded by the sink, which shows that the blocks came from the output thread and
  // not from the test.
  EXPECT_EQ(capture.mThreadName, tovaudiodevice::AudioDevice::kOutputThreadName);
  EXPECT_LE(a->mLargestPull.load(), AudioDeviceRenderer::kMaxProcessingBlockSize);
}

// A ramp makes resampling easy to check: read between two samples, it still has an exact expected
// value. The mono stream must appear unchanged on both channels, unlike the stereo ramp, whose
// right channel is negated.
TEST_F(DeviceTest, StreamsOfOtherRatesAreResampledAndMonoFillsEveryChannel) {
  struct Row {
    const char* what;
    int64_t rate;
  } rows[] = {{"half the device rate", 24000}, {"44.1 kHz", 44100}, {"twice the device rate", 96000}};
  for (const Row& r : rows) {
    auto stream = Add(PlayingStream(r.rate, 1));
    stream->PlaybackStream::SetPosition(500);
    Capture capture;
    device.SetCaptureSink(capture.Sink());
    // Two blocks: the second goes on where the first left, between samples.
    device.RenderBlock(3000);
    // At 44.1 kHz the first block ends at 3000 * 0.91875 = 2756.25 source samples, so this one
    // starts a quarter of the way between two samples. Losing that fraction would show as a step
    // in the ramp.
    device.RenderBlock(3000);
    const double ratio = double(r.rate) / 48000.0;
    ASSERT_EQ(capture.mChannels.size(), 2u);
    for (size_t j = 0; j < 6000; j += 97) {
      // At 24 kHz the ratio is 0.5, so j = 97 expects 548.5, halfway between two source samples.
      const double expected = 500.0 + double(j) * ratio;  // the ramp, read between its samples
      EXPECT_NEAR(capture.mChannels[0][j], expected, 1e-2) << r.what << " " << j;
      EXPECT_EQ(capture.mChannels[1][j], capture.mChannels[0][j]) << r.what << " " << j;
    }
    // The position counts whole source samples: at 44.1 kHz, 6000 * 0.91875 = 5512.5 gives 500 +
    // 5512 = 6012.
    EXPECT_EQ(stream->GetPosition(), 500 + int64_t(std::floor(6000 * ratio))) << r.what;
    // Without this the next row would hear this stream mixed into its own.
    device.UnregisterPlaybackStream(stream);
  }
}

// The sink changes the stream list, starts the device and replaces itself from inside a block. A
// renderer that held a lock needed by these calls while calling the sink would deadlock here.
TEST_F(DeviceTest, ASinkMayCallBackIntoTheDevice) {
  auto stream = Add(PlayingStream());
  boost::intrusive_ptr<RampAudioStream> other = PlayingStream();
  int calls = 0;
  int64_t nested = -1;
  device.SetCaptureSink([&](const float* const*, int64_t, int64_t, int64_t) {
    ++calls;
    nested = device.RenderBlock(64);  // refused: no block within a block
    EXPECT_TRUE(device.RegisterPlaybackStream(other));
    device.UnregisterPlaybackStream(other);
    device.UnregisterPlaybackStream(stream);
    EXPECT_TRUE(device.StartDevice());
    // This replaces the function that is running, so it comes last: nothing captured by the lambda
    // is used afterwards.
    device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
  });
  EXPECT_EQ(device.RenderBlock(256), 256);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(device.GetRegisteredStreamCount(), 0u);
  // Renders with no stream and no sink left; the unchanged call count shows the removal took
  // effect.
  device.RenderBlock(256);
  EXPECT_EQ(calls, 1);  // the sink took itself away
}

// Three threads meet here: one renders and is held inside a pull, one unregisters the stream, and
// the test releases the pull once the stream has left the list.
TEST_F(DeviceTest, UnregisteringWaitsForThePullInProgressAndTheStreamOutlivesIt) {
  boost::intrusive_ptr<RampAudioStream> stream = PlayingStream();
  // Registered directly and not through Add, because the fixture's list would hold a further
  // reference and hide a stream that died too early.
  ASSERT_TRUE(device.RegisterPlaybackStream(stream));
  std::mutex m;
  std::condition_variable cv;
  bool inPull = false, release = false;
  std::atomic<bool> unregistered{false};
  // Starts as true, so the test also fails if the hook never gets as far as recording the value.
  bool unregisteredDuringPull = true;
  RampAudioStream* raw = stream.get();
  raw->mOnPull = [&] {
    std::unique_lock<std::mutex> lock(m);
    inPull = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    // Read while the pull is still in progress, after the release but before the hook returns.
    unregisteredDuringPull = unregistered.load();
  };
  std::thread render([&] { device.RenderBlock(256); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inPull; });
  }
  std::thread leaver([&, s = stream]() mutable {
    device.UnregisterPlaybackStream(s);
    unregistered.store(true);
  });
  stream.reset();  // the block and the leaver hold the only references now
  while (device.GetRegisteredStreamCount() != 0) std::this_thread::yield();
  {
    // The count is already 0 here, so unregistering has begun and taken the stream off the list
    // while the pull is still held.
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  }
  render.join();
  leaver.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_FALSE(unregisteredDuringPull);  // Unregister returned only after the pull
}

TEST_F(DeviceTest, CapturesToAWavFile) {
  auto stream = Add(PlayingStream());
  // The process id keeps test processes running side by side from writing the same file.
  const std::string path = "/tmp/vx-capture-" + std::to_string(getpid()) + ".wav";
  ASSERT_TRUE(device.SetCaptureFile(path));
  device.RenderBlock(1000);
  // The two blocks of different size must join without a gap, which frames 999 and 1000 check
  // below.
  device.RenderBlock(5000);
  ASSERT_TRUE(device.SetCaptureFile(""));  // complete once this returns
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  // 6000 frames of two 4-byte samples make 48000 bytes, which with the 44-byte header gives a file
  // of 48044.
  const size_t frames = 6000, dataBytes = frames * 2 * 4;
  ASSERT_EQ(bytes.size(), 44 + dataBytes);
  // Copies the bytes instead of casting, since the buffer promises no alignment for wider types.
  // WAV fields are little-endian, so this reading expects a host of the same byte order.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, &bytes[at], 2);
    return v;
  };
  EXPECT_EQ(std::string(&bytes[0], 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 48044 - 8 = 48036.
  EXPECT_EQ(u32(4), 36 + dataBytes);
  EXPECT_EQ(std::string(&bytes[8], 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 3);  // float samples
  EXPECT_EQ(u16(22), 2);
  EXPECT_EQ(u32(24), 48000u);
  // Bytes per second: 48000 frames of 8 bytes, or 384000.
  EXPECT_EQ(u32(28), 48000u * 8);
  EXPECT_EQ(u16(32), 8);
  EXPECT_EQ(u16(34), 32);
  EXPECT_EQ(std::string(&bytes[36], 4), "data");
  EXPECT_EQ(u32(40), dataBytes);
  for (size_t i : {size_t(0), size_t(999), size_t(1000), frames - 1}) {
    float left, right;
    std::memcpy(&left, &bytes[44 + i * 8], 4);
    std::memcpy(&right, &bytes[44 + i * 8 + 4], 4);
    EXPECT_EQ(left, float(i));
    EXPECT_EQ(right, -float(i));
  }
  EXPECT_FALSE(device.SetCaptureFile("/nonexistent-folder/capture.wav"));
}

// With manual rendering off, registering a stream starts the device, so the refusal must show in
// the result of the registration as well as of StartDevice.
TEST_F(DeviceTest, ADeviceThatRefusesToStartIsAFailure) {
  tovaudiodevice::SetCurrentDevice(tovaudiodevice::AudioDevicePtr(new RefusingDevice));
  device.SetManualRendering(false);
  TraceCapture trace("tovplayer:1");
  boost::intrusive_ptr<RampAudioStream> stream = PlayingStream();
  // Listed before registering, so TearDown unregisters it whatever the registration leaves behind.
  streams.push_back(stream);
  EXPECT_FALSE(device.RegisterPlaybackStream(stream));
  EXPECT_FALSE(device.StartDevice());
  EXPECT_FALSE(device.IsRunning());
  ASSERT_FALSE(trace.Messages("tovplayer").empty());
  EXPECT_EQ(trace.Messages("tovplayer")[0], "the audio device \"Refusing Output\" refused to start");

  tovaudiodevice::SetCurrentDevice(tovaudiodevice::AudioDevicePtr());  // no device at all
  EXPECT_FALSE(device.StartDevice());
  EXPECT_FALSE(device.CanBeRendered(48000.0f));
}
