// The framework's clip players over the scripted media link: its frames
// carry their frame number and its audio is a known tone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "corvane/LinkTestSupport.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/ClipVideoStream.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/PlayerFactory.h"

using namespace tovplayer;
using corvane::testcontrol::GetScript;

namespace {

const std::u16string kPath = u"/media/clip.mov";

// The player calls back from its own threads, so the mutex guards what the callbacks record, and
// the condition variable tells the test about a start or a new frame.
class ClipPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    corvane::testcontrol::Reset();
    // The link kind and the source are scripted before the file server is requested, since opening
    // the path depends on both.
    GetScript().mediaLink = corvane::MediaLinkKind::kScripted;
    corvane::testcontrol::SourceSpec spec;
    spec.width = 64;
    spec.height = 36;
    GetScript().sources[kPath] = spec;
    corvane::FileServerPtr server = GetFileServer();
    ASSERT_TRUE(server);
    source = Open(server, kPath).source;
    ASSERT_TRUE(source);
    tovaudiodevice::ResetCurrentDevice();
    device.SetManualRendering(true);
    device.SetCaptureSink([this](const float* const* channels, int64_t, int64_t count, int64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      left.insert(left.end(), channels[0], channels[0] + count);
      right.insert(right.end(), channels[1], channels[1] + count);
    });
  }
  // The player goes first, because its callbacks point into this fixture. It is null if a test
  // ended before creating one.
  void TearDown() override {
    if (player) {
      player->StopSynchronous(true, false);
      player->Deactivate();
      player.reset();
    }
    // A call on the main thread may queue another, so several waits let such follow-up calls run
    // before the sink and the script are taken away.
    for (int i = 0; i < 3; ++i) MainThread::WaitForAll();
    device.SetCaptureSink(AudioDeviceRenderer::CaptureSink());
    tovaudiodevice::ResetCurrentDevice();
    corvane::testcontrol::Reset();
  }
  // Records the frames shown and checks that each is the frame it claims.
  void WatchFrames() {
    // Connected before the player starts: a start signal sent earlier would be missed, and
    // WaitStarted has no time limit.
    player->Started().connect([this](Player::Ptr) {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
    });
    player->SetDisplayBitmapCallback([this](boost::shared_ptr<VideoFrameDisplayInfo> info) {
      const auto stamp = corvane::testcontrol::ReadSyntheticStamp(info->mFrameData->GetVideoFrameBaseAddress());
      std::lock_guard<std::mutex> lock(mutex);
      // The number is also stamped into the pixels, so a frame shown under the wrong number is
      // caught even when the order looks right.
      EXPECT_EQ(int64_t(stamp.frameNumber), info->mFrameNumber);
      frames.push_back(info->mFrameNumber);
      widths.push_back(info->mHeader->boundsRight);
      changed.notify_all();
    });
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  // Waits for the newest frame to be exactly this one. If a later frame has already replaced it,
  // the wait does not end, so callers move the clock one frame at a time.
  void WaitForFrame(int64_t frame) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !frames.empty() && frames.back() == frame; });
  }

  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  corvane::SourcePtr source;
  Player::Ptr player;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::vector<float> left, right;
  std::vector<int64_t> frames;
  std::vector<int32_t> widths;
};

}  // namespace

TEST_F(ClipPlayerTest, PlaysTheAudioRendererAndShowsEveryFrameOfTheVideoRendererInOrder) {
  corvane::VideoRendererPtr normal = GetVideoRenderer(source, corvane::VideoRenderOptions());
  corvane::VideoRenderOptions small;
  // Half the size of the source, so that the recorded width tells which renderer a frame came
  // from: 64 for normal, 32 for preview.
  small.SetBounds(32, 18);
  corvane::VideoRendererPtr preview = GetVideoRenderer(source, small);
  corvane::AudioRendererPtr audio = GetAudioRenderer(source, 48000, 2, 4096);
  ASSERT_TRUE(normal && preview && audio);
  player = PlayerFactory::Create(audio, audio->GetOptions(), preview, normal,
                                 tovmediatypes::FrameRate(tovmediatypes::kTicksPerSecond / 30),
                                 boost::rational<long long>(2));
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->GetMasterPlaybackStream());
  EXPECT_TRUE(device.IsRegistered(player->GetMasterPlaybackStream()));
  // Two seconds at 48000 samples per second. The video stream counts in frames instead, so the
  // same two seconds are 60 there.
  EXPECT_EQ(player->GetMasterPlaybackStream()->GetDuration(), 96000);
  EXPECT_EQ(player->GetEndTime(), 96000);
  PlaybackStream::Ptr video = player->GetVideoPlaybackStream();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->GetTimeScale(), 30);
  EXPECT_EQ(video->GetSampleSize(), 1);
  EXPECT_EQ(video->GetDuration(), 60);

  WatchFrames();
  player->Activate();
  player->Start();
  WaitStarted();
  // Frame 0 is shown on starting, before a single block has moved the clock.
  WaitForFrame(0);
  for (int64_t frame = 1; frame <= 5; ++frame) {
    // 48000 / 30 = 1600 samples. Waiting for the frame before the next block keeps the clock from
    // running ahead of the display, which could skip frames.
    device.RenderBlock(1600);  // one frame at 30 frames per second
    WaitForFrame(frame);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(widths[0], 64);  // the normal renderer's frames
    // Five blocks of 1600. The tone is compared exactly, since stream and device share one rate
    // and no resampling comes between them.
    ASSERT_EQ(left.size(), 8000u);
    for (size_t i = 0; i < left.size(); i += 37) {
      ASSERT_EQ(left[i], corvane::testcontrol::ScriptedToneSample(i, 0, 48000)) << i;
      ASSERT_EQ(right[i], corvane::testcontrol::ScriptedToneSample(i, 1, 48000)) << i;
    }
  }

  // Stopped, a new position is shown from the preview renderer.
  player->SetAlwaysDoFrameUpdates(true);
  player->StopSynchronous(true, true);
  // Positions are in audio samples: 48000 is one second, which is frame 30.
  player->SetPosition(48000);
  WaitForFrame(30);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(widths.back(), 32);
}

