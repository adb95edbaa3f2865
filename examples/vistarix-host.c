/* The sample host: drives the engine the way the host application does,
 * through the C functions only. It loads the framework from the Frameworks
 * folder beside its own bin/ folder, prints the engine's version, starts a
 * session and prints its notifications, runs the engine's unit-test table,
 * optionally opens a slideshow document, binds it to a player drawing into a
 * virtual view, plays it in real time, writes a poster PNG of a chosen time
 * from what the view shows, prints the player's figures, and shuts down. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vistarix/Vistaro.h>

static const char* sProgram = "vistarix-host";

static void Usage(FILE* out) {
  fprintf(out,
          "usage: %s [--info] [--wait SECONDS] [--play SECONDS] [--poster SECONDS] [--png PATH] [document]\n"
          "  --info            print the engine's version and run its unit tests, without a session\n"
          "  --wait SECONDS    how long to wait for the engine's answers (default 2)\n"
          "  --play SECONDS    how long to play the document in real time (default 3)\n"
          "  --poster SECONDS  the time of the poster picture (default 1)\n"
          "  --png PATH        where the poster picture goes (default vistarix-poster.png)\n"
          "  document          a slideshow document (.tamu or .json) to open and play\n"
          "  --help            print this text\n",
          sProgram);
}

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", sProgram);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

/* ---- notifications ---- */

static pthread_mutex_t sMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sChanged = PTHREAD_COND_INITIALIZER;
static int sServerSettled; /* the session reported the media server's outcome */
static int sOpenSettled;   /* the document's open request was answered */
static int sOpenStatus;    /* and its status */
static int sBindSettled;   /* the player reported readiness or a failure */
static int sBindStatus;
static struct timespec sStart; /* notifications are printed with the seconds since */

static const char* StatusName(uint32_t status) {
  switch (status) {
    case kQXSuccess:
      return "success";
    case kQXFailure:
      return "failure";
    case kQXCancelled:
      return "cancelled";
    case kQXDisplayMessage:
      return "message";
    case kQXOffline:
      return "offline";
    case kQXSupportedFormats:
      return "supported formats";
    case kQXPlayStart:
      return "play start";
    case kQXNextFrame:
      return "next frame";
    case kQXPlayStop:
      return "play stop";
    case kQXScrubStart:
      return "scrub start";
    case kQXScrubStopped:
      return "scrub stopped";
    case kQXDisplayDescription:
      return "display description";
    case kQXPlayerError:
      return "player error";
    case kQXNoVideo:
      return "no video";
    case kQXZULLinkFailed:
      return "encoder link failed";
    case kQXZULWrongVersion:
      return "encoder has the wrong version";
    case kQXZULFormatNames:
      return "export formats";
    case kQXZULPresetNames:
      return "export presets";
    case kQXZULError:
      return "export error";
    case kQXConformProgress:
      return "conform progress";
    case kQXMediaCacheFolder:
      return "media cache folder";
    case kQXPrepareMedia:
      return "prepare media";
    case kQXGUIDToFile:
      return "file for identifier";
    case kQXTransitions:
      return "transitions";
    case kQXCodecInvocation:
      return "codec question";
    default:
      return "other";
  }
}

static const char* SenderName(uint32_t kind) {
  switch (kind) {
    case kQXSenderSession:
      return "session";
    case kQXSenderClipOrSequence:
      return "clip or sequence";
    case kQXSenderPlayer:
      return "player";
    case kQXSenderVideoFrame:
      return "video frame";
    case kQXSenderDeviceDescription:
      return "device description";
    default:
      return "unknown sender";
  }
}

/* Prints one notification: status, sender kind and, when it carries one, its
 * text. Runs on whatever thread the engine notifies from. */
static double Elapsed(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - sStart.tv_sec) + (double)(now.tv_nsec - sStart.tv_nsec) / 1e9;
}

