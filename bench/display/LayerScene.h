// What the layer benchmarks draw: N layers of 1920 x 1080 BGRA frames laid
// over each other at half opacity on a 1920 x 1080 root with a look, read
// back each frame. A layer shows a still (the same frame every time) or a
// changing frame (a new frame, of other pixels, every time), as the player's
// photos and videos do.
#pragma once
#include <algorithm>

#include <benchmark/benchmark.h>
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

// The least of the repetitions: on a shared machine the run least disturbed
// by others. Run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true so that both sides meet the
// same load.
inline double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The runs of both sides: layer count and the changing layers among them
// (stills, changing frames, two videos and two stills), in milliseconds of
// real time with the least repetition beside the usual statistics.
inline void LayerSceneRuns(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layers", "changing"});
  for (int layers : {1, 2, 4, 8}) b->Args({layers, 0});
  for (int layers : {1, 2, 4, 8}) b->Args({layers, layers});
  b->Args({4, 2});
  b->ComputeStatistics("min", &Least)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace vxbench
