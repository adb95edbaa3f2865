// What the layer benchmarks draw: N layers of 1920 x 1080 BGRA frames laid
// over each other at half opacity on a 1920 x 1080 root with a look, read
// back each frame. A layer shows a still (the same frame every time) or a
// changing frame (a new frame, of other pixels, every time), as the player's
// photos and videos do.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vxbench {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;
// Each changing layer cycles through this many frames.
constexpr int kFramesPerLayer = 3;

// Pixels of frame `index` of layer `layer`: premultiplied, opaque.
inline void FillFrame(uint8_t* pixels, int layer, int index) {
  for (size_t i = 0; i < kFrameBytes; i += 4) {
    pixels[i] = uint8_t(i / 4 * 3 + layer * 40 + index * 7);
    pixels[i + 1] = uint8_t(i / 4 / kWidth + layer * 20);
    pixels[i + 2] = uint8_t(128 + layer * 30 + index);
    pixels[i + 3] = 255;
  }
}

// The look both sides draw with: each component inverted.
inline uint8_t LookOf(uint8_t v) { return uint8_t(255 - v); }

// Benchmark arguments: layer count, changing layers among them.
inline const std::vector<std::vector<int64_t>>& SceneArguments() {
  static const std::vector<std::vector<int64_t>> args = {
      {1, 0}, {2, 0}, {4, 0}, {8, 0},  // stills
      {1, 1}, {2, 2}, {4, 4}, {8, 8},  // changing frames
      {4, 2},                          // two videos and two stills
  };
  return args;
}

// The least of the repetitions: on a shared machine the run least disturbed
// by others. Run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true so that both sides meet the
// same load.
inline double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace vxbench
