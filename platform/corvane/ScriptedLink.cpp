// The scripted media link: sources described by the test control's script,
// synthetic frames and a deterministic tone, and the script's faults.
#include <cmath>
#include <cstring>
#include <set>

#include <boost/enable_shared_from_this.hpp>

#include "corvane/FrameBlock.h"
#include "corvane/LinkState.h"
#include "corvane/MediaSource.h"
#include "corvane/ProcessCoordination.h"

namespace corvane {
namespace {

using testcontrol::Fault;
using testcontrol::SourceSpec;
using tovcore::utility::Guid;

// The member pointer picks which request's fault to read. It is returned by value, so a request
// keeps the fault that held when it was made, even if the script changes before the answer runs.
Fault ScriptedFault(Fault testcontrol::Script::*which) {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  return detail::ScriptLocked().*which;
}

// Runs the answer as the fault says: later on a link thread, after the
// source gate; never for kNoAnswer. kLinkError raises here, in the call.
void Answer(const Fault& fault, const std::string& what, const tovcore::threads::Task& task) {
  // Thrown in the caller's own thread before anything is queued, so the callback is not run as
  // well.
  if (fault.kind == Fault::kLinkError) throw LinkError("scripted link error: " + what, fault.code);
  if (fault.kind == Fault::kNoAnswer) return;
  // An offline fault is queued like a normal answer; where it needs its own reply, the task tests
  // for it. The gate is passed on the link thread, so a closed gate holds up the answer and not
  // the caller.
  detail::PostOnLinkThread(
      fault.thread,
      [task] {
        testcontrol::SourceGate().PassThrough();
        task();
      },
      fault.delayMs);
}

// Requests cancelled before their answer ran: the answer is dropped.
class CancelSet {
 public:
  // Has its own mutex because cancels arrive on the caller's thread while Take runs on a link
  // thread.
  void Add(const Guid& g) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled.insert(g);
  }
  // Looks up and removes in one step, so a cancel is used up by the one answer it drops.
  bool Take(const Guid& g) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled.erase(g) != 0;
  }

 private:
  std::mutex mMutex;
  std::set<Guid> mCancelled;
};

int64_t FloorFrames(const RationalTime& t, int64_t frameTicks) {
  if (frameTicks <= 0) return 0;
  const __int128 num = __int128(t.numerator()) * tovmediatypes::kTicksPerSecond;
  const __int128 den = __int128(t.denominator()) * frameTicks;
  __int128 q = num / den;
  if ((num % den != 0) && ((num < 0) != (den < 0))) --q;
  return int64_t(q);
}

// Called first in each render request, so a request counts even if its fault throws or leaves it
// unanswered.
void CountRender() {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  ++detail::CountersLocked().renderRequests;
}
void CountCancel() {
  std::lock_guard<std::mutex> lock(detail::StateMutex());
  ++detail::CountersLocked().cancelRequests;
}

// Must be owned by a boost::shared_ptr: each queued answer holds a strong pointer, so the renderer
// lives until its last answer has run, even if the client lets go of it.
class ScriptedVideoRenderer : public VideoRenderer, public boost::enable_shared_from_this<ScriptedVideoRenderer> {
 public:
  ScriptedVideoRenderer(const VideoRenderOptions& options, const SourceSpec& spec)
      : VideoRenderer(options), mSpec(spec) {}

