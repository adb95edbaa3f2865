// Reads an encoded file back with FFmpeg's libraries, for the tests of the
// encoder program's output.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace vxtest {

// Demuxes a media file in one pass and gathers figures a test can compare with what was written.
// Video packets go through a decoder, whose pictures are converted to packed RGB and counted,
// while audio packets are not decoded: their durations are added up. The container's own duration
// is reported separately from both.
struct Probe {
  double duration = 0;
  int videoFrames = 0;
  int width = 0, height = 0;
  double audioSeconds = 0;
  std::vector<uint8_t> firstFrameRGB;             // top row first
  std::vector<std::array<uint8_t, 3>> centreRGB;  // of each picture, in presentation order
};

// Reads the file back with FFmpeg: every packet, the first picture as RGB
// and the centre pixel of each.
inline Probe Read(const std::string& path) {
  Probe out;
  AVFormatContext* f = nullptr;
  // A file that cannot be opened gives the default Probe, with zero counts and empty vectors.
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(f, nullptr);
  out.duration = double(f->duration) / AV_TIME_BASE;
  const int v = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int a = av_find_best_stream(f, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const AVCodec* codec = v >= 0 ? avcodec_find_decoder(f->streams[v]->codecpar->codec_id) : nullptr;
  AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (dec) {
    avcodec_parameters_to_context(dec, f->streams[v]->codecpar);
    avcodec_open2(dec, codec, nullptr);
    out.width = dec->width;
    out.height = dec->height;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t audioTicks = 0;
  const auto take = [&] {
    // One packet can yield no picture or several, so this reads until the decoder has none ready.
    while (avcodec_receive_frame(dec, frame) == 0) {
      SwsContext* s = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                     frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
      std::vector<uint8_t> rgb(size_t(frame->width) * frame->height * 3);
      uint8_t* dst[1] = {rgb.data()};
      const int stride[1] = {frame->width * 3};
      sws_scale(s, frame->data, frame->linesize, 0, frame->height, dst, stride);
      sws_freeContext(s);
      // For a 64 x 48 picture this is row 24, column 32: byte (24 * 64 + 32) * 3 = 4704.
      const uint8_t* centre = &rgb[(size_t(frame->height / 2) * frame->width + frame->width / 2) * 3];
      out.centreRGB.push_back({centre[0], centre[1], centre[2]});
      // The move takes rgb's buffer, so the centre pixel is copied out first.
      if (out.firstFrameRGB.empty()) out.firstFrameRGB = std::move(rgb);
      ++out.videoFrames;
    }
  };
  while (av_read_frame(f, pkt) >= 0) {
    if (pkt->stream_index == v && dec) {
      avcodec_send_packet(dec, pkt);
      take();
    } else if (pkt->stream_index == a) {
      audioTicks += pkt->duration;
    }
    av_packet_unref(pkt);
  }
  if (dec) {
    // A null packet starts draining; without it, pictures the decoder still holds back for
    // reordering would be missing from the count.
    avcodec_send_packet(dec, nullptr);
    take();
  }
  // Ticks are in the stream's time base: 48000 of them at 1/48000 make 1.0 second.
  if (a >= 0) out.audioSeconds = double(audioTicks) * av_q2d(f->streams[a]->time_base);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&f);
  return out;
}

}  // namespace vxtest
