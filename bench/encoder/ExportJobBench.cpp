// The encoder program's export job at 1920 x 1080, 30 frames a second, with
// the built-in H.264 1080p30 preset: BM_ExportJob pulls two seconds of
// frames and audio from a stand-in of the engine's link server (each frame
// published in shared memory under its request GUID, as the engine does)
// and writes the MP4; BM_WriterOnly encodes the same frames and audio from
// memory. The ratio is what the link, the shared memory and the pipeline
// cost on top of encoding. x264 picks its own thread count (one per
// processor); the stand-in's filling of each frame counts in BM_ExportJob.
//   bench_encoder --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

extern "C" {
#include <libavutil/log.h>
}

#include "StandInEngine.h"
#include "encoder/ExportJob.h"
#include "encoder/MediaWriter.h"
#include "tovcore/UTF.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 2;

vxencoder::EncoderPreset Preset1080p() { return vxencoder::BuiltInPresets().at(1); }

std::string Output(const char* name) {
  return (fs::temp_directory_path() / ("vx-bench-encoder-" + std::to_string(::getpid()) + "-" + name)).string();
}

void BM_ExportJob(benchmark::State& state) {
  vxtest::EngineScript script;
  script.width = 1920;
  script.height = 1080;
  script.frameRate = 30;
  script.duration = vxencoder::Rational(kSeconds);
  vxtest::StandInEngine engine(script);
  int64_t frames = 0;
  for (auto _ : state) {
    vxencoder::JobSpec spec;
    spec.item = tovcore::utility::Guid::CreateUnique();
    spec.project = tovcore::UTF8to16(vxtest::kProject);
    spec.hasSource = true;
    spec.source.mID = engine.SourceID();
    spec.linkServer = engine.Endpoint();
    spec.outputPath = Output("job.mp4");
    spec.writePath = spec.outputPath;
    spec.preset = Preset1080p();
    std::atomic<bool> cancelled{false};
    const vxencoder::JobOutcome outcome = vxencoder::RunExportJob(spec, boost::function<void(double)>(), cancelled);
    if (outcome.state != corvane::kOutputItemState_Done) state.SkipWithError("the job did not finish");
    frames += kSeconds * 30;
    fs::remove(spec.outputPath);
  }
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_WriterOnly(benchmark::State& state) {
  std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
  std::vector<float> audio(size_t(1600) * 2, 0.25f);
  int64_t frames = 0;
  for (auto _ : state) {
    vxencoder::MediaWriter writer;
    std::string why;
    const std::string path = Output("writer.mp4");
    if (!writer.Open(path, Preset1080p(), why)) state.SkipWithError(why.c_str());
    for (int i = 0; i < kSeconds * 30; ++i) {
      const uint8_t grey = vxtest::GreyOf(i);
      for (size_t p = 0; p < pixels.size(); p += 4) pixels[p] = pixels[p + 1] = pixels[p + 2] = grey;
      writer.WriteVideoFrame(pixels.data(), 1920, 1080, 1920 * 4, why);
      writer.WriteAudio(audio.data(), 1600, why);
    }
    writer.Finish(why);
    frames += kSeconds * 30;
    fs::remove(path);
  }
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ExportJob)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_FATAL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
