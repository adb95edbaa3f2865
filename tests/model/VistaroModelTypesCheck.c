/* Compiles the public model records as C, so that their layout assertions
 * also hold for a C host. */
#include <vistarix/VistaroModelTypes.h>

_Static_assert(sizeof(QXTrackClipInfo) == 16580, "record layout");
_Static_assert(_Alignof(QXTrackClipInfo) == 4, "record layout");
_Static_assert(_Alignof(QXKeyframe) == 8, "record layout");

int VistaroModelTypesCheck(void) { return (int)sizeof(QXKeyframe); }