static void OnNotify(_QXResult* result, QXStatusEnum status) {
  pthread_mutex_lock(&sMutex);
  printf("%8.3f s notification: status %u (%s) from the %s", Elapsed(), (unsigned)status, StatusName(status),
         SenderName(result ? result->senderKind : 99u));
  if (result && result->senderKind == kQXSenderPlayer && result->time.denominator != 0)
    printf(" at %.3f s", (double)result->time.numerator / (double)result->time.denominator);
  if (result && result->data && result->dataSize > 0) {
    if (status == kQXDisplayMessage || status == kQXSupportedFormats || status == kQXDisplayDescription) {
      printf(": %.*s", (int)result->dataSize, (const char*)result->data);
    } else if (status == kQXMediaCacheFolder) {
      const uint16_t* units = (const uint16_t*)result->data;
      printf(": ");
      for (uint64_t i = 0; i < result->dataSize / 2; ++i) putchar(units[i] < 128 ? (int)units[i] : '?');
    }
  }
  if (status == kQXConformProgress) printf(" (%.0f%%)", result ? result->fraction * 100.0 : 0.0);
  putchar('\n');
  fflush(stdout);
  if (result && result->senderKind == kQXSenderSession &&
      (status == kQXSuccess || status == kQXFailure || status == kQXOffline))
    sServerSettled = 1;
  if (result && result->senderKind == kQXSenderClipOrSequence && (status == kQXSuccess || status == kQXFailure)) {
    sOpenSettled = 1;
    sOpenStatus = (int)status;
  }
  /* The bind callback hears readiness (0) or a failure (any other status). */
  if (result && result->senderKind == kQXSenderPlayer && result->refCon == &sBindSettled &&
      status != kQXDisplayMessage) {
    sBindSettled = 1;
    sBindStatus = (int)status;
  }
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

/* Waits until *flag is set or `seconds` have passed; answers the flag. */
static int WaitFor(const int* flag, double seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)seconds;
  until.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&sMutex);
  while (!*flag && pthread_cond_timedwait(&sChanged, &sMutex, &until) == 0) {
  }
  const int settled = *flag;
  pthread_mutex_unlock(&sMutex);
  return settled;
}

/* ---- the unit-test table ---- */

static int sPassed, sFailed;

static void Report(int result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("  %s ", result ? "ok:    " : "FAILED:");
  vprintf(format, args);
  putchar('\n');
  va_end(args);
  if (result)
    ++sPassed;
  else
    ++sFailed;
}

/* Runs every test of the engine's table; answers 0 when none failed. */
static int RunUnitTests(void) {
  const QXUnitTest* tests = Vistaro_getUnitTests();
  if (!tests || (uintptr_t)tests == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    printf("unit tests: this engine has no unit-test table\n");
    return 0;
  }
  for (const QXUnitTest* t = tests; t->name; ++t) {
    printf("unit test \"%s\":\n", t->name);
    if (t->function) t->function(&Report);
  }
  printf("unit tests: %d passed, %d failed\n", sPassed, sFailed);
  return sFailed == 0 ? 0 : 1;
}

/* ---- documents ---- */

/* UTF-8 to NUL-terminated UTF-16; null when the text is not valid UTF-8. */
static uint16_t* ToUTF16(const char* text) {
  const size_t length = strlen(text);
  uint16_t* out = malloc((2 * length + 1) * sizeof(uint16_t));
  if (!out) return NULL;
  size_t n = 0;
  const unsigned char* s = (const unsigned char*)text;
  while (*s) {
    uint32_t c;
    int extra;
    if (*s < 0x80) {
      c = *s;
      extra = 0;
    } else if ((*s & 0xE0) == 0xC0) {
      c = *s & 0x1F;
      extra = 1;
    } else if ((*s & 0xF0) == 0xE0) {
      c = *s & 0x0F;
      extra = 2;
    } else if ((*s & 0xF8) == 0xF0) {
      c = *s & 0x07;
      extra = 3;
    } else {
      free(out);
      return NULL;
    }
    ++s;
    for (int i = 0; i < extra; ++i, ++s) {
      if ((*s & 0xC0) != 0x80) {
        free(out);
        return NULL;
      }
      c = (c << 6) | (*s & 0x3F);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out[n++] = (uint16_t)(0xD800 + (c >> 10));
      out[n++] = (uint16_t)(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = (uint16_t)c;
    }
  }
  out[n] = 0;
  return out;
}

/* Whether the document can be read at all, before the engine is asked. */
static int CanRead(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    Fail("cannot open the document %s: %s", path, strerror(errno));
    return 0;
  }
  fclose(f);
  return 1;
}

/* ---- the player ---- */

/* What the virtual view was last shown: B, G, R, A bytes, top row first. */
static pthread_mutex_t sViewMutex = PTHREAD_MUTEX_INITIALIZER;
static uint8_t* sViewPixels;
static int32_t sViewWidth, sViewHeight, sViewRowBytes;
static long sViewPictures;

