// How long a sequence that the host closes while a player plays it lives,
// through the dispatcher as the C layer calls it: it outlives its close
// while the player holds it, and goes once the player lets it go, also when
// the close races the set-up of the player's streams. Whether the sequence
// lives is seen through its track's handle, which stays usable exactly as
// long as the sequence object does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/VistaroFunction.h"
#include "player/PlayerTestSupport.h"
#include "support/HostCalls.h"
#include "vistarix/Vistaro.h"

using playertest::Heards;

namespace {

constexpr int kLongWait = 60;  // seconds

class BoundSequenceLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    mQx = GetVistaroFunction();
    QXHostInfo info{};
    info.applicationName = "lifetime-test";
    info.version = info.internalVersion = "1.0";
    info.buildNumber = "1";
    mSession = reinterpret_cast<void*>(mQx(kQXInitVistarix, nullptr,
                                           reinterpret_cast<void*>(uintptr_t(VISTARO_WRAPPER_API_VERSION)), &info,
                                           nullptr, nullptr));
    ASSERT_NE(mSession, nullptr);
    mParams.noDisplay = 1;
  }
  void TearDown() override { hostcalls::CallOn(kQXShutDownVistaro, mSession); }

  void* NewSequence() {
    const _QXTime64 duration{10, 1};
    return reinterpret_cast<void*>(
        mQx(kQXNewSequence, nullptr, const_cast<_QXTime64*>(&duration), nullptr, nullptr, nullptr));
  }
  void* NewPlayer() { return reinterpret_cast<void*>(mQx(kQXNewPlayer, nullptr, &mParams, nullptr, nullptr, nullptr)); }
  static bool Lives(void* track) {
    Vistarix::DispatchObject found;
    return Vistarix::ResolveDispatchHandle(Vistarix::DispatchHandle::kTrack, track, found);
  }
  // Waits (bounded) until the track's sequence has gone.
  static bool Goes(void* track) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kLongWait);
    while (Lives(track)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  VistaroFunction mQx = nullptr;
  void* mSession = nullptr;
  DrawFrameParams mParams{};
};

TEST_F(BoundSequenceLifetime, AClosedSequenceLivesUntilItsPlayerIsFreed) {
  void* sequence = NewSequence();
  void* track = reinterpret_cast<void*>(hostcalls::CallOn(kQXNewSequenceTrack, sequence));
  ASSERT_NE(track, nullptr);
  void* player = NewPlayer();
  ASSERT_NE(player, nullptr);
  Heards bind;
  ASSERT_EQ(hostcalls::CallOn(kQXBindClipToPlayer, player, sequence, nullptr, &Heards::Proc, &bind), 1u);
  ASSERT_TRUE(bind.WaitFor(kQXSuccess, 0, kLongWait));

  hostcalls::CallOn(kQXFreeSequence, sequence);
  // A second sequence bound and ready: its readiness passed the sequences'
  // thread after the first one's release there.
  void* other = NewSequence();
  void* second = NewPlayer();
  Heards otherBind;
  ASSERT_EQ(hostcalls::CallOn(kQXBindClipToPlayer, second, other, nullptr, &Heards::Proc, &otherBind), 1u);
  ASSERT_TRUE(otherBind.WaitFor(kQXSuccess, 0, kLongWait));
  EXPECT_TRUE(Lives(track)) << "the player lets go of its sequence only when it is freed";

  hostcalls::CallOn(kQXFreePlayer, player);
  EXPECT_FALSE(Lives(track)) << "the sequence outlived the player that held it last";

  hostcalls::CallOn(kQXFreePlayer, second);
  hostcalls::CallOn(kQXFreeSequence, other);
}

TEST_F(BoundSequenceLifetime, ASequenceClosedRightAfterItsBindGoesWithItsPlayer) {
  // The close races the readiness that builds the player's streams; in
  // every round the sequence goes once the player has.
  for (int round = 0; round < 6; ++round) {
    void* sequence = NewSequence();
    void* track = reinterpret_cast<void*>(hostcalls::CallOn(kQXNewSequenceTrack, sequence));
    void* player = NewPlayer();
    Heards bind;
    ASSERT_EQ(hostcalls::CallOn(kQXBindClipToPlayer, player, sequence, nullptr, &Heards::Proc, &bind), 1u);
    if (round % 2) bind.WaitFor(kQXSuccess, 0, 0);
    hostcalls::CallOn(kQXFreeSequence, sequence);
    hostcalls::CallOn(kQXFreePlayer, player);
    EXPECT_TRUE(Goes(track)) << "round " << round << ": the closed sequence never went";
  }
}

}  // namespace
