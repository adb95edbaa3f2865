// Segment definitions and the lookup of layer trees: a segment (or the audio
// bed) names its layer tree by GUID text, found among the definitions the
// host provided (QXSequence::ProvideSegmentDefinition) or the document's own
// map, or by the path of a layer-tree file (QXSequence::GetJsonTreeFromPath).
#pragma once
#include <string>

#include "tovcore/Guid.h"

namespace Vistarix {

// The GUID a text names, or the null GUID: the text must be exactly 36
// characters, begin with a hexadecimal digit and equal, ignoring letter case,
// the canonical text of a non-null GUID (upper case 8-4-4-4-12).
tovcore::utility::Guid ConvertStringToGuid(const std::string& text);

}  // namespace Vistarix