static void OnPresent(void* refCon, const VistaroHostView* view, const void* pixels, int32_t width, int32_t height,
                      int32_t rowBytes) {
  (void)refCon;
  (void)view;
  if (width <= 0 || height <= 0 || rowBytes < 4 * width) return;
  pthread_mutex_lock(&sViewMutex);
  const size_t bytes = (size_t)height * (size_t)rowBytes;
  uint8_t* copy = realloc(sViewPixels, bytes);
  if (copy) {
    memcpy(copy, pixels, bytes);
    sViewPixels = copy;
    sViewWidth = width;
    sViewHeight = height;
    sViewRowBytes = rowBytes;
    ++sViewPictures;
  }
  pthread_mutex_unlock(&sViewMutex);
}

static long ViewPictures(void) {
  pthread_mutex_lock(&sViewMutex);
  const long n = sViewPictures;
  pthread_mutex_unlock(&sViewMutex);
  return n;
}

static void Sleep(double seconds) {
  struct timespec t;
  t.tv_sec = (time_t)seconds;
  t.tv_nsec = (long)((seconds - (double)t.tv_sec) * 1e9);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/* PNG without compression: stored deflate blocks, so that the host needs no
 * library to write one. */
static uint32_t Crc(uint32_t crc, const uint8_t* data, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void Put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}

static int WriteChunk(FILE* f, const char* type, const uint8_t* data, uint32_t n) {
  uint8_t head[8];
  Put32(head, n);
  memcpy(head + 4, type, 4);
  uint32_t crc = Crc(0, head + 4, 4);
  crc = Crc(crc, data, n);
  uint8_t tail[4];
  Put32(tail, crc);
  return fwrite(head, 1, 8, f) == 8 && (n == 0 || fwrite(data, 1, n, f) == n) && fwrite(tail, 1, 4, f) == 4;
}

/* Writes the B, G, R, A picture (top row first) as an RGB PNG. */
static int WritePNG(const char* path, const uint8_t* bgra, int32_t w, int32_t h, int32_t rowBytes) {
  const size_t raw = (size_t)h * (size_t)(1 + 3 * w);
  const size_t blocks = raw / 65535 + 1;
  const size_t zsize = 2 + raw + blocks * 5 + 4;
  uint8_t* z = malloc(zsize);
  uint8_t* rows = malloc(raw);
  if (!z || !rows) {
    free(z);
    free(rows);
    return 0;
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* out = rows + (size_t)y * (size_t)(1 + 3 * w);
    const uint8_t* in = bgra + (size_t)y * (size_t)rowBytes;
    *out++ = 0;
    for (int32_t x = 0; x < w; ++x, in += 4) *out++ = in[2], *out++ = in[1], *out++ = in[0];
  }
  size_t n = 0;
  z[n++] = 0x78, z[n++] = 0x01;
  uint32_t a = 1, b = 0;
  for (size_t at = 0; at < raw || at == 0;) {
    const size_t len = raw - at > 65535 ? 65535 : raw - at;
    z[n++] = at + len >= raw ? 1 : 0;
    z[n++] = (uint8_t)len, z[n++] = (uint8_t)(len >> 8), z[n++] = (uint8_t)~len, z[n++] = (uint8_t)(~len >> 8);
    memcpy(z + n, rows + at, len);
    for (size_t i = 0; i < len; ++i) a = (a + rows[at + i]) % 65521u, b = (b + a) % 65521u;
    n += len;
    at += len;
    if (raw == 0) break;
  }
  Put32(z + n, (b << 16) | a);
  n += 4;
  uint8_t ihdr[13];
  Put32(ihdr, (uint32_t)w);
  Put32(ihdr + 4, (uint32_t)h);
  ihdr[8] = 8, ihdr[9] = 2, ihdr[10] = 0, ihdr[11] = 0, ihdr[12] = 0;
  FILE* f = fopen(path, "wb");
  int ok = f != NULL;
  if (ok) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ok = fwrite(signature, 1, 8, f) == 8 && WriteChunk(f, "IHDR", ihdr, 13) && WriteChunk(f, "IDAT", z, (uint32_t)n) &&
         WriteChunk(f, "IEND", NULL, 0);
    ok = fclose(f) == 0 && ok;
  }
  free(z);
  free(rows);
  return ok;
}

