// The process-wide registry of the host's notify procedures for requests of
// clips and sequences. A request registers the procedure under a GUID, hands
// the GUID to the host at once, and whoever finishes the work notifies the
// registration by its GUID, on any thread. Notifying and unregistering
// answers at most once; unregistering cancels; a registration made with the
// time-out answers status 4 by itself after 30 seconds.
//
// Process-wide and never destroyed. Any thread: mMutex guards the map and
// the generation counter, and is never held while a host procedure runs or
// while the session executor is fetched or posted to.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include <vistarix/VistaroTypes.h>

namespace Vistarix {

struct CallbackDataStruct {
  QXNotifyProc proc = nullptr;
  void* refCon = nullptr;
  // Tells this registration from an earlier one under the same key, so that
  // the time-out of an earlier one never answers a later one.
  uint64_t generation = 0;
};

// Orders GUIDs by their 16 bytes as unsigned values, first byte first.
struct cmp_GUID {
  bool operator()(const _QXGUID& a, const _QXGUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

class QXCallbackManager {
 public:
  // The delay of the open time-out, in milliseconds before the core
  // framework's time scale.
  static constexpr int kTimeoutMs = 30000;

  // The one registry. It is never destroyed, so that link and time-out
  // threads that still run at exit find it intact.
  static QXCallbackManager& Instance();
  static QXCallbackManager& sQXCallbackManager;

  // Registers proc and refCon under *guid, or under a new unique GUID when
  // guid is null, replacing what the key had; returns the key. With
  // `timeout`, a non-null proc and a running session, the session executor
  // answers status 4 after 30 seconds unless the registration is gone.
  _QXGUID RegisterProc(QXNotifyProc proc, void* refCon, bool timeout, const _QXGUID* guid);
  // Calls the registration (after writing its refCon into the record) and
  // keeps it.
  void Notify(_QXGUID key, _QXResult& record, QXStatusEnum status);
  // Removes the registration and calls it once: of several threads that
  // race on one key, exactly one calls it. False when there was none (or
  // it had no procedure), so the caller still owns what the record carries.
  bool NotifyAndUnregisterProc(_QXGUID key, _QXResult& record, QXStatusEnum status);
  void UnregisterProc(_QXGUID key);
  bool GUIDExists(_QXGUID key);
  // The time-out task: answers status 4 (sender kind 0, no binding) when
  // the registration of that generation still exists.
  void TimeoutMethod(_QXGUID key, uint64_t generation);

 private:
  QXCallbackManager() = default;
  // Takes the registration out (when `erase`) or copies it; false if none.
  bool Take(const _QXGUID& key, bool erase, CallbackDataStruct& out);

  std::mutex mMutex;
  std::map<_QXGUID, CallbackDataStruct, cmp_GUID> mCallbacks;
  uint64_t mNextGeneration = 0;
};

}  // namespace Vistarix
