/* Output options: a colour look that a host sets on a clip, a sequence or a
 * player. Pure C, usable from C and C++. */
#ifndef VISTARIX_VISTARO_OUTPUT_OPTIONS_H
#define VISTARIX_VISTARO_OUTPUT_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two size words every look record carries. */
#define QX_OUTPUT_OPTIONS_HEADER_SIZE 24u
#define QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE 10125u /* 15 x 15 x 15 entries of 3 bytes */
/* The bytes the engine copies from a record: headerSize + lookTableSize - 1. */
#define QX_OUTPUT_OPTIONS_RECORD_LENGTH 10148u
/* Grid points per axis of the look table. */
#define QX_OUTPUT_OPTIONS_GRID 15u

/* A colour look sampled on a 15 x 15 x 15 grid. The entry for the grid input
 * (red r, green g, blue b), each 0 to 14 standing for index / 14, lies at
 * lookTable[3 * (b * 225 + g * 15 + r)] and holds the output red, green and
 * blue bytes. Red varies fastest.
 *
 * The engine refuses a record whose headerSize is not 24 or whose
 * lookTableSize is not 10125, and copies exactly 10148 bytes from the others.
 * That is 7 bytes more than the table itself ends at (16 + 10125), so the
 * record carries 7 bytes of padding after the table: a host that allocates
 * sizeof(_QXOutputOptions) is never read past its block. */
struct _QXOutputOptions {
  uint64_t headerSize;    /* 24 */
  uint64_t lookTableSize; /* 10125 */
  uint8_t lookTable[QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE];
  uint8_t padding[QX_OUTPUT_OPTIONS_RECORD_LENGTH - 16u - QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE];
};
typedef struct _QXOutputOptions _QXOutputOptions;

/* The channel depth code of a frame's pixels. The colour lookup handles two:
 * 0, four unsigned bytes per pixel, and 5, four 32-bit floats (0.0 to 1.0)
 * per pixel; both in the order blue, green, red, alpha. Other depths are
 * left unchanged. */
typedef uint32_t QXChannelBitDepth;
enum { kQXChannelBitDepth8u = 0, kQXChannelBitDepth32f = 5 };

#ifdef __cplusplus
} /* extern "C" */
static_assert(offsetof(_QXOutputOptions, lookTable) == 16, "record layout");
static_assert(sizeof(_QXOutputOptions) >= QX_OUTPUT_OPTIONS_RECORD_LENGTH, "record layout");
#else
_Static_assert(offsetof(_QXOutputOptions, lookTable) == 16, "record layout");
_Static_assert(sizeof(_QXOutputOptions) >= QX_OUTPUT_OPTIONS_RECORD_LENGTH, "record layout");
#endif

#endif /* VISTARIX_VISTARO_OUTPUT_OPTIONS_H */
