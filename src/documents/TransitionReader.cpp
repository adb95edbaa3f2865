#include "documents/TransitionReader.h"

#include "documents/SlideShowReader.h"

namespace Vistarix {

void QXSequence::EndReading(const ptree& /*document*/, SlideShowReading& /*reading*/) {}

}  // namespace Vistarix
