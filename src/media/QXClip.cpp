#include "media/QXClip.h"

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "model/QXCallbackManager.h"

namespace Vistarix {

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
