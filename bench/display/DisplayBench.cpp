// Upload and draw of a 1920 x 1080 frame through its colour program with a
// look, into a 1920 x 1080 offscreen target, with readback: BGRA and 4:2:0.
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "display/DisplayTestSupport.h"

using namespace vxtest;

namespace {

void DrawFrames(benchmark::State& state, Frame& frame) {
  auto device = MakeOffscreenDevice(1920, 1080);
  if (!device->IsGLInitialised()) {
    state.SkipWithError("no OpenGL device");
    return;
  }
  // A look that is not the identity, as a player with an output look has.
  auto look = MakeLook([](uint8_t v) { return uint8_t(255 - v); });
  for (auto _ : state) {
    DrawResult r = DrawOneFrame(*device, frame, 1.0f, look, false, false);
    benchmark::DoNotOptimize(r.frame.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  device->ShutdownDevice();
}

void BM_DrawBGRA1080(benchmark::State& state) {
  Frame f = MakeFrame(tovmediatypes::kPixelFormat_BGRA_4444_8u, 1920, 1080, 7680, size_t(7680) * 1080);
  for (size_t i = 0; i < size_t(7680) * 1080; ++i) f.pixels()[i] = uint8_t(i * 7);
  DrawFrames(state, f);
}

void BM_Draw420Frame1080(benchmark::State& state) {
  Frame f = MakeFrame(tovmediatypes::kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709, 1920, 1080, 0,
                      Planar420Bytes(1920, 1080));
  for (size_t i = 0; i < Planar420Bytes(1920, 1080); ++i) f.pixels()[i] = uint8_t(16 + i % 200);
  DrawFrames(state, f);
}

}  // namespace

BENCHMARK(BM_DrawBGRA1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Draw420Frame1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
