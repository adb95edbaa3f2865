/* The C records of the engine session: the memory balancer's application
 * state and the blocks of export formats and presets. */
#ifndef VISTARIX_VISTARO_SESSION_TYPES_H
#define VISTARIX_VISTARO_SESSION_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "vistarix/VistaroTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handed to the memory balancer unchanged, in this order. */
typedef struct _QXMemoryBalancerApplicationState {
  uint64_t value1;
  uint64_t value2;
  uint64_t value3;
  int32_t priority;
} _QXMemoryBalancerApplicationState;

/* The host's memory-balancer callback (kQXInitMemoryBalancer). */
typedef void (*QXMemoryBalancerProc)(unsigned long long value);

/* One export format of a kQXZULFormatNames answer. */
typedef struct QXZULFormatRecord {
  const uint16_t* name; /* UTF-16, NUL-terminated; valid for the session */
  uint32_t firstCode;
  uint32_t secondCode;
  _QXGUID formatID; /* pass to kQXGetZULPresetNames */
  uint64_t userData;
} QXZULFormatRecord;

/* The payload of kQXZULFormatNames: `count` records; dataSize is 8 + 40 * count. */
typedef struct QXZULFormatBlock {
  uint32_t count;
  uint32_t zero;
  QXZULFormatRecord records[1]; /* `count` records in fact */
} QXZULFormatBlock;

/* One preset of a kQXZULPresetNames answer. */
typedef struct QXZULPresetRecord {
  const uint16_t* name; /* UTF-16, NUL-terminated; valid during the callback */
  _QXGUID presetID;
} QXZULPresetRecord;

/* The payload of kQXZULPresetNames: dataSize is 8 + 24 * count. The
 * records come in the engine's order of their identifiers (the 16 bytes
 * read as two signed 64-bit words in memory order), not by name or size;
 * the first is the one a host takes when it asks for none. For the bundled
 * encoder's H.264 MP4 format that is 1080p30, 720p30, 2160p30. */
typedef struct QXZULPresetBlock {
  uint32_t count;
  uint32_t zero;
  QXZULPresetRecord records[1];
} QXZULPresetBlock;

#ifdef __cplusplus
}
static_assert(sizeof(_QXMemoryBalancerApplicationState) == 32, "record layout");
static_assert(offsetof(_QXMemoryBalancerApplicationState, priority) == 24, "record layout");
static_assert(sizeof(QXZULFormatRecord) == 40, "record layout");
static_assert(offsetof(QXZULFormatRecord, firstCode) == 8, "record layout");
static_assert(offsetof(QXZULFormatRecord, formatID) == 16, "record layout");
static_assert(offsetof(QXZULFormatRecord, userData) == 32, "record layout");
static_assert(offsetof(QXZULFormatBlock, records) == 8, "record layout");
static_assert(sizeof(QXZULPresetRecord) == 24, "record layout");
static_assert(offsetof(QXZULPresetBlock, records) == 8, "record layout");
#endif

#endif /* VISTARIX_VISTARO_SESSION_TYPES_H */
