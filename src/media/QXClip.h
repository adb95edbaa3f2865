// A media clip: one medium opened for the host or for a clip media cache.
// The second kind of playable object beside the sequence; it is always
// owned by a shared pointer (callbacks it hands out hold it through its weak
// self reference).
#pragma once
#include <cstdint>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "model/QXBaseSequence.h"
#include "tovcore/File.h"

namespace Vistarix {

class QXStillFrame;

class QXClip : public QXBaseSequence, public boost::enable_shared_from_this<QXClip> {
 public:
  // Reports to `notify` with `refCon`; the base registers the procedure with
  // the 30-second open time-out.
  QXClip(QXNotifyProc notify, void* refCon);
  ~QXClip() override;

  // Until the clip has opened (a source or a still frame), the record is
  // left as it was.
  void GetSourceInfo(QXSourceInfo& info) const override;
  void GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) override;
  void GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) override;
  void RenderVideo(const QXVideoRenderRequestInfo& request, QXNotifyProc notify, void* refCon) override;
  void CancelVideoRender(const _QXGUID& request) override;
  // Fits a frame of the clip's size and pixel aspect ratio into the rectangle.
  void FitClipToRect(QXRect* rect) override;
  tovmediatypes::FrameRate GetAudioSampleRate() override;
  tovmediatypes::FrameRate GetVideoFrameRate() override;
  bool GetPixelProperties(QXPixelProperties* properties, int index) override;
  boost::rational<long long> GetDuration() override;
  boost::intrusive_ptr<tovplayer::Player> CreatePlayer(bool audioOnly) override;
  int32_t GetYDownSampleFactor() override;
  // True once the clip has a source or a still frame.
  bool IsValidSequence() override;
  void SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) override;
  void SetupPlayerVideoRenderOptions(DrawFrameParams* params, QXRect rect) override;
  void SetupAudioRenderOptions(boost::rational<long long> time) override;
  bool RendersReady() override;
  bool GetHorizontalHalfWidth() override;
  int32_t GetWidth() override;
  int32_t GetHeight() override;
  // Nothing for a clip.
  void UnReference() override;

  // The still decoder's completion: status 0 with the frame, or 1 and none.
  using StillCompletion = boost::function<void(QXStatusEnum, boost::shared_ptr<QXStillFrame>)>;
  // Decodes the image file (PNG, JPEG or TIFF, told by its content) on the
  // calling thread into a new 8-bit BGRA still frame of the image's size
  // (rows the frame header's row bytes apart), from the top when `topDown`
  // and from the bottom
  // otherwise; three-component images get alpha 255. Calls `completion`
  // exactly once before returning; a file that cannot be decoded, or a frame
  // that cannot be made, is traced and gives status 1. Nothing is thrown for
  // a bad file.
  static void DoOpenStillFile(const StillCompletion& completion, const tovcore::filesupport::File& file, bool topDown);

  tovmediatypes::PixelAspectRatio GetPixelAspectRatio() const;
  std::vector<tovmediatypes::AudioChannelDescription> GetAudioChannelLayout() const;
  bool GetVideoRendererReady() const { return mVideoRenderersReady; }
  bool GetAudioRendererReady() const { return mAudioRenderersReady; }

 protected:
  int32_t mWidth = 0;  // frame size in pixels; 0 until opened
  int32_t mHeight = 0;
  int32_t mDownsampleX = 1;
  int32_t mDownsampleY = 1;
  bool mHalfWidth = false;
};

}  // namespace Vistarix
