// Layer property updates on the playback path: an update per track result
// around a still frame (no copy), a header-only update, and the poster path
// that copies a 1920x1080 BGRA frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXStillFrame.h"

using namespace Vistarix;

namespace {

// The record and its still frame are built once before the loop, so the timing covers allocating,
// filling and destroying one update per iteration, not creating the frame.
void BM_UpdateFromStillFrame(benchmark::State& state) {
  QXVideoFrameInfo info;
  // Clears the fields that are not assigned below, so the frame is never created from
  // indeterminate values.
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, 1920, 1080};
  QXLayerProperties record;
  QXLayerPropertyUpdate::GetDefaultProperties(record, 1920, 1080);
  record.mBinaryData = QXStillFrame::Create(info);
  for (auto _ : state) {
    auto update = boost::make_shared<QXLayerPropertyUpdate>();
    update->SetLayerVideoFrameDataFromBinaryData(record);
    benchmark::DoNotOptimize(update->GetHeader());
  }
}
BENCHMARK(BM_UpdateFromStillFrame);

// Allocates per iteration just as BM_UpdateFromStillFrame does, so the difference between the two
// results reflects the frame-data path.
void BM_UpdateHeaderOnly(benchmark::State& state) {
  QXLayerProperties record;
  QXLayerPropertyUpdate::GetDefaultProperties(record, 1920, 1080);
  for (auto _ : state) {
    auto update = boost::make_shared<QXLayerPropertyUpdate>();
    update->SetLayerProperties(record);
    benchmark::DoNotOptimize(update->GetHeader());
  }
}
BENCHMARK(BM_UpdateHeaderOnly);

void BM_UpdateCopiesPosterFrame(benchmark::State& state) {
  std::vector<uint8_t> pixels(1920 * 1080 * 4, 3);
  // One update serves all iterations, which keeps its construction out of the timing.
  QXLayerPropertyUpdate update;
  for (auto _ : state) {
    // The stride of 7680 bytes matches the tightly packed rows of pixels; a larger one would need
    // a larger buffer.
    update.SetLayerVideoFrameData(1, 1, 1920, 1080, 1920 * 4, pixels.data());
    benchmark::ClobberMemory();
  }
  // Counts 8,294,400 source bytes per iteration, so the report also shows throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK(BM_UpdateCopiesPosterFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
