// Transitions between segments (QXSequence::ReadTransition) and the end of a
// slideshow reading (QXSequence::EndReading): the picture's size, move-in
// positions turned from fractions of the picture into pixels, the root
// track "root" over the whole show and the show's duration. The keyframe
// pair helpers below are also offered to the library's users.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroModelTypes.h>

namespace Vistarix {

class QXLayer;

// Fills the times, GUIDs and curves of the next keyframe pair of `info` (at
// its count and count + 1, the count unchanged): FROM at trunc(begin x
// scale) with `guid` and the ease-in-out curve, TO at trunc((duration +
// begin) x scale) with a new GUID, linear. False, and nothing written, when
// the description has no room for two more records.
bool AddTransition(QXTrackClipInfo* info, double begin, double duration, int64_t scale, _QXGUID guid);
// Sets the type and first values of that pair and counts it. The layer is
// not used. False when there is no room.
bool SetAnimation(boost::shared_ptr<QXLayer> layer, QXTrackClipInfo* info, QXKeyframeType type, float from, float to);

}  // namespace Vistarix
