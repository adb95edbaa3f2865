// Writes sound for tests that open it through the media server: 16-bit PCM
// WAV files of interleaved samples in [-1, 1].
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace wavfile {

inline void Put16(std::ofstream& out, uint16_t v) {
  const char b[2] = {char(v & 0xFF), char(v >> 8)};
  out.write(b, 2);
}
inline void Put32(std::ofstream& out, uint32_t v) {
  Put16(out, uint16_t(v & 0xFFFF));
  Put16(out, uint16_t(v >> 16));
}

// `frames` sample frames of `channels` interleaved samples; true when written.
inline bool Write(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t bytes = uint32_t(interleaved.size() * 2);
  out.write("RIFF", 4);
  Put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  Put32(out, 16);
  Put16(out, 1);  // PCM
  Put16(out, uint16_t(channels));
  Put32(out, uint32_t(rate));
  Put32(out, uint32_t(rate * channels * 2));
  Put16(out, uint16_t(channels * 2));
  Put16(out, 16);
  out.write("data", 4);
  Put32(out, bytes);
  std::vector<char> pcm(interleaved.size() * 2);
  for (size_t i = 0; i < interleaved.size(); ++i) {
    const float v = std::max(-1.0f, std::min(1.0f, interleaved[i]));
    const int16_t s = int16_t(std::lround(v * 32767.0f));
    pcm[2 * i] = char(uint16_t(s) & 0xFF);
    pcm[2 * i + 1] = char(uint16_t(s) >> 8);
  }
  out.write(pcm.data(), std::streamsize(pcm.size()));
  return bool(out);
}

// Mono samples on every one of `channels` channels.
inline std::vector<float> Spread(const std::vector<float>& mono, int channels, float gain = 1.0f) {
  std::vector<float> out(mono.size() * size_t(channels));
  for (size_t i = 0; i < mono.size(); ++i)
    for (int c = 0; c < channels; ++c) out[i * size_t(channels) + size_t(c)] = gain * mono[i];
  return out;
}

}  // namespace wavfile
