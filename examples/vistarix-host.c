/* The sample host: drives the engine the way the host application does,
 * through the C functions only. It loads the framework from the Frameworks
 * folder beside its own bin/ folder, starts a session, and then, for a
 * slideshow document, runs the steps the command line asks for: play it on
 * a player drawing into a virtual view, write a poster PNG of a chosen time
 * from what the view shows, and export it through the encoder to a movie
 * file. Without a document it runs the engine's unit-test table.
 *
 * By default it prints a summary (the export's progress line, the paths it
 * wrote and the figures); --verbose prints every notification too. A new
 * command is a row of kOptions for its option and a row of kSteps for what
 * it does with the opened document. */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vistarix/Vistaro.h>

static const char* sProgram = "vistarix-host";

/* ---- the command line ---- */

/* What the command line asked for. */
typedef struct Settings {
  int info, verbose;
  double wait, play, poster, length;
  int playGiven, posterGiven, lengthGiven;
  const char* png;        /* the poster's file */
  const char* output;     /* the movie file of an export */
  const char* preset;     /* a part of a preset's name or its identifier */
  const char* presetFile; /* a preset file instead */
  const char* document;
  const char* transitions; /* a music file whose transitions to print */
  const char* cutsOn;      /* a music file to put the document's cuts on */
  const char* pace;        /* the pace of those transitions */
} Settings;
static Settings sSettings = {.wait = 2, .play = 3, .poster = 1, .png = "vistarix-poster.png", .pace = "medium"};

typedef enum OptionKind { kFlag, kSeconds, kText } OptionKind;
typedef struct Option {
  const char* name;
  OptionKind kind;
  const char* argument; /* the argument's name in the usage */
  void* value;          /* an int (kFlag), a double (kSeconds) or a const char* (kText) */
  int* given;           /* set when the option is given; may be null */
  const char* help;
} Option;

static const Option kOptions[] = {
    {"--info", kFlag, NULL, &sSettings.info, NULL,
     "print the engine's version and run its unit tests, without a session"},
    {"--verbose", kFlag, NULL, &sSettings.verbose, NULL,
     "print every notification, the engine's version and each unit test too"},
    {"--wait", kSeconds, "SECONDS", &sSettings.wait, NULL, "how long to wait for the engine's answers (default 2)"},
    {"--play", kSeconds, "SECONDS", &sSettings.play, &sSettings.playGiven,
     "play the document in real time for SECONDS (without --export, --poster or --png: 3)"},
    {"--poster", kSeconds, "SECONDS", &sSettings.poster, &sSettings.posterGiven,
     "write a poster picture of the document at SECONDS (default 1 with --png)"},
    {"--png", kText, "PATH", &sSettings.png, &sSettings.posterGiven,
     "where the poster picture goes (default vistarix-poster.png)"},
    {"--export", kText, "PATH", &sSettings.output, NULL,
     "export the document to this movie file, whose extension chooses the format (.mp4, .webm)"},
    {"--preset", kText, "NAME", &sSettings.preset, NULL,
     "the export preset whose name contains NAME, or its identifier (default: the format's first)"},
    {"--preset-file", kText, "PATH", &sSettings.presetFile, NULL,
     "a preset file for the encoder instead (see helpers/encoder/EncoderPresets.h)"},
    {"--length", kSeconds, "SECONDS", &sSettings.length, &sSettings.lengthGiven,
     "export only the document's first SECONDS"},
    {"--transitions", kText, "MUSIC", &sSettings.transitions, NULL,
     "print the transitions (time, kind) that follow the music file"},
    {"--cuts-on", kText, "MUSIC", &sSettings.cutsOn, NULL,
     "put the document's cuts on the music's transitions and use the music: writes DOCUMENT-on-music.json "
     "beside it, then plays and exports that"},
    {"--pace", kText, "NAME", &sSettings.pace, NULL,
     "the pace of those transitions: slow, medium (default), fast, veryFast, veryVeryFast"},
};
#define kOptionCount (sizeof kOptions / sizeof kOptions[0])

static void Usage(FILE* out) {
  fprintf(out, "usage: %s [options] [document]\n", sProgram);
  for (size_t i = 0; i < kOptionCount; ++i) {
    char head[64];
    snprintf(head, sizeof head, "%s%s%s", kOptions[i].name, kOptions[i].argument ? " " : "",
             kOptions[i].argument ? kOptions[i].argument : "");
    fprintf(out, "  %-22s %s\n", head, kOptions[i].help);
  }
  fprintf(out,
          "  %-22s a slideshow document (.tamu or .json) to open, play, take a poster of and export\n"
          "  %-22s print this text\n",
          "document", "--help");
}

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", sProgram);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

/* A line of the full account, printed only with --verbose. */
static void Detail(const char* format, ...) {
  if (!sSettings.verbose) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

/* Whether this host set the engine's trace itself (see main), so that the
 * engine's reasons for a failure are on standard error. */
static int sTraceShown;

/* What a failure message adds about the engine's own reason, which the
 * engine writes to its trace on standard error. */
static const char* ReasonHint(void) {
  return sTraceShown ? " (the engine's reason is in its trace line above)"
                     : " (the engine traces its reason on standard error with "
                       "VISTARIX_TRACE=\"QXSequence:5,corvane:1,Vistarix:1\")";
}

/* ---- notifications ---- */

static pthread_mutex_t sMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sChanged = PTHREAD_COND_INITIALIZER;

/* SIGINT or SIGTERM, once one came (under sMutex): every wait ends and the
 * host shuts the engine down as at the end, so that it stops the export and
 * its helpers, and nothing of theirs is left behind. */
static int sStopSignal;

static int Stopping(void) {
  pthread_mutex_lock(&sMutex);
  const int stop = sStopSignal;
  pthread_mutex_unlock(&sMutex);
  return stop;
}

/* The one thread that takes SIGINT and SIGTERM (blocked in every other
 * thread, the engine's too); a second signal ends the host at once. */
static void* WatchSignals(void* set) {
  for (;;) {
    int signal = 0;
    if (sigwait((sigset_t*)set, &signal) != 0) continue;
    pthread_mutex_lock(&sMutex);
    const int again = sStopSignal != 0;
    sStopSignal = signal;
    pthread_cond_broadcast(&sChanged);
    pthread_mutex_unlock(&sMutex);
    if (again) _exit(128 + signal);
    fprintf(stderr, "%s: stopping on signal %d\n", sProgram, signal);
  }
  return NULL;
}

static void WatchStopSignals(void) {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, &WatchSignals, &set) == 0) pthread_detach(thread);
}
static int sServerSettled; /* the session reported the media server's outcome */
static int sOpenSettled;   /* the document's open request was answered */
static int sOpenStatus;    /* and its status */
static int sBindSettled;   /* the player reported readiness or a failure */
static int sBindStatus;
static int sFormatsSettled;    /* the encoder's formats came, or the encoder link failed */
static int sEncoderLinkFailed; /* the session reported that the encoder could not be linked */
static int sPresetsSettled;    /* the presets of one format came, or the request failed */
static int sPlayStarted;       /* the player reported that the play started */
static int sPlayStopped;       /* and that it stopped */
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

