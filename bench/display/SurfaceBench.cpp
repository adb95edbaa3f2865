// The display surface drawing a layer tree offscreen with readback, as the
// export does and the preview would: N layers of 1920 x 1080, stills and
// changing frames, a global look. Compare with BareGLBench.cpp in the same
// run; LP_NUM_THREADS sets llvmpipe's thread count for the whole run:
//   LP_NUM_THREADS=8 bench_display --benchmark_filter='BM_(Surface|BareGL)'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "LayerScene.h"
#include "corvane/BinaryReference.h"
#include "display/DisplayTestSupport.h"
#include "display/QXSurface.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayerTransaction.h"
#include "model/QXStillFrame.h"

using namespace Vistarix;
using namespace vxbench;

namespace {

// A frame block of the kind a render session hands over (not a still).
class FrameBlock : public processcoordination::BinaryReference {
 public:
  FrameBlock() : mBytes(tovmediatypes::VideoFrameHeader::kSize + kFrameBytes) {
    WriteBGRAFrameHeader(*reinterpret_cast<tovmediatypes::VideoFrameHeader*>(mBytes.data()), uint32_t(mBytes.size()),
                         kWidth, kHeight, 1, 1, kWidth * 4);
  }
  uint8_t* Pixels() { return mBytes.data() + tovmediatypes::VideoFrameHeader::kSize; }
  uint64_t Size() const override { return mBytes.size(); }
  void* MapIntoCurrentProcess() override { return mBytes.data(); }
  void UnmapFromCurrentProcess(void*) override {}

 private:
  std::vector<uint8_t> mBytes;
};

QXStillFramePtr MakeStill(int layer) {
  const uint32_t total = uint32_t(tovmediatypes::VideoFrameHeader::kSize + kFrameBytes);
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, total));
  WriteBGRAFrameHeader(*reinterpret_cast<tovmediatypes::VideoFrameHeader*>(buffer), total, kWidth, kHeight, 1, 1,
                       kWidth * 4);
  FillFrame(buffer + tovmediatypes::VideoFrameHeader::kSize, layer, 0);
  return boost::make_shared<QXStillFrame>(buffer, tovcore::utility::Guid::CreateUnique());
}

void BM_Surface(benchmark::State& state) {
  const int layers = int(state.range(0)), changing = int(state.range(1));
  DrawFrameParams params{};
  params.reserved0 = 40;
  params.useOpenGL = 1;
  QXSurface surface(kQXDeviceOpenGL, &params);
  surface.SetSurfaceBounds(tovcore::geom::RectT<int>(0, 0, kWidth, kHeight));
  surface.SetupSurface(&params, {});
  std::vector<uint8_t> readback(kFrameBytes);
  surface.SetRenderReadbackBuffer(readback.data(), readback.size(), kWidth * 4);
  auto look = vxtest::MakeLook(&LookOf);

  auto root = boost::make_shared<QXRootLayer>("root", float(kWidth), float(kHeight));
  root->mFitToSurface = true;
  std::vector<QXLayerPtr> children;
  std::vector<std::vector<boost::shared_ptr<FrameBlock>>> frames(layers);
  for (int i = 0; i < layers; ++i) {
    auto layer = boost::make_shared<QXLayer>("layer" + std::to_string(i), float(kWidth), float(kHeight));
    layer->mProperties.Property(kQXOpacity) = 0.5f;
    layer->mProperties.mMaskToBounds = false;
    if (i < changing) {
      for (int k = 0; k < kFramesPerLayer; ++k) {
        frames[i].push_back(boost::make_shared<FrameBlock>());
        FillFrame(frames[i].back()->Pixels(), i, k);
      }
    } else {
      layer->mStillFrameRef = MakeStill(i);
    }
    root->AddChild(layer);
    children.push_back(layer);
  }
  auto draw = [&](int64_t frame) {
    auto tx = QXLayerTransaction::Create(root);
    tx->mFrameNumber = frame;
    for (int i = 0; i < changing; ++i) {
      QXLayerProperties p = children[i]->mProperties;
      p.mBinaryData = frames[i][size_t(frame % kFramesPerLayer)];
      p.mFrameGuid = tovcore::utility::Guid::CreateUnique();  // a new frame
      auto update = boost::make_shared<QXLayerPropertyUpdate>();
      update->SetLayerVideoFrameDataFromBinaryData(p);
      tx->AddUpdate(children[i]->mName, update);
    }
    return surface.RenderLayerTree(tx, look, true);
  };
  // Frame 0 is not timed: it uploads the stills once and has llvmpipe
  // compile its programs; what is timed is steady playback.
  if (!draw(0)) {
    state.SkipWithError("the frame did not land");
    return;
  }
  int64_t frame = 1;
  for (auto _ : state) {
    if (!draw(frame++)) {
      state.SkipWithError("the frame did not land");
      break;
    }
    benchmark::DoNotOptimize(readback.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Surface)->Apply(&vxbench::LayerSceneRuns);