static void OnDroppedFrame(void* refCon, QXDroppedFrameRecord record) {
  (void)refCon;
  printf("  dropped frame %lld (%.1f frames a second, %.3f s late)\n", (long long)record.frameNumber,
         record.framesPerSecond, record.latency);
}

/* The longest time a displayed frame took from the display callback to its
 * hand-over, and how many frames were profiled. */
static int64_t sLongestFrameNs;
static long sProfiledFrames;
static void OnProfile(bool last, void* refCon, QXProfileFrameStruct record) {
  (void)last;
  (void)refCon;
  const int64_t took = record.stamps[1] - record.stamps[0];
  if (took > sLongestFrameNs) sLongestFrameNs = took;
  ++sProfiledFrames;
}

/* Binds the document to a player on a virtual view, plays it, writes the
 * poster and prints the figures. Answers 0 when all of it worked. */
static int PlayDocument(void* document, double wait, double playSeconds, double posterSeconds, const char* png) {
  VistaroHostView view;
  memset(&view, 0, sizeof view);
  view.structSize = sizeof view;
  view.width = 640;
  view.height = 360;
  view.backingScale = 1;
  view.isVisible = view.canDraw = 1;
  view.presentProc = &OnPresent;
  DrawFrameParams params;
  memset(&params, 0, sizeof params);
  params.view = &view;
  params.useOpenGL = 1;

  void* player = Vistaro_newPlayer(&params, &OnNotify, NULL);
  if (!player || (uintptr_t)player == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    Fail("the engine made no player");
    return 1;
  }
  printf("%8.3f s player made; binding the document\n", Elapsed());
  int status = 0;
  if (!Vistaro_bindClipToPlayer(player, document, &params, &OnNotify, &sBindSettled)) {
    Fail("the player refused the document");
    status = 1;
  } else if (!WaitFor(&sBindSettled, wait) || sBindStatus != kQXSuccess) {
    printf("the document did not become ready to play within %g s\n", wait);
    status = 1;
  } else {
    Vistaro_setHeadsUpDisplay(player, true);
    if (!Vistaro_play(player, false)) {
      Fail("the player did not start");
      status = 1;
    } else {
      Sleep(playSeconds);
      Vistaro_pause(player);
      printf("%8.3f s paused after %g s; the view showed %ld pictures\n", Elapsed(), playSeconds, ViewPictures());
    }
    QXPerformanceData data;
    memset(&data, 0, sizeof data);
    data.droppedFrameProc = &OnDroppedFrame;
    data.profileProc = &OnProfile;
    Vistaro_getPerformanceData(player, &data);
    const _QXRate64 rate = Vistaro_getPlayRate(player);
    printf("frames presented %d, dropped %d; profiled %ld frames, the longest took %.3f ms to hand over\n",
           data.framesPresented, data.framesDropped, sProfiledFrames, (double)sLongestFrameNs / 1e6);
    if (rate.numerator > 0) printf("measured rate %.2f frames a second\n", (double)rate.denominator / rate.numerator);

    /* The poster: the paused player shows the frame at the time asked for. */
    Vistaro_setHeadsUpDisplay(player, false);
    const long before = ViewPictures();
    const _QXTime64 at = {(int64_t)(posterSeconds * 1000.0), 1000};
    Vistaro_setNextFramePos(player, &at);
    for (double waited = 0; ViewPictures() == before && waited < wait; waited += 0.01) Sleep(0.01);
    pthread_mutex_lock(&sViewMutex);
    const int shown = sViewPixels != NULL && sViewPictures > before;
    const int written = shown && WritePNG(png, sViewPixels, sViewWidth, sViewHeight, sViewRowBytes);
    pthread_mutex_unlock(&sViewMutex);
    if (written)
      printf("poster of %g s written to %s\n", posterSeconds, png);
    else {
      Fail("no poster of %g s: %s", posterSeconds, shown ? "the file could not be written" : "the view showed nothing");
      status = 1;
    }
  }
  Vistaro_freePlayer(player);
  return status;
}

