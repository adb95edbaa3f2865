// The clip's renderers for the player: the normal and the preview video
// renderer and the audio renderer that a player pulls from while it plays
// the clip, the choice of their render options for a display rectangle, the
// one readiness notice once all of them have answered, and the one-track
// sequence through which a clip without video plays.
#include <cmath>
#include <cstring>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "media/QXClip.h"
#include "model/QXLayerProperties.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace Vistarix {

namespace {

using tovmediatypes::PixelFormat;
namespace props = tovmediatypes::props;

// Frames of one audio block of the player's renderer: 8192 sample frames of
// every channel.
constexpr uint32_t kPlayerAudioRequestFrames = 8192;
// The duration grid of a sound-only sequence: 1/48000 s.
constexpr int64_t kSoundOnlyScale = 48000;
// Clips wider than this get an extra halving for the preview renderer.
constexpr int32_t kPreviewHalvingWidth = 720;

// Numerator 0 over scale 1: a time of zero, passed with the offline notices and used for the
// start, in-point and keyframe of the sound-only clip.
const _QXTime64 kZeroTime{0, 1};

// The formats the display draws directly, in the order they are tested.
const PixelFormat kDisplayedFormats[] = {
    tovmediatypes::kPixelFormat_BGRA_4444_8u,     tovmediatypes::kPixelFormat_ARGB_4444_8u,
    tovmediatypes::kPixelFormat_VUYA_4444_8u_709, tovmediatypes::kPixelFormat_VUYA_4444_8u,
    tovmediatypes::kPixelFormat_VUYX_4444_8u_709, tovmediatypes::kPixelFormat_VUYX_4444_8u,
    tovmediatypes::kPixelFormat_UYVY_422_8u_709,  tovmediatypes::kPixelFormat_UYVY_422_8u,
    tovmediatypes::kPixelFormat_YUYV_422_8u,      tovmediatypes::kPixelFormat_YUYV_422_8u_709,
};

uint32_t Family(const PixelFormat& f) { return props::GetFamily(f.properties); }

// Packed 4:4:4 with a channel layout and the named-format bits: such a
// format needs no 4444 companion.
bool IsPackedNamed4444(const PixelFormat& f) {
  const uint32_t w = f.properties;
  return props::GetSubsampling(w) == 0 && ((w >> 18) & 3u) == 1u && props::GetLayout(w) != 0;
}

// The order of the list is kept: a format that is already present stays at its earlier position
// and is not moved to the end.
void AppendOnce(std::vector<PixelFormat>& list, const PixelFormat& f) {
  for (const PixelFormat& g : list)
    if (g == f) return;
  list.push_back(f);
}

// The power-of-two search: from `start`, double while half the frame is
// still larger than the area on both sides and twice the factor stays below
// `limit`.
int PowerOfTwoDownsample(int width, int height, int areaWidth, int areaHeight, int limit, int start) {
  // A start of zero or less becomes 1; with 0 the doubled factor would stay 0 and the divisions
  // below would divide by zero.
  int d = start > 0 ? start : 1;
  for (;;) {
    const int64_t twice = 2 * int64_t(d);
    // The limit is exclusive for the doubled factor: starting from 1, a limit of 4 gives at most 2
    // and a limit of 16 at most 8. For 1920x1080 in a 480x270 area with limit 16, factor 2 is
    // accepted (960x540 is larger on both sides), then 4 would give a width of 480, which is not
    // larger, so 2 is returned.
    if (width / twice <= areaWidth || twice >= limit || height / twice <= areaHeight) return d;
    d = int(twice);
  }
}

// Integer division drops the remainder; a divisor of zero or less returns the value unchanged.
int Divide(int value, int by) { return by > 0 ? value / by : value; }

}  // namespace

// ---- the choice of formats and downsampling ----

bool QXClip::CanHandleFormat(PixelFormat format, bool rgbForced) {
  // With RGB forced, this one format passes and the table of displayed formats is not consulted.
  if (rgbForced) return format == tovmediatypes::kPixelFormat_ARGB_4444_8u;
  for (const PixelFormat& f : kDisplayedFormats)
    if (f == format) return true;
  // Formats outside the table still pass when they are YUV, of family 9 to 12, with subsampling
  // code 3.
  const uint32_t w = format.properties;
  const uint32_t family = props::GetFamily(w);
  return (w & props::kYUV) && family >= 9 && family <= 12 && props::GetSubsampling(w) == 3;
}

