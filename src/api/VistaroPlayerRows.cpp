// The dispatcher's rows of players and device sniffing, and the registry of
// the players handed to the host (sPlayerMap): a player made by
// kQXNewPlayer is owned by the registry until kQXFreePlayer, and every row
// that acts on one finds it there by its handle and pins it for the call, so
// a freed or foreign handle is refused without being read through.
//
// Any host thread: the registry and its handle index each have a mutex of
// their own, held only around a change or a look-up; a freed player is
// destroyed after both are let go (normally on the caller's thread, when the
// dispatcher's pin goes at the end of the call).
#include <map>
#include <mutex>

#include "api/Vistarix.h"
#include "api/VistaroDispatchRows.h"
#include "base/KroffTypes.h"
#include "base/RawPointerAbstractor.h"
#include "display/QXSurface.h"
#include "model/QXBaseSequence.h"
#include "player/QXPlayer.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {

RawPointerAbstractor<QXPlayer> sPlayerMap;
std::mutex sPlayerHandleMutex;
std::map<const void*, QXPlayer*> sPlayerHandles;

bool FindPlayer(void* handle, DispatchObject& out) {
  QXPlayer* player = nullptr;
  {
    std::lock_guard<std::mutex> lock(sPlayerHandleMutex);
    const auto it = sPlayerHandles.find(handle);
    if (it == sPlayerHandles.end()) return false;
    player = it->second;
  }
  const boost::shared_ptr<QXPlayer> pinned = sPlayerMap.Find(player);
  if (!pinned) return false;
  out.owner = pinned.get();
  out.pin = pinned;
  return true;
}

[[maybe_unused]] const bool sResolverInstalled = [] {
  InstallPlayerResolver();
  return true;
}();

QXPlayer& P(const DispatchObject& target) { return *static_cast<QXPlayer*>(target.owner); }

// A host time the player can take: a non-zero denominator and a value whose
// normal form fits 64 bits ({INT64_MIN, -1} does not).
bool UsableTime(const _QXTime64& time) {
  if (time.denominator == 0) return false;
  try {
    ConvertTime(time);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void InstallPlayerResolver() { SetDispatchResolver(DispatchHandle::kPlayer, &FindPlayer); }

size_t RegisteredPlayerCount() { return sPlayerMap.Size(); }

namespace rows {

uintptr_t NewPlayer(const DispatchObject&, void* p1, void*, QXNotifyProc notify, void* refCon) {
  if (!QXPlayer::InitializeTOVPlayer()) return 0;
  const boost::shared_ptr<QXPlayer> player =
      boost::make_shared<QXPlayer>(static_cast<const DrawFrameParams*>(p1), notify, refCon);
  player->Init();
  sPlayerMap.Insert(player);
  std::lock_guard<std::mutex> lock(sPlayerHandleMutex);
  sPlayerHandles[player->GetBindingHeader()] = player.get();
  return reinterpret_cast<uintptr_t>(player->GetBindingHeader());
}

uintptr_t FreePlayer(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  QXPlayer& player = P(target);
  player.Pause();
  // The host may free its view as soon as this returns, while a display
  // callback still holds the player: it lets go of the view here.
  player.Close();
  {
    std::lock_guard<std::mutex> lock(sPlayerHandleMutex);
    sPlayerHandles.erase(player.GetBindingHeader());
  }
  // The dispatcher's pin keeps the player to the end of the call.
  sPlayerMap.Erase(&player);
  return 0;
}

uintptr_t BindClipToPlayer(const DispatchObject& target, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  QXBaseSequence* media = nullptr;
  DispatchObject mediaObject;
  if (p1) {
    // A handle that names no live clip or sequence binds nothing.
    if (!ResolveDispatchHandle(DispatchHandle::kClipOrSequence, p1, mediaObject)) return 0;
    media = static_cast<QXBaseSequence*>(mediaObject.owner);
  }
  return P(target).BindClipToPlayer(media, static_cast<DrawFrameParams*>(p2), notify, refCon);
}

uintptr_t Play(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) { return P(target).Play(p1); }

uintptr_t Pause(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  P(target).Pause();
  return 0;
}

uintptr_t BeginScrub(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  P(target).BeginScrub();
  return 0;
}

uintptr_t EndScrub(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  P(target).EndScrub();
  return 0;
}

uintptr_t SetNextFramePos(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  const auto* time = static_cast<const _QXTime64*>(p1);
  if (!time || !UsableTime(*time)) return 0;
  P(target).SetNextFramePos(time);
  TOV_TRACE("Vistarix", 6, "kQXSetNextFramePos: " << time->numerator << " / " << time->denominator);
  return 0;
}

uintptr_t GetCurrentFramePos(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).GetCurrentFramePos(static_cast<_QXPlayerPosition*>(p1));
  return 0;
}

uintptr_t Playing(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  return P(target).GetPlayerPlaying();
}

uintptr_t IsStopped(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  return P(target).GetPlayerIsStopped();
}

uintptr_t IsPaused(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  return P(target).GetPlayerIsPaused();
}

uintptr_t ReadyToPlay(const DispatchObject& target, void*, void*, QXNotifyProc, void*) {
  return P(target).ReadyToPlay();
}

uintptr_t GetPlayRate(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  // Both words are read together under the synchronizer's lock.
  if (auto* rate = static_cast<_QXRate64*>(p1)) *rate = P(target).GetPlayRate();
  return 0;
}

uintptr_t SetPlayerOutputOptions(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).SetPlayerOutputOptions(static_cast<const _QXOutputOptions*>(p1));
  return 0;
}

uintptr_t SetPlayerInOutPoint(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  const auto* params = static_cast<const SetInOutPointParams*>(p1);
  if (params && (!UsableTime(params->inPoint) || !UsableTime(params->outPoint))) return 0;
  P(target).SetPlayerInOutPoint(params);
  return 0;
}

uintptr_t SetVolume(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).SetVolume(int32_t(uint32_t(reinterpret_cast<uintptr_t>(p1))));
  return 0;
}

uintptr_t HeadsUpDisplay(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).EnableHeadsUpDisplay(uint32_t(reinterpret_cast<uintptr_t>(p1)) != 0);
  return 0;
}

uintptr_t UpdateMatteColors(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).UpdateMatteColors(static_cast<const DrawFrameParams*>(p1));
  return 0;
}

uintptr_t SniffIODevices(const DispatchObject&, void* p1, void* p2, QXNotifyProc notify, void* refCon) {
  ::Vistarix::Vistarix::RegisterMainThread();
  QXPlayer::InitializeTOVPlayer();
  QXSurface::SniffDevices(notify, refCon, p1 != nullptr, p2 != nullptr);
  return 0;
}

uintptr_t GetPerformanceData(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).GetPerformanceData(static_cast<QXPerformanceData*>(p1));
  return 0;
}

uintptr_t SetPosterImage(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).SetPosterImage(static_cast<const _QXGetFrameNotifyData*>(p1));
  return 0;
}

uintptr_t EnablePlayerViewUpdates(const DispatchObject& target, void* p1, void*, QXNotifyProc, void*) {
  P(target).EnableViewUpdates(p1 != nullptr);
  return 0;
}

}  // namespace rows
}  // namespace Vistarix
