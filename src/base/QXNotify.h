// Building notification records and calling the host's callbacks.
#pragma once
#include <cstdint>
#include <cstring>

#include "vistarix/VistaroTypes.h"

namespace Vistarix {

// A zero-filled record with its status and sender kind set.
inline _QXResult MakeResult(QXStatusEnum status, uint32_t senderKind) {
  _QXResult r;
  std::memset(&r, 0, sizeof r);
  r.status = uint32_t(status);
  r.senderKind = senderKind;
  return r;
}

// Calls the host's callback with the record (nothing when the callback is
// null). A record without a payload never claims a size. Exceptions thrown
// by the callback pass to the caller, who holds no engine lock here.
inline void CallHost(QXNotifyProc proc, _QXResult& record) {
  if (!proc) return;
  if (!record.data) record.dataSize = 0;
  proc(&record, QXStatusEnum(record.status));
}

// The status a link's offline code gives the host: the code, but never 0 (a
// failure is never reported as success).
inline QXStatusEnum StatusOfLinkError(int32_t code) { return code == 0 ? kQXFailure : QXStatusEnum(code); }

// As CallHost, but an exception thrown by the callback is swallowed (the
// notifications of players, and of threads that must go on).
bool CallHostSwallowing(QXNotifyProc proc, _QXResult& record) noexcept;

}  // namespace Vistarix
