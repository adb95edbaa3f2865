// The video side of one renderer: its own demuxer and decoder of the file,
// decoding forward for sequential requests and seeking from the previous
// key frame otherwise, and the conversion into a frame block. Between
// requests it works ahead: it decodes the two frames after the one last
// asked and converts the next into a block given back, so that a request
// of the next frame is answered at once; a request of another frame
// discards that work. One thread at a time (the renderer's worker).
#pragma once
#include <deque>
#include <functional>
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
  // Works ahead of the next request while `idle` says no request waits
  // (asked between steps).
  void WorkAhead(const std::function<bool()>& idle);

 private:
  // The next decoded frame onto the end of mFrames; false at the end of
  // the stream.
  bool DecodeNext();
  bool Seek(int64_t target);
  void DropFrames();
  int64_t FrameTime(const AVFrame* f) const;
  // Writes the header and the converted frame into `block`.
  bool Fill(const AVFrame* frame, processcoordination::WritableBinaryReference& block);
  bool Convert(const AVFrame* frame, uint8_t* pixels);

  processcoordination::BinaryDataPool& mPool;
  MediaFile mFile;
  AVStream* mStream = nullptr;
  AVCodecContext* mCodec = nullptr;
  AVPacket* mPacket = nullptr;
  // Decoded frames in presentation order. Once mHaveCurrent, the first is
  // the frame shown at the last time asked and the rest follow it.
  std::deque<AVFrame*> mFrames;
  std::vector<AVFrame*> mSpareFrames;
  bool mHaveCurrent = false, mEnd = false;
  // While a render decodes up to its target: the target, and the latest
  // time at or before it of a packet read or a frame held. A packet before
  // that time is never shown, so the decoder may skip it when no other
  // frame refers to it.
  int64_t mDecodingTo = AV_NOPTS_VALUE;
  int64_t mLatestSeen = AV_NOPTS_VALUE;
  // The frame after the current one, converted ahead, and its time.
  processcoordination::WritableBinaryReferencePtr mReady;
  int64_t mReadyTime = 0;
  SwsContext* mScaler = nullptr;
  corvane::FrameLayout mLayout;
  corvane::VideoRenderOptions mOptions;
  tovmediatypes::PixelAspectRatio mPAR;
  int32_t mFieldType = 0;
};

}  // namespace vxmediaserver
