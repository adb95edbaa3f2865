/*
 * Plays a render procedure from a thread paced by the steady clock, and keeps the process's one
 * current output device. Start launches Run, which calls the procedure block after block until
 * Stop clears mStarted, cuts the pause short and joins the thread. The functions that get, set and
 * reset the current device share one pointer, reached through Current with Mutex held.
 */
#include "tovaudiodevice/AudioDevice.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include "tovaudiodevice/PortAudioDevice.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"

namespace tovaudiodevice {

AudioDevice::AudioDevice(std::string name, int32_t channels, float sampleRate, int32_t ioBlockSize, Pacing pacing)
    : mName(std::move(name)),
      mChannels(channels),
      mSampleRate(sampleRate),
      mIOBlockSize(ioBlockSize > 0 ? ioBlockSize : kDefaultIOBlockSize),
      mPacing(pacing) {}

AudioDevice::~AudioDevice() { AudioDevice::Stop(); }

bool AudioDevice::Start(const RenderProc& proc) {
  std::lock_guard<std::mutex> lock(mThreadMutex);
  if (mStarted.load()) return true;
  if (!proc) return false;
  if (mThread.joinable()) mThread.join();  // a thread that was told to end from within
  // Set before the thread exists: Run could otherwise find the flag false and leave at once.
  mStarted.store(true);
  mThread = std::thread([this, proc] { Run(proc); });
  return true;
}

void AudioDevice::Stop() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    mStarted.store(false);
    {
      // Run tests the flag under mWaitMutex, so this wake-up cannot fall between its test and its
      // sleep and be lost.
      std::lock_guard<std::mutex> wait(mWaitMutex);
      mWait.notify_all();
    }
    // The render thread cannot wait for its own end: it sees the flag and leaves.
    if (!mThread.joinable() || mThread.get_id() == std::this_thread::get_id()) return;
    // Joined only after mThreadMutex is released, so a render procedure that calls Stop meanwhile
    // can take the mutex and return.
    finished.swap(mThread);
  }
  finished.join();
}

void AudioDevice::Run(RenderProc proc) {
  tovcore::threads::SetCurrentThreadName(kOutputThreadName);
  const int32_t channels = mChannels > 0 ? mChannels : 0;
  const int64_t block = mIOBlockSize;
  // Allocated once for the run: the render thread allocates nothing per block.
  std::vector<float> samples(size_t(channels) * size_t(block), 0.0f);
  std::vector<float*> pointers(static_cast<size_t>(channels), nullptr);
  for (int32_t c = 0; c < channels; ++c) pointers[size_t(c)] = samples.data() + size_t(c) * size_t(block);
  using Clock = std::chrono::steady_clock;
  // 512 frames at 48000 Hz give about 10.7 ms; a rate of 0 or less gives 10 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(mSampleRate > 0.0f ? double(block) / double(mSampleRate) : 0.01));
  auto due = Clock::now();
  while (mStarted.load()) {
    // An exception leaving the thread's function would end the process; caught here, it costs one
    // block.
    try {
      proc(pointers.data(), channels, block);
    } catch (const std::exception& e) {
      TOV_TRACE("tovaudiodevice", 3, "render procedure threw: " << e.what());
    } catch (...) {
      TOV_TRACE("tovaudiodevice", 3, "render procedure threw");
    }
    if (mPacing == kFreeRunning) continue;
    // Counted from the previous deadline, not from now, so rendering time does not add up as
    // drift. A lag of up to one second is made up by blocks without a pause.
    due += period;
    const auto now = Clock::now();
    if (due > now) {
      std::unique_lock<std::mutex> lock(mWaitMutex);
      mWait.wait_until(lock, due, [this] { return !mStarted.load(); });
    } else if (now - due > std::chrono::seconds(1)) {
      due = now;  // far behind (a stall): do not race to catch up
    }
  }
}

namespace {

std::mutex& Mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

AudioDevicePtr MakeVirtualDevice() {
  return AudioDevicePtr(
      new AudioDevice(AudioDevice::kVirtualDeviceName, 2, 48000.0f, AudioDevice::kDefaultIOBlockSize));
}

AudioDevicePtr SelectFromEnvironment() {
  const char* setting = std::getenv(kOutputSettingVariable);
  return SelectOutputDevice(setting ? setting : "");
}

// Chosen at the first look-up: the setting may open a sound device, which
// nothing should do before someone asks for a device.
AudioDevicePtr& Current(bool* chosen) {
  static AudioDevicePtr* d = new AudioDevicePtr;
  static bool* isChosen = new bool(false);
  // Reports the state before this call. Any access then counts as the choice, so a device set
  // first is not replaced by the environment's.
  if (chosen) *chosen = *isChosen;
  *isChosen = true;
  return *d;
}

}  // namespace

AudioDevicePtr SelectOutputDevice(const std::string& setting) {
  if (setting.empty() || setting == "virtual") return MakeVirtualDevice();
  if (setting == "none") return AudioDevicePtr();
  const std::string kPortAudio = "portaudio";
  // The word must end here or go on with a colon: "portaudio2" falls through to the virtual
  // device.
  if (setting.compare(0, kPortAudio.size(), kPortAudio) == 0 &&
      (setting.size() == kPortAudio.size() || setting[kPortAudio.size()] == ':')) {
    // "portaudio:USB" gives "USB"; "portaudio" and "portaudio:" both give an empty name, the
    // default output.
    const std::string name = setting.size() > kPortAudio.size() ? setting.substr(kPortAudio.size() + 1) : "";
    if (AudioDevicePtr device = PortAudioDevice::Open(name)) return device;
    TOV_TRACE("tovaudiodevice", 2,
              "no PortAudio output " << (name.empty() ? "device" : "\"" + name + "\"")
                                     << " opened; the virtual output plays instead (no sound)");
    return MakeVirtualDevice();
  }
  TOV_TRACE("tovaudiodevice", 2,
            kOutputSettingVariable << "=\"" << setting << "\" is not an output; the virtual output plays instead");
  return MakeVirtualDevice();
}

AudioDevicePtr GetCurrentDevice() {
  std::lock_guard<std::mutex> lock(Mutex());
  bool chosen = false;
  AudioDevicePtr& current = Current(&chosen);
  // Chosen with the lock held, so threads racing for the first look-up get the same device.
  if (!chosen) current = SelectFromEnvironment();
  return current;
}

void SetCurrentDevice(const AudioDevicePtr& device) {
  std::lock_guard<std::mutex> lock(Mutex());
  Current(nullptr) = device;
}

void ResetCurrentDevice() {
  AudioDevicePtr next = SelectFromEnvironment();
  AudioDevicePtr previous;  // let go outside the lock: a device may stop a thread
  std::lock_guard<std::mutex> lock(Mutex());
  previous.swap(Current(nullptr));
  Current(nullptr) = next;
}

}  // namespace tovaudiodevice
