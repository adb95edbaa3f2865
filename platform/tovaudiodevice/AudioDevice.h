// The audio device framework: the current output device and what plays
// through it. A device has a name, a channel count, a sample rate and an I/O
// block size; once started it calls its render procedure for every block it
// puts out, on its own render thread.
//
// AudioDevice itself is the virtual output: no hardware behind it, its own
// thread ("tovaudiodevice output") asks for block after block, paced at the
// device's rate in real time or as fast as it can. PortAudioDevice puts the
// machine's sound output behind the same operations.
//
// The current device is chosen by VISTARIX_AUDIO_OUTPUT: "virtual" (the
// default), "none" (no device), "portaudio" (the default output of the
// machine) or "portaudio:NAME" (the output device called NAME). A PortAudio
// output that does not open leaves the virtual device current, with a trace.
//
// Devices are held through AudioDevicePtr; any thread. mThreadMutex guards
// the device thread; the started flag is atomic; the rest is set at
// construction.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace tovaudiodevice {

// Fills `frames` samples of each of the `numChannels` planar channels.
using RenderProc = boost::function<void(float* const* channels, int32_t numChannels, int64_t frames)>;

class AudioDevice {
 public:
  enum Pacing {
    kRealTime,     // one block per block duration
    kFreeRunning,  // block after block, as fast as the render procedure returns
  };
  static constexpr const char* kVirtualDeviceName = "Virtual Output";
  static constexpr const char* kOutputThreadName = "tovaudiodevice output";
  // The block of a device made with a block size of 0 or less.
  static constexpr int32_t kDefaultIOBlockSize = 512;

  AudioDevice(std::string name, int32_t channels, float sampleRate, int32_t ioBlockSize, Pacing pacing = kRealTime);
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;
  // Stops the device first.
  virtual ~AudioDevice();

  // Name and channel count of the device's stream `index` (only stream 0 exists).
  virtual std::string GetName(int index) const { return index == 0 ? mName : std::string(); }
  virtual int32_t GetChannelCount(int index) const { return index == 0 ? mChannels : 0; }
  virtual float GetSampleRate() const { return mSampleRate; }
  virtual int32_t GetIOBlockSize() const { return mIOBlockSize; }
  // True for a device with no hardware behind it.
  virtual bool IsVirtual() const { return true; }
  Pacing GetPacing() const { return mPacing; }

  // Starts calling `proc` for every block. False, with nothing called, when
  // the device refuses to start; true at once (the first procedure kept)
  // when it runs already.
  virtual bool Start(const RenderProc& proc);
  // Returns once the procedure is no longer called. On the render thread
  // itself it only asks that thread to end.
  virtual void Stop();
  virtual bool IsStarted() const { return mStarted.load(); }

 protected:
  std::string mName;
  int32_t mChannels;
  float mSampleRate;
  int32_t mIOBlockSize;

 private:
  void Run(RenderProc proc);

  const Pacing mPacing;
  std::atomic<bool> mStarted{false};
  std::mutex mThreadMutex;  // guards mThread
  std::thread mThread;
  std::mutex mWaitMutex;  // the real-time pause between blocks, cut short by Stop
  std::condition_variable mWait;
};
using AudioDevicePtr = boost::shared_ptr<AudioDevice>;

// The variable that chooses the current device.
constexpr const char* kOutputSettingVariable = "VISTARIX_AUDIO_OUTPUT";

// The device a setting names (see above); empty for "none".
AudioDevicePtr SelectOutputDevice(const std::string& setting);

// The current output device, chosen from VISTARIX_AUDIO_OUTPUT at the first
// call; empty when there is none.
AudioDevicePtr GetCurrentDevice();
// Replaces the current device (an empty pointer: no device).
void SetCurrentDevice(const AudioDevicePtr& device);
// Chooses the current device from VISTARIX_AUDIO_OUTPUT again.
void ResetCurrentDevice();

}  // namespace tovaudiodevice
