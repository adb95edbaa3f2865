// Decoding a 24-megapixel JPEG and a 12-megapixel PNG into the engine's
// still frame (file read, decode to 8-bit RGB, BGRA frame bottom row first),
// side by side with the ffmpeg program decoding the same files to nothing
// on one thread, as the engine's decode runs on one thread; and libjpeg's
// scaled decode of the JPEG at 1/2, 1/4 and 1/8, which a preview-size
// decode could use.
//
//   bench_stills [--benchmark_filter=...]   (needs the ffmpeg program)
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "media/QXClip.h"
#include "model/QXStillFrame.h"
#include "os/StillImage.h"
#include "support/TestImages.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;

namespace {

// A test picture made once by the ffmpeg program (a busy synthetic scene, so
// that neither format compresses it to nothing).
fs::path Picture(const std::string& name, const std::string& size, const std::string& options) {
  const fs::path p = fs::temp_directory_path() / ("vx-bench-" + std::to_string(::getpid()) + "-" + name);
  if (fs::exists(p)) return p;
  const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" + size +
                              " -frames:v 1 " + options + " '" + p.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  return p;
}

const fs::path& Jpeg24() {
  static const fs::path p = Picture("24mp.jpg", "6000x4000", "-q:v 2");
  return p;
}
const fs::path& Png12() {
  static const fs::path p = Picture("12mp.png", "4000x3000", "");
  return p;
}

void Cleanup() {
  fs::remove(Jpeg24());
  fs::remove(Png12());
}

void IntoEngineFrame(benchmark::State& state, const fs::path& path) {
  const tovcore::filesupport::File file(tovcore::UTF8to16(path.string()));
  int64_t pixels = 0;
  for (auto _ : state) {
    boost::shared_ptr<Vistarix::QXStillFrame> frame;
    Vistarix::QXClip::DoOpenStillFile(
        [&](QXStatusEnum status, boost::shared_ptr<Vistarix::QXStillFrame> f) {
          if (status != kQXSuccess) state.SkipWithError("decode failed");
          frame = f;
        },
        file, false);
    if (frame) pixels += int64_t(frame->GetHeader()->boundsRight) * frame->GetHeader()->boundsBottom;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
  state.counters["threads"] = 1;
}

void Ffmpeg(benchmark::State& state, const fs::path& path) {
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i '" + path.string() + "' -f null -";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  state.counters["threads"] = 1;
}

void BM_JpegIntoEngineFrame(benchmark::State& state) { IntoEngineFrame(state, Jpeg24()); }
void BM_JpegFfmpegNull(benchmark::State& state) { Ffmpeg(state, Jpeg24()); }
void BM_PngIntoEngineFrame(benchmark::State& state) { IntoEngineFrame(state, Png12()); }
void BM_PngFfmpegNull(benchmark::State& state) { Ffmpeg(state, Png12()); }

// The decoder alone, without the frame conversion.
void BM_JpegDecodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    os::StillImage image;
    std::string why;
    if (!os::DecodeStillImageFile(Jpeg24().string(), &image, &why)) state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(image.pixels.data());
  }
}

// libjpeg's own decode to RGB at 1 / scale of the size (DCT scaling).
void BM_JpegScaledDecode(benchmark::State& state) {
  const unsigned scale = unsigned(state.range(0));
  const testimages::Bytes file = testimages::ReadFile(Jpeg24().string());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = scale;
    jpeg_start_decompress(&info);
    const size_t row = size_t(info.output_width) * 3;
    out.resize(row * info.output_height);
    while (info.output_scanline < info.output_height) {
      JSAMPROW target = out.data() + row * info.output_scanline;
      jpeg_read_scanlines(&info, &target, 1);
    }
    state.counters["width"] = info.output_width;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_JpegIntoEngineFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JpegFfmpegNull)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JpegDecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JpegScaledDecode)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PngIntoEngineFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PngFfmpegNull)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Cleanup();
  benchmark::Shutdown();
  return 0;
}
