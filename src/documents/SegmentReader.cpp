#include "documents/SegmentReader.h"

#include "documents/SlideShowReader.h"

namespace Vistarix {

void QXSequence::ReadSegments(const ptree& /*segments*/, SlideShowReading& /*reading*/) {}

}  // namespace Vistarix
