/* The sample host: drives the engine the way the host application does,
 * through the C functions only. It loads the framework from the Frameworks
 * folder beside its own bin/ folder, prints the engine's version, starts a
 * session and prints its notifications, runs the engine's unit-test table,
 * optionally opens a slideshow document, and shuts down. */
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
          "usage: %s [--info] [--wait SECONDS] [document]\n"
          "  --info          print the engine's version and run its unit tests, without a session\n"
          "  --wait SECONDS  how long to wait for the engine's answers (default 2)\n"
          "  document        a slideshow document (.tamu or .json) to open\n"
          "  --help          print this text\n",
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
static void OnNotify(_QXResult* result, QXStatusEnum status) {
  pthread_mutex_lock(&sMutex);
  printf("notification: status %u (%s) from the %s", (unsigned)status, StatusName(status),
         SenderName(result ? result->senderKind : 99u));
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
  if (result && result->senderKind == kQXSenderClipOrSequence && (status == kQXSuccess || status == kQXFailure))
    sOpenSettled = 1;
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

/* Opens the document, waits for the engine's answer and closes it again. */
static int OpenDocument(const char* path, double wait) {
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
  if (!WaitFor(&sOpenSettled, wait)) printf("no answer to opening %s within %g s\n", path, wait);
  Vistaro_closeClip(document);
  return 0;
}

/* ---- main ---- */

int main(int argc, char** argv) {
  int infoOnly = 0;
  double wait = 2.0;
  const char* document = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--info") == 0) {
      infoOnly = 1;
    } else if (strcmp(argv[i], "--wait") == 0) {
      char* end = NULL;
      if (i + 1 >= argc || (wait = strtod(argv[i + 1], &end)) < 0 || !end || *end || end == argv[i + 1] ||
          wait > 3600) {
        Fail("--wait needs a number of seconds between 0 and 3600");
        return 2;
      }
      ++i;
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
  if (document && OpenDocument(document, wait) != 0) status = 1;

  if (session) {
    Vistaro_shutdown(session);
    printf("session ended\n");
  }
  return status;
}