/* Opens the document, waits for the engine's answer, plays it and closes it again. */
static int OpenDocument(const char* path, double wait, double playSeconds, double posterSeconds, const char* png) {
  uint16_t* path16 = ToUTF16(path);
  if (!path16) {
    Fail("the document's path %s is not valid UTF-8", path);
    return 1;
  }
  void* document = Vistaro_openFile(path16, &OnNotify, NULL);
  free(path16);
  if (!document || (uintptr_t)document == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    Fail("this engine cannot open documents yet (%s)", path);
    return 1;
  }
  printf("opening %s\n", path);
  int status = 0;
  if (!WaitFor(&sOpenSettled, wait)) {
    printf("no answer to opening %s within %g s\n", path, wait);
    status = 1;
  } else if (sOpenStatus != kQXSuccess) {
    status = 1;
  } else {
    status = PlayDocument(document, wait, playSeconds, posterSeconds, png);
  }
  Vistaro_closeClip(document);
  return status;
}

/* ---- main ---- */

/* A number of seconds between 0 and 3600 from argv[i + 1]; -1 when there is none. */
static double Seconds(int argc, char** argv, int i) {
  char* end = NULL;
  double v;
  if (i + 1 >= argc || (v = strtod(argv[i + 1], &end)) < 0 || !end || *end || end == argv[i + 1] || v > 3600) return -1;
  return v;
}

int main(int argc, char** argv) {
  int infoOnly = 0;
  double wait = 2.0, playSeconds = 3.0, posterSeconds = 1.0;
  const char* document = NULL;
  const char* png = "vistarix-poster.png";
  clock_gettime(CLOCK_MONOTONIC, &sStart);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--info") == 0) {
      infoOnly = 1;
    } else if (strcmp(argv[i], "--wait") == 0 || strcmp(argv[i], "--play") == 0 || strcmp(argv[i], "--poster") == 0) {
      const double v = Seconds(argc, argv, i);
      if (v < 0) {
        Fail("%s needs a number of seconds between 0 and 3600", argv[i]);
        return 2;
      }
      double* target = strcmp(argv[i], "--wait") == 0   ? &wait
                       : strcmp(argv[i], "--play") == 0 ? &playSeconds
                                                        : &posterSeconds;
      *target = v;
      ++i;
    } else if (strcmp(argv[i], "--png") == 0) {
      if (i + 1 >= argc || !argv[i + 1][0]) {
        Fail("--png needs a path");
        return 2;
      }
      png = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1]) {
      Fail("unknown option %s", argv[i]);
      Usage(stderr);
      return 2;
    } else if (document) {
      Fail("only one document can be given");
      return 2;
    } else {
      document = argv[i];
    }
  }

  if (document && !CanRead(document)) return 1;

  if (!Vistaro_init()) {
    Fail(
        "the engine could not be loaded: vistarix.framework must be in the Frameworks folder beside the "
        "folder of this program (or in $VISTARIX_FRAMEWORKS_DIR); the line above says what was missing");
    return 1;
  }
  const uintptr_t version = Vistaro_GetVersion();
  if (version == VISTARO_UNKNOWN_COMMAND_ANSWER)
    printf("engine API version: unknown\n");
  else
    printf("engine API version %u.%u (0x%lx)\n", (unsigned)(version >> 16), (unsigned)(version & 0xFFFF),
           (unsigned long)version);
  const int compatible = Vistaro_isCompatibleVersion();
  printf("this host (API version %u.%u) is %s with the engine\n", VISTARO_WRAPPER_API_VERSION >> 16,
         VISTARO_WRAPPER_API_VERSION & 0xFFFF, compatible ? "compatible" : "NOT compatible");
  if (!compatible) {
    Fail("the engine does not accept this host's API version");
    return 1;
  }

  if (infoOnly) return RunUnitTests();

  QXHostInfo info;
  memset(&info, 0, sizeof info);
  info.applicationName = "vistarix-host";
  info.version = "1.0";
  info.internalVersion = "1.0";
  info.buildNumber = "1";
  void* session = Vistaro_newHostSession(&info, &OnNotify, NULL);
  if ((uintptr_t)session == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    Fail("this engine cannot start a session yet");
    session = NULL;
  } else if (!session) {
    Fail("the engine refused to start a session");
    return 1;
  } else {
    printf("session started\n");
    if (!WaitFor(&sServerSettled, wait)) printf("no answer from the media server within %g s\n", wait);
  }

  int status = RunUnitTests();
  if (document && OpenDocument(document, wait, playSeconds, posterSeconds, png) != 0) status = 1;

  if (session) {
    Vistaro_shutdown(session);
    printf("session ended\n");
  }
  return status;
}
