// The encoder program's presets: what one export is encoded with (container,
// codecs, picture size, frame rate, bit rates), the built-in presets with
// their fixed GUIDs, and the preset file a host may name instead.
//
// A preset file is UTF-8 text of at most kMaxPresetFileBytes, one
// "key = value" a line; blank lines and lines whose first non-blank
// character is "#" are ignored; spaces around keys and values are dropped.
// Every key at most once, no other keys:
//
//   name              = 1080p for the web      (optional; default: the file's name)
//   container         = mp4 | webm             (required)
//   video-codec       = h264 | vp9             (required; mp4 takes h264, webm vp9)
//   width, height     = 16 .. 8192, even       (required)
//   frame-rate        = n or n/d frames a second, 1 .. 240   (required)
//   video-bit-rate    = 100000 .. 400000000 bits a second    (required)
//   audio-codec       = aac | opus             (optional; mp4 takes aac, webm opus)
//   audio-bit-rate    = 16000 .. 1024000       (optional; aac 192000, opus 128000)
//   audio-sample-rate = 8000 .. 192000         (optional; 48000; opus only 48000)
//   audio-channels    = 1 .. 8                 (optional; 2)
//
// Plain data and free functions; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/rational.hpp>

#include "corvane/EncoderLink.h"
#include "tovcore/Guid.h"

namespace vxencoder {

struct EncoderPreset {
  tovcore::utility::Guid id;
  std::u16string name;
  std::string container;   // "mp4", "webm"
  std::string videoCodec;  // "h264", "vp9"
  int32_t width = 0;
  int32_t height = 0;
  corvane::RationalTime frameRate{0, 1};  // frames a second
  int64_t videoBitRate = 0;
  std::string audioCodec;  // "aac", "opus"
  int64_t audioBitRate = 0;
  int32_t audioSampleRate = 0;
  int32_t audioChannels = 0;
};

constexpr size_t kMaxPresetFileBytes = 64 * 1024;

// Reads preset text; false with the reason (naming the line) when the text
// breaks a rule above. `out` is assigned only from a complete preset.
bool ParsePresetText(const std::string& text, EncoderPreset& out, std::string& why);
// The text of a preset, which ParsePresetText reads back to the same preset
// (the GUID is not part of the text).
std::string WritePresetText(const EncoderPreset& preset);
// Reads a preset file: a regular file of at most kMaxPresetFileBytes.
bool ReadPresetFile(const std::string& path, EncoderPreset& out, std::string& why);

// The export format a preset belongs to, by its codec and container.
corvane::EncoderType FormatOf(const EncoderPreset& preset);
// The formats: "H.264 MP4" {avc1, mp4 } and "VP9 WebM" {vp09, webm}.
struct FormatEntry {
  const char16_t* name;
  corvane::EncoderType type;
  const char* videoCodec;
  const char* container;
  uint64_t userData;
};
const std::vector<FormatEntry>& Formats();

// The built-in presets, in a fixed order: H.264 MP4 at 2160p30, 1080p30 and
// 720p30, VP9 WebM at 1080p30.
const std::vector<EncoderPreset>& BuiltInPresets();

}  // namespace vxencoder
