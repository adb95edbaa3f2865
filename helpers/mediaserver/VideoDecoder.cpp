/*
 * Turns a file's video stream into converted frames in shared blocks. Open must succeed first,
 * since it sets up the codec context, packet and output layout the rest relies on. Render picks
 * between seeking and decoding on, pulls frames through DecodeNext into mFrames, then publishes a
 * block written by Fill and Convert, or the one WorkAhead left in mReady. All these paths share
 * mFrames, mEnd and mReady, so a seek clears them together. AVFrame shells move between mFrames
 * and mSpareFrames and are freed only in the destructor.
 */
#include "mediaserver/VideoDecoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "corvane/ProcessCoordination.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace vxmediaserver {
namespace {

using namespace tovmediatypes;

// Picks the matrix the source was encoded with. Untagged video is judged by its height: 1080 lines
// gives ITU709, 576 gives ITU601.
int Coefficients(AVColorSpace space, int height) {
  if (space == AVCOL_SPC_BT709 || (space == AVCOL_SPC_UNSPECIFIED && height >= 720)) return SWS_CS_ITU709;
  return SWS_CS_ITU601;
}

}  // namespace

VideoDecoder::~VideoDecoder() {
  sws_freeContext(mScaler);
  // Moves every held frame into mSpareFrames, so the loop below frees them all; without it the
  // frames in mFrames would leak.
  DropFrames();
  for (AVFrame*& f : mSpareFrames) av_frame_free(&f);
  av_packet_free(&mPacket);
  avcodec_free_context(&mCodec);
}

// On failure, whatever was already allocated stays in the members for the destructor to free.
bool VideoDecoder::Open(const std::string& path, const corvane::VideoRenderOptions& options, int threads,
                        std::string& why) {
  if (!mFile.Open(path, why)) return false;
  if (mFile.VideoStream() < 0) {
    why = "no video: " + path;
    return false;
  }
  mStream = mFile.Context()->streams[mFile.VideoStream()];
  // May be null for an unsupported codec; that case surfaces below, when avcodec_open2 fails.
  const AVCodec* codec = avcodec_find_decoder(mStream->codecpar->codec_id);
  mCodec = avcodec_alloc_context3(codec);
  if (!mCodec || avcodec_parameters_to_context(mCodec, mStream->codecpar) < 0) {
    why = "cannot set up the decoder";
    return false;
  }
  // Threading must be set before avcodec_open2, which starts the decoder's threads.
  mCodec->thread_count = threads;
  mCodec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (avcodec_open2(mCodec, codec, nullptr) < 0) {
    why = "cannot open the decoder";
    return false;
  }
  // Only this stream is read.
  for (unsigned i = 0; i < mFile.Context()->nb_streams; ++i)
    if (int(i) != mFile.VideoStream()) mFile.Context()->streams[i]->discard = AVDISCARD_ALL;
  mPacket = av_packet_alloc();
  const corvane::SourceInfo info = mFile.Describe();
  mPAR = info.mPixelAspectRatio;
  mFieldType = info.mNativeFieldType;
  mOptions = options;
  int32_t w, h;
  // The layout is fixed here for the decoder's lifetime, so every block has the same size and
  // Convert scales each frame to it.
  corvane::RenderedFrameSize(info.mFrameSize.width, info.mFrameSize.height, options.GetBounds(),
                             options.GetDownsampleFactor(), w, h);
  if (!corvane::ComputeFrameLayout(corvane::ChooseRenderFormat(options.GetPixelFormats()), w, h, mLayout)) {
    why = "frame size out of range";
    return false;
  }
  return true;
}