// Builds the format list in the order of the native formats, each accepted one followed by its
// 4444 companion where it needs one. The return value tells the caller whether the factors given
// here stand; on false it replaces them with the result of the power-of-two search.
bool QXClip::BestFormatForDisplay(const std::vector<PixelFormat>& natives, int downX, int downY, bool rgbForced,
                                  uint32_t quality, std::vector<PixelFormat>& out, int& outDownX, int& outDownY,
                                  bool& halfWidth) {
  out.clear();
  bool sawFamily9or10 = false;
  bool handled = false;
  halfWidth = false;
  for (const PixelFormat& f : natives) {
    const uint32_t family = Family(f);
    if (family >= 1 && family <= 8) {
      const PixelFormat d = tovmediatypes::SelectDVDecompressionFormat(f);
      bool present = false;
      for (const PixelFormat& g : out) present = present || g == d;
      if (!present) {
        // This path leaves `handled` alone, so a source whose single native format is of family 1
        // to 8 gets its factors from the caller's power-of-two search.
        out.push_back(d);
        continue;
      }
    }
    if (family == 9 || family == 10) sawFamily9or10 = true;
    if (!CanHandleFormat(f, rgbForced)) {
      // One format that cannot be displayed discards everything collected so far in favour of BGRA
      // and ends the loop, so later native formats are not looked at.
      out.assign(1, tovmediatypes::kPixelFormat_BGRA_4444_8u);
      break;
    }
    // A format of family 0 can enter the list but does not by itself make the requested factors
    // stand.
    if (family != 0) handled = true;
    out.push_back(f);
    if (!IsPackedNamed4444(f)) AppendOnce(out, tovmediatypes::Select4444PixelFormat(f, quality));
  }
  out.push_back(tovmediatypes::kPixelFormat_BGRA_4444_8u);
  outDownX = downX;
  outDownY = downY;
  // For families 9 and 10 a halving in both directions becomes a halving of the width alone:
  // 1440x1080 with factors 2 and 2 ends as 2 and 1, giving 720x1080. A vertical factor of 1 is
  // left as it is.
  if (downY == 2 && sawFamily9or10) {
    outDownY = 1;
    halfWidth = true;
  }
  return handled;
}

void QXClip::FindBestDownsample(int areaWidth, int areaHeight, int& out, int limit, int start) {
  out = PowerOfTwoDownsample(mWidth, mHeight, areaWidth, areaHeight, limit, start);
}

