// The encoder program's output file: one video stream and, when the preset
// has an audio codec, one audio stream, encoded with FFmpeg's libraries in
// the preset's container (H.264 and AAC in MP4, VP9 and Opus in WebM).
// Video arrives as the engine's frames (B, G, R, A bytes, bottom row first,
// any size: scaled to the preset's, a frame of another aspect between
// black bars at its own), read straight from the shared block
// into the converter, so a frame is copied once on its way to the encoder.
// Audio arrives as interleaved 32-bit floats at the preset's rate and
// channel count.
//
// Owned by one export job and used on its thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "encoder/EncoderPresets.h"

namespace vxencoder {

// The FFmpeg encoder of a codec a preset names ("h264", "vp9", "aac",
// "opus"); null for any other.
const char* EncoderOf(const std::string& codec);

class MediaWriter {
 public:
  MediaWriter();
  ~MediaWriter();
  MediaWriter(const MediaWriter&) = delete;
  MediaWriter& operator=(const MediaWriter&) = delete;

  // Opens `path` for the preset; false with the reason.
  bool Open(const std::string& path, const EncoderPreset& preset, std::string& why);
  // Encodes the next frame: `width` x `height` pixels, `rowBytes` apart,
  // bottom row first. False with the reason when it cannot.
  bool WriteVideoFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t rowBytes, std::string& why);
  // Encodes `frames` sample frames of interleaved floats.
  bool WriteAudio(const float* samples, int64_t frames, std::string& why);
  // Flushes both encoders and writes the container's trailer.
  bool Finish(std::string& why);

  bool HasAudio() const;
  // Whether the last failure was the file's: it could not be opened or
  // written (no room, a size limit, its folder not writable).
  bool WriteFailed() const;
  int64_t VideoFramesWritten() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

}  // namespace vxencoder
