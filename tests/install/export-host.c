/* A host of one's own, built against the installed tree with pkg-config:
 * it exports the first second of a slideshow document to an MP4 file with
 * a preset file, through the C functions only, and says what went wrong in
 * plain words. The sample host's export (examples/vistarix-host.c) is the
 * full example; this is the least an export needs.
 * Usage: export-host DOCUMENT PRESET-FILE OUTPUT.mp4   (absolute paths) */
#define _XOPEN_SOURCE 700
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vistarix/Vistaro.h>

static pthread_mutex_t sMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sChanged = PTHREAD_COND_INITIALIZER;
static int sServer, sOpened = -1, sFormatsCame, sLinkFailed, sCreated, sEnded = -1;
static void* sHandle;
static _QXGUID sH264;
static int sHaveH264;

/* ASCII paths to UTF-16 (enough here). */
static uint16_t* U16(const char* s) {
  const size_t n = strlen(s);
  uint16_t* out = calloc(n + 1, sizeof *out);
  for (size_t i = 0; out && i < n; ++i) out[i] = (unsigned char)s[i];
  return out;
}

static void Changed(void) {
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

/* Waits until *flag differs from `unset`, at most `seconds`; answers whether it did. */
static int Wait(const int* flag, int unset, int seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  pthread_mutex_lock(&sMutex);
  while (*flag == unset && pthread_cond_timedwait(&sChanged, &sMutex, &until) == 0) {
  }
  const int done = *flag != unset;
  pthread_mutex_unlock(&sMutex);
  return done;
}

/* The session's notifications (the media server, an encoder that cannot
 * be linked) and the document's (opened or not). */
static void OnNotify(_QXResult* r, QXStatusEnum status) {
  pthread_mutex_lock(&sMutex);
  if (r && r->senderKind == kQXSenderSession && (status == kQXSuccess || status == kQXFailure || status == kQXOffline))
    sServer = 1;
  if (r && r->senderKind == kQXSenderSession && (status == kQXZULLinkFailed || status == kQXZULWrongVersion))
    sLinkFailed = sFormatsCame = 1;
  if (r && r->senderKind == kQXSenderClipOrSequence && (status == kQXSuccess || status == kQXFailure))
    sOpened = status == kQXSuccess;
  Changed();
}

/* The format request's answer: the block of formats, valid for the session. */
static void OnFormats(_QXResult* r, QXStatusEnum status) {
  pthread_mutex_lock(&sMutex);
  if (status == kQXZULFormatNames && r && r->data && r->dataSize >= offsetof(QXZULFormatBlock, records)) {
    const QXZULFormatBlock* block = r->data;
    const uint64_t fits = (r->dataSize - offsetof(QXZULFormatBlock, records)) / sizeof(QXZULFormatRecord);
    for (uint64_t i = 0; i < block->count && i < fits; ++i) {
      static const char kName[] = "H.264 MP4";
      const uint16_t* name = block->records[i].name;
      size_t k = 0;
      while (name && kName[k] && name[k] == (uint16_t)kName[k]) ++k;
      if (name && !kName[k] && !name[k]) {
        sH264 = block->records[i].formatID;
        sHaveH264 = 1;
      }
    }
  }
  if (status != kQXDisplayMessage) sFormatsCame = 1;
  Changed();
}

static void OnProgress(_QXGUID s, float p, void* r) { (void)s, (void)p, (void)r; }
static void OnFinished(_QXGUID s, void* r) {
  (void)s, (void)r;
  pthread_mutex_lock(&sMutex);
  if (sEnded < 0) sEnded = 0;
  Changed();
}
static void OnStatus(_QXGUID s, QXStatusEnum status, void* r) {
  (void)s, (void)r;
  pthread_mutex_lock(&sMutex);
  if (sEnded < 0) sEnded = (int)status ? (int)status : 1;
  Changed();
}
static void OnFrameRequest(QXVideoRenderRequestInfo i, void* r) { (void)i, (void)r; }
static void OnFrameCancel(_QXGUID s, _QXGUID q, void* r) { (void)s, (void)q, (void)r; }
static void OnCreated(int32_t status, void* session, void* r) {
  (void)r;
  pthread_mutex_lock(&sMutex);
  sHandle = status == 0 ? session : NULL;
  sCreated = 1;
  Changed();
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DOCUMENT PRESET-FILE OUTPUT.mp4\n", argv[0]);
    return 2;
  }
  if (!Vistaro_init()) {
    fprintf(stderr, "export-host: the engine could not be loaded\n");
    return 1;
  }
  /* A host server name and a source type: the engine serves its exports. */
  static const QXSourceTypes kTypes = {1, {{"slideshow", "Vistarix slideshow"}}};
  QXHostInfo info;
  memset(&info, 0, sizeof info);
  info.applicationName = "export-host";
  info.version = info.internalVersion = info.buildNumber = "1";
  info.hostServerName = "export-host";
  info.sourceTypes = &kTypes;
  void* session = Vistaro_newHostSession(&info, &OnNotify, NULL);
  if (!session || !Wait(&sServer, 0, 60)) {
    fprintf(stderr, "export-host: no session\n");
    return 1;
  }
  uint16_t* document = U16(argv[1]);
  void* clip = Vistaro_openFile(document, &OnNotify, NULL);
  if (!clip || !Wait(&sOpened, -1, 60) || sOpened != 1) {
    fprintf(stderr, "export-host: the engine could not read %s\n", argv[1]);
    return 1;
  }
  Vistaro_getZULFormatNames(&OnFormats, NULL);
  if (!Wait(&sFormatsCame, 0, 60) || sLinkFailed || !sHaveH264) {
    fprintf(stderr, "export-host: %s\n", sLinkFailed ? "the encoder could not be started" : "no H.264 MP4 format");
    return 1;
  }
  QXNewRenderSessionParams params;
  memset(&params, 0, sizeof params);
  Vistaro_getSourceInfo(clip, &params.source);
  params.useRange = 1;
  params.source.workInPoint = (_QXTime64){0, 1};
  params.source.workOutPoint = (_QXTime64){1, 1};
  params.encoderFormat = sH264;
  uint16_t* preset = U16(argv[2]);
  uint16_t* output = U16(argv[3]);
  static const uint16_t kName[] = {'s', 'h', 'o', 'w', 0};
  params.presetFile = preset;
  params.videoMedia = params.audioMedia = clip;
  params.projectName = params.displayName = kName;
  params.projectFile = document;
  params.outputFile = output;
  Vistaro_newRenderSession(&params, &OnProgress, &OnFinished, &OnStatus, &OnFrameRequest, &OnFrameCancel, NULL,
                           &OnCreated);
  if (!Wait(&sCreated, 0, 60) || !sHandle) {
    fprintf(stderr, "export-host: the engine made no export session\n");
    return 1;
  }
  Vistaro_runRenderSession(sHandle);
  const int ended = Wait(&sEnded, -1, 240);
  Vistaro_freeRenderSession(sHandle);
  Vistaro_closeClip(clip);
  Vistaro_shutdown(session);
  free(document);
  free(preset);
  free(output);
  if (!ended || sEnded != 0) {
    fprintf(stderr, "export-host: the export %s\n", ended ? "failed" : "did not end");
    return 1;
  }
  printf("exported %s\n", argv[3]);
  return 0;
}
