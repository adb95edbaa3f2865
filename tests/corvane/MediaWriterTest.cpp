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
#include <libavutil/log.h>
}

#include "MediaProbe.h"
#include "encoder/EncoderPresets.h"
#include "encoder/MediaWriter.h"
#include "encoder/PictureFit.h"

namespace fs = std::filesystem;
using vxencoder::EncoderPreset;
using vxencoder::FitPicture;
using vxencoder::MediaWriter;
using vxencoder::PictureRect;
using vxtest::Probe;
using vxtest::Read;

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

TEST_F(MediaWriterTest, APresetThatCannotBeEncodedIsRefusedWithItsOwnReason) {
  struct Row {
    const char* what;
    void (*change)(EncoderPreset&);
    const char* reason;
  } rows[] = {
      {"an unknown video codec", [](EncoderPreset& p) { p.videoCodec = "none"; }, "no video encoder for none"},
      {"no width", [](EncoderPreset& p) { p.width = 0; }, "video size 0 x 48 is not positive"},
      {"a negative height", [](EncoderPreset& p) { p.height = -2; }, "video size 64 x -2 is not positive"},
      {"no frame rate", [](EncoderPreset& p) { p.frameRate = corvane::RationalTime(0, 1); },
       "video frame rate 0/1 is not positive"},
      {"a negative frame rate", [](EncoderPreset& p) { p.frameRate = corvane::RationalTime(-25, 1); },
       "video frame rate -25/1 is not positive"},
      {"an unknown audio codec", [](EncoderPreset& p) { p.audioCodec = "mp3"; }, "no audio encoder for mp3"},
  };
  for (const Row& r : rows) {
    EncoderPreset preset = SmallMP4();
    r.change(preset);
    const fs::path path = folder / "refused.mp4";
    MediaWriter w;
    std::string why;
    EXPECT_FALSE(w.Open(path.string(), preset, why)) << r.what;
    EXPECT_EQ(why, r.reason) << r.what;
    EXPECT_FALSE(w.WriteFailed()) << r.what << ": the preset's fault, not the file's";
    EXPECT_FALSE(fs::exists(path)) << r.what;
  }
}

TEST(PictureFit, AFrameKeepsItsAspectBetweenBars) {
  struct Row {
    const char* what;
    int width, height;
    PictureRect expected;  // in a 320 x 180 picture
  } rows[] = {
      {"the picture's aspect, four times its size", 1280, 720, {0, 0, 320, 180}},
      {"4:3 is pillarboxed", 640, 480, {40, 0, 240, 180}},
      {"2.39:1 is letterboxed", 1434, 600, {0, 22, 320, 134}},
      {"a square", 500, 500, {70, 0, 180, 180}},
      {"within a colour sample of the aspect: no bar", 1281, 720, {0, 0, 320, 180}},
      {"a line of a frame: the thinnest even band", 4000, 1, {0, 88, 320, 2}},
      {"no frame size: the whole picture", 0, 720, {0, 0, 320, 180}},
  };
  for (const Row& r : rows) {
    const PictureRect got = FitPicture(r.width, r.height, 320, 180);
    EXPECT_EQ(r.expected, got) << r.what << ": " << got.x << ", " << got.y << ", " << got.width << " x " << got.height;
  }
}

// A frame of another aspect than the preset's is letterboxed or
// pillarboxed, never stretched: the movie shows it at its own aspect,
// between black bars.
TEST_F(MediaWriterTest, AFrameOfAnotherAspectIsShownBetweenBlackBars) {
  struct Row {
    const char* what;
    int width, height;
    int insideX, insideY;  // a pixel of the movie inside the frame
    int barX, barY;        // and one in a bar
  } rows[] = {
      {"a wide frame: bars above and below", 128, 24, 32, 24, 32, 4},
      {"a tall frame: bars left and right", 24, 96, 32, 24, 4, 24},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = (folder / "boxed.mp4").string();
    EncoderPreset preset = SmallMP4();
    preset.audioCodec.clear();
    MediaWriter w;
    std::string why;
    ASSERT_TRUE(w.Open(path, preset, why)) << why;
    // A green frame (B, G, R, A).
    std::vector<uint8_t> frame(size_t(r.width) * r.height * 4);
    for (size_t i = 0; i < frame.size(); i += 4) frame[i + 1] = 200, frame[i + 3] = 255;
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(w.WriteVideoFrame(frame.data(), r.width, r.height, r.width * 4, why)) << why;
    ASSERT_TRUE(w.Finish(why)) << why;
    const Probe p = Read(path);
    ASSERT_EQ(size_t(64 * 48 * 3), p.firstFrameRGB.size());
    const uint8_t* inside = &p.firstFrameRGB[size_t(r.insideY * 64 + r.insideX) * 3];
    const uint8_t* bar = &p.firstFrameRGB[size_t(r.barY * 64 + r.barX) * 3];
    EXPECT_GT(inside[1], 150) << "the frame's green";
    EXPECT_LT(inside[0], 60);
    for (int c = 0; c < 3; ++c) EXPECT_LT(bar[c], 24) << "black in the bar, channel " << c;
    fs::remove(path);
  }
}
