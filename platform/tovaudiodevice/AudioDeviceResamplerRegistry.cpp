/*
 * Keeps the selected converter code and a count of selections behind one lock, in a single
 * registry that is created at first use and never destroyed.
 */
#include "tovaudiodevice/AudioDeviceResamplerRegistry.h"

namespace tovaudiodevice {

AudioDeviceResamplerRegistry& AudioDeviceResamplerRegistry::GetInstance() {
  static AudioDeviceResamplerRegistry* registry = new AudioDeviceResamplerRegistry;
  return *registry;
}

void AudioDeviceResamplerRegistry::SetResamplerToUse(uint32_t fourCC) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSelected = fourCC;
  // Selecting the same code again counts too.
  ++mSelections;
}

uint32_t AudioDeviceResamplerRegistry::GetResamplerToUse() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSelected;
}

int AudioDeviceResamplerRegistry::GetSelectionCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSelections;
}

}  // namespace tovaudiodevice
