// The host-side C layer's own trace lines: written to stderr in the engine's
// trace form ("<thread> <Vistaro> <level> message"), or handed to a sink that
// a test installs. The C layer writes only the reasons why loading failed, so
// they are always written.
#pragma once

namespace vistaro {

using TraceSink = void (*)(const char* message);

// Writes one line. `message` has no line end.
void Trace(const char* message);
// Replaces stderr by `sink` (null restores stderr).
void SetTraceSink(TraceSink sink);

}  // namespace vistaro