// Fills both option sets from one look at the source: the preview gets the list of formats and the
// downsample factors, the normal renderer gets BGRA. Without a source or without video it returns
// early, leaving the options and the clip's recorded factors untouched.
void QXClip::CreatePlayerVideoRenderOptions(QXRect rect, tovmediatypes::RenderQuality /*quality*/, bool rgbForced,
                                            const DrawFrameParams* params, corvane::VideoRenderOptions& normal,
                                            corvane::VideoRenderOptions& preview) {
  const corvane::SourcePtr source = GetSource();
  if (!source) return;
  try {
    if (!source->HasVideo()) return;
    const std::vector<PixelFormat> natives = source->GetNativePixelFormats();
    const int32_t nativeField = source->GetNativeFieldType();
    int dx = 1, dy = 1;
    const int32_t W = GetWidth(), H = GetHeight();
    // Byte 18 of the drawing parameters: the player asks for no extra halving.
    const uint8_t flag18 = params ? reinterpret_cast<const uint8_t*>(params)[18] : 0;
    bool anyFamily9to12 = false, anyFamily9or10 = false, anyFamily11or12 = false;
    for (const PixelFormat& f : natives) {
      const uint32_t family = Family(f);
      anyFamily9to12 = anyFamily9to12 || (family >= 9 && family <= 12);
      anyFamily9or10 = anyFamily9or10 || family == 9 || family == 10;
      anyFamily11or12 = anyFamily11or12 || family == 11 || family == 12;
    }
    normal.SetRenderQuality(tovmediatypes::kRenderQuality_Low);
    preview.SetRenderQuality(tovmediatypes::kRenderQuality_Low);
    // All three conditions are needed for the halving. The width test is strict: a clip 720 wide
    // keeps factor 1, while one 1920 wide with a family 9 to 12 format gets 2 unless the player's
    // flag is set.
    const bool wide = W > kPreviewHalvingWidth && anyFamily9to12 && flag18 == 0;
    const int n = wide ? 2 : 1;

    bool handled = false, halfWidth = false;
    std::vector<PixelFormat> list;
    int32_t previewField = nativeField;
    if (!rgbForced) {
      handled = BestFormatForDisplay(natives, n, n, false, preview.GetRenderQuality(), list, dx, dy, halfWidth);
    } else {
      // With RGB forced, these factors last only if the width-only halving below applies;
      // otherwise `handled` stays false and the search further down overwrites them.
      dx = dy = n;
      if (anyFamily9or10 && wide) {
        dy = 1;
        halfWidth = true;
        handled = true;
      }
      previewField = (W <= kPreviewHalvingWidth || anyFamily11or12) ? nativeField : 0;
      list.assign(1, tovmediatypes::kPixelFormat_BGRA_4444_8u);
    }

    int d = 1;
    if (!handled) {
      const std::u16string& producer = source->GetSourceInfo().mMediaProducerDescription;
      const int limit = (producer == u"ImporterRED" || producer == u"Importer RED") ? 16 : 4;
      d = PowerOfTwoDownsample(W, H, rect.right - rect.left, rect.bottom - rect.top, limit, 1);
      // The preview may go one step beyond the search, and here the limit itself is allowed.
      // 1920x1080 in a 480x270 rectangle with limit 4 gives d = 2 and f = 4, so the preview is
      // 480x270 and the normal renderer 960x540.
      const int f = (W > kPreviewHalvingWidth && flag18 == 0 && 2 * d <= limit) ? 2 * d : d;
      dx = dy = f;
    }
    preview.SetPixelFormats(list);
    preview.SetDownsampleFactor(dx, dy);
    preview.SetBounds(Divide(W, dx), Divide(H, dy));
    preview.SetFieldType(previewField);

    normal.SetPixelFormats(std::vector<PixelFormat>{tovmediatypes::kPixelFormat_BGRA_4444_8u});
    // The normal renderer takes d without the preview's extra step. When the formats were handled,
    // its downsample factor stays 1 and the bounds alone carry the size: the full frame, or the
    // preview's bounds when the width is halved.
    if (!handled) {
      normal.SetBounds(Divide(W, d), Divide(H, d));
      normal.SetDownsampleFactor(d, d);
    } else {
      if (halfWidth)
        normal.SetBounds(Divide(W, dx), Divide(H, dy));
      else
        normal.SetBounds(W, H);
      normal.SetDownsampleFactor(1, 1);
    }
    normal.SetFieldType(0);
    // The clip's own record of the last choice, whoever asked for it; each
    // choice replaces the last one whole, so a rebind to another rectangle
    // never keeps a half width that no longer holds.
    mDownsampleX = dx;
    mDownsampleY = dy;
    mHalfWidth = halfWidth;
  } catch (const corvane::LinkError& e) {
    // The clip's recorded factors are assigned last in the block, so an exception from the source
    // leaves those of the previous choice in place.
    TOV_TRACE("QXClip", 5, "exception thrown in QXClip::CreatePlayerVideoRenderOptions: " << e.what());
  }
}

// ---- set-up ----

void QXClip::SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) {
  // Renderers and readiness of both kinds are cleared before either part is set up, because both
  // parts can report ready at once, and clearing afterwards would erase that. Null parameters mean
  // no video is requested: the video side counts as ready immediately and only audio is set up.
  mPlayerRenderers.ReleaseAll();
  mPlayerRenderers.ClearReady(true, true);
  if (!params)
    NotifyRendererReady(false);
  else
    SetupPlayerVideoRenderOptions(params, rect);
  SetupAudioRenderOptions(time);
}

void QXClip::SetupPlayerVideoRenderOptions(DrawFrameParams* params, QXRect rect) {
  // A new set-up: answers to an earlier one are dropped when they come.
  const uint64_t generation = mPlayerRenderers.BeginVideo();
  // Audio readiness is left alone, so the video side can be set up again for another rectangle
  // without asking for the audio renderer again.
  mPlayerRenderers.ClearReady(true, false);
  // Reset here because the still-frame and sound-only returns below do not reach the code that
  // records a new choice.
  mHalfWidth = false;
  try {
    // A still frame has no renderer to wait for, so the video side is ready at once.
    if (GetStillFrame()) return NotifyRendererReady(false);
    const corvane::SourcePtr source = GetSource();
    if (!source || !source->HasVideo()) {
      // The sequence is built before readiness is reported, so whoever reacts to the notice finds
      // it in place. A clip with no source takes this path too.
      CreateRenderForSoundOnlyFile();
      return NotifyRendererReady(false);
    }
    corvane::VideoRenderOptions normal, preview;
    CreatePlayerVideoRenderOptions(rect, tovmediatypes::kRenderQuality_Low, IsRGBRenderingForced(), params, normal,
                                   preview);
    // Stored before the requests go out, so the options can already be read when an answer
    // arrives.
    mPlayerRenderers.SetVideoOptions(normal, preview);
    // Both callbacks hold the clip by shared pointer, so it lives at least until the source has
    // dropped them. The generation they carry ties each answer to this set-up.
    const boost::shared_ptr<QXClip> self = shared_from_this();
    source->GetVideoRenderer(
        [self, generation](corvane::ConnectionStatus status, const corvane::VideoRendererPtr& renderer) {
          self->RendererOpenedVideo(generation, status, renderer);
        },
        normal);
    source->GetVideoRenderer(
        [self, generation](corvane::ConnectionStatus status, const corvane::VideoRendererPtr& renderer) {
          self->RendererOpenedPreviewVideo(generation, status, renderer);
        },
        preview);
  } catch (const corvane::LinkError& e) {
    // The renderers will not come: the player hears it as it hears an
    // offline source, instead of waiting for a readiness that never comes.
    TOV_TRACE("QXClip", 2, "QXClip::SetupPlayerVideoRenderOptions: " << e.what());
    PlayNotify(kQXOffline, kZeroTime);
  }
}

