/*
 * Passes a message to the installed sink or, when there is none, formats it with the calling
 * thread's id for standard error.
 */
#include "wrapper/VistaroTrace.h"

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace vistaro {
namespace {
std::atomic<TraceSink> sSink{nullptr};
}  // namespace

void Trace(const char* message) {
  if (TraceSink sink = sSink.load(std::memory_order_acquire)) {
    sink(message);
    return;
  }
  char line[1536];
  const int n = snprintf(line, sizeof line, "<%ld> <Vistaro> <1> %s\n", long(syscall(SYS_gettid)), message);
  // n is the length before truncation: 2000 is cut to 1535 bytes, and the line end goes too.
  if (n <= 0) return;
  // One write, so that lines of several threads do not interleave.
  const size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  if (write(STDERR_FILENO, line, length) < 0) return;
}

void SetTraceSink(TraceSink sink) { sSink.store(sink, std::memory_order_release); }

}  // namespace vistaro
