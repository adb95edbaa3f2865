/*
 * Opens a PortAudio output stream and feeds it from the render procedure, on PortAudio's callback
 * thread. Open prepares the stream, Start hands over the procedure and sets the stream going, and
 * Stop either waits for the callback to end or, called from within it, asks Render to finish the
 * stream. Render takes no lock: mProc changes only while the stream is stopped.
 */
#include "tovaudiodevice/PortAudioDevice.h"

#include <portaudio.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "tovcore/Trace.h"

namespace tovaudiodevice {

struct PortAudioCallback {
  static int Call(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags, void* self) {
    return static_cast<PortAudioDevice*>(self)->Render(static_cast<float* const*>(output), frames);
  }
};

AudioDevicePtr PortAudioDevice::Open(const std::string& name) {
  // Each successful Pa_Initialize needs its own Pa_Terminate: the early return below makes the
  // call itself, later ones leave it to the device's destructor.
  const PaError initialized = Pa_Initialize();
  if (initialized != paNoError) {
    TOV_TRACE("tovaudiodevice", 2, "PortAudio did not start: " << Pa_GetErrorText(initialized));
    return AudioDevicePtr();
  }
  PaDeviceIndex index = paNoDevice;
  if (name.empty()) {
    index = Pa_GetDefaultOutputDevice();
  } else {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // The name must match exactly; of several outputs with the same name the first is taken.
    for (PaDeviceIndex i = 0; i < count && index == paNoDevice; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info && info->maxOutputChannels > 0 && info->name && name == info->name) index = i;
    }
  }
  // paNoDevice is negative, so a missing default output and an unmatched name both end in the
  // refusal below.
  const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
  if (!info || info->maxOutputChannels < 1) {
    TOV_TRACE("tovaudiodevice", 2,
              "PortAudio has no output device" << (name.empty() ? std::string() : " called \"" + name + "\""));
    Pa_Terminate();
    return AudioDevicePtr();
  }
  // An output with 8 channels is opened with 2, a mono one with 1.
  const int32_t channels = std::min(2, info->maxOutputChannels);
  // The device owns one PortAudio initialisation from here on, and the stream once it is open.
  boost::shared_ptr<PortAudioDevice> device(
      new PortAudioDevice(info->name ? info->name : "", channels, float(info->defaultSampleRate), nullptr));
  PaStreamParameters output;
  std::memset(&output, 0, sizeof output);
  output.device = index;
  output.channelCount = channels;
  // Non-interleaved, so the callback receives an array of channel pointers, the layout RenderProc
  // takes.
  output.sampleFormat = paFloat32 | paNonInterleaved;
  output.suggestedLatency = info->defaultHighOutputLatency;
  PaStream* stream = nullptr;
  const PaError opened = Pa_OpenStream(&stream, nullptr, &output, info->defaultSampleRate, kFramesPerBuffer, paNoFlag,
                                       &PortAudioCallback::Call, device.get());
  if (opened != paNoError) {
    TOV_TRACE("tovaudiodevice", 2,
              "PortAudio output \"" << device->mName << "\" did not open: " << Pa_GetErrorText(opened));
    return AudioDevicePtr();
  }
  device->mStream = stream;
  TOV_TRACE("tovaudiodevice", 5,
            "PortAudio output \"" << device->mName << "\", " << channels << " channels at " << device->mSampleRate);
  return device;
}

PortAudioDevice::PortAudioDevice(std::string name, int32_t channels, float sampleRate, void* stream)
    : AudioDevice(std::move(name), channels, sampleRate, kFramesPerBuffer), mStream(stream) {}

PortAudioDevice::~PortAudioDevice() {
  PortAudioDevice::Stop();
  // The stream holds a raw pointer to this device and needs PortAudio initialised, so it is closed
  // before both go.
  if (mStream) Pa_CloseStream(static_cast<PaStream*>(mStream));
  Pa_Terminate();
}

bool PortAudioDevice::Start(const RenderProc& proc) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mRunning.load()) return true;
  if (!proc || !mStream) return false;
  PaStream* stream = static_cast<PaStream*>(mStream);
  // A stream that ended from within its callback is done but not stopped yet.
  if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);
  // Both are set before Pa_StartStream, as the callback may run before that call returns.
  mProc = proc;
  mEndRequested.store(false);
  const PaError started = Pa_StartStream(stream);
  if (started != paNoError) {
    TOV_TRACE("tovaudiodevice", 1,
              "PortAudio output \"" << mName << "\" refused to start: " << Pa_GetErrorText(started));
    mProc.clear();
    return false;
  }
  mRunning.store(true);
  return true;
}

void PortAudioDevice::Stop() {
  // Tested before mMutex is taken: another thread may hold it in Pa_StopStream, waiting for this
  // very callback to return.
  if (mCallbackThread.load() == std::this_thread::get_id()) {
    // The callback cannot wait for its own end: it finishes the stream instead.
    mEndRequested.store(true);
    mRunning.store(false);
    return;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mStream) return;
  PaStream* stream = static_cast<PaStream*>(mStream);
  if (Pa_IsStreamStopped(stream) == 0) Pa_StopStream(stream);  // returns once no callback runs
  mRunning.store(false);
  // Cleared only now that no callback can be using it.
  mProc.clear();
}

int PortAudioDevice::Render(float* const* channels, unsigned long frames) {
  mCallbackThread.store(std::this_thread::get_id());
  bool rendered = false;
  if (!mEndRequested.load() && mProc) {
    try {
      mProc(channels, mChannels, int64_t(frames));
      rendered = true;
    } catch (const std::exception& e) {
      TOV_TRACE("tovaudiodevice", 3, "render procedure threw: " << e.what());
    } catch (...) {
      TOV_TRACE("tovaudiodevice", 3, "render procedure threw");
    }
  }
  // Silence replaces the whole block, including whatever a procedure wrote before it threw.
  if (!rendered)
    for (int32_t c = 0; c < mChannels; ++c) std::fill(channels[c], channels[c] + frames, 0.0f);
  // A procedure that calls Stop still has its current block played; paComplete then ends the
  // stream.
  return mEndRequested.load() ? paComplete : paContinue;
}

}  // namespace tovaudiodevice
