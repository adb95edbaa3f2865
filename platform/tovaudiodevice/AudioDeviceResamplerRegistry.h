// The audio device framework's choice of sample-rate converter, named by a
// four-character code ('lin ' = 0x6C696E20 is linear interpolation).
#pragma once
#include <cstdint>
#include <mutex>

namespace tovaudiodevice {

// One per process (GetInstance). Any thread: mMutex guards the selected
// code and the selection count.
class AudioDeviceResamplerRegistry {
 public:
  static constexpr uint32_t kLinear = 0x6C696E20;  // 'lin '

  static AudioDeviceResamplerRegistry& GetInstance();
  void SetResamplerToUse(uint32_t fourCC);
  // The selected code; linear until something else is selected.
  uint32_t GetResamplerToUse() const;
  // How many times a resampler was selected (diagnostics, tests).
  int GetSelectionCount() const;

 private:
  AudioDeviceResamplerRegistry() = default;
  mutable std::mutex mMutex;
  uint32_t mSelected = kLinear;
  int mSelections = 0;
};

}  // namespace tovaudiodevice
