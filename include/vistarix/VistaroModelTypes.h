/* The C records through which a clip with its keyframes is placed on a
 * track. Pure C, usable from C and C++. */
#ifndef VISTARIX_VISTARO_MODEL_TYPES_H
#define VISTARIX_VISTARO_MODEL_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which property a keyframe animates. 10, and any value outside 1 to 13, is
 * skipped. */
typedef uint32_t QXKeyframeType;
enum {
  kQXKeyframeVolume = 1, /* audio gain factor */
  kQXKeyframeOpacity = 2,
  kQXKeyframeCenterX = 3,
  kQXKeyframeCenterY = 4,
  kQXKeyframeTopLeftOriginX = 5,
  kQXKeyframeTopLeftOriginY = 6,
  kQXKeyframeWidth = 7,
  kQXKeyframeHeight = 8,
  kQXKeyframeTransform3D = 9, /* sixteen floats */
  kQXKeyframeZPosition = 11,
  kQXKeyframeBackgroundColor = 12, /* red, green, blue, alpha */
  kQXKeyframeAngle = 13
};

/* A 4 x 4 transform in OpenGL column-major order. */
typedef struct QXTransform3D {
  float m[16];
} QXTransform3D;

typedef struct QXColor {
  float red;
  float green;
  float blue;
  float alpha;
} QXColor;

/* One keyframe. Its time is clip-local, value / scale seconds (the scale is
 * the denominator and must be positive). The segment from this key to the
 * next of its property follows the cubic curve (0,0) (c1x,c1y) (c2x,c2y)
 * (1,1), or is straight when `linear` is set. */
typedef struct QXKeyframe {
  QXKeyframeType type;
  _QXTime64 time;
  _QXGUID guid;    /* not read by the engine */
  float value[16]; /* scalar: value[0]; colour: the first four; transform: all */
  bool linear;
  float c1x;
  float c1y;
  float c2x;
  float c2y;
} QXKeyframe;

#define QX_MAX_KEYFRAMES 128

/* One clip on a track: it covers the sequence from start + in to start +
 * out, where in and out are clip-local. Only the first keyframeCount (0 to
 * 128) keyframes are read. The record is 4-byte aligned and 16580 bytes
 * long: the reserved bytes carry nothing and should be zero. */
#pragma pack(push, 4)
typedef struct QXTrackClipInfo {
  _QXTime64 startTime;
  _QXTime64 inTime;
  _QXTime64 outTime;
  int32_t keyframeCount;
  _QXGUID guid; /* not read by the engine */
  uint8_t reserved0[4];
  QXKeyframe keyframes[QX_MAX_KEYFRAMES];
  uint8_t reserved[124];
} QXTrackClipInfo;
#pragma pack(pop)

#ifdef __cplusplus
} /* extern "C" */
#define VX_MODEL_TYPES_ASSERT(c) static_assert(c, "record layout")
#else
#define VX_MODEL_TYPES_ASSERT(c) _Static_assert(c, "record layout")
#endif

VX_MODEL_TYPES_ASSERT(sizeof(QXKeyframe) == 128);
VX_MODEL_TYPES_ASSERT(offsetof(QXKeyframe, time) == 8);
VX_MODEL_TYPES_ASSERT(offsetof(QXKeyframe, guid) == 24);
VX_MODEL_TYPES_ASSERT(offsetof(QXKeyframe, value) == 40);
VX_MODEL_TYPES_ASSERT(offsetof(QXKeyframe, linear) == 104);
VX_MODEL_TYPES_ASSERT(offsetof(QXKeyframe, c1x) == 108);
VX_MODEL_TYPES_ASSERT(offsetof(QXKeyframe, c2y) == 120);
VX_MODEL_TYPES_ASSERT(offsetof(QXTrackClipInfo, inTime) == 16);
VX_MODEL_TYPES_ASSERT(offsetof(QXTrackClipInfo, outTime) == 32);
VX_MODEL_TYPES_ASSERT(offsetof(QXTrackClipInfo, keyframeCount) == 48);
VX_MODEL_TYPES_ASSERT(offsetof(QXTrackClipInfo, guid) == 52);
VX_MODEL_TYPES_ASSERT(offsetof(QXTrackClipInfo, keyframes) == 72);
VX_MODEL_TYPES_ASSERT(offsetof(QXTrackClipInfo, reserved) == 16456);
VX_MODEL_TYPES_ASSERT(sizeof(QXTrackClipInfo) == 16580);
VX_MODEL_TYPES_ASSERT(sizeof(QXTransform3D) == 64);
VX_MODEL_TYPES_ASSERT(sizeof(QXColor) == 16);
#undef VX_MODEL_TYPES_ASSERT

#endif /* VISTARIX_VISTARO_MODEL_TYPES_H */