void QXClip::SetupAudioRenderOptions(boost::rational<long long> time) {
  // Audio has a generation of its own, so starting a new video set-up does not make a pending
  // audio answer stale, nor the other way round.
  const uint64_t generation = mPlayerRenderers.BeginAudio();
  mPlayerRenderers.ClearReady(false, true);
  const corvane::SourcePtr source = GetSource();
  // A still frame, or a clip with no source, has no sound to wait for; the audio side is ready
  // without options being set.
  if (GetStillFrame() || !source) return NotifyRendererReady(true);
  try {
    corvane::AudioRenderOptions options;
    options.SetSampleRate(source->GetAudioSampleRate());
    options.SetAudioChannelLayout(source->GetAudioChannelLayout());
    options.SetRenderQuality(tovmediatypes::kRenderQuality_Low);
    // Stored ahead of the audio test, so a source without audio still leaves its sample rate and
    // channel layout readable through GetAudioRenderOptions.
    mPlayerRenderers.SetAudioOptions(options);
    if (!source->HasAudio()) return NotifyRendererReady(true);
    const boost::shared_ptr<QXClip> self = shared_from_this();
    source->GetAudioRenderer(
        [self, generation](corvane::ConnectionStatus status, const corvane::AudioRendererPtr& renderer) {
          self->RendererOpenedAudio(generation, status, renderer);
        },
        options, time, kPlayerAudioRequestFrames);
  } catch (const corvane::LinkError& e) {
    TOV_TRACE("QXClip", 2, "QXClip::SetupAudioRenderOptions: " << e.what());
    // Readiness is not set on this path; the player gets the offline notice in its place.
    PlayNotify(kQXOffline, kZeroTime);
  }
}

// ---- the source's answers ----

void QXClip::RendererOpenedVideo(uint64_t generation, corvane::ConnectionStatus status,
                                 const corvane::VideoRendererPtr& renderer) {
  VideoRendererOpened(generation, status, renderer, ClipPlayerRenderers::Video::kNormal);
}

void QXClip::RendererOpenedPreviewVideo(uint64_t generation, corvane::ConnectionStatus status,
                                        const corvane::VideoRendererPtr& renderer) {
  VideoRendererOpened(generation, status, renderer, ClipPlayerRenderers::Video::kPreview);
}

// Common end of the normal and preview requests. It drops stale answers, turns a failure into an
// offline notice, and otherwise stores the renderer under `which`.
void QXClip::VideoRendererOpened(uint64_t generation, corvane::ConnectionStatus status,
                                 const corvane::VideoRendererPtr& renderer, ClipPlayerRenderers::Video which) {
  // Checked before the status, so an offline answer to an abandoned set-up does not reach the
  // player.
  if (!mPlayerRenderers.IsCurrentVideo(generation)) return;
  // An empty renderer counts as offline whatever the status says, so no empty pointer is stored as
  // an answer.
  if (status == corvane::kConnectionStatus_Offline || !renderer) {
    DisplayMessage(std::string("RendererOpenedVideo Source - Source OFFLINE!"));
    return PlayNotify(kQXOffline, kZeroTime);
  }
  bool both = false;
  // The generation is passed again because a new set-up may begin on another thread after the
  // check above; a refused store ends the call without a readiness notice.
  if (!mPlayerRenderers.StoreVideo(generation, which, renderer, both)) return;
  // Readiness waits for both renderers, whichever answer comes last.
  if (both) NotifyRendererReady(false);
}