  void RenderVideo(const RenderDone& done, const Guid& request, const RationalTime& time) override {
    CountRender();
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      detail::CountersLocked().lastVideoRenderFormats = mOptions.GetPixelFormats();
    }
    const Fault fault = ScriptedFault(&testcontrol::Script::renderVideo);
    boost::shared_ptr<ScriptedVideoRenderer> self = shared_from_this();
    Answer(fault, "RenderVideo", [self, done, request, time, fault] {
      // Tested when the answer runs, after delay and gate, so a cancel counts up to that moment. A
      // cancelled request gets no call of done at all.
      if (self->mCancelled.Take(request)) return;
      // A fault code of 0 is turned into 1, because 0 is the result that goes with a rendered
      // block.
      if (fault.kind == Fault::kOffline)
        return done(request, processcoordination::BinaryReferencePtr(), fault.code ? fault.code : 1);
      processcoordination::BinaryReferencePtr block = self->MakeFrame(time);
      done(request, block, block ? 0 : 1);
    });
  }
  void CancelVideoRender(const Guid& request) override {
    CountCancel();
    // Takes nothing off the queue; the id is noted, and the pending answer drops itself.
    mCancelled.Add(request);
  }

 private:
  // Builds one block: the frame header, then pixels filled with a single byte value, with a stamp
  // over the first 20. Returns null when the layout cannot be computed or no memory is given,
  // which the caller reports as result 1.
  processcoordination::BinaryReferencePtr MakeFrame(const RationalTime& time) const {
    int32_t w, h;
    RenderedFrameSize(mSpec.width, mSpec.height, mOptions.GetBounds(), mOptions.GetDownsampleFactor(), w, h);
    FrameLayout layout;
    if (!ComputeFrameLayout(ChooseRenderFormat(mOptions.GetPixelFormats()), w, h, layout)) return nullptr;
    processcoordination::WritableBinaryReferencePtr block;
    if (!processcoordination::GetWritableBinaryData(FrameBlockBytes(layout), block)) return nullptr;
    auto* base = static_cast<uint8_t*>(block->MapIntoCurrentProcess());
    WriteFrameBlockHeader(base, layout, tovmediatypes::PixelAspectRatio(1, 1), mSpec.fieldType);
    const int64_t n = FloorFrames(time, mSpec.frameTicks);
    uint8_t* pixels = base + tovmediatypes::VideoFrameHeader::kSize;
    // The fill is the low byte of the frame number, so neighbouring frames differ: frame 300 is
    // filled with 44.
    std::memset(pixels, int(n & 0xFF), size_t(layout.pixelBytes));
    const uint32_t frame = uint32_t(n);
    const int64_t num = time.numerator(), den = time.denominator();
    // The stamp is the frame number at byte 0, the numerator at 4 and the denominator at 12.
    // ReadSyntheticStamp reads these same offsets, so change both together. It must follow the
    // fill, which would wipe it out. memcpy avoids unaligned 8-byte stores.
    std::memcpy(pixels, &frame, 4);
    std::memcpy(pixels + 4, &num, 8);
    std::memcpy(pixels + 12, &den, 8);
    return block;
  }

  SourceSpec mSpec;
  CancelSet mCancelled;
};

// Follows the video renderer's scheme: answers hold the renderer alive, and a cancel drops the
// answer without calling done.
class ScriptedAudioRenderer : public AudioRenderer, public boost::enable_shared_from_this<ScriptedAudioRenderer> {
 public:
  ScriptedAudioRenderer(const AudioRenderOptions& options, const RationalTime& start, uint32_t requestSize)
      : AudioRenderer(options, start, requestSize) {}

  void RenderAudioAtTime(const RenderDone& done, const Guid& request, const RationalTime& time) override {
    CountRender();
    const Fault fault = ScriptedFault(&testcontrol::Script::renderAudio);
    boost::shared_ptr<ScriptedAudioRenderer> self = shared_from_this();
    Answer(fault, "RenderAudioAtTime", [self, done, request, time, fault] {
      if (self->mCancelled.Take(request)) return;
      if (fault.kind == Fault::kOffline)
        return done(request, processcoordination::BinaryReferencePtr(), fault.code ? fault.code : 1);
      processcoordination::BinaryReferencePtr block = self->MakeBlock(time);
      done(request, block, block ? 0 : 1);
    });
  }
  void CancelAudioRender(const Guid& request) override {
    CountCancel();
    mCancelled.Add(request);
  }

