// The player rows of the dispatcher: handles found and pinned through the
// registry of players, a freed handle refused, and the answers of a player
// that has nothing bound.
#include <gtest/gtest.h>

#include "api/VistaroDispatchRows.h"
#include "api/VistaroFunction.h"
#include "player/QXPlayer.h"
#include "vistarix/VistaroPlayerTypes.h"

using namespace Vistarix;

namespace {

uintptr_t Call(uint32_t sel, void* obj, void* p1 = nullptr, void* p2 = nullptr) {
  return VistaroFunctionImpl(sel, obj, p1, p2, nullptr, nullptr);
}

bool FailingStart() { return false; }

TEST(PlayerRows, APlayerIsMadeFoundAndFreedThroughItsHandle) {
  DrawFrameParams none{};
  none.noDisplay = 1;
  const size_t before = RegisteredPlayerCount();
  void* handle = reinterpret_cast<void*>(Call(kQXNewPlayer, nullptr, &none));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(RegisteredPlayerCount(), before + 1);
  EXPECT_EQ(static_cast<BindingHeader*>(handle)->dispatcher, reinterpret_cast<void*>(&VistaroFunctionImpl));

  _QXRate64 rate{-1, -1};
  _QXPlayerPosition position{-1, -1, -1, 0};
  struct Row {
    uint32_t sel;
    void* p1;
    uintptr_t answer;
  } rows[] = {
      {kQXReadyToPlay, nullptr, 0},
      {kQXPlaying, nullptr, 0},
      {kQXIsStopped, nullptr, 0},
      {kQXIsPaused, nullptr, 0},
      {kQXPlay, nullptr, 0},
      {kQXPause, nullptr, 0},
      {kQXGetPlayRate, &rate, 0},
      {kQXGetCurrentFramePos, &position, 0},
      {kQXBindClipToPlayer, nullptr, 1},  // null media unbinds
      {kQXSetVolume, reinterpret_cast<void*>(uintptr_t(150)), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(Call(r.sel, handle, r.p1), r.answer) << SelectorName(r.sel);
  EXPECT_EQ(rate.numerator, 0);
  EXPECT_EQ(rate.denominator, 254016000000);
  EXPECT_EQ(position.value, 0);
  EXPECT_EQ(position.timeScale, 1);
  EXPECT_EQ(position.frameNumber, 0);

  // A handle that names no clip or sequence binds nothing.
  int notMedia = 0;
  EXPECT_EQ(Call(kQXBindClipToPlayer, handle, &notMedia), 0u);

  EXPECT_EQ(Call(kQXFreePlayer, handle), 0u);
  EXPECT_EQ(RegisteredPlayerCount(), before);
  // Freed: every row refuses the handle without reading through it.
  EXPECT_EQ(Call(kQXReadyToPlay, handle), 0u);
  EXPECT_EQ(Call(kQXFreePlayer, handle), 0u);
}

TEST(PlayerRows, NoPlayerWhenTheFrameworkCannotStart) {
  QXPlayer::SetFrameworkInitializerForTesting(&FailingStart);
  DrawFrameParams none{};
  none.noDisplay = 1;
  EXPECT_EQ(Call(kQXNewPlayer, nullptr, &none), 0u);
  QXPlayer::SetFrameworkInitializerForTesting(nullptr);
}

}  // namespace
