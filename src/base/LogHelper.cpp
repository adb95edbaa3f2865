/*
 * Formats printf-style arguments into one text and sends it to the trace facility. Both public
 * functions pass their arguments to Build, which does the formatting, cutting and source suffix,
 * so a text from FormatLogText matches what log_helper would trace.
 */
#include "base/LogHelper.h"

#include <cstdarg>
#include <cstdio>

#include "tovcore/Trace.h"

namespace Vistarix {
namespace {

constexpr size_t kBufferSize = 1024;

// A cut inside a multi-byte UTF-8 character drops the character's head.
size_t CharacterBoundary(const char* s, size_t n) {
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) {
    const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && n - (i - 1) < need) return i - 1;
  }
  return n;
}

std::string Build(const char* file, int line, const char* format, va_list args) {
  char buffer[kBufferSize];
  int written = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
  size_t len = written < 0 ? 0 : size_t(written);
  // vsnprintf returns the length the whole message needs, so 1024 or more means it was cut to 1023
  // bytes plus the NUL.
  if (len >= kBufferSize) len = CharacterBoundary(buffer, kBufferSize - 1);
  std::string text(buffer, len);
  // Only one character goes, so a message ending in CR LF keeps its CR.
  if (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (file) {
    text += "\n";
    text += file;
    text += "(";
    text += std::to_string(line);
    text += "): <- this is source of the above log message.";
  }
  return text;
}

}  // namespace

std::string FormatLogText(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Build(file, line, format, args);
  va_end(args);
  return text;
}

void log_helper(const char* file, int line, const char*, const char*, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Build(file, line, format, args);
  va_end(args);
  static tovcore::trace::CachedCheck site;
  if (site.Enabled("GPUDevice", level)) tovcore::trace::Write("GPUDevice", level, text);
}

void assert_helper(bool, const char*) {}

}  // namespace Vistarix