static double Elapsed(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - sStart.tv_sec) + (double)(now.tv_nsec - sStart.tv_nsec) / 1e9;
}

static void KeepFormats(const _QXResult* result, QXStatusEnum status);
static void KeepPresets(const _QXResult* result, QXStatusEnum status);

/* Prints one notification with --verbose (status, sender kind and, when it
 * carries one, its text) and keeps what the host waits for. Runs on
 * whatever thread the engine notifies from. */
static void OnNotify(_QXResult* result, QXStatusEnum status) {
  pthread_mutex_lock(&sMutex);
  if (sSettings.verbose) {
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
  }
  if (result && result->senderKind == kQXSenderSession &&
      (status == kQXSuccess || status == kQXFailure || status == kQXOffline))
    sServerSettled = 1;
  if (result && result->senderKind == kQXSenderClipOrSequence && (status == kQXSuccess || status == kQXFailure)) {
    sOpenSettled = 1;
    sOpenStatus = (int)status;
  }
  /* The export formats come to the format request's callback; a link that
   * fails comes to the session's. */
  if (result && result->refCon == &sFormatsSettled) KeepFormats(result, status);
  if (result && result->senderKind == kQXSenderSession &&
      (status == kQXZULLinkFailed || status == kQXZULWrongVersion)) {
    sFormatsSettled = 1;
    sEncoderLinkFailed = (int)status;
  }
  if (result && result->refCon == &sPresetsSettled) KeepPresets(result, status);
  /* The bind callback hears readiness (0) or a failure (any other status). */
  if (result && result->senderKind == kQXSenderPlayer && result->refCon == &sBindSettled &&
      status != kQXDisplayMessage) {
    sBindSettled = 1;
    sBindStatus = (int)status;
  }
  if (result && result->senderKind == kQXSenderPlayer && status == kQXPlayStart) sPlayStarted = 1;
  if (result && result->senderKind == kQXSenderPlayer && status == kQXPlayStop) sPlayStopped = 1;
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

/* Waits until *flag or *other is set or `seconds` have passed; answers *flag. */
static int WaitForEither(const int* flag, const int* other, double seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)seconds;
  until.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&sMutex);
  while (!*flag && !*other && !sStopSignal && pthread_cond_timedwait(&sChanged, &sMutex, &until) == 0) {
  }
  const int settled = *flag;
  pthread_mutex_unlock(&sMutex);
  return settled;
}

/* Waits until *flag is set or `seconds` have passed; answers the flag. */
static int WaitFor(const int* flag, double seconds) { return WaitForEither(flag, flag, seconds); }

/* ---- the unit-test table ---- */

static int sPassed, sFailed;

static void Report(int result, const char* format, ...) {
  if (result)
    ++sPassed;
  else
    ++sFailed;
  if (!sSettings.verbose && result) return;
  va_list args;
  va_start(args, format);
  printf("  %s ", result ? "ok:    " : "FAILED:");
  vprintf(format, args);
  putchar('\n');
  va_end(args);
}

