// Writes a WAV file of 32-bit float samples (format 3), interleaved from the
// planar channels it is given; Close writes the sizes into the header. The
// file stops growing at the format's 4 GiB limit: a block that would pass
// it is refused.
//
// Owned by its user; one thread at a time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tovaudiodevice {

class WavFileWriter {
 public:
  static constexpr size_t kHeaderBytes = 44;

  WavFileWriter() = default;
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;
  ~WavFileWriter() { Close(); }

  // Creates (or truncates) `path` for `channels` channels at `sampleRate`.
  // False, with nothing open, when the file cannot be written.
  bool Open(const std::string& path, int32_t channels, int32_t sampleRate);
  // Appends `frames` samples of every channel. False when no file is open,
  // the write failed or the file would pass the size limit.
  bool Write(const float* const* channels, int64_t frames);
  // Writes the sizes and closes; false when the header could not be written.
  bool Close();

  bool IsOpen() const { return mFile != nullptr; }
  int32_t GetNumChannels() const { return mChannels; }
  int64_t GetFramesWritten() const { return mFrames; }

 private:
  bool WriteHeader(uint32_t dataBytes);

  FILE* mFile = nullptr;
  int32_t mChannels = 0;
  int32_t mSampleRate = 0;
  int64_t mFrames = 0;
  std::vector<float> mInterleaved;  // one chunk, allocated by Open
};

}  // namespace tovaudiodevice
