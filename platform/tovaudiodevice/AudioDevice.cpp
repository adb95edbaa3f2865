#include "tovaudiodevice/AudioDevice.h"

#include <mutex>

namespace tovaudiodevice {
namespace {

std::mutex& Mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

AudioDevicePtr MakeVirtualDevice() { return AudioDevicePtr(new AudioDevice("Virtual Output", 2, 48000.0f, 512)); }

AudioDevicePtr& Current() {
  static AudioDevicePtr* d = new AudioDevicePtr(MakeVirtualDevice());
  return *d;
}

}  // namespace

AudioDevicePtr GetCurrentDevice() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Current();
}

void SetCurrentDevice(const AudioDevicePtr& device) {
  std::lock_guard<std::mutex> lock(Mutex());
  Current() = device;
}

void ResetCurrentDevice() {
  std::lock_guard<std::mutex> lock(Mutex());
  Current() = MakeVirtualDevice();
}

}  // namespace tovaudiodevice
