// The encoder program's output file: frames the way the engine hands them
// over (BGRA, bottom row first) and interleaved float audio become an MP4
// of H.264 and AAC that FFmpeg reads back with the right duration, frame
// count, size, picture and audio length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "encoder/EncoderPresets.h"
#include "encoder/MediaWriter.h"

namespace fs = std::filesystem;
using vxencoder::EncoderPreset;
using vxencoder::MediaWriter;

namespace {

EncoderPreset SmallMP4() {
  EncoderPreset p;
  p.container = "mp4";
  p.videoCodec = "h264";
  p.width = 64;
  p.height = 48;
  p.frameRate = corvane::RationalTime(30);
  p.videoBitRate = 2000000;
  p.audioCodec = "aac";
  p.audioBitRate = 128000;
  p.audioSampleRate = 48000;
  p.audioChannels = 2;
  return p;
}

// A frame whose top half is red and bottom half blue, in the engine's
// layout: B, G, R, A, bottom row first.
std::vector<uint8_t> TwoBands(int w, int h) {
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  for (int row = 0; row < h; ++row)  // row 0 is the bottom row
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(size_t(row) * w + x) * 4];
      const bool top = row >= h / 2;
      p[0] = top ? 0 : 255, p[1] = 0, p[2] = top ? 255 : 0, p[3] = 255;
    }
  return pixels;
}

struct Probe {
  double duration = 0;
  int videoFrames = 0;
  int width = 0, height = 0;
  double audioSeconds = 0;
  std::vector<uint8_t> firstFrameRGB;  // top row first
};

// Reads the file back with FFmpeg: every packet, the first picture as RGB.
Probe Read(const std::string& path) {
  Probe out;
  AVFormatContext* f = nullptr;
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
    while (avcodec_receive_frame(dec, frame) == 0) {
      if (out.firstFrameRGB.empty()) {
        SwsContext* s = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        out.firstFrameRGB.resize(size_t(frame->width) * frame->height * 3);
        uint8_t* dst[1] = {out.firstFrameRGB.data()};
        const int stride[1] = {frame->width * 3};
        sws_scale(s, frame->data, frame->linesize, 0, frame->height, dst, stride);
        sws_freeContext(s);
      }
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
    avcodec_send_packet(dec, nullptr);
    take();
  }
  if (a >= 0) out.audioSeconds = double(audioTicks) * av_q2d(f->streams[a]->time_base);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&f);
  return out;
}

class MediaWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    folder = fs::temp_directory_path() / ("vx-mediawriter-" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

}  // namespace

TEST_F(MediaWriterTest, FramesAndAudioBecomeAPlayableMP4) {
  const std::string path = (folder / "out.mp4").string();
  MediaWriter w;
  std::string why;
  ASSERT_TRUE(w.Open(path, SmallMP4(), why)) << why;
  ASSERT_TRUE(w.HasAudio());
  // Frames at twice the output size are scaled down.
  const std::vector<uint8_t> frame = TwoBands(128, 96);
  std::vector<float> block(2 * 4096);
  int64_t sample = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(w.WriteVideoFrame(frame.data(), 128, 96, 128 * 4, why)) << why;
    // 1600 sample frames of a 440 Hz tone per video frame.
    for (int k = 0; k < 1600; ++k, ++sample) block[2 * k] = block[2 * k + 1] = float(0.5 * std::sin(sample * 0.0576));
    ASSERT_TRUE(w.WriteAudio(block.data(), 1600, why)) << why;
  }
  ASSERT_TRUE(w.Finish(why)) << why;
  EXPECT_EQ(30, w.VideoFramesWritten());

  const Probe p = Read(path);
  EXPECT_EQ(30, p.videoFrames);
  EXPECT_EQ(64, p.width);
  EXPECT_EQ(48, p.height);
  EXPECT_NEAR(1.0, p.duration, 0.1);
  EXPECT_NEAR(1.0, p.audioSeconds, 0.05);
  ASSERT_EQ(size_t(64 * 48 * 3), p.firstFrameRGB.size());
  // The top row is red and the bottom row blue: nothing is upside down.
  const uint8_t* top = &p.firstFrameRGB[size_t(4 * 64 + 32) * 3];
  const uint8_t* bottom = &p.firstFrameRGB[size_t(44 * 64 + 32) * 3];
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200);
  EXPECT_LT(bottom[0], 60);
}

TEST_F(MediaWriterTest, AFileThatCannotBeWrittenIsRefusedWithItsReason) {
  fs::create_directories(folder / "locked");
  fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  MediaWriter w;
  std::string why;
  const bool root = ::geteuid() == 0;
  if (!root) {
    EXPECT_FALSE(w.Open((folder / "locked" / "out.mp4").string(), SmallMP4(), why));
    EXPECT_NE(std::string::npos, why.find("cannot open")) << why;
  }
  MediaWriter bad;
  EncoderPreset p = SmallMP4();
  p.videoCodec = "none";
  EXPECT_FALSE(bad.Open((folder / "x.mp4").string(), p, why));
  std::vector<uint8_t> frame(16);
  EXPECT_FALSE(bad.WriteVideoFrame(frame.data(), 2, 2, 8, why));
  fs::permissions(folder / "locked", fs::perms::owner_all);
}
