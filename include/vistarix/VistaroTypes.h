/* The C records that cross the engine's interface, field by field, with
 * natural alignment on the 64-bit platform. Pure C, usable from C and C++. */
#ifndef VISTARIX_VISTARO_TYPES_H
#define VISTARIX_VISTARO_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VISTARO_API_VERSION 0x10008u
#define VISTARO_TICKS_PER_SECOND 254016000000LL
#define VISTARO_TICKS_UNSET 9223372036854775807LL

/* A 16-byte identifier. Its text is 36 characters 8-4-4-4-12, upper case. */
typedef struct _QXGUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} _QXGUID;

/* A time in seconds as a fraction; the denominator is positive once
 * normalised, and 0 is invalid. */
typedef struct _QXTime64 {
  int64_t numerator;
  int64_t denominator;
} _QXTime64;

/* The duration of one frame or sample as a fraction of a second; with the
 * denominator VISTARO_TICKS_PER_SECOND the numerator is in ticks. */
typedef struct _QXRate64 {
  int64_t numerator;
  int64_t denominator;
} _QXRate64;

typedef struct QXRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} QXRect;

typedef struct _QXPixelAspectRatio {
  uint32_t numerator;
  uint32_t denominator;
} _QXPixelAspectRatio;

#define QX_MAX_AUDIO_CHANNELS 10
typedef struct QXAudioChannelLayout {
  uint64_t count; /* at most 10 */
  uint32_t channels[QX_MAX_AUDIO_CHANNELS];
} QXAudioChannelLayout;

/* The eleven fields of a pixel format's 20-bit property word. */
typedef struct QXPixelProperties {
  uint32_t bit0;
  uint32_t bits1to3;
  uint32_t bit4;
  uint32_t bit5;
  uint32_t bit6;
  uint32_t bits7to9;
  uint32_t bits10to11;
  uint32_t bit12;
  uint32_t bit13;
  uint32_t bits14to17;
  uint32_t bits18to19;
} QXPixelProperties;

#define QX_SOURCE_NAME_UNITS 128
typedef struct QXSourceInfo {
  _QXGUID id;
  _QXTime64 duration;
  _QXPixelAspectRatio pixelAspectRatio;
  int32_t alphaChannelType;
  QXRect frameRect;
  _QXRate64 frameRate;
  QXPixelProperties pixelProperties;
  int32_t fieldType;
  int32_t nativeFieldType;
  QXAudioChannelLayout audioChannelLayout;
  _QXRate64 audioSampleRate;
  uint8_t hasAudio;
  uint8_t hasVideo;
  _QXTime64 currentTime;
  _QXTime64 workInPoint;
  _QXTime64 workOutPoint;
  float alphaMatteColorR;
  float alphaMatteColorG;
  float alphaMatteColorB;
  _QXTime64 startTime;
  uint8_t isDropFrame;
  /* UTF-16, zero-filled after the text. A name of 128 units or more fills
   * all 128 units and has NO terminating zero: never read it with a
   * strlen-like function; stop at 128 units. */
  uint16_t name[QX_SOURCE_NAME_UNITS];
} QXSourceInfo;

typedef struct QXVideoRenderOptions {
  uint32_t renderQuality;
  int32_t fieldType;
  int32_t width;
  int32_t height;
  int32_t downsampleX;
  int32_t downsampleY;
  uint8_t renderBackground;
  uint32_t formatBits1to3;
  uint32_t formatBits7to9; /* 0 stands for 3 */
  uint32_t formatBit13;
} QXVideoRenderOptions;

typedef struct QXVideoFrameInfo {
  QXPixelProperties pixelProperties;
  QXRect bounds;
  int32_t fieldType;
  uint32_t pixelAspectNumerator;
  uint32_t pixelAspectDenominator;
  int32_t rowBytes;
  uint8_t sameRowOrder;
} QXVideoFrameInfo;

/* Every handle given to the host is the address of one of these. */
typedef struct BindingHeader {
  void* dispatcher; /* the address GetVistaroFunction returns */
  void* owner;      /* the object the handle stands for */
} BindingHeader;

/* ---- notifications ---- */

typedef enum QXStatusEnum {
  kQXSuccess = 0,
  kQXFailure = 1,
  kQXCancelled = 2,
  kQXDisplayMessage = 3,
  kQXOffline = 4,
  kQXSupportedFormats = 5,
  kQXPlayStart = 6,
  kQXNextFrame = 7,
  kQXPlayStop = 8,
  kQXScrubStart = 9,
  kQXScrubStopped = 10,
  kQXDisplayDescription = 11,
  kQXPlayerError = 12,
  kQXNoVideo = 15,
  kQXZULLinkFailed = 16,
  kQXZULWrongVersion = 17,
  kQXZULFormatNames = 18,
  kQXZULPresetNames = 19,
  kQXZULError = 20,
  kQXZULItemState1 = 22,
  kQXZULItemState2 = 23,
  kQXZULItemState6 = 24,
  kQXConformProgress = 25,
  kQXMediaCacheFolder = 26,
  kQXPrepareMedia = 27,
  kQXGUIDToFile = 29,
  kQXTransitions = 31,
  kQXCodecInvocation = 32
} QXStatusEnum;