int64_t VideoDecoder::FrameTime(const AVFrame* f) const {
  // Still AV_NOPTS_VALUE when the frame carries neither time.
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

void VideoDecoder::DropFrames() {
  for (AVFrame* f : mFrames) {
    // Gives up the picture's buffers but keeps the AVFrame itself for DecodeNext to reuse.
    av_frame_unref(f);
    mSpareFrames.push_back(f);
  }
  mFrames.clear();
  mHaveCurrent = false;
  mReady.reset();
}

// Asks the decoder for a frame first and feeds it one packet only on EAGAIN, since one packet may
// yield no frame or several. On failure the unused frame returns to mSpareFrames.
bool VideoDecoder::DecodeNext() {
  AVFrame* frame = nullptr;
  if (!mSpareFrames.empty()) {
    frame = mSpareFrames.back();
    mSpareFrames.pop_back();
  } else if (!(frame = av_frame_alloc())) {
    return false;
  }
  for (;;) {
    const int r = avcodec_receive_frame(mCodec, frame);
    if (r == 0) {
      mFrames.push_back(frame);
      return true;
    }
    // The end, or a broken stream.
    if (r != AVERROR(EAGAIN) || mEnd) break;
    const int read = av_read_frame(mFile.Context(), mPacket);
    if (read < 0) {
      // Set before the drain so that the next EAGAIN ends the loop instead of reading again.
      mEnd = true;
      avcodec_send_packet(mCodec, nullptr);  // drains the frames held back
      continue;
    }
    if (mPacket->stream_index == mFile.VideoStream()) {
      const int64_t pts = mPacket->pts;
      const bool known = mDecodingTo != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE;
      // A later frame at or before the target has been read: this one is
      // not shown, and only a frame others refer to is needed.
      mCodec->skip_frame =
          known && mLatestSeen != AV_NOPTS_VALUE && pts < mLatestSeen ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
      // Updated after the skip decision, so a packet is compared only with earlier ones. With
      // target 90 and packets 0, 120, 80, 40, the value goes 0, 0, 80, and 40 then becomes
      // skippable; 120 lies past the target and doesn't count.
      if (known && pts <= mDecodingTo && (mLatestSeen == AV_NOPTS_VALUE || pts > mLatestSeen)) mLatestSeen = pts;
      avcodec_send_packet(mCodec, mPacket);
    }
    av_packet_unref(mPacket);
  }
  mSpareFrames.push_back(frame);
  return false;
}

bool VideoDecoder::Seek(int64_t target) {
  DropFrames();
  av_seek_frame(mFile.Context(), mFile.VideoStream(), target, AVSEEK_FLAG_BACKWARD);
  // Discards frames from the old position and ends any drain, without which the decoder would
  // refuse new packets.
  avcodec_flush_buffers(mCodec);
  mEnd = false;
  return DecodeNext();
}

int32_t VideoDecoder::Render(const corvane::RationalTime& time, const tovcore::utility::Guid& request) {
  // From here on times are compared in units of the stream's time base; two seconds at 1/90000 is
  // 180000.
  const int64_t target = StreamTimestamp(mStream, time);
  // Beyond this the decoder seeks instead of decoding forward.
  const int64_t farAhead = av_rescale_q(2, AVRational{1, 1}, mStream->time_base);
  // Going back before the current frame needs a seek; the distance ahead is measured from the
  // newest frame held, not the current one.
  const bool forward =
      mHaveCurrent && target >= FrameTime(mFrames.front()) && target - FrameTime(mFrames.back()) < farAhead;
  if (!forward && !Seek(target)) return 1;
  // The frame shown is the last one at or before the target; a time
  // before the first frame shows the first frame.
  mDecodingTo = target;
  // Recomputed from the held frames, because packets read by Seek or WorkAhead were not tracked.
  mLatestSeen = AV_NOPTS_VALUE;
  for (const AVFrame* f : mFrames)
    if (FrameTime(f) <= target) mLatestSeen = std::max(mLatestSeen, FrameTime(f));
  for (;;) {
    // A second frame is needed to know when the first ends. With frames 0, 40, 80 and target 50, 0
    // is dropped and 40 stays because 80 is later. At the end of the stream the last frame stays.
    if (mFrames.size() < 2 && !DecodeNext()) break;
    if (mFrames.size() < 2 || FrameTime(mFrames[1]) > target) break;
    av_frame_unref(mFrames.front());
    mSpareFrames.push_back(mFrames.front());
    mFrames.pop_front();
  }
  // Ends skipping, so WorkAhead decodes every frame.
  mDecodingTo = AV_NOPTS_VALUE;
  if (mFrames.empty()) {
    mHaveCurrent = false;
    mReady.reset();
    return 1;
  }
  mHaveCurrent = true;
  const AVFrame* shown = mFrames.front();

  processcoordination::WritableBinaryReferencePtr block;
  // Matching by time rejects a block prepared for the next frame when the same frame is asked
  // again.
  if (mReady && mReadyTime == FrameTime(shown)) {
    block.swap(mReady);
  } else {
    mReady.reset();
    // One object given back stays for the frame written ahead.
    if (!mPool.GetWritableBinaryData(corvane::FrameBlockBytes(mLayout), request, block, 1)) return 1;
    if (!Fill(shown, *block)) return 1;
  }
  return processcoordination::PutCompletedBinaryData(request, block, false) ? 0 : 1;
}

void VideoDecoder::WorkAhead(const std::function<bool()>& idle) {
  if (!mHaveCurrent) return;
  // The next frame, and the one after it (which tells when the next ends).
  while (mFrames.size() < 3 && !mEnd) {
    if (!idle() || !DecodeNext()) return;
  }
  // A block already prepared is kept, as mReady is emptied whenever Render moves on or repeats a
  // frame.
  if (mReady || mFrames.size() < 2 || !idle()) return;
  processcoordination::WritableBinaryReferencePtr block;
  if (!mPool.GetReturnedBinaryData(corvane::FrameBlockBytes(mLayout), block)) return;
  if (!Fill(mFrames[1], *block)) return;
  // Stored only after Fill succeeds, so Render never publishes a half-written block.
  mReady = block;
  mReadyTime = FrameTime(mFrames[1]);
}

bool VideoDecoder::Fill(const AVFrame* frame, processcoordination::WritableBinaryReference& block) {
  auto* base = static_cast<uint8_t*>(block.MapIntoCurrentProcess());
  corvane::WriteFrameBlockHeader(base, mLayout, mPAR, mFieldType);
  return Convert(frame, base + VideoFrameHeader::kSize);
}

bool VideoDecoder::Convert(const AVFrame* frame, uint8_t* pixels) {
  const PixelFormat& f = mLayout.format;
  const bool yuvOut = (f.properties & props::kYUV) != 0;
  const bool vuya = f == kPixelFormat_VUYA_4444_8u || f == kPixelFormat_VUYA_4444_8u_709;
  AVPixelFormat out = AV_PIX_FMT_BGRA;
  if (mLayout.planar)
    out = AV_PIX_FMT_YUV420P;
  else if (vuya)
    out = AV_PIX_FMT_YUV444P;
  else if (yuvOut)
    out = AV_PIX_FMT_UYVY422;

  const int flags = mOptions.GetRenderQuality() >= kRenderQuality_High ? SWS_BICUBIC : SWS_BILINEAR;
  // Reuses the scaler while sizes, formats and flags are unchanged, otherwise replaces it; the old
  // pointer must not be used afterwards.
  mScaler = sws_getCachedContext(mScaler, frame->width, frame->height, AVPixelFormat(frame->format), mLayout.width,
                                 mLayout.height, out, flags, nullptr, nullptr, nullptr);
  if (!mScaler) return false;
  const int srcRange = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
  // RGB output is full range; YUV output follows the format's kVideoRange property.
  const int dstRange = yuvOut ? ((f.properties & props::kVideoRange) ? 0 : 1) : 1;
  const int dstSpace = (f.properties & props::k709) ? SWS_CS_ITU709 : SWS_CS_ITU601;
  sws_setColorspaceDetails(mScaler, sws_getCoefficients(Coefficients(frame->colorspace, frame->height)), srcRange,
                           sws_getCoefficients(dstSpace), dstRange, 0, 1 << 16, 1 << 16);

  uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
  int strides[4] = {mLayout.rowBytes, 0, 0, 0};
  std::vector<uint8_t> planes;
  if (mLayout.planar) {
    dst[1] = pixels + mLayout.uOffset;
    dst[2] = pixels + mLayout.vOffset;
    strides[0] = int(mLayout.lumaRowBytes);
    strides[1] = strides[2] = int(mLayout.chromaRowBytes);
  } else if (vuya) {
    // Three full planes, then interleaved as V, U, Y, A.
    const size_t plane = size_t(mLayout.width) * size_t(mLayout.height);
    planes.resize(plane * 3);
    for (int i = 0; i < 3; ++i) {
      dst[i] = planes.data() + plane * i;
      strides[i] = mLayout.width;
    }
  }
  if (sws_scale(mScaler, frame->data, frame->linesize, 0, frame->height, dst, strides) <= 0) return false;
  if (vuya) {
    const size_t plane = size_t(mLayout.width) * size_t(mLayout.height);
    for (int y = 0; y < mLayout.height; ++y) {
      uint8_t* row = pixels + size_t(y) * size_t(mLayout.rowBytes);
      const size_t at = size_t(y) * size_t(mLayout.width);
      for (int x = 0; x < mLayout.width; ++x) {
        // In a 4x2 picture a plane is 8 bytes, so pixel x=2, y=1 takes V from 22, U from 14 and Y
        // from 6.
        row[4 * x + 0] = planes[2 * plane + at + x];
        row[4 * x + 1] = planes[plane + at + x];
        row[4 * x + 2] = planes[at + x];
        row[4 * x + 3] = 255;
      }
    }
  }
  return true;
}

}  // namespace vxmediaserver