/* Runs every test of the engine's table; answers 0 when none failed. */
static int RunUnitTests(void) {
  const QXUnitTest* tests = Vistaro_getUnitTests();
  if (!tests || (uintptr_t)tests == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    printf("unit tests: this engine has no unit-test table\n");
    return 0;
  }
  for (const QXUnitTest* t = tests; t->name; ++t) {
    Detail("unit test \"%s\":\n", t->name);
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
  /* In steps of at most 0.1 s, so that a stop signal ends it. */
  const double until = Elapsed() + seconds;
  for (double left = seconds; left > 0 && !Stopping(); left = until - Elapsed()) {
    const double step = left < 0.1 ? left : 0.1;
    struct timespec t = {0, (long)(step * 1e9)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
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
  Detail("  dropped frame %lld (%.1f frames a second, %.3f s late)\n", (long long)record.frameNumber,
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

/* Waits until the view has shown no new picture for `quiet` seconds, or
 * `limit` seconds have passed; answers the number of pictures it showed. */
static long WaitForQuietView(double quiet, double limit) {
  const double start = Elapsed();
  long seen = ViewPictures();
  double since = start;
  while (Elapsed() - since < quiet && Elapsed() - start < limit) {
    Sleep(0.01);
    const long now = ViewPictures();
    if (now != seen) {
      seen = now;
      since = Elapsed();
    }
  }
  return seen;
}

/* Plays the bound document in real time and prints the player's figures. */
static int Play(void* player, double seconds) {
  Vistaro_setHeadsUpDisplay(player, true);
  if (!Vistaro_play(player, false)) {
    Fail("the player did not start");
    return 1;
  }
  Sleep(seconds);
  Vistaro_pause(player);
  /* A play that started says when it stopped (a document without media
   * may never start). */
  pthread_mutex_lock(&sMutex);
  const int started = sPlayStarted;
  pthread_mutex_unlock(&sMutex);
  if (started) WaitFor(&sPlayStopped, sSettings.wait);
  QXPerformanceData data;
  memset(&data, 0, sizeof data);
  data.droppedFrameProc = &OnDroppedFrame;
  data.profileProc = &OnProfile;
  Vistaro_getPerformanceData(player, &data);
  const _QXRate64 rate = Vistaro_getPlayRate(player);
  printf("played %g s: %d frames presented, %d dropped; the longest took %.3f ms to hand over", seconds,
         data.framesPresented, data.framesDropped, (double)sLongestFrameNs / 1e6);
  if (rate.numerator > 0) printf("; %.2f frames a second", (double)rate.denominator / rate.numerator);
  putchar('\n');
  Detail("%8.3f s paused; the view showed %ld pictures, %ld frames were profiled\n", Elapsed(), ViewPictures(),
         sProfiledFrames);
  Vistaro_setHeadsUpDisplay(player, false);
  return 0;
}

/* The poster: the picture the paused player shows for the time asked for.
 * The play's last pictures may still be on their way after the pause, so
 * the view is first let go quiet; the pictures after the seek are then the
 * seek's own, and the last of them is kept. */
static int WritePoster(void* player, double seconds, const char* png, double wait) {
  WaitForQuietView(0.5, wait);
  const long before = ViewPictures();
  const _QXTime64 at = {(int64_t)(seconds * 1000.0 + 0.5), 1000};
  Vistaro_setNextFramePos(player, &at);
  for (const double start = Elapsed(); ViewPictures() == before && Elapsed() - start < wait;) Sleep(0.01);
  if (ViewPictures() == before) {
    Fail("no poster of %g s: the view showed no picture of that time within %g s", seconds, wait);
    return 1;
  }
  /* The engine may draw the same time again: the last picture counts. */
  WaitForQuietView(0.3, wait);
  pthread_mutex_lock(&sViewMutex);
  const int written = WritePNG(png, sViewPixels, sViewWidth, sViewHeight, sViewRowBytes);
  pthread_mutex_unlock(&sViewMutex);
  if (!written) {
    Fail("no poster of %g s: %s could not be written: %s", seconds, png, strerror(errno));
    return 1;
  }
  char where[PATH_MAX];
  printf("poster of %g s: %s\n", seconds, realpath(png, where) ? where : png);
  return 0;
}

/* Binds the document to a player on a virtual 640 x 360 view, then plays it
 * and writes the poster as asked. Answers 0 when all of it worked. */
static int PlayerStep(void* document) {
  const double wait = sSettings.wait;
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
  Detail("%8.3f s player made; binding the document\n", Elapsed());
  int status = 0;
  if (!Vistaro_bindClipToPlayer(player, document, &params, &OnNotify, &sBindSettled)) {
    Fail("the player refused the document");
    status = 1;
  } else if (!WaitFor(&sBindSettled, wait) || sBindStatus != kQXSuccess) {
    Fail("the document did not become ready to play within %g s", wait);
    status = 1;
  } else {
    /* Without --play, a run that asks for nothing else plays for 3 s. */
    const int play = sSettings.playGiven || (!sSettings.posterGiven && !sSettings.output);
    if (play) status = Play(player, sSettings.play);
    if (status == 0 && sSettings.posterGiven) status = WritePoster(player, sSettings.poster, sSettings.png, wait);
  }
  Vistaro_freePlayer(player);
  return status;
}

static int WantsPlayer(void) { return sSettings.playGiven || sSettings.posterGiven || !sSettings.output; }

/* ---- exports ---- */

/* UTF-16 to ASCII for printing and matching ('?' for anything else). */
static void Narrow(const uint16_t* text, char* out, size_t capacity) {
  size_t n = 0;
  for (; text && text[n] && n + 1 < capacity; ++n) out[n] = text[n] < 128 ? (char)text[n] : '?';
  out[n] = 0;
}

/* The encoder's formats and the presets of the format asked for, as the
 * notifications listed them (the engine's records are valid only during
 * the callback, so what is needed is copied). Guarded by sMutex. */
#define kMaxFormats 16
#define kMaxPresets 64
typedef struct NamedID {
  char name[128];
  _QXGUID id;
} NamedID;
static NamedID sFormats[kMaxFormats];
static int sFormatCount;
static NamedID sPresets[kMaxPresets];
static int sPresetCount;

static void KeepFormats(const _QXResult* result, QXStatusEnum status) {
  sFormatCount = 0;
  if (status == kQXZULFormatNames && result->data && result->dataSize >= offsetof(QXZULFormatBlock, records)) {
    const QXZULFormatBlock* block = (const QXZULFormatBlock*)result->data;
    const uint64_t fits = (result->dataSize - offsetof(QXZULFormatBlock, records)) / sizeof(QXZULFormatRecord);
    for (uint64_t i = 0; i < block->count && i < fits && sFormatCount < kMaxFormats; ++i, ++sFormatCount) {
      Narrow(block->records[i].name, sFormats[sFormatCount].name, sizeof sFormats[sFormatCount].name);
      sFormats[sFormatCount].id = block->records[i].formatID;
    }
  }
  sFormatsSettled = 1;
}

static void KeepPresets(const _QXResult* result, QXStatusEnum status) {
  sPresetCount = 0;
  if (status == kQXZULPresetNames && result->data && result->dataSize >= offsetof(QXZULPresetBlock, records)) {
    const QXZULPresetBlock* block = (const QXZULPresetBlock*)result->data;
    const uint64_t fits = (result->dataSize - offsetof(QXZULPresetBlock, records)) / sizeof(QXZULPresetRecord);
    for (uint64_t i = 0; i < block->count && i < fits && sPresetCount < kMaxPresets; ++i, ++sPresetCount) {
      Narrow(block->records[i].name, sPresets[sPresetCount].name, sizeof sPresets[sPresetCount].name);
      sPresets[sPresetCount].id = block->records[i].presetID;
    }
  }
  sPresetsSettled = 1;
}

/* What the export's callbacks reported. Guarded by sMutex. */
static int sExportCreated;     /* the session-created callback came */
static int32_t sCreatedStatus; /* and its status */
static void* sExportHandle;
static int sExportEnded;  /* finished, or a status came */
static int sExportStatus; /* 0 when finished, else the status reported */
static float sExportProgress;
static int sExportBarShown;    /* percent last drawn, -1 before the first */
static double sLastExportNews; /* Elapsed() of the last report */

/* The export's progress on one line: redrawn in place on a terminal; in a
 * log, the bar grows by a mark each tenth and the line ends at the end. */
static void DrawProgress(float fraction) {
  const int percent = fraction <= 0 ? 0 : fraction >= 1 ? 100 : (int)(fraction * 100.0f);
  if (percent <= sExportBarShown) return;
  if (isatty(STDOUT_FILENO)) {
    char bar[41];
    const int filled = percent * 40 / 100;
    for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
    bar[40] = 0;
    printf("\rexporting [%s] %3d%%%s", bar, percent, percent == 100 ? "\n" : "");
  } else {
    if (sExportBarShown < 0) printf("exporting [");
    for (int tenth = sExportBarShown < 0 ? 1 : sExportBarShown / 10 + 1; tenth <= percent / 10; ++tenth) putchar('#');
    if (percent == 100) printf("] 100%%\n");
  }
  sExportBarShown = percent;
  fflush(stdout);
}

static void OnExportProgress(_QXGUID session, float progress, void* refCon) {
  (void)session;
  (void)refCon;
  pthread_mutex_lock(&sMutex);
  sExportProgress = progress;
  sLastExportNews = Elapsed();
  DrawProgress(progress);
  pthread_mutex_unlock(&sMutex);
}

static void OnExportFinished(_QXGUID session, void* refCon) {
  (void)session;
  (void)refCon;
  pthread_mutex_lock(&sMutex);
  if (!sExportEnded) {
    sExportEnded = 1;
    sExportStatus = 0;
    DrawProgress(1.0f);
  }
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

static void OnExportStatus(_QXGUID session, QXStatusEnum status, void* refCon) {
  (void)session;
  (void)refCon;
  pthread_mutex_lock(&sMutex);
  if (!sExportEnded) {
    sExportEnded = 1;
    sExportStatus = (int)status;
  }
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

/* The engine renders a sequence's frames itself: the host is asked only for
 * exports without video media, which this host does not make. */
static void OnFrameRequest(QXVideoRenderRequestInfo request, void* refCon) {
  (void)request;
  (void)refCon;
}

static void OnFrameCancel(_QXGUID session, _QXGUID request, void* refCon) {
  (void)session;
  (void)request;
  (void)refCon;
}

static void OnSessionCreated(int32_t status, void* session, void* refCon) {
  (void)refCon;
  pthread_mutex_lock(&sMutex);
  sExportCreated = 1;
  sCreatedStatus = status;
  sExportHandle = session;
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

static const char* ExportStatusName(int status) {
  switch (status) {
    case kQXFailure:
      return "the export could not start";
    case kQXOffline:
      return "the encoder is offline";
    case kQXZULError:
      return "the encoder reported an error";
    case kQXZULItemState1:
    case kQXZULItemState2:
      return "the encoder stopped the output";
    case kQXZULItemState6:
      return "the encoder could not read the source";
    default:
      return "the export failed";
  }
}

/* Reads a big-endian number of `n` bytes. */
static uint64_t ReadBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

/* Finds the first box of `type` among the boxes between `start` and `end`;
 * its contents' bounds in *body and *bodyEnd. 0 when there is none or the
 * boxes do not fit their parent. */
static int FindBox(FILE* f, uint64_t start, uint64_t end, const char* type, uint64_t* body, uint64_t* bodyEnd) {
  uint64_t at = start;
  while (at + 8 <= end) {
    uint8_t head[16];
    if (fseeko(f, (off_t)at, SEEK_SET) != 0 || fread(head, 1, 8, f) != 8) return 0;
    uint64_t size = ReadBE(head, 4), header = 8;
    if (size == 1) {
      if (at + 16 > end || fread(head + 8, 1, 8, f) != 8) return 0;
      size = ReadBE(head + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = end - at; /* to the end of the parent */
    }
    if (size < header || size > end - at) return 0;
    if (memcmp(head + 4, type, 4) == 0) {
      *body = at + header;
      *bodyEnd = at + size;
      return 1;
    }
    at += size;
  }
  return 0;
}

/* The duration in seconds that an MP4 file's movie header gives; -1 when
 * the file has none (not an MP4, or unfinished). */
static double MovieDuration(const char* path, uint64_t fileSize) {
  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  double seconds = -1;
  uint64_t moov, moovEnd, mvhd, mvhdEnd;
  uint8_t h[32];
  if (FindBox(f, 0, fileSize, "moov", &moov, &moovEnd) && FindBox(f, moov, moovEnd, "mvhd", &mvhd, &mvhdEnd) &&
      mvhdEnd - mvhd >= 32 && fseeko(f, (off_t)mvhd, SEEK_SET) == 0 && fread(h, 1, 32, f) == 32) {
    /* Version 0: 32-bit creation, modification, time scale, duration;
     * version 1: 64-bit times and duration. */
    const int v1 = h[0] == 1;
    const uint64_t scale = v1 ? ReadBE(h + 20, 4) : ReadBE(h + 12, 4);
    const uint64_t duration = v1 ? ReadBE(h + 24, 8) : ReadBE(h + 16, 4);
    if (scale > 0) seconds = (double)duration / (double)scale;
  }
  fclose(f);
  return seconds;
}

/* Waits until the export ends, giving up when nothing was reported for
 * `quiet` seconds; answers whether it ended. */
static int WaitForExport(double quiet) {
  pthread_mutex_lock(&sMutex);
  sLastExportNews = Elapsed();
  while (!sExportEnded && !sStopSignal && Elapsed() - sLastExportNews < quiet) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    pthread_cond_timedwait(&sChanged, &sMutex, &until);
  }
  const int ended = sExportEnded;
  pthread_mutex_unlock(&sMutex);
  return ended;
}

/* The extension of a format's files: the last word of its name, in lower
 * case ("H.264 MP4" writes ".mp4", "VP9 WebM" ".webm"). */
static void FormatExtension(const char* name, char* out, size_t capacity) {
  const char* word = strrchr(name, ' ');
  word = word ? word + 1 : name;
  size_t n = 0;
  out[n++] = '.';
  for (; *word && n + 1 < capacity; ++word) out[n++] = (char)(*word >= 'A' && *word <= 'Z' ? *word - 'A' + 'a' : *word);
  out[n] = 0;
}

/* The format whose extension the output file has; -1 when none has it. */
static int ChooseFormat(const char* output) {
  const char* slash = strrchr(output, '/');
  const char* dot = strrchr(slash ? slash + 1 : output, '.');
  if (!dot) return -1;
  for (int i = 0; i < sFormatCount; ++i) {
    char extension[32];
    FormatExtension(sFormats[i].name, extension, sizeof extension);
    if (strcasecmp(dot, extension) == 0) return i;
  }
  return -1;
}

static int IdEquals(const _QXGUID* a, const _QXGUID* b) { return memcmp(a, b, sizeof *a) == 0; }

/* The preset asked for among those listed; -1 when none matches. */
static int ChoosePreset(const char* wanted) {
  if (!wanted) return sPresetCount > 0 ? 0 : -1;
  const _QXGUID id = strlen(wanted) == 36 ? Vistaro_makeID(wanted) : (_QXGUID){0};
  for (int i = 0; i < sPresetCount; ++i)
    if (strstr(sPresets[i].name, wanted) || (strlen(wanted) == 36 && IdEquals(&id, &sPresets[i].id))) return i;
  return -1;
}

/* The absolute form of `path`, whose folder must exist; null otherwise (malloc'd). */
static char* AbsolutePath(const char* path) {
  char* copy = strdup(path);
  if (!copy) return NULL;
  char* slash = strrchr(copy, '/');
  const char* name = slash ? slash + 1 : copy;
  const char* folder = slash ? (slash == copy ? "/" : copy) : ".";
  if (slash) *slash = 0;
  char resolved[PATH_MAX];
  char* out = NULL;
  if (*name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && realpath(folder, resolved)) {
    const size_t n = strlen(resolved) + 1 + strlen(name) + 1;
    out = malloc(n);
    if (out) snprintf(out, n, "%s%s%s", resolved, strcmp(resolved, "/") == 0 ? "" : "/", name);
  }
  free(copy);
  return out;
}

/* The export's format and preset, chosen before anything else runs so that
 * a wrong choice is said at once. */
static NamedID sChosenFormat, sChosenPreset;
static char* sOutputPath; /* absolute */

/* Links the encoder, chooses the format by the output's extension and the
 * preset by its name. Answers 0, 1 when the encoder did not answer, or 2
 * when the command line asks for what the encoder does not offer. */
static int PrepareExport(void* document) {
  (void)document;
  /* The encoder starts when the formats are first asked for. */
  const double linkWait = sSettings.wait > 30 ? sSettings.wait : 30;
  sOutputPath = AbsolutePath(sSettings.output);
  if (!sOutputPath) {
    Fail("the export's folder of %s does not exist", sSettings.output);
    return 1;
  }
  Vistaro_getZULFormatNames(&OnNotify, &sFormatsSettled);
  if (!WaitFor(&sFormatsSettled, linkWait)) {
    Fail("the encoder listed no export formats within %g s", linkWait);
    return 1;
  }
  pthread_mutex_lock(&sMutex);
  const int linkFailed = sEncoderLinkFailed;
  const int format = ChooseFormat(sSettings.output);
  char offered[512] = "";
  for (int i = 0; i < sFormatCount; ++i) {
    char extension[32];
    FormatExtension(sFormats[i].name, extension, sizeof extension);
    const size_t n = strlen(offered);
    snprintf(offered + n, sizeof offered - n, "%s%s (%s)", i ? ", " : "", extension, sFormats[i].name);
  }
  const int formats = sFormatCount;
  if (format >= 0) sChosenFormat = sFormats[format];
  pthread_mutex_unlock(&sMutex);
  if (linkFailed == kQXZULWrongVersion) {
    Fail("the encoder program speaks another version of the media link");
    return 1;
  }
  if (linkFailed || formats == 0) {
    Fail("the encoder program could not be started or linked%s", ReasonHint());
    return 1;
  }
  if (format < 0) {
    Fail("%s: the extension of the movie's name chooses its format: %s", sSettings.output, offered);
    return 2;
  }

  Vistaro_getZULPresetNames(sChosenFormat.id, &OnNotify, &sPresetsSettled);
  if (!WaitFor(&sPresetsSettled, linkWait)) {
    Fail("the encoder listed no presets of %s within %g s", sChosenFormat.name, linkWait);
    return 1;
  }
  pthread_mutex_lock(&sMutex);
  const int preset = ChoosePreset(sSettings.preset);
  /* In the order the engine lists them (see QXZULPresetBlock). */
  char names[1024] = "";
  for (int i = 0; i < sPresetCount; ++i) {
    const size_t n = strlen(names);
    snprintf(names + n, sizeof names - n, "%s\"%s\"", i ? ", " : "", sPresets[i].name);
  }
  const int presets = sPresetCount;
  if (preset >= 0) sChosenPreset = sPresets[preset];
  pthread_mutex_unlock(&sMutex);
  if (sSettings.presetFile) return 0;
  if (presets == 0) {
    Fail("%s has no presets at all", sChosenFormat.name);
    return 1;
  }
  if (preset < 0) {
    Fail("%s has no preset \"%s\"; its presets are %s", sChosenFormat.name, sSettings.preset, names);
    return 2;
  }
  return 0;
}

/* Exports the opened document through the encoder with what PrepareExport
 * chose: a progress line, and at the end the file's duration and size.
 * Answers 0 when the file was written. */
static int ExportStep(void* document) {
  const double linkWait = sSettings.wait > 30 ? sSettings.wait : 30;
  const char* output = sOutputPath;
  char resolvedDocument[PATH_MAX];
  if (!realpath(sSettings.document, resolvedDocument)) {
    Fail("cannot resolve %s: %s", sSettings.document, strerror(errno));
    return 1;
  }
  QXNewRenderSessionParams params;
  memset(&params, 0, sizeof params);
  Vistaro_getSourceInfo(document, &params.source);
  if (sSettings.lengthGiven && sSettings.length > 0) {
    params.useRange = 1;
    params.source.workInPoint = (_QXTime64){0, 1};
    params.source.workOutPoint = (_QXTime64){(int64_t)(sSettings.length * 1000.0 + 0.5), 1000};
  }
  params.encoderFormat = sChosenFormat.id;
  params.preset = sChosenPreset.id;
  uint16_t* presetFile = sSettings.presetFile ? ToUTF16(sSettings.presetFile) : NULL;
  uint16_t* projectFile = ToUTF16(resolvedDocument);
  uint16_t* outputFile = ToUTF16(output);
  const char* base = strrchr(resolvedDocument, '/');
  uint16_t* displayName = ToUTF16(base ? base + 1 : resolvedDocument);
  int status = 1;
  if (!projectFile || !outputFile || !displayName || (sSettings.presetFile && !presetFile)) {
    Fail("a path is not valid UTF-8");
    goto done;
  }
  params.presetFile = presetFile;
  params.videoMedia = params.audioMedia = document;
  params.projectName = displayName;
  params.displayName = displayName;
  params.projectFile = projectFile;
  params.outputFile = outputFile;
  Detail("exporting %s to %s with %s%s\n", resolvedDocument, output,
         sSettings.presetFile ? "the preset file " : "the preset ",
         sSettings.presetFile ? sSettings.presetFile : sChosenPreset.name);
  pthread_mutex_lock(&sMutex);
  sExportBarShown = -1;
  pthread_mutex_unlock(&sMutex);
  /* An encoder that cannot start the export is reported on the session's
   * callback; the export's own callbacks report its progress and its end. */
  Vistaro_newRenderSession(&params, &OnExportProgress, &OnExportFinished, &OnExportStatus, &OnFrameRequest,
                           &OnFrameCancel, NULL, &OnSessionCreated);
  if (!WaitForEither(&sExportCreated, &sExportEnded, linkWait) || sCreatedStatus != 0 || !sExportHandle) {
    pthread_mutex_lock(&sMutex);
    const int failed = sExportEnded;
    pthread_mutex_unlock(&sMutex);
    Fail("the engine made no export session%s", failed ? "" : " in time");
    goto done;
  }
  Vistaro_runRenderSession(sExportHandle);
  const int ended = WaitForExport(linkWait);
  pthread_mutex_lock(&sMutex);
  if (sExportBarShown >= 0 && sExportBarShown < 100) putchar('\n'); /* ends the progress line */
  pthread_mutex_unlock(&sMutex);
  if (!ended && Stopping()) {
    Fail("the export was stopped by signal %d; cancelled", Stopping());
    Vistaro_cancelRenderSession(sExportHandle);
  } else if (!ended) {
    Fail("the export reported nothing for %g s; cancelled", linkWait);
    Vistaro_cancelRenderSession(sExportHandle);
  } else if (sExportStatus != 0) {
    Fail("export of %s failed: status %d (%s)%s", output, sExportStatus, ExportStatusName(sExportStatus), ReasonHint());
  } else {
    struct stat st;
    if (stat(output, &st) != 0) {
      Fail("the export finished but %s is missing: %s", output, strerror(errno));
    } else {
      const double seconds = MovieDuration(output, (uint64_t)st.st_size);
      if (seconds >= 0)
        printf("exported %s: %.3f s, %lld bytes\n", output, seconds, (long long)st.st_size);
      else
        printf("exported %s: duration unknown (not an MP4 file), %lld bytes\n", output, (long long)st.st_size);
      status = 0;
    }
  }
  Vistaro_freeRenderSession(sExportHandle);
done:
  free(presetFile);
  free(projectFile);
  free(outputFile);
  free(displayName);
  return status;
}

static int WantsExport(void) { return sSettings.output != NULL; }

/* ---- the document's steps ---- */

/* What the host does with an opened document, in this order. Every wanted
 * step's `prepare` runs before any step's `run`, so that a choice the
 * engine refuses is said before the rest takes its time. Each answers 0,
 * 1 when something failed or 2 for a wrong command line. */
typedef struct Step {
  const char* name;
  int (*wanted)(void);
  int (*prepare)(void* document); /* may be null */
  int (*run)(void* document);
} Step;

static const Step kSteps[] = {
    {"play", WantsPlayer, NULL, PlayerStep},
    {"export", WantsExport, PrepareExport, ExportStep},
};
#define kStepCount (sizeof kSteps / sizeof kSteps[0])

/* Opens the document, waits for the engine's answer, runs the steps asked
 * for and closes it again. */
static int OpenDocument(const char* path) {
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
  Detail("opening %s\n", path);
  int status = 0;
  if (!WaitFor(&sOpenSettled, sSettings.wait)) {
    Fail("no answer to opening %s within %g s", path, sSettings.wait);
    status = 1;
  } else if (sOpenStatus != kQXSuccess) {
    Fail("the engine could not read the document %s%s", path, ReasonHint());
    status = 1;
  } else {
    for (size_t i = 0; i < kStepCount && status == 0; ++i)
      if (kSteps[i].wanted() && kSteps[i].prepare) status = kSteps[i].prepare(document);
    for (size_t i = 0; i < kStepCount && status == 0; ++i)
      if (kSteps[i].wanted()) {
        Detail("%8.3f s step: %s\n", Elapsed(), kSteps[i].name);
        status = kSteps[i].run(document);
      }
  }
  Vistaro_closeClip(document);
  return status;
}

/* ---- transitions that follow music ---- */

/* A music clip's transitions at a pace, as the engine answers them: status 31
 * with an array of QXTransitionRecord, copied during the callback. */
static int sMusicOpenSettled, sMusicOpenStatus;
static int sMusicSettled, sMusicStatus;
static QXTransitionRecord* sMusicRecords;
static size_t sMusicCount;

static void OnMusicNotify(_QXResult* result, QXStatusEnum status) {
  pthread_mutex_lock(&sMutex);
  if (result && result->refCon == &sMusicOpenSettled && status != kQXDisplayMessage && status != kQXConformProgress) {
    sMusicOpenSettled = 1;
    sMusicOpenStatus = (int)status;
  }
  if (result && result->refCon == &sMusicSettled && !sMusicSettled) {
    sMusicSettled = 1;
    sMusicStatus = (int)status;
    sMusicCount = 0;
    if (status == kQXTransitions && result->data && result->dataSize >= sizeof(QXTransitionRecord)) {
      const size_t n = (size_t)(result->dataSize / sizeof(QXTransitionRecord));
      sMusicRecords = malloc(n * sizeof *sMusicRecords);
      if (sMusicRecords) {
        memcpy(sMusicRecords, result->data, n * sizeof *sMusicRecords);
        sMusicCount = n;
      }
    }
  }
  pthread_cond_broadcast(&sChanged);
  pthread_mutex_unlock(&sMutex);
}

/* Opens the music file as a clip and asks for its transitions at `pace`;
 * answers 0 with the records in sMusicRecords / sMusicCount. The analysis
 * runs on the engine's threads: this thread only waits. */
static int MusicTransitions(const char* music, const char* pace, double wait) {
  uint16_t* path16 = ToUTF16(music);
  if (!path16) {
    Fail("the music's path %s is not valid UTF-8", music);
    return 1;
  }
  void* clip = Vistaro_openFile(path16, &OnMusicNotify, &sMusicOpenSettled);
  free(path16);
  if (!clip || (uintptr_t)clip == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    Fail("the engine cannot open %s", music);
    return 1;
  }
  int status = 1;
  if (!WaitFor(&sMusicOpenSettled, wait)) {
    Fail("no answer to opening %s within %g s", music, wait);
  } else if (sMusicOpenStatus != kQXSuccess) {
    Fail("the engine could not open %s (status %d, %s)", music, sMusicOpenStatus,
         StatusName((uint32_t)sMusicOpenStatus));
  } else {
    const QXTransitionParams params = {pace, NULL, 0};
    _QXGUID request;
    memset(&request, 0, sizeof request);
    Vistaro_getClipTransitions(clip, &params, &OnMusicNotify, &sMusicSettled, &request);
    if (!WaitFor(&sMusicSettled, wait))
      Fail("no transitions of %s within %g s", music, wait);
    else if (sMusicStatus != kQXTransitions)
      Fail("no transitions of %s at the pace %s (status %d, %s)", music, pace, sMusicStatus,
           StatusName((uint32_t)sMusicStatus));
    else
      status = 0;
  }
  Vistaro_closeClip(clip);
  return status;
}

/* Prints the transitions: time and kind (a cut, or a cross-fade of its length). */
static void PrintTransitions(const char* music, const char* pace) {
  printf("%zu transitions of %s at the %s pace:\n", sMusicCount, music, pace);
  for (size_t i = 0; i < sMusicCount; ++i) {
    const QXTransitionRecord* r = &sMusicRecords[i];
    if (r->transitionDuration > 0)
      printf("  transition %3zu at %9.3f s  cross-fade of %.2f s\n", i + 1, r->time, r->transitionDuration);
    else
      printf("  transition %3zu at %9.3f s  cut\n", i + 1, r->time);
  }
}

/* A JSON scanner just good enough for a slideshow document: it walks the
 * text, keeps the depth, and calls back for every key with the span of its
 * value, so that values can be replaced in a copy. */
typedef struct Edit {
  size_t from, to; /* the value's span in the original text */
  char text[64];   /* what replaces it */
} Edit;

static size_t SkipString(const char* s, size_t i) {
  for (++i; s[i] && s[i] != '"'; ++i)
    if (s[i] == '\\' && s[i + 1]) ++i;
  return s[i] ? i + 1 : i;
}

static size_t SkipSpace(const char* s, size_t i) {
  while (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r') ++i;
  return i;
}

/* The end of the value that starts at i (a string, number, literal, object or array). */
static size_t SkipValue(const char* s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; s[i]; ++i) {
      if (s[i] == '"') {
        i = SkipString(s, i) - 1;
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if (s[i] == '}' || s[i] == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  while (s[i] && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n') ++i;
  return i;
}

/* The value of key `key` directly inside the object that starts at `object`;
 * 1 with its span, 0 when there is none. */
static int FindKey(const char* s, size_t object, const char* key, size_t* from, size_t* to) {
  const size_t keyLength = strlen(key);
  size_t i = SkipSpace(s, object);
  if (s[i] != '{') return 0;
  ++i;
  for (;;) {
    i = SkipSpace(s, i);
    if (s[i] != '"') return 0;
    const size_t keyStart = i + 1;
    i = SkipString(s, i);
    const int match = i - 1 - keyStart == keyLength && strncmp(s + keyStart, key, keyLength) == 0;
    i = SkipSpace(s, i);
    if (s[i] != ':') return 0;
    i = SkipSpace(s, i + 1);
    const size_t valueEnd = SkipValue(s, i);
    if (match) {
      *from = i;
      *to = valueEnd;
      return 1;
    }
    i = SkipSpace(s, valueEnd);
    if (s[i] != ',') return 0;
    ++i;
  }
}

static int CompareEdits(const void* a, const void* b) {
  const Edit* x = a;
  const Edit* y = b;
  return x->from < y->from ? -1 : x->from > y->from;
}

/* The document with its segments moved onto the music's inner transitions
 * (segment k, k >= 1, begins at transition k), its music replaced by
 * `music` and its audio's transition points set to the segment starts and
 * the end; null when it has no segments or the music too few transitions.
 * *cuts gets how many segment starts were moved. */
static char* PlaceCuts(const char* text, const char* music, double* starts, int capacity, int* cuts) {
  size_t sectionFrom, sectionTo, segmentsFrom, segmentsTo, audioFrom, audioTo;
  if (!FindKey(text, SkipSpace(text, 0), "section", &sectionFrom, &sectionTo) ||
      !FindKey(text, sectionFrom, "segments", &segmentsFrom, &segmentsTo) || text[segmentsFrom] != '[')
    return NULL;
  /* The segments' objects. */
  size_t objects[64];
  int count = 0;
  for (size_t i = segmentsFrom + 1; count < 64;) {
    i = SkipSpace(text, i);
    if (text[i] != '{') break;
    objects[count++] = i;
    i = SkipSpace(text, SkipValue(text, i));
    if (text[i] != ',') break;
    ++i;
  }
  /* Inner transitions only: the first and last records are the music's ends. */
  int moved = 0;
  starts[0] = 0.0;
  for (size_t i = 1; i + 1 < sMusicCount && moved + 1 < count && moved + 1 < capacity; ++i)
    if (sMusicRecords[i].time > starts[moved] + 0.5) starts[++moved] = sMusicRecords[i].time;
  if (count < 2 || moved < count - 1) return NULL;
  /* The last segment ends at the next transition, or lasts as long as before. */
  double end = 0.0;
  for (size_t i = 1; i < sMusicCount && end == 0.0; ++i)
    if (sMusicRecords[i].time > starts[count - 1] + 0.5) end = sMusicRecords[i].time;
  Edit edits[2 * 64 + 2];
  int n = 0;
  for (int k = 0; k < count; ++k) {
    size_t from, to;
    const double next = k + 1 < count ? starts[k + 1] : end;
    if (FindKey(text, objects[k], "beginTime", &from, &to)) {
      edits[n].from = from;
      edits[n].to = to;
      snprintf(edits[n++].text, sizeof edits[0].text, "%.3f", starts[k]);
    }
    if (next > starts[k] && FindKey(text, objects[k], "duration", &from, &to)) {
      edits[n].from = from;
      edits[n].to = to;
      snprintf(edits[n++].text, sizeof edits[0].text, "%.3f", next - starts[k]);
    }
  }
  /* The section's music and its transition points. */
  size_t pointsFrom = 0, pointsTo = 0, contentsFrom, contentsTo, assetFrom = 0, assetTo = 0;
  const int audio = FindKey(text, sectionFrom, "audio", &audioFrom, &audioTo);
  const int points = audio && FindKey(text, audioFrom, "transitionPoints", &pointsFrom, &pointsTo);
  const int asset = audio && FindKey(text, audioFrom, "contents", &contentsFrom, &contentsTo) &&
                    FindKey(text, contentsFrom, "asset", &assetFrom, &assetTo);
  if (!asset) return NULL;
  const size_t musicLength = strlen(music);
  const size_t length = strlen(text) + 2 * musicLength + 64 * (size_t)n + 24 * (size_t)count + 96;
  char* out = malloc(length);
  if (!out) return NULL;
  qsort(edits, (size_t)n, sizeof edits[0], CompareEdits);
  /* Copy with the edits, the asset and the points spliced in, in text order. */
  size_t at = 0, w = 0;
  int e = 0;
  for (;;) {
    size_t next = strlen(text);
    int which = 0; /* 1 an edit, 2 the asset, 3 the points */
    if (e < n && edits[e].from < next) next = edits[e].from, which = 1;
    if (assetFrom >= at && assetFrom < next) next = assetFrom, which = 2;
    if (points && pointsFrom >= at && pointsFrom < next) next = pointsFrom, which = 3;
    memcpy(out + w, text + at, next - at);
    w += next - at;
    if (!which) break;
    if (which == 1) {
      w += (size_t)sprintf(out + w, "%s", edits[e].text);
      at = edits[e++].to;
    } else if (which == 2) {
      out[w++] = '"';
      for (size_t i = 0; i < musicLength; ++i) {
        if (music[i] == '"' || music[i] == '\\') out[w++] = '\\';
        out[w++] = music[i];
      }
      out[w++] = '"';
      at = assetTo;
      assetFrom = (size_t)-1;
    } else {
      out[w++] = '[';
      for (int k = 0; k < count; ++k) w += (size_t)sprintf(out + w, "%s%.3f", k ? ", " : "", starts[k]);
      if (end > starts[count - 1]) w += (size_t)sprintf(out + w, ", %.3f", end);
      out[w++] = ']';
      at = pointsTo;
      pointsFrom = (size_t)-1;
    }
  }
  out[w] = 0;
  *cuts = count - 1;
  return out;
}

/* Writes a copy of the document beside it (so that its media paths still
 * hold) with the cuts on the music's transitions; answers its path (malloc)
 * or null. */
static char* DocumentOnMusic(const char* document, const char* music) {
  FILE* f = fopen(document, "rb");
  if (!f) return NULL;
  char* text = malloc(1 << 20);
  const size_t n = text ? fread(text, 1, (1 << 20) - 1, f) : 0;
  fclose(f);
  if (!text) return NULL;
  text[n] = 0;
  /* The music's absolute path: the copy may name it from anywhere. */
  char* musicPath = realpath(music, NULL);
  double starts[64];
  int cuts = 0;
  char* placed = musicPath ? PlaceCuts(text, musicPath, starts, 64, &cuts) : NULL;
  free(text);
  free(musicPath);
  if (!placed) {
    Fail(
        "the cuts of %s could not be put on the music (it needs a section with segments and audio, and the music a "
        "transition for each segment)",
        document);
    return NULL;
  }
  const size_t length = strlen(document);
  const char* dot = strrchr(document, '.');
  const size_t stem = dot && !strchr(dot, '/') ? (size_t)(dot - document) : length;
  char* path = malloc(length + 32);
  if (!path) {
    free(placed);
    return NULL;
  }
  snprintf(path, length + 32, "%.*s-on-music.json", (int)stem, document);
  FILE* out = fopen(path, "wb");
  const int written = out && fputs(placed, out) >= 0;
  if (out && fclose(out) != 0) Fail("cannot write %s", path);
  free(placed);
  if (!written) {
    Fail("cannot write %s: %s", path, strerror(errno));
    free(path);
    return NULL;
  }
  for (int k = 1; k <= cuts; ++k) printf("cut %d at %.3f s\n", k, starts[k]);
  printf("the slideshow with its %d cuts on the music: %s\n", cuts, path);
  return path;
}

/* ---- main ---- */

/* Reads the command line into sSettings; answers 0, or 2 for a wrong one. */
static int ReadCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const Option* option = NULL;
    for (size_t k = 0; k < kOptionCount && !option; ++k)
      if (strcmp(argv[i], kOptions[k].name) == 0) option = &kOptions[k];
    if (!option && argv[i][0] == '-' && argv[i][1]) {
      Fail("unknown option %s", argv[i]);
      Usage(stderr);
      return 2;
    }
    if (!option) {
      if (sSettings.document) {
        Fail("only one document can be given");
        return 2;
      }
      sSettings.document = argv[i];
      continue;
    }
    if (option->given) *option->given = 1;
    if (option->kind == kFlag) {
      *(int*)option->value = 1;
      continue;
    }
    if (i + 1 >= argc || !argv[i + 1][0]) {
      Fail("%s needs a %s", option->name, option->kind == kSeconds ? "number of seconds" : "value");
      return 2;
    }
    const char* argument = argv[++i];
    if (option->kind == kText) {
      *(const char**)option->value = argument;
      continue;
    }
    char* end = NULL;
    const double v = strtod(argument, &end);
    if (end == argument || *end || !(v >= 0 && v <= 3600)) {
      Fail("%s needs a number of seconds between 0 and 3600", option->name);
      return 2;
    }
    *(double*)option->value = v;
  }
  if (sSettings.output && !sSettings.document) {
    Fail("--export needs a document");
    return 2;
  }
  if ((sSettings.preset || sSettings.presetFile || sSettings.lengthGiven) && !sSettings.output) {
    Fail("--preset, --preset-file and --length go with --export");
    return 2;
  }
  if (sSettings.preset && sSettings.presetFile) {
    Fail("--preset and --preset-file exclude each other");
    return 2;
  }
  if ((sSettings.playGiven || sSettings.posterGiven) && !sSettings.document) {
    Fail("--play, --poster and --png need a document");
    return 2;
  }
  if (sSettings.cutsOn && !sSettings.document) {
    Fail("--cuts-on needs a document");
    return 2;
  }
  return 0;
}

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &sStart);
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  const int wrong = ReadCommandLine(argc, argv);
  if (wrong) return wrong;
  if (sSettings.document && !CanRead(sSettings.document)) return 1;
  /* The encoder program reads the preset file: a missing one is said here,
   * by its name, rather than let the export go on without it. */
  static char presetFile[PATH_MAX];
  if (sSettings.presetFile) {
    if (!realpath(sSettings.presetFile, presetFile) || access(presetFile, R_OK) != 0) {
      Fail("cannot read the preset file %s: %s", sSettings.presetFile, strerror(errno));
      return 1;
    }
    sSettings.presetFile = presetFile;
  }

  /* The engine writes why something failed (a document it cannot read, a
   * helper program it cannot start) to its trace, which is off unless
   * VISTARIX_TRACE asks for it: unless the environment says otherwise, the
   * host asks for the errors, so that they stand on standard error. */
  if (!getenv("VISTARIX_TRACE")) {
    setenv("VISTARIX_TRACE", "QXSequence:5,corvane:1,Vistarix:1", 1);
    sTraceShown = 1;
  }

  /* Before the engine starts its threads, which inherit the blocked signals. */
  WatchStopSignals();
  if (!Vistaro_init()) {
    Fail(
        "the engine could not be loaded: vistarix.framework must be in the Frameworks folder beside the "
        "folder of this program (or in $VISTARIX_FRAMEWORKS_DIR); the line above says what was missing");
    return 1;
  }
  const uintptr_t version = Vistaro_GetVersion();
  const int full = sSettings.info || sSettings.verbose || !sSettings.document;
  if (!full) {
  } else if (version == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    printf("engine API version: unknown\n");
  } else {
    printf("engine API version %u.%u (0x%lx)\n", (unsigned)(version >> 16), (unsigned)(version & 0xFFFF),
           (unsigned long)version);
  }
  const int compatible = Vistaro_isCompatibleVersion();
  if (full)
    printf("this host (API version %u.%u) is %s with the engine\n", VISTARO_WRAPPER_API_VERSION >> 16,
           VISTARO_WRAPPER_API_VERSION & 0xFFFF, compatible ? "compatible" : "NOT compatible");
  if (!compatible) {
    Fail("the engine does not accept this host's API version");
    return 1;
  }

  if (sSettings.info) return RunUnitTests();

  /* What an export needs of the host: a host server name and a non-empty
   * table of source types in the host information, so that the engine runs
   * its own link server, from which the encoder pulls the frames and audio. */
  QXHostInfo info;
  memset(&info, 0, sizeof info);
  info.applicationName = "vistarix-host";
  info.version = "1.0";
  info.internalVersion = "1.0";
  info.buildNumber = "1";
  static const QXSourceTypes kSourceTypes = {1, {{"slideshow", "Vistarix slideshow"}}};
  info.hostServerName = "vistarix-host";
  info.sourceTypes = &kSourceTypes;
  void* session = Vistaro_newHostSession(&info, &OnNotify, NULL);
  if ((uintptr_t)session == VISTARO_UNKNOWN_COMMAND_ANSWER) {
    Fail("this engine cannot start a session yet");
    session = NULL;
  } else if (!session) {
    Fail("the engine refused to start a session");
    return 1;
  } else {
    Detail("session started\n");
    if (!WaitFor(&sServerSettled, sSettings.wait))
      Detail("no answer from the media server within %g s\n", sSettings.wait);
  }

  int status = 0;
  if (sSettings.transitions) {
    if (MusicTransitions(sSettings.transitions, sSettings.pace, sSettings.wait) == 0)
      PrintTransitions(sSettings.transitions, sSettings.pace);
    else
      status = 1;
  }
  const char* document = sSettings.document;
  char* onMusic = NULL;
  if (sSettings.cutsOn && document) {
    int have =
        sSettings.transitions && strcmp(sSettings.transitions, sSettings.cutsOn) == 0 && sMusicStatus == kQXTransitions;
    if (!have) {
      free(sMusicRecords);
      sMusicRecords = NULL;
      sMusicCount = 0;
      sMusicSettled = sMusicOpenSettled = 0;
      have = MusicTransitions(sSettings.cutsOn, sSettings.pace, sSettings.wait) == 0;
      if (have) PrintTransitions(sSettings.cutsOn, sSettings.pace);
    }
    onMusic = have ? DocumentOnMusic(document, sSettings.cutsOn) : NULL;
    if (!onMusic) status = 1;
    document = onMusic;
  }
  if (document) {
    const int opened = OpenDocument(document);
    if (opened != 0) status = opened;
  } else if (!sSettings.transitions && !sSettings.cutsOn) {
    status = RunUnitTests();
  }

  free(onMusic);
  free(sMusicRecords);
  if (session) {
    Vistaro_shutdown(session);
    Detail("session ended\n");
  }
  const int stop = Stopping();
  return stop ? 128 + stop : status;
}
