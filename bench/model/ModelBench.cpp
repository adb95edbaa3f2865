// Per-frame cost of the model: evaluating a clip entry and copying a
// layer-property record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

#include "model/ClipEntry.h"
#include "model/QXLayerPropertyUpdate.h"

using namespace Vistarix;

namespace {
constexpr int64_t kTicks = 254016000000LL;
constexpr int kFps = 60;
constexpr int kSeconds = 600;

// An entry of 10 minutes with `keys` keyframes spread over the animated
// properties (opacity, centre, origin, size, z, angle, plus a transform).
boost::shared_ptr<ClipEntry> MakeEntry(int keys) {
  std::unique_ptr<QXTrackClipInfo> info(new QXTrackClipInfo());
  info->startTime = {0, 1};
  info->inTime = {0, 1};
  info->outTime = {kSeconds, 1};
  const QXKeyframeType types[] = {kQXKeyframeOpacity,        kQXKeyframeCenterX, kQXKeyframeCenterY,
                                  kQXKeyframeTopLeftOriginX, kQXKeyframeWidth,   kQXKeyframeHeight,
                                  kQXKeyframeZPosition,      kQXKeyframeAngle,   kQXKeyframeTransform3D};
  int n = 0;
  for (int t = 0; t < 9; ++t) {
    // `keys` spread as evenly as the nine properties allow, at least one each.
    const int perType = std::max(1, keys / 9 + (t < keys % 9 ? 1 : 0));
    const QXKeyframeType type = types[t];
    for (int i = 0; i < perType && n < QX_MAX_KEYFRAMES; ++i, ++n) {
      QXKeyframe& k = info->keyframes[n];
      k.type = type;
      k.time = {int64_t(i) * kSeconds * 1000 / perType, 1000};
      for (float& v : k.value) v = float(i % 7);
      k.linear = (i % 2) == 0;
      k.c1x = k.c1y = 0;
      k.c2x = k.c2y = 1;
    }
  }
  info->keyframeCount = n;
  QXLayerProperties initial;
  QXLayerPropertyUpdate::GetDefaultProperties(initial, 1920, 1080);
  return ClipEntry::Create(tovcore::utility::Guid(), info.get(), initial, kQXClipEntryVideo);
}

// Every frame of 10 minutes at 60 fps, in order, with 9 animated properties.
void BM_EvaluateEveryFrame(benchmark::State& state) {
  const auto entry = MakeEntry(int(state.range(0)));
  QXLayerProperties out;
  const int64_t frame = kTicks / kFps;
  for (auto _ : state) {
    for (int64_t f = 0; f < int64_t(kSeconds) * kFps; ++f) {
      entry->InterpolateVideoChannelsAtTime(f * frame, out);
      benchmark::DoNotOptimize(out.Slots()[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kSeconds) * kFps);
}
BENCHMARK(BM_EvaluateEveryFrame)->Arg(18)->Arg(128)->Unit(benchmark::kMillisecond);

// One evaluation at random ticks (ns per frame).
void BM_EvaluateRandomTick(benchmark::State& state) {
  const auto entry = MakeEntry(int(state.range(0)));
  std::mt19937_64 random(1);
  std::uniform_int_distribution<int64_t> tick(0, kSeconds * kTicks);
  QXLayerProperties out;
  for (auto _ : state) {
    entry->InterpolateVideoChannelsAtTime(tick(random), out);
    benchmark::DoNotOptimize(out.Slots()[0]);
  }
}
BENCHMARK(BM_EvaluateRandomTick)->Arg(18)->Arg(128);

void BM_CopyLayerProperties(benchmark::State& state) {
  QXLayerProperties source;
  QXLayerPropertyUpdate::GetDefaultProperties(source, 1920, 1080);
  source.mName = "segment 12 photo";
  const boost::shared_ptr<int> block(new int(0));
  source.mBinaryData = boost::shared_ptr<processcoordination::BinaryReference>(
      block, reinterpret_cast<processcoordination::BinaryReference*>(block.get()));
  QXLayerProperties target;
  for (auto _ : state) {
    target = source;
    benchmark::DoNotOptimize(target.mName.data());
  }
}
BENCHMARK(BM_CopyLayerProperties);
}  // namespace