 private:
  processcoordination::BinaryReferencePtr MakeBlock(const RationalTime& time) const {
    const uint32_t rate = GetSampleRateHz(), channels = GetChannelCount();
    // Counted in 64 bits so that size times channels cannot wrap: 1024 samples of 2 channels make
    // 2048 floats, 8192 bytes.
    const uint64_t floats = uint64_t(mRequestSize) * channels;
    processcoordination::WritableBinaryReferencePtr block;
    if (!processcoordination::GetWritableBinaryData(floats * 4, block)) return nullptr;
    auto* out = static_cast<float*>(block->MapIntoCurrentProcess());
    // Rounds to the nearest sample, so a time that is slightly off in floating point still lands
    // on its sample: 1/7 s at 48000 Hz is 6857.14 and gives 6857. Times before zero start at
    // sample 0.
    const double first = std::floor(boost::rational_cast<double>(time) * rate + 0.5);
    const uint64_t start = first > 0 ? uint64_t(first) : 0;
    // Channels are interleaved sample by sample. The tone depends on the absolute sample index and
    // not on the block, so blocks requested back to back join without a jump.
    for (uint32_t i = 0; i < mRequestSize; ++i)
      for (uint32_t c = 0; c < channels; ++c)
        out[uint64_t(i) * channels + c] = testcontrol::ScriptedToneSample(start + i, c, rate);
    return block;
  }

  CancelSet mCancelled;
};

// Turns a scripted description into the info a client sees. The id is new on each call, so opening
// one path twice gives two sources with different ids. Fields of a missing video or audio part
// keep their defaults.
SourceInfo DescribeSpec(const std::u16string& path, const SourceSpec& spec) {
  SourceInfo info;
  info.mName = path;
  info.mMediaProducerDescription = spec.producer;
  info.mID = Guid::CreateUnique();
  info.mDuration = spec.duration;
  info.mHasVideo = spec.hasVideo;
  info.mHasAudio = spec.hasAudio;
  info.mIsMedia = true;
  if (spec.hasVideo) {
    info.mFrameSize = tovcore::geom::RectT<int>(0, 0, spec.width, spec.height);
    info.mFrameRate = tovmediatypes::FrameRate(spec.frameTicks);
    // A script that names no native formats gets 8-bit BGRA, so a video source has a non-empty
    // format list.
    info.mPixelFormatList = spec.nativeFormats.empty()
                                ? std::vector<tovmediatypes::PixelFormat>{tovmediatypes::kPixelFormat_BGRA_4444_8u}
                                : spec.nativeFormats;
    info.mFieldType = spec.fieldType;
    info.mNativeFieldType = spec.fieldType;
  }
  if (spec.hasAudio) {
    info.mAudioSampleRate = tovmediatypes::FrameRate(spec.sampleTicks);
    info.mAudioChannelLayout = spec.channels;
  }
  return info;
}

// Holds its own copy of the description, so later changes to the script do not reach a source that
// is already open.
class ScriptedSource : public Source, public boost::enable_shared_from_this<ScriptedSource> {
 public:
  ScriptedSource(const std::u16string& path, const SourceSpec& spec) : Source(DescribeSpec(path, spec)), mSpec(spec) {}

  void GetVideoRenderer(const VideoRendererCallback& callback, const VideoRenderOptions& options) override {
    const Fault fault = ScriptedFault(&testcontrol::Script::videoRenderer);
    VideoRendererPtr renderer;
    // Made only for a plain answer from a source with video. In the other cases that still answer,
    // the renderer stays null and the callback reports offline.
    if (mSpec.hasVideo && fault.kind == Fault::kAnswer) renderer.reset(new ScriptedVideoRenderer(options, mSpec));
    Answer(fault, "GetVideoRenderer",
           [callback, renderer] { callback(renderer ? kConnectionStatus_OK : kConnectionStatus_Offline, renderer); });
  }

  void GetAudioRenderer(const AudioRendererCallback& callback, const AudioRenderOptions& options,
                        const RationalTime& start, uint32_t requestSize) override {
    const Fault fault = ScriptedFault(&testcontrol::Script::audioRenderer);
    AudioRendererPtr renderer;
    if (mSpec.hasAudio && fault.kind == Fault::kAnswer) {
      renderer.reset(new ScriptedAudioRenderer(options, start, requestSize));
      // A renderer without a usable rate or channel is discarded, so the client hears offline and
      // does not get one whose blocks would be empty or silent.
      if (renderer->GetSampleRateHz() == 0 || renderer->GetChannelCount() == 0) renderer.reset();
    }
    Answer(fault, "GetAudioRenderer",
           [callback, renderer] { callback(renderer ? kConnectionStatus_OK : kConnectionStatus_Offline, renderer); });
  }

