// printf-style diagnostics written to the trace facility under "GPUDevice".
#pragma once
#include <string>

namespace Vistarix {

// Formats into 1024 bytes (longer messages are cut at a character boundary),
// drops one trailing CR or LF, adds the source position when `file` is
// given, and traces the text at `level`.
void log_helper(const char* file, int line, const char* ignored1, const char* ignored2, int level, const char* format,
                ...) __attribute__((format(printf, 6, 7)));
// The text log_helper traces, without tracing it.
std::string FormatLogText(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void assert_helper(bool, const char*);

}  // namespace Vistarix
