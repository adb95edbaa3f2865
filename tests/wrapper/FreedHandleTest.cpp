// A host that passes a handle it has already freed to the C functions: each
// function reads the handle's first word before the engine can look the
// handle up, so the word must still be there. The handle is refused and the
// call answers 0, for every kind of handle; under AddressSanitizer a read of
// freed memory ends the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tovmediatypes/PixelFormat.h"
#include "vistarix/Vistaro.h"

namespace {

// The engine's pixel properties record of a format, as its bits split.
QXPixelProperties Properties(uint32_t w) {
  QXPixelProperties p;
  p.bit0 = w & 1u;
  p.bits1to3 = (w >> 1) & 7u;
  p.bit4 = (w >> 4) & 1u;
  p.bit5 = (w >> 5) & 1u;
  p.bit6 = (w >> 6) & 1u;
  p.bits7to9 = (w >> 7) & 7u;
  p.bits10to11 = (w >> 10) & 3u;
  p.bit12 = (w >> 12) & 1u;
  p.bit13 = (w >> 13) & 1u;
  p.bits14to17 = (w >> 14) & 15u;
  p.bits18to19 = (w >> 18) & 3u;
  return p;
}

class FreedHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Vistaro_init());
    mSession = Vistaro_newSession(nullptr, nullptr);
    ASSERT_NE(mSession, nullptr);
  }
  void TearDown() override {
    if (mSession) Vistaro_shutdown(mSession);
  }
  void* mSession = nullptr;
};

TEST_F(FreedHandles, APlayerIsRefusedOnceFreed) {
  DrawFrameParams params;
  std::memset(&params, 0, sizeof params);
  params.noDisplay = 1;
  void* player = Vistaro_newPlayer(&params, nullptr, nullptr);
  ASSERT_NE(player, nullptr);
  Vistaro_setPlayerVolume(player, 50);
  EXPECT_FALSE(Vistaro_isPlaying(player));
  EXPECT_EQ(Vistaro_freePlayer(player), 0u);

  EXPECT_FALSE(Vistaro_isReadyToPlay(player));
  EXPECT_FALSE(Vistaro_play(player, true));
  const _QXTime64 two{2, 1};
  EXPECT_EQ(Vistaro_setNextFramePos(player, &two), 0u);
  _QXPlayerPosition position;
  std::memset(&position, 0xAB, sizeof position);
  Vistaro_getCurrentFramePos(player, &position);
  EXPECT_EQ(position.frameNumber, int32_t(0xABABABAB)) << "a freed player wrote the host's record";
  EXPECT_EQ(Vistaro_freePlayer(player), 0u);
}

TEST_F(FreedHandles, ASequenceItsTrackAndAClipAreRefusedOnceFreed) {
  const _QXTime64 duration{10, 1};
  void* sequence = Vistaro_newSequence(&duration);
  ASSERT_NE(sequence, nullptr);
  void* track = Vistaro_newSequenceTrack(sequence);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(Vistaro_freeSequence(sequence), 0u);

  QXSourceInfo info;
  std::memset(&info, 0, sizeof info);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Vistaro_getSourceInfo(sequence, &info), 0u);
    EXPECT_EQ(Vistaro_newSequenceTrack(sequence), nullptr);
    EXPECT_EQ(Vistaro_freeSequence(sequence), 0u);
    EXPECT_EQ(Vistaro_closeClip(sequence), 0u);
  }
  // The track went with its sequence (or goes with it soon): adding to it
  // never reaches freed memory.
  EXPECT_EQ(Vistaro_addClip(track, sequence, nullptr), 0u);
}

TEST_F(FreedHandles, AVideoFrameIsRefusedOnceFreed) {
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = Properties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, 8, 2};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  void* frame = Vistaro_makeVideoFrame(&info);
  ASSERT_NE(frame, nullptr);
  QXVideoFrameInfo mapped;
  EXPECT_NE(Vistaro_mapVideoFrame(frame, &mapped), nullptr);
  EXPECT_EQ(Vistaro_freeVideoFrame(frame), 0u);

  EXPECT_EQ(Vistaro_mapVideoFrame(frame, &mapped), nullptr);
  EXPECT_EQ(Vistaro_freeVideoFrame(frame), 0u);
}

TEST_F(FreedHandles, ASessionShutDownTwice) {
  void* session = mSession;
  mSession = nullptr;
  Vistaro_shutdown(session);
  // The session object is gone; its handle still leads to the engine,
  // which has no session to shut down.
  Vistaro_shutdown(session);
}

}  // namespace
