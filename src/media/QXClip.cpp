#include "media/QXClip.h"

#include <cstring>
#include <exception>

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "model/QXCallbackManager.h"
#include "model/QXStillFrame.h"
#include "os/StillImage.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

namespace {
// A BGRA still frame holding the decoded image, or empty (traced) when the
// frame cannot be made.
boost::shared_ptr<QXStillFrame> MakeStillFrame(const os::StillImage& image, bool topDown, const std::string& path) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, image.width, image.height};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  info.rowBytes = image.width * 4;
  boost::shared_ptr<QXStillFrame> frame;
  try {
    frame = QXStillFrame::Create(info);
  } catch (const std::exception& e) {
    TOV_TRACE("QXClip", 2, "QXClip::DoOpenStillFile: no frame for " << path << ": " << e.what());
    return frame;
  }
  const int32_t stride = frame->GetHeader()->rowBytes;
  uint8_t* pixels = frame->GetPixels();
  const size_t channels = size_t(image.channels);
  for (int32_t r = 0; r < image.height; ++r) {
    const uint8_t* s = image.pixels.data() + size_t(r) * size_t(image.width) * channels;
    uint8_t* d = pixels + size_t(topDown ? r : image.height - 1 - r) * size_t(stride);
    for (int32_t x = 0; x < image.width; ++x, s += channels, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = channels == 4 ? s[3] : 0xFF;
    }
  }
  return frame;
}
}  // namespace

void QXClip::DoOpenStillFile(const StillCompletion& completion, const tovcore::filesupport::File& file, bool topDown) {
  const std::string path = file.GetFullPathUTF8();
  boost::shared_ptr<QXStillFrame> frame;
  {
    os::StillImage image;
    std::string why;
    if (os::DecodeStillImageFile(path, &image, &why))
      frame = MakeStillFrame(image, topDown, path);
    else
      TOV_TRACE("QXClip", 2, "QXClip::DoOpenStillFile: " << path << ": " << why);
  }
  if (!completion) return;
  if (frame)
    completion(kQXSuccess, frame);
  else
    completion(kQXFailure, boost::shared_ptr<QXStillFrame>());
}

QXClip::QXClip(QXNotifyProc notify, void* refCon) : QXBaseSequence(kQXClipKind, notify, refCon) {}

QXClip::~QXClip() = default;

void QXClip::GetSourceInfo(QXSourceInfo& /*info*/) const {
  // Opening (a media-link source or a still frame) fills the description.
}

void QXClip::FitClipToRect(QXRect* rect) {
  if (!rect) return;
  tovcore::geom::RectT<int> area, out;
  FitFrameToArea(rect, mWidth, mHeight, GetPixelAspectRatio(), area, out);
  *rect = ConvertRect(out);
}

tovmediatypes::FrameRate QXClip::GetAudioSampleRate() { return ConvertFrameRate(mSourceInfo.audioSampleRate); }

tovmediatypes::FrameRate QXClip::GetVideoFrameRate() { return ConvertFrameRate(mSourceInfo.frameRate); }

boost::rational<long long> QXClip::GetDuration() {
  // A description not filled in yet has a zero denominator: no duration.
  if (mSourceInfo.duration.denominator == 0) return boost::rational<long long>(0);
  try {
    return ConvertTime(mSourceInfo.duration);
  } catch (const boost::bad_rational&) {
    return boost::rational<long long>(0);
  }
}

int32_t QXClip::GetYDownSampleFactor() { return mDownsampleY; }

bool QXClip::IsValidSequence() { return false; }

bool QXClip::GetHorizontalHalfWidth() { return mHalfWidth; }

int32_t QXClip::GetWidth() { return mWidth; }

int32_t QXClip::GetHeight() { return mHeight; }

void QXClip::UnReference() {}

tovmediatypes::PixelAspectRatio QXClip::GetPixelAspectRatio() const { return ConvertPAR(mSourceInfo.pixelAspectRatio); }

std::vector<tovmediatypes::AudioChannelDescription> QXClip::GetAudioChannelLayout() const {
  std::vector<tovmediatypes::AudioChannelDescription> channels;
  ConvertAudioChannelLayout(mSourceInfo.audioChannelLayout, channels);
  return channels;
}

// Frames, renderers and players need an opened medium; a clip that has not
// opened has none of them. Requests that answer later are refused at once.

void QXClip::GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) {
  GetClipFrameData(_QXGetFrameOptions(), id, notify, refCon);
}

void QXClip::GetClipFrameData(_QXGetFrameOptions /*options*/, _QXGUID* id, QXNotifyProc notify, void* refCon) {
  const _QXGUID key = QXCallbackManager::Instance().RegisterProc(notify, refCon, false, nullptr);
  if (id) *id = key;
  CallNotifyAndUnregisterProc(nullptr, 0, boost::rational<long long>(0), ConvertGUID(key), kQXFailure, 0.0);
}

void QXClip::RenderVideo(const QXVideoRenderRequestInfo& /*request*/, QXNotifyProc notify, void* refCon) {
  GetClipFrameData(_QXGetFrameOptions(), nullptr, notify, refCon);
}

void QXClip::CancelVideoRender(const _QXGUID& /*request*/) {}

bool QXClip::GetPixelProperties(QXPixelProperties* /*properties*/, int /*index*/) { return false; }

boost::intrusive_ptr<tovplayer::Player> QXClip::CreatePlayer(bool /*audioOnly*/) {
  throw VistarixException(u"QXClip::CreatePlayer: the clip has no medium to play", true, false);
}

void QXClip::SetupPlayerRenderers(DrawFrameParams*, QXRect, const boost::rational<long long>&) {}

void QXClip::SetupPlayerVideoRenderOptions(DrawFrameParams*, QXRect) {}

void QXClip::SetupAudioRenderOptions(boost::rational<long long>) {}

bool QXClip::RendersReady() { return mVideoRenderersReady && mAudioRenderersReady; }

}  // namespace Vistarix
