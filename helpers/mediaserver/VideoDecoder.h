// The video side of one renderer: its own demuxer and decoder of the file,
// decoding forward for sequential requests and seeking from the previous
// key frame otherwise, and the conversion into a frame block. One thread at
// a time (the renderer's worker).
#pragma once
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "corvane/FrameBlock.h"
#include "corvane/ProcessCoordination.h"
#include "corvane/RenderOptions.h"
#include "mediaserver/MediaFile.h"
#include "tovcore/Guid.h"

namespace vxmediaserver {

class VideoDecoder {
 public:
  // Frames go into blocks of `pool` (which outlives the decoder).
  explicit VideoDecoder(processcoordination::BinaryDataPool& pool) : mPool(pool) {}
  ~VideoDecoder();
  // False with a reason when the file's video cannot be decoded.
  bool Open(const std::string& path, const corvane::VideoRenderOptions& options, int threads, std::string& why);
  // Renders the frame shown at `time` into a block published under
  // `request`. 0, or the render's failure status.
  int32_t Render(const corvane::RationalTime& time, const tovcore::utility::Guid& request);

 private:
  // The next decoded frame into mNext; false at the end of the stream.
  bool DecodeNext();
  bool Seek(int64_t target);
  int64_t FrameTime(const AVFrame* f) const;
  bool Convert(const AVFrame* frame, uint8_t* pixels);

  processcoordination::BinaryDataPool& mPool;
  MediaFile mFile;
  AVStream* mStream = nullptr;
  AVCodecContext* mCodec = nullptr;
  AVPacket* mPacket = nullptr;
  AVFrame* mCurrent = nullptr;  // the last frame at or before the last time asked
  AVFrame* mNext = nullptr;     // the frame after it, decoded ahead
  bool mHaveCurrent = false, mHaveNext = false, mEnd = false;
  SwsContext* mScaler = nullptr;
  int mScalerSource[3] = {-1, 0, 0};  // format, width, height the scaler was made for
  corvane::FrameLayout mLayout;
  corvane::VideoRenderOptions mOptions;
  tovmediatypes::PixelAspectRatio mPAR;
  int32_t mFieldType = 0;
};

}  // namespace vxmediaserver
