// What the engine session lends the exports: the encoder type of an export
// format (from the format list the host was given) and the host kind handed
// to the encoder. The session's side installs both when the library loads;
// without them no format is found and the host kind is 0.
//
// Process-wide. Any thread: one mutex guards the slots, held only to copy
// them; an installed function is called after it is let go.
#pragma once
#include <boost/function.hpp>

#include "corvane/EncoderLink.h"
#include "vistarix/VistaroTypes.h"

namespace Vistarix {

struct ExportServices {
  // Fills the type of the format with that identifier; false when none has it.
  boost::function<bool(const _QXGUID& format, corvane::EncoderType& type)> encoderType;
  boost::function<corvane::PointProduct()> hostKind;
};
void SetExportServices(const ExportServices& services);

bool FindEncoderType(const _QXGUID& format, corvane::EncoderType& type);
corvane::PointProduct GetExportHostKind();

}  // namespace Vistarix