void QXClip::RendererOpenedAudio(uint64_t generation, corvane::ConnectionStatus status,
                                 const corvane::AudioRendererPtr& renderer) {
  if (!mPlayerRenderers.IsCurrentAudio(generation)) return;
  if (status == corvane::kConnectionStatus_Offline || !renderer) {
    DisplayMessage(std::string("RendererOpenedAudio - Source OFFLINE!"));
    return PlayNotify(kQXOffline, kZeroTime);
  }
  // There is one audio renderer, so a successful store makes the audio side ready directly, with
  // no second answer to wait for as on the video side.
  if (!mPlayerRenderers.StoreAudio(generation, renderer)) return;
  NotifyRendererReady(true);
}

// ---- readiness ----

void QXClip::NotifyRendererReady(bool audio, bool) {
  // Marks one side ready and goes on only when SetReady returns true. The unnamed second parameter
  // is ignored.
  if (!mPlayerRenderers.SetReady(audio)) return;
  // Held weakly: a clip that goes before the executor runs this is not reached.
  const boost::weak_ptr<QXClip> weak = weak_from_this();
  // Posted rather than called, so the notice does not run inside the source's callback or inside
  // the set-up call that triggered it.
  CallOnExecutorAsync([weak] {
    if (const boost::shared_ptr<QXClip> clip = weak.lock()) clip->NotifyIfReady(false);
  });
}

bool QXClip::RendersReady() { return mPlayerRenderers.BothReady(); }

bool QXClip::GetVideoRendererReady() const { return mPlayerRenderers.VideoReady(); }

bool QXClip::GetAudioRendererReady() const { return mPlayerRenderers.AudioReady(); }

bool QXClip::GetHorizontalHalfWidth() { return mHalfWidth; }

int32_t QXClip::GetYDownSampleFactor() { return mDownsampleY; }

corvane::VideoRendererPtr QXClip::GetVideoRenderer() const { return mPlayerRenderers.VideoRenderer(); }

corvane::VideoRendererPtr QXClip::GetPreviewRenderer() const { return mPlayerRenderers.PreviewRenderer(); }

corvane::AudioRendererPtr QXClip::GetAudioRenderer() const { return mPlayerRenderers.AudioRenderer(); }

corvane::VideoRenderOptions QXClip::GetVideoRenderOptions() const { return mPlayerRenderers.VideoOptions(); }

corvane::VideoRenderOptions QXClip::GetPreviewRenderOptions() const { return mPlayerRenderers.PreviewOptions(); }

corvane::AudioRenderOptions QXClip::GetAudioRenderOptions() const { return mPlayerRenderers.AudioOptions(); }

boost::shared_ptr<QXSequence> QXClip::GetSoundOnlySequence() const { return mPlayerRenderers.SoundOnlySequence(); }

// ---- sound only ----

void QXClip::CreateRenderForSoundOnlyFile() {
  // Wraps this clip in a sequence of its own with a single audio track, using the source's channel
  // layout and sample rate.
  const boost::shared_ptr<QXSequence> sequence = QXSequence::Create(boost::rational<long long>(0, 1), nullptr, nullptr);
  const QXSourceInfo info = CopySourceInfo();
  sequence->SetSoundOnlyFormat(info.audioChannelLayout, info.audioSampleRate);
  const boost::shared_ptr<QXTrack> track = sequence->CreateNewTrack("0");

  QXTrackClipInfo clip;
  // Zeroed first, so each field and keyframe value not assigned below is 0.
  std::memset(&clip, 0, sizeof clip);
  clip.startTime = kZeroTime;
  clip.inTime = kZeroTime;
  const double seconds = boost::rational_cast<double>(GetDuration());
  // Adding 0.5 before the cast rounds to the nearest tick instead of down: 1001/30000 s is 1601.6
  // ticks and becomes 1602, and 2.5 s becomes 120000.
  clip.outTime = _QXTime64{int64_t(seconds * double(kSoundOnlyScale) + 0.5), kSoundOnlyScale};
  // One volume keyframe of 1.0 at time zero is the only keyframe the clip carries.
  clip.keyframeCount = 1;
  clip.keyframes[0].type = kQXKeyframeVolume;
  clip.keyframes[0].time = kZeroTime;
  clip.keyframes[0].value[0] = 1.0f;
  QXLayerProperties properties;
  QXLayerPropertyUpdate::GetDefaultProperties(properties, 0, 0);
  track->AddClipFromQXClip(shared_from_this(), &clip, properties, kQXClipEntryAudio, false);

  // The new sequence is in place before the old one is released, so GetSoundOnlySequence does not
  // hand out the one being let go. On the first call there is no old one and nothing is released.
  if (const boost::shared_ptr<QXSequence> old = mPlayerRenderers.ReplaceSoundOnlySequence(sequence)) old->UnReference();
}

}  // namespace Vistarix
