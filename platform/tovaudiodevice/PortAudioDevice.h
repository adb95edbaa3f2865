// The machine's sound output through PortAudio: the default output device,
// or the one of a given name, as an AudioDevice. Its stream is opened when
// the device is made (so a device that cannot play is never made) and
// started and stopped with the device; PortAudio's callback thread calls the
// render procedure with planar float channels.
//
// Held through AudioDevicePtr; any thread. mMutex guards the stream's
// start and stop; the procedure is set before the stream starts and read
// only by the callback.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "tovaudiodevice/AudioDevice.h"

namespace tovaudiodevice {

class PortAudioDevice : public AudioDevice {
 public:
  // Samples of one callback, asked of PortAudio.
  static constexpr int32_t kFramesPerBuffer = 512;

  // The output device called `name` (the default output when empty), with
  // its stream open. Empty, with a trace saying why, when PortAudio finds no
  // such device or the stream does not open.
  static AudioDevicePtr Open(const std::string& name);
  ~PortAudioDevice() override;

  bool IsVirtual() const override { return false; }
  // False, with a trace, when PortAudio refuses to start the stream.
  bool Start(const RenderProc& proc) override;
  void Stop() override;
  bool IsStarted() const override { return mRunning.load(); }

 private:
  friend struct PortAudioCallback;
  PortAudioDevice(std::string name, int32_t channels, float sampleRate, void* stream);
  // One callback's output: `frames` samples of every channel.
  int Render(float* const* channels, unsigned long frames);

  void* mStream;  // the PortAudio stream, open from construction to destruction
  RenderProc mProc;
  std::mutex mMutex;
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mEndRequested{false};  // a stop asked for on the callback thread
  std::atomic<std::thread::id> mCallbackThread{};
};

}  // namespace tovaudiodevice