  // The two times are ignored: the same text answers every range. The text is copied into the
  // task, which therefore does not need the source to stay alive.
  void RenderXMP(const RationalTime&, const RationalTime&, const XMPCallback& callback) override {
    const Fault fault = ScriptedFault(&testcontrol::Script::xmp);
    const std::string text = mSpec.xmp;
    Answer(fault, "RenderXMP", [callback, text, fault] {
      if (fault.kind == Fault::kOffline) return callback(kConnectionStatus_Offline, std::string());
      callback(kConnectionStatus_OK, text);
    });
  }

 private:
  SourceSpec mSpec;
};

// Looks sources up in the script by full path and does not touch the file system.
class ScriptedOpener : public detail::SourceOpener {
 public:
  void OpenFile(const OpenFileCallback& callback, const tovcore::filesupport::File& file) override {
    const std::u16string path = file.GetFullPath();
    Fault fault;
    bool known;
    SourceSpec spec;
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      ++detail::CountersLocked().openRequests;
      const testcontrol::Script& s = detail::ScriptLocked();
      auto f = s.openByPath.find(path);
      // A fault scripted for this path replaces the general one entirely; the two are not merged.
      // Fault and source are read under one lock, so both come from the same state of the script.
      fault = f != s.openByPath.end() ? f->second : s.open;
      auto it = s.sources.find(path);
      known = it != s.sources.end();
      if (known) spec = it->second;
    }
    Answer(fault, "OpenFile", [callback, path, fault, known, spec] {
      // The scripted fault goes before the lookup result, so an offline path reports the fault's
      // own code and message even if the script has no such source.
      if (fault.kind == Fault::kOffline)
        return callback(kConnectionStatus_Offline, SourcePtr(), u"", fault.code, fault.message);
      if (!known)
        return callback(kConnectionStatus_Offline, SourcePtr(), u"", kOpenCode_Failed, u"no such medium: " + path);
      // The source is made when the answer runs, so a request that is never answered makes none.
      callback(kConnectionStatus_OK, SourcePtr(new ScriptedSource(path, spec)), u"", 0, u"");
    });
  }
};

}  // namespace

// Converts ticks per sample to samples per second, dropping any fraction. Unset, zero or negative
// ticks give 0, which also keeps the division from a zero divisor; callers must treat 0 as no
// rate.
uint32_t SampleRateHz(const tovmediatypes::FrameRate& r) {
  if (r.IsUnset() || r.GetTicks() <= 0) return 0;
  return uint32_t(tovmediatypes::kTicksPerSecond / r.GetTicks());
}

namespace detail {
boost::shared_ptr<SourceOpener> MakeScriptedOpener() { return boost::shared_ptr<SourceOpener>(new ScriptedOpener); }
}  // namespace detail

namespace testcontrol {

// Reads back what MakeFrame stamped. The pointer must be to the first pixel, past the frame
// header, with at least 20 readable bytes.
SyntheticStamp ReadSyntheticStamp(const void* pixels) {
  SyntheticStamp s;
  const auto* p = static_cast<const uint8_t*>(pixels);
  std::memcpy(&s.frameNumber, p, 4);
  std::memcpy(&s.numerator, p + 4, 8);
  std::memcpy(&s.denominator, p + 12, 8);
  return s;
}

float ScriptedToneSample(uint64_t index, uint32_t channel, uint32_t rateHz) {
  if (rateHz == 0) return 0.0f;
  // A 440 Hz tone completes whole cycles in each second, so the index can be reduced by the rate
  // without changing the wave: at 48000 Hz, sample 48000 equals sample 0. That keeps the sine's
  // argument small and exact far into a long medium.
  const double phase = double(index % rateHz) * 440.0 / double(rateHz);
  // The level grows with the channel, 0.25 for channel 0 and 0.5 for channel 1, so swapped
  // channels can be told apart.
  return float(0.25 * (channel + 1) * std::sin(2.0 * M_PI * phase));
}

}  // namespace testcontrol
}  // namespace corvane
