// The colour lookup on full frames: ms per frame and megapixels per second
// for 8-bit and float BGRA at 1920x1080 and 3840x2160, on 1, 2, 4, 8 and half
// the processors' threads; the identity short-cut; building a table from two
// looks. At 30 frames a second a frame has 33 ms.
//
// --lut-frames=DIR writes, once, the test frames as raw 8-bit BGRA
// (frame-WxH.bgra) and planar float (frame-WxH.gbrpf32), and the look as a
// .cube file (look.cube), for comparing with other lookup tools on the same
// input (compare-lut3d.sh does it with ffmpeg).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "model/QXInterpolator.h"
#include "tovcore/Threads.h"

using namespace Vistarix;

namespace {

boost::shared_ptr<_QXOutputOptions> MakeLook(unsigned seed) {
  // A smooth non-trivial look: channel mixing plus a gentle curve, jittered.
  std::mt19937 rng(seed);
  auto look = boost::make_shared<_QXOutputOptions>();
  std::memset(look.get(), 0, sizeof(_QXOutputOptions));
  look->headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  look->lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  for (int b = 0; b < 15; ++b)
    for (int g = 0; g < 15; ++g)
      for (int r = 0; r < 15; ++r) {
        const float rf = r / 14.0f, gf = g / 14.0f, bf = b / 14.0f;
        const float out[3] = {0.8f * rf + 0.2f * gf, 0.1f * rf + 0.8f * gf + 0.1f * bf, 0.7f * bf + 0.3f * gf * gf};
        uint8_t* e = look->lookTable + 3 * (b * 225 + g * 15 + r);
        for (int c = 0; c < 3; ++c) {
          const int v = int(out[c] * 255.0f + 0.5f) + int(rng() % 5) - 2;
          e[c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
      }
  return look;
}

const boost::shared_ptr<QXInterpolator>& Look() {
  static const boost::shared_ptr<QXInterpolator> interpolator = QXInterpolator::Create(MakeLook(1), {});
  return interpolator;
}

std::vector<uint8_t> FrameU8(int width, int height) {
  std::mt19937 rng(7);
  std::vector<uint8_t> frame(size_t(width) * height * 4);
  for (auto& b : frame) b = uint8_t(rng());
  return frame;
}

std::vector<float> FrameF32(int width, int height) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> frame(size_t(width) * height * 4);
  for (auto& f : frame) f = d(rng);
  return frame;
}

// Arguments: width, height, threads (0: half the processors).
void SetThreads(int threads) { tovcore::threads::SetCPUCountForTesting(threads > 0 ? 2 * threads : 0); }

void BM_Interpolate3D_U8(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  SetThreads(int(state.range(2)));
  std::vector<uint8_t> frame = FrameU8(w, h);
  const std::vector<uint8_t> source = frame;
  for (auto _ : state) {
    Look()->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
    benchmark::ClobberMemory();
    state.PauseTiming();
    std::memcpy(frame.data(), source.data(), frame.size());  // always the same input
    state.ResumeTiming();
  }
  state.counters["threads"] = double(InterpolationUnitCount());
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(w) * h, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  tovcore::threads::SetCPUCountForTesting(0);
}

void BM_Interpolate3D_F32(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  SetThreads(int(state.range(2)));
  std::vector<float> frame = FrameF32(w, h);
  const std::vector<float> source = frame;
  for (auto _ : state) {
    Look()->Interpolate3D(frame.data(), unsigned(frame.size() * sizeof(float)), kQXChannelBitDepth32f);
    benchmark::ClobberMemory();
    state.PauseTiming();
    std::memcpy(frame.data(), source.data(), frame.size() * sizeof(float));
    state.ResumeTiming();
  }
  state.counters["threads"] = double(InterpolationUnitCount());
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(w) * h, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  tovcore::threads::SetCPUCountForTesting(0);
}

void FrameArgs(benchmark::internal::Benchmark* b) {
  for (auto size : {std::pair<int, int>{1920, 1080}, {3840, 2160}})
    for (int threads : {1, 2, 4, 8, 0}) b->Args({size.first, size.second, threads});
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Interpolate3D_U8)->Apply(FrameArgs);
BENCHMARK(BM_Interpolate3D_F32)->Apply(FrameArgs);

// The reference procedure, one pixel at a time, on one thread.
void BM_Interpolate3DReference_U8(benchmark::State& state) {
  std::vector<uint8_t> frame = FrameU8(1920, 1080);
  for (auto _ : state) {
    Interpolate3DReference(Look()->GetInterpolationTableF32(), frame.data(), 0, frame.size() / 4, kQXChannelBitDepth8u);
    benchmark::ClobberMemory();
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(1920.0 * 1080, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Interpolate3DReference_U8)->Unit(benchmark::kMillisecond);

// A smooth picture (gradients), whose neighbouring pixels read neighbouring
// table entries as a photograph's do, on one unit.
void BM_Interpolate3D_U8_Smooth(benchmark::State& state) {
  const int w = 1920, h = 1080;
  SetThreads(1);
  std::vector<uint8_t> frame(size_t(w) * h * 4), source;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &frame[4 * (size_t(y) * w + x)];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y) * 255 / (w + h));
      p[3] = 255;
    }
  source = frame;
  for (auto _ : state) {
    Look()->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
    benchmark::ClobberMemory();
    state.PauseTiming();
    std::memcpy(frame.data(), source.data(), frame.size());
    state.ResumeTiming();
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(double(w) * h, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  tovcore::threads::SetCPUCountForTesting(0);
}
BENCHMARK(BM_Interpolate3D_U8_Smooth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Interpolate3D_Identity(benchmark::State& state) {
  auto identity = QXInterpolator::Create({}, {});
  std::vector<uint8_t> frame = FrameU8(1920, 1080);
  for (auto _ : state) {
    identity->Interpolate3D(frame.data(), unsigned(frame.size()), kQXChannelBitDepth8u);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Interpolate3D_Identity)->Unit(benchmark::kNanosecond);

void BM_CreateFromTwoLooks(benchmark::State& state) {
  auto a = MakeLook(1), b = MakeLook(2);
  for (auto _ : state) benchmark::DoNotOptimize(QXInterpolator::Create(a, b));
}
BENCHMARK(BM_CreateFromTwoLooks)->Unit(benchmark::kMicrosecond);

// Writes the frame and the look for an outside comparison.
void WriteComparisonFiles(const std::string& dir) {
  for (auto size : {std::pair<int, int>{1920, 1080}, {3840, 2160}}) {
    const std::vector<uint8_t> frame = FrameU8(size.first, size.second);
    const std::string name = dir + "/frame-" + std::to_string(size.first) + "x" + std::to_string(size.second);
    if (std::FILE* f = std::fopen((name + ".bgra").c_str(), "wb")) {
      std::fwrite(frame.data(), 1, frame.size(), f);
      std::fclose(f);
    }
    // The float frame as planes of green, blue and red (no alpha), the
    // planar float layout other tools take.
    const std::vector<float> frameF32 = FrameF32(size.first, size.second);
    const size_t pixels = frameF32.size() / 4;
    std::vector<float> planes(3 * pixels);
    for (size_t n = 0; n < pixels; ++n) {
      planes[n] = frameF32[4 * n + 1];
      planes[pixels + n] = frameF32[4 * n];
      planes[2 * pixels + n] = frameF32[4 * n + 2];
    }
    if (std::FILE* f = std::fopen((name + ".gbrpf32").c_str(), "wb")) {
      std::fwrite(planes.data(), sizeof(float), planes.size(), f);
      std::fclose(f);
    }
  }
  // The interpolator's own 16-point grid (index 15 repeats 14) would not be a
  // uniform lattice; the look's 15 points are, so the .cube has 15 points per
  // axis sampled from the composed float table, red fastest.
  const Padded3DInterpolationEntryF32* t = Look()->GetInterpolationTableF32();
  if (std::FILE* f = std::fopen((dir + "/look.cube").c_str(), "w")) {
    std::fprintf(f, "LUT_3D_SIZE 15\n");
    for (int b = 0; b < 15; ++b)
      for (int g = 0; g < 15; ++g)
        for (int r = 0; r < 15; ++r) {
          const float* e = t[b * 256 + g * 16 + r].component;
          std::fprintf(f, "%.7f %.7f %.7f\n", e[2], e[1], e[0]);
        }
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--lut-frames=", 0) == 0) {
      WriteComparisonFiles(arg.substr(13));
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
