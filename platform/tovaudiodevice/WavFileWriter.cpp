/*
 * Streams planar float blocks to disk as interleaved WAV data. Open writes a header with zero
 * sizes, Write appends samples and counts the frames, and Close seeks back to rewrite the header
 * from that count. The file handle, the frame count and one scratch chunk are shared between the
 * calls, so a block of any length needs no further buffer.
 */
#include "tovaudiodevice/WavFileWriter.h"

#include <algorithm>
#include <cstring>

namespace tovaudiodevice {
namespace {

constexpr int64_t kChunkFrames = 4096;
// The RIFF size is 36 more than the data size, so this cap of 4294967251 keeps both 32-bit fields
// from wrapping.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - WavFileWriter::kHeaderBytes;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool WavFileWriter::Open(const std::string& path, int32_t channels, int32_t sampleRate) {
  Close();
  if (channels < 1 || channels > 64 || sampleRate < 1) return false;
  mFile = std::fopen(path.c_str(), "wb");
  if (!mFile) return false;
  mChannels = channels;
  mSampleRate = sampleRate;
  mFrames = 0;
  mInterleaved.assign(size_t(kChunkFrames) * size_t(channels), 0.0f);
  if (!WriteHeader(0)) {
    std::fclose(mFile);
    mFile = nullptr;
    return false;
  }
  return true;
}

bool WavFileWriter::Write(const float* const* channels, int64_t frames) {
  if (!mFile || !channels || frames < 0) return false;
  const uint64_t frameBytes = uint64_t(mChannels) * sizeof(float);
  // Checked before any sample goes out, so a refused block leaves the file unchanged. Stereo takes
  // 8 bytes a frame, which allows 536870906 frames.
  if ((uint64_t(mFrames) + uint64_t(frames)) * frameBytes > kMaxDataBytes) return false;
  for (int64_t done = 0; done < frames;) {
    const int64_t n = std::min(kChunkFrames, frames - done);
    float* out = mInterleaved.data();
    // A null channel pointer is written as silence.
    for (int64_t i = 0; i < n; ++i)
      for (int32_t c = 0; c < mChannels; ++c) *out++ = channels[c] ? channels[c][done + i] : 0.0f;
    if (std::fwrite(mInterleaved.data(), size_t(frameBytes), size_t(n), mFile) != size_t(n)) return false;
    done += n;
    // Counted chunk by chunk, so after a failed write Close still records the chunks written in
    // full.
    mFrames += n;
  }
  return true;
}

bool WavFileWriter::Close() {
  if (!mFile) return true;
  const bool ok = std::fseek(mFile, 0, SEEK_SET) == 0 &&
                  WriteHeader(uint32_t(uint64_t(mFrames) * uint64_t(mChannels) * sizeof(float)));
  // Runs even when the header failed, and its result counts because fclose flushes buffered data.
  const bool closed = std::fclose(mFile) == 0;
  mFile = nullptr;
  return ok && closed;
}

bool WavFileWriter::WriteHeader(uint32_t dataBytes) {
  uint8_t h[kHeaderBytes];
  const uint16_t blockAlign = uint16_t(mChannels * int32_t(sizeof(float)));
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, uint32_t(36 + uint64_t(dataBytes)));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 3);  // IEEE float
  Put16(h + 22, uint16_t(mChannels));
  Put32(h + 24, uint32_t(mSampleRate));
  // Bytes per second: 48000 Hz stereo gives 48000 * 8 = 384000.
  Put32(h + 28, uint32_t(mSampleRate) * blockAlign);
  Put16(h + 32, blockAlign);
  Put16(h + 34, 32);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, dataBytes);
  return std::fwrite(h, 1, sizeof h, mFile) == sizeof h;
}

}  // namespace tovaudiodevice
