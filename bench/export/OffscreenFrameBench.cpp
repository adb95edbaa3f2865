// The export's frame path at 1920 x 1080: an encoder's frame request goes
// through the video render handler and the session executor to the
// offscreen renderer, which asks the sequence for its layer updates, draws
// them on the surface with readback straight into a shared-memory frame,
// and publishes it (BM_OffscreenExportFrame, on one, two or three surfaces
// drawing at once). Beside it the surface alone
// draws the same layer tree into a plain buffer (BM_SurfaceReadbackOnly):
// the difference is what the request, the span and the publication cost.
//   LP_NUM_THREADS=8 bench_export --benchmark_repetitions=3
//     --benchmark_report_aggregates_only=true
#include "link/ExportTestSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "display/QXDevice.h"
#include "display/QXSurface.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXStillFrame.h"
#include "render/RenderTestSupport.h"
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"
#include "tovcore/Threads.h"

using namespace Vistarix;
using namespace rendertest;
using tovcore::utility::Guid;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A photo-like still: a gradient, so the texture is not uniform.
QXStillFramePtr Photo() {
  return exporttest::MakeStill(kWidth, kHeight, [](int x, int y, uint8_t* p) {
    p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y), p[3] = 255;
  });
}

struct Scene {
  Scene() {
    processcoordination::InitializeClient();
    QXDevice::glsupported = true;
    executor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    SetSessionExecutorForTesting(executor);
    sequence = QXSequence::Create(boost::rational<long long>(60), nullptr, nullptr);
    // Two photo tracks for the whole minute, the second zoomed and half
    // transparent: what a cross-fade draws.
    const char* names[] = {"photo1", "photo2"};
    const auto root = sequence->GetRootSceneGraph();
    root->mFitToSurface = true;
    QXLayerPropertyUpdate::GetDefaultProperties(root->mProperties, kWidth, kHeight);
    for (int i = 0; i < 2; ++i) {
      ClipRecord r(0, 0, 60000);
      r.Key(kQXKeyframeOpacity, 0, i ? 0.5f : 1.0f);
      sequence->CreateNewTrack(names[i])->AddClipFromQXClip(boost::make_shared<exporttest::SizedClip>(kWidth, kHeight),
                                                            r.info.get(), LayerDefaults(names[i], kWidth, kHeight),
                                                            kQXClipEntryVideo, false);
      auto layer = boost::make_shared<QXLayer>(names[i], float(kWidth), float(kHeight));
      root->AddChild(layer);
    }
    still = Photo();
    auto options = boost::make_shared<TestRenderOptions>(false);
    options->mOnCreate = [this](TestClipRenderer& c, ClipEntry&) { c.SetStill(still); };
    renderer = boost::make_shared<OffscreenSequenceRenderer>(sequence,
                                                             VideoSequenceRenderSession::Create({}, sequence, options));
    RenderSessionParams params = exporttest::ExportSessionParams();
    params.mVideoMedia = sequence;
    session = exporttest::MakeExportSession(params);
    session->SetOffscreenRenderer(renderer);
  }
  ~Scene() {
    executor->WaitForAll();
    RenderSession::Delete(session);
    session.reset();
    renderer.reset();
    SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
  }
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  boost::shared_ptr<QXSequence> sequence;
  QXStillFramePtr still;
  boost::shared_ptr<OffscreenSequenceRenderer> renderer;
  RenderSession::Ptr session;
  VideoRenderer handler;
};

// Requests are kept six in flight, as the encoder keeps them; the argument
// is the number of surfaces that draw at once.
void BM_OffscreenExportFrame(benchmark::State& state) {
  setenv("VISTARIX_EXPORT_SURFACES", std::to_string(state.range(0)).c_str(), 1);
  Scene scene;
  unsetenv("VISTARIX_EXPORT_SURFACES");
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<Guid> answered;
  };
  auto answers = std::make_shared<Answers>();
  std::deque<Guid> inFlight;
  int64_t frame = 0;
  auto ask = [&] {
    const Guid request = Guid::CreateUnique();
    tovmarshal::Responder r(
        [answers, request](const tovcore::serialization::JSONValuePtr&, int, const std::u16string&) {
          std::lock_guard<std::mutex> lock(answers->mutex);
          answers->answered.insert(request);
          answers->changed.notify_all();
        });
    scene.handler.RenderVideo(r, tovcore::filesupport::File(), scene.session->GetGuid(), request,
                              boost::rational<long long>(frame++ % 1800, 30), corvane::VideoRenderOptions());
    inFlight.push_back(request);
  };
  for (auto _ : state) {
    while (inFlight.size() < 6) ask();
    const Guid request = inFlight.front();
    inFlight.pop_front();
    {
      std::unique_lock<std::mutex> lock(answers->mutex);
      answers->changed.wait(lock, [&] { return answers->answered.count(request) != 0; });
      answers->answered.erase(request);
    }
    processcoordination::PublishedBinaryData record;
    if (!processcoordination::TakePublishedBinaryData(request, record)) state.SkipWithError("no frame");
    processcoordination::UnlinkBinaryData(record.object);
  }
  // The requests still in flight are answered before the scene goes.
  for (const Guid& request : inFlight) {
    std::unique_lock<std::mutex> lock(answers->mutex);
    answers->changed.wait(lock, [&] { return answers->answered.count(request) != 0; });
    processcoordination::PublishedBinaryData record;
    if (processcoordination::TakePublishedBinaryData(request, record))
      processcoordination::UnlinkBinaryData(record.object);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OffscreenExportFrame)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SurfaceReadbackOnly(benchmark::State& state) {
  Scene scene;
  Vistarix::DrawFrameParams params{};
  params.reserved0 = 40;
  params.useOpenGL = 1;
  QXSurface surface(kQXDeviceOpenGL, &params);
  surface.SetSurfaceBounds(tovcore::geom::RectT<int>(0, 0, kWidth, kHeight));
  surface.SetupSurface(&params, {});
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
  const auto root = scene.sequence->GetRootSceneGraph();
  for (auto _ : state) {
    auto tx = QXLayerTransaction::Create(root);
    for (const char* name : {"photo1", "photo2"}) {
      QXLayerProperties p;
      QXLayerPropertyUpdate::GetDefaultProperties(p, kWidth, kHeight);
      p.mName = name;
      p.mBinaryData = scene.still;
      p.mFrameGuid = scene.still->GetGuid();
      auto u = boost::make_shared<QXLayerPropertyUpdate>();
      u->SetLayerVideoFrameDataFromBinaryData(p);
      tx->AddUpdate(name, u);
    }
    surface.SetRenderReadbackBuffer(pixels.data(), pixels.size(), size_t(kWidth) * 4);
    surface.RenderLayerTree(tx, {}, false);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SurfaceReadbackOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
