// The audio device framework's view of the current output device. This
// stand-in offers a virtual output device ("Virtual Output", 2 channels,
// 48000 Hz, blocks of 512 frames); a test may replace it or switch it off.
#pragma once
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace tovaudiodevice {

class AudioDevice {
 public:
  AudioDevice(std::string name, int32_t channels, float sampleRate, int32_t ioBlockSize)
      : mName(std::move(name)), mChannels(channels), mSampleRate(sampleRate), mIOBlockSize(ioBlockSize) {}
  virtual ~AudioDevice() = default;
  // Name and channel count of the device's stream `index` (only stream 0 exists).
  virtual std::string GetName(int index) const { return index == 0 ? mName : std::string(); }
  virtual int32_t GetChannelCount(int index) const { return index == 0 ? mChannels : 0; }
  virtual float GetSampleRate() const { return mSampleRate; }
  virtual int32_t GetIOBlockSize() const { return mIOBlockSize; }

 private:
  std::string mName;
  int32_t mChannels;
  float mSampleRate;
  int32_t mIOBlockSize;
};
using AudioDevicePtr = boost::shared_ptr<AudioDevice>;

// The current output device; empty when there is none.
AudioDevicePtr GetCurrentDevice();
// Replaces the current device (an empty pointer: no device).
void SetCurrentDevice(const AudioDevicePtr& device);
// Puts the virtual output device back as the current one.
void ResetCurrentDevice();

}  // namespace tovaudiodevice
