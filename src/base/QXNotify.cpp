/*
 * Calls the host through CallHost and turns an exception into a trace line and a false result; a
 * null callback counts as success.
 */
#include "base/QXNotify.h"

#include <exception>

#include "tovcore/Trace.h"

namespace Vistarix {

bool CallHostSwallowing(QXNotifyProc proc, _QXResult& record) noexcept {
  try {
    CallHost(proc, record);
    return true;
  } catch (const std::exception& e) {
    TOV_TRACE("Vistarix", 1, "host callback raised: " << e.what());
  } catch (...) {
    TOV_TRACE("Vistarix", 1, "host callback raised an unknown exception");
  }
  return false;
}

}  // namespace Vistarix
