// The media link's opened sources and their renderers.
//
// A Source describes one opened medium and makes renderers for it. Every
// answer (renderers, rendered frames and audio blocks, metadata) arrives
// later on one of the link threads, never inside the call that asked for it;
// calls on a source or renderer may raise LinkError. Sources and renderers
// are shared: any thread may call them, each keeps what it needs alive.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/BinaryReference.h"
#include "corvane/MediaLink.h"
#include "corvane/RenderOptions.h"
#include "corvane/SourceInfo.h"
#include "tovcore/Guid.h"

namespace corvane {

// A frame block (128-byte version-6 frame header, then the pixels) or an
// audio block, the request's GUID and 0; or an empty block and a non-zero
// status (1 when the link failed).
using RenderDone =
    boost::function<void(const tovcore::utility::Guid& request, processcoordination::BinaryReferencePtr, int32_t)>;

class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  // The frame shown at `time` (seconds of the source's own time), in the
  // first pixel format of the options the renderer can make (8-bit BGRA
  // when none), at the options' bounds (the source's frame size when 0 x 0)
  // divided by the downsample factors.
  virtual void RenderVideo(const RenderDone& done, const tovcore::utility::Guid& request, const RationalTime& time) = 0;
  // The request's answer is no longer wanted; it may still come.
  virtual void CancelVideoRender(const tovcore::utility::Guid& request) = 0;
  const VideoRenderOptions& GetOptions() const { return mOptions; }

 protected:
  explicit VideoRenderer(const VideoRenderOptions& options) : mOptions(options) {}
  VideoRenderOptions mOptions;
};
using VideoRendererPtr = boost::shared_ptr<VideoRenderer>;

// Samples a second of a sample duration in ticks (0 when unset or not positive).
uint32_t SampleRateHz(const tovmediatypes::FrameRate& sampleTicks);

class AudioRenderer {
 public:
  virtual ~AudioRenderer() = default;
  // GetRequestSize() sample frames from `time` on, interleaved 32-bit floats
  // (frame-major) at the options' sample rate and channel count: a block of
  // request size x channels x 4 bytes. Past the end of the medium the block
  // holds silence.
  virtual void RenderAudioAtTime(const RenderDone& done, const tovcore::utility::Guid& request,
                                 const RationalTime& time) = 0;
  // The renderer's next block: GetRequestSize() sample frames from where
  // the previous RenderAudio ended (the start time's sample at first),
  // published by the renderer under `request` before `done` is called:
  // the block, complete, or generation error -6 (cancelled) or -1 (any
  // other failure). `done` gets no block, only the status (0 when the
  // block is there). A cancelled request may never call `done`.
  virtual void RenderAudio(const RenderDone& done, const tovcore::utility::Guid& request);
  // The request's answer is no longer wanted; it may still come.
  virtual void CancelAudioRender(const tovcore::utility::Guid& request) = 0;
  const AudioRenderOptions& GetOptions() const { return mOptions; }
  uint32_t GetRequestSize() const { return mRequestSize; }
  const RationalTime& GetStartTime() const { return mStart; }
  // Sample frames a second of the options (0 when the rate is unset).
  uint32_t GetSampleRateHz() const { return SampleRateHz(mOptions.GetSampleRate()); }
  uint32_t GetChannelCount() const { return uint32_t(mOptions.GetAudioChannelLayout().size()); }

 protected:
  AudioRenderer(const AudioRenderOptions& options, const RationalTime& start, uint32_t requestSize)
      : mOptions(options), mStart(start), mRequestSize(requestSize) {}
  AudioRenderOptions mOptions;
  RationalTime mStart;
  uint32_t mRequestSize;

 private:
  std::mutex mNextMutex;
  int64_t mNextBlock = 0;  // of RenderAudio, under mNextMutex
};
using AudioRendererPtr = boost::shared_ptr<AudioRenderer>;

class Source {
 public:
  using VideoRendererCallback = boost::function<void(ConnectionStatus, VideoRendererPtr)>;
  using AudioRendererCallback = boost::function<void(ConnectionStatus, AudioRendererPtr)>;
  // Status 0 and the metadata text (XMP, UTF-8), or 1 and no text.
  using XMPCallback = boost::function<void(ConnectionStatus, const std::string&)>;

  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool HasVideo() const { return mInfo.mHasVideo; }
  bool HasAudio() const { return mInfo.mHasAudio; }
  // Origin and size; the size is the frame size in pixels.
  const tovcore::geom::RectT<int>& GetFrameSize() const { return mInfo.mFrameSize; }
  const std::u16string& GetName() const { return mInfo.mName; }
  const SourceInfo& GetSourceInfo() const { return mInfo; }
  // The formats the medium decodes to most cheaply, best first.
  const std::vector<tovmediatypes::PixelFormat>& GetNativePixelFormats() const { return mInfo.mPixelFormatList; }
  int32_t GetNativeFieldType() const { return mInfo.mNativeFieldType; }
  // Ticks of one sample.
  const tovmediatypes::FrameRate& GetAudioSampleRate() const { return mInfo.mAudioSampleRate; }
  const std::vector<tovmediatypes::AudioChannelDescription>& GetAudioChannelLayout() const {
    return mInfo.mAudioChannelLayout;
  }
  const RationalTime& GetDuration() const { return mInfo.mDuration; }

  // One later answer: status 0 with the renderer, or 1 and none (a source
  // without video or audio, options the link cannot serve, a lost link).
  virtual void GetVideoRenderer(const VideoRendererCallback& callback, const VideoRenderOptions& options) = 0;
  virtual void GetAudioRenderer(const AudioRendererCallback& callback, const AudioRenderOptions& options,
                                const RationalTime& start, uint32_t requestSize) = 0;
  virtual void RenderXMP(const RationalTime& start, const RationalTime& end, const XMPCallback& callback) = 0;

 protected:
  explicit Source(const SourceInfo& info) : mInfo(info) {}
  SourceInfo mInfo;
};
using SourcePtr = boost::shared_ptr<Source>;

}  // namespace corvane
