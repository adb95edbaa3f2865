// A user-interface event of the player's display surface is a command to the
// slideshow bound to the player: a "look" in it becomes the slideshow's
// global look. The slideshow is opened and bound through the dispatcher as a
// host does; the event comes from the surface the player drew on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/VistaroDispatchRows.h"
#include "api/VistaroFunction.h"
#include "display/QXSurface.h"
#include "model/QXSequence.h"
#include "player/PlayerTestSupport.h"
#include "player/QXPlayer.h"
#include "support/HostCalls.h"
#include "support/TestImages.h"

using playertest::Heards;

namespace {

uintptr_t Call(uint32_t sel, void* obj, void* p1 = nullptr, void* p2 = nullptr, Heards* heard = nullptr) {
  return Vistarix::VistaroFunctionImpl(sel, obj, p1, p2, heard ? &Heards::Proc : nullptr, heard);
}

// The red value of the first entry of the sequence's global look, or -1.
int LookRed(const Vistarix::QXSequence& sequence) {
  const auto options = sequence.GetOutputOptions();
  return options ? int(options->lookTable[0]) : -1;
}

void PresentNothing(void*, const VistaroHostView*, const void*, int32_t, int32_t, int32_t) {}

TEST(UIEventCommands, ALookInASurfaceEventBecomesTheBoundSlideshowsLook) {
  Vistarix::InstallSequenceResolvers();
  char pattern[] = "/tmp/vx-uievent-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  testimages::Bytes red = testimages::IdentityLookPixels();
  for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
  const std::string look = folder + "/red look.png";
  testimages::WriteFile(look, testimages::EncodePNG8(225, 15, 3, red));

  Heards opened;
  const char text[] = R"({"bounds": {"width": 64, "height": 36}, "section": {"segments": [{"beginTime": 0,
      "duration": 2, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"}]}, "layertree_map": {
      "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {"bounds": {"width": 64, "height": 36},
      "backgroundColor": {"r": 0.2, "g": 0.4, "b": 0.6, "a": 1}}}})";
  void* show = reinterpret_cast<void*>(Call(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text),
                                            reinterpret_cast<void*>(uintptr_t(sizeof text - 1)), &opened));
  ASSERT_NE(show, nullptr);
  ASSERT_TRUE(opened.WaitFor(kQXSuccess));
  auto* sequence = static_cast<Vistarix::QXSequence*>(
      static_cast<Vistarix::QXBaseSequence*>(static_cast<BindingHeader*>(show)->owner));
  ASSERT_EQ(LookRed(*sequence), -1);

  hostcalls::VirtualView view(64, 36, &PresentNothing, nullptr);
  Heards play, bind;
  void* player = reinterpret_cast<void*>(Call(kQXNewPlayer, nullptr, &view.params, nullptr, &play));
  ASSERT_NE(player, nullptr);
  auto* qxPlayer = static_cast<Vistarix::QXPlayer*>(static_cast<BindingHeader*>(player)->owner);
  ASSERT_TRUE(qxPlayer->GetSurface());

  // Not bound yet: the event reaches no slideshow.
  qxPlayer->GetSurface()->SendUIEvent({{"look", look}});
  EXPECT_EQ(LookRed(*sequence), -1);

  ASSERT_EQ(Call(kQXBindClipToPlayer, player, show, &view.params, &bind), 1u);
  ASSERT_TRUE(bind.WaitFor(kQXSuccess));
  // An event without a look changes nothing; one with a look sets it
  // before the surface's call returns.
  qxPlayer->GetSurface()->SendUIEvent({{"click", "1"}});
  EXPECT_EQ(LookRed(*sequence), -1);
  qxPlayer->GetSurface()->SendUIEvent({{"look", look}, {"x", "12"}});
  EXPECT_EQ(LookRed(*sequence), 255);

  Call(kQXFreePlayer, player);
  Call(kQXFreeSequence, show);
  Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll();
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
