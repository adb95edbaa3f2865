/* The host's description of itself at session start. */
#ifndef VISTARIX_VISTARO_HOST_INFO_H
#define VISTARIX_VISTARO_HOST_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QXSourceTypePair {
  const char* key;   /* ASCII, NUL-terminated */
  const char* value; /* ASCII, NUL-terminated */
} QXSourceTypePair;

/* A count followed by that many pairs. */
typedef struct QXSourceTypes {
  uint64_t count;
  QXSourceTypePair pairs[1]; /* `count` pairs in fact */
} QXSourceTypes;

typedef struct QXHostInfo {
  const char* applicationName; /* selects the host kind: "Bramblex" 3, "Solvane" 4, other 0 */
  const char* version;
  const char* internalVersion;
  const char* buildNumber;
  const char* hostServerName;       /* null: no host link server */
  const QXSourceTypes* sourceTypes; /* null or empty: no host link server */
  int32_t linkFlag;                 /* handed to the media link as a boolean */
  uint32_t linkNumber;
  int32_t unused;                    /* not read by the engine */
  const uint16_t* linkManagerFolder; /* UTF-16, NUL-terminated, or null */
  const uint16_t* mediaServerFolder; /* UTF-16, NUL-terminated, or null */
} QXHostInfo;

#ifdef __cplusplus
}
static_assert(offsetof(QXHostInfo, linkFlag) == 48, "record layout");
static_assert(offsetof(QXHostInfo, linkNumber) == 52, "record layout");
static_assert(offsetof(QXHostInfo, unused) == 56, "record layout");
static_assert(offsetof(QXHostInfo, linkManagerFolder) == 64, "record layout");
static_assert(offsetof(QXHostInfo, mediaServerFolder) == 72, "record layout");
static_assert(sizeof(QXHostInfo) == 80, "record layout");
static_assert(offsetof(QXSourceTypes, pairs) == 8, "record layout");
#endif

#endif /* VISTARIX_VISTARO_HOST_INFO_H */