// With no audio renderer the sample rate in the options sets the clock's time scale, and the clock
// still moves because the device pulls silence from it.
TEST_F(ClipPlayerTest, WithoutRenderersTheClockRunsSilentlyAndARateTheDeviceCannotPlayGivesNoPlayer) {
  corvane::AudioRenderOptions options;
  options.SetSampleRate(tovmediatypes::FrameRate(tovmediatypes::kFrameRate_Audio44100));
  player =
      PlayerFactory::Create(corvane::AudioRendererPtr(), options, corvane::VideoRendererPtr(),
                            corvane::VideoRendererPtr(), tovmediatypes::FrameRate(), boost::rational<long long>(1));
  ASSERT_TRUE(player);
  EXPECT_FALSE(player->GetVideoPlaybackStream());
  EXPECT_EQ(player->GetMasterPlaybackStream()->GetTimeScale(), 44100);
  WatchFrames();
  player->Activate();
  player->Start();
  WaitStarted();
  device.RenderBlock(1000);
  // 1000 * 44100 / 48000 is about 918, so the bound of 900 leaves room for rounding but fails if
  // the clock does not move.
  EXPECT_GT(player->GetPosition(), 900);  // 1000 device samples at 48 kHz of a 44.1 kHz clock
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(left, std::vector<float>(1000, 0.0f));
  }

  // With no current device the same arguments yield a null player instead of one that cannot play.
  tovaudiodevice::SetCurrentDevice(tovaudiodevice::AudioDevicePtr());
  EXPECT_FALSE(PlayerFactory::Create(corvane::AudioRendererPtr(), options, corvane::VideoRendererPtr(),
                                     corvane::VideoRendererPtr(), tovmediatypes::FrameRate(),
                                     boost::rational<long long>(1)));
}

// Each refused row breaks one rule of an otherwise fitting block. For the pixels row, a 128-byte
// header and an offset of 100 put the pixels at 228, past the 192 bytes there are.
TEST(LinkFrameData, ABlockWhoseHeaderPointsPastItIsRefused) {
  struct Row {
    const char* what;
    uint64_t size;
    uint32_t headerSize, extraOffset, totalSize;
    bool accepted;
  } rows[] = {
      {"a frame block", 128 + 64, 128, 0, 192, true},       {"shorter than a header", 100, 128, 0, 100, false},
      {"another header size", 192, 96, 0, 192, false},      {"pixels past the block", 192, 128, 100, 192, false},
      {"a total past the block", 192, 128, 0, 4096, false},
  };
  for (const Row& r : rows) {
    processcoordination::WritableBinaryReferencePtr block;
    ASSERT_TRUE(processcoordination::GetWritableBinaryData(r.size, block)) << r.what;
    auto* header = static_cast<tovmediatypes::VideoFrameHeader*>(block->MapIntoCurrentProcess());
    // The block shorter than a header is left unwritten, since filling in the fields could run
    // past its end.
    if (r.size >= sizeof(tovmediatypes::VideoFrameHeader)) {
      header->headerSize = r.headerSize;
      header->version = 6;
      header->extraOffset = r.extraOffset;
      header->totalSize = r.totalSize;
    }
    // The writer's mapping is given up before the block is wrapped, so the wrapper reads the
    // header through its own access.
    block->UnmapFromCurrentProcess(header);
    boost::shared_ptr<LinkFrameData> data = LinkFrameData::Wrap(block);
    EXPECT_EQ(bool(data), r.accepted) << r.what;
    if (data) {
      // With an extra offset of 0 the pixels follow the 128-byte header directly.
      EXPECT_EQ(data->GetVideoFrameBaseAddress(), reinterpret_cast<const uint8_t*>(data->GetVideoFrameHeader()) + 128);
    }
  }
}