/* Who sends a notification (_QXResult.senderKind). */
enum {
  kQXSenderSession = 0,
  kQXSenderClipOrSequence = 1,
  kQXSenderPlayer = 2,
  kQXSenderVideoFrame = 3,
  kQXSenderDeviceDescription = 4
};

/* The notification record: zero-filled, then the fields of its status set.
 * It and everything it points to are valid only during the callback. */
typedef struct _QXResult {
  uint32_t status;
  uint32_t senderKind;
  BindingHeader* binding;
  void* data;
  uint64_t dataSize;
  void* refCon;
  _QXTime64 time;
  double fraction;
  _QXGUID guid;
  uint8_t reserved[16]; /* always zero */
} _QXResult;

typedef void (*QXNotifyProc)(_QXResult* result, QXStatusEnum status);

/* Payload of a frame-data answer and of a poster image. */
typedef struct _QXGetFrameNotifyData {
  int32_t rowBytes;
  int32_t width;
  int32_t height;
  uint32_t pixelAspectNumerator;
  uint32_t pixelAspectDenominator;
  uint8_t sameRowOrder;
  int32_t dataSize;
  void* pixels;
  uint8_t reserved[16];
} _QXGetFrameNotifyData;

/* The record of a kQXCodecInvocation question (16 bytes): the host writes 0
 * into `answer` to refuse the codec. */
typedef struct QXCodecInvocationRecord {
  const char* codecName;
  uint8_t answer;
  uint8_t unused[7];
} QXCodecInvocationRecord;

/* The size of the kQXGUIDToFile buffer in bytes (4095 UTF-16 units and a NUL). */
#define QX_GUID_TO_FILE_BUFFER_SIZE 8192

/* Entries of the unit-test table returned by kQXGetUnitTests. */
typedef void (*QXUnitTestReport)(int result, const char* format, ...);
typedef void (*QXUnitTestFunction)(QXUnitTestReport report);
typedef struct QXUnitTest {
  const char* name;
  QXUnitTestFunction function;
} QXUnitTest;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(_QXGUID) == 16, "record layout");
static_assert(sizeof(_QXTime64) == 16, "record layout");
static_assert(sizeof(QXAudioChannelLayout) == 48, "record layout");
static_assert(sizeof(QXPixelProperties) == 44, "record layout");
static_assert(offsetof(QXSourceInfo, frameRate) == 64, "record layout");
static_assert(offsetof(QXSourceInfo, pixelProperties) == 80, "record layout");
static_assert(offsetof(QXSourceInfo, audioChannelLayout) == 136, "record layout");
static_assert(offsetof(QXSourceInfo, audioSampleRate) == 184, "record layout");
static_assert(offsetof(QXSourceInfo, hasAudio) == 200, "record layout");
static_assert(offsetof(QXSourceInfo, currentTime) == 208, "record layout");
static_assert(offsetof(QXSourceInfo, alphaMatteColorR) == 256, "record layout");
static_assert(offsetof(QXSourceInfo, startTime) == 272, "record layout");
static_assert(offsetof(QXSourceInfo, isDropFrame) == 288, "record layout");
static_assert(offsetof(QXSourceInfo, name) == 290, "record layout");
static_assert(sizeof(QXSourceInfo) == 552, "record layout");
static_assert(offsetof(QXVideoRenderOptions, renderBackground) == 24, "record layout");
static_assert(offsetof(QXVideoRenderOptions, formatBits1to3) == 28, "record layout");
static_assert(sizeof(QXVideoRenderOptions) == 40, "record layout");
static_assert(offsetof(QXVideoFrameInfo, bounds) == 44, "record layout");
static_assert(offsetof(QXVideoFrameInfo, rowBytes) == 72, "record layout");
static_assert(offsetof(QXVideoFrameInfo, sameRowOrder) == 76, "record layout");
static_assert(sizeof(QXVideoFrameInfo) == 80, "record layout");
static_assert(sizeof(BindingHeader) == 16, "record layout");
static_assert(offsetof(_QXResult, binding) == 8, "record layout");
static_assert(offsetof(_QXResult, dataSize) == 24, "record layout");
static_assert(offsetof(_QXResult, refCon) == 32, "record layout");
static_assert(offsetof(_QXResult, time) == 40, "record layout");
static_assert(offsetof(_QXResult, fraction) == 56, "record layout");
static_assert(offsetof(_QXResult, guid) == 64, "record layout");
static_assert(sizeof(_QXResult) == 96, "record layout");
static_assert(offsetof(_QXGetFrameNotifyData, sameRowOrder) == 20, "record layout");
static_assert(offsetof(_QXGetFrameNotifyData, dataSize) == 24, "record layout");
static_assert(offsetof(_QXGetFrameNotifyData, pixels) == 32, "record layout");
static_assert(sizeof(_QXGetFrameNotifyData) == 56, "record layout");
static_assert(sizeof(QXCodecInvocationRecord) == 16, "record layout");
#endif

#endif /* VISTARIX_VISTARO_TYPES_H */
