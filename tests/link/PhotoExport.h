// The export the offscreen renderer tests share: a two-second sequence
// whose one photo layer (a still of one colour, drawn by the test clip
// renderers) shows for its first second, an offscreen renderer over it and
// an export session that serves its frames; a fixture that runs it on a
// session executor of its own, and the answers an encoder's requests get.
//
// Include it after link/ExportTestSupport.h.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "display/QXDevice.h"
#include "link/ExportTestSupport.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/RenderSession.h"
#include "model/QXStillFrame.h"
#include "render/RenderTestSupport.h"
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"
#include "tovcore/Threads.h"
#include "tovmarshal/Responder.h"

namespace exporttest {

struct PhotoExport {
  boost::shared_ptr<Vistarix::QXSequence> sequence;
  Vistarix::QXStillFramePtr still;
  boost::shared_ptr<Vistarix::OffscreenSequenceRenderer> renderer;
  Vistarix::RenderSession::Ptr session;
};

// A photo of `bgra` over the whole w x h frame for the first second.
inline PhotoExport MakePhotoExport(int w, int h, const uint8_t bgra[4]) {
  using namespace Vistarix;
  PhotoExport e;
  e.sequence = QXSequence::Create(boost::rational<long long>(2), nullptr, nullptr);
  rendertest::ClipRecord photo(0, 0, 1000);
  e.sequence->CreateNewTrack("photo")->AddClipFromQXClip(boost::make_shared<SizedClip>(w, h), photo.info.get(),
                                                         rendertest::LayerDefaults("photo", w, h), kQXClipEntryVideo,
                                                         false);
  const boost::shared_ptr<QXRootLayer> root = e.sequence->GetRootSceneGraph();
  root->mFitToSurface = true;
  QXLayerPropertyUpdate::GetDefaultProperties(root->mProperties, w, h);
  auto layer = boost::make_shared<QXLayer>("photo", float(w), float(h));
  layer->mProperties.Property(kQXCenterX) = w / 2.0f;
  layer->mProperties.Property(kQXCenterY) = h / 2.0f;
  root->AddChild(layer);

  uint8_t colour[4];
  std::memcpy(colour, bgra, 4);
  e.still = MakeStill(w, h, [&colour](int, int, uint8_t* p) { std::memcpy(p, colour, 4); });
  auto options = boost::make_shared<rendertest::TestRenderOptions>(false);
  const QXStillFramePtr still = e.still;
  options->mOnCreate = [still](rendertest::TestClipRenderer& r, ClipEntry&) { r.SetStill(still); };
  e.renderer = boost::make_shared<OffscreenSequenceRenderer>(
      e.sequence, VideoSequenceRenderSession::Create({}, e.sequence, options));

  RenderSessionParams params = ExportSessionParams();
  params.mVideoMedia = e.sequence;
  e.session = MakeExportSession(params);
  e.session->SetOffscreenRenderer(e.renderer);
  return e;
}

// The answer codes of encoder requests, as their responders hear them on
// whichever thread answers (frames are answered on the drawing threads).
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  tovmarshal::Responder Responder(const std::shared_ptr<Answers>& self) {
    return tovmarshal::Responder(
        [self](const tovcore::serialization::JSONValuePtr& result, int code, const std::u16string&) {
          std::lock_guard<std::mutex> lock(self->mutex);
          self->codes.push_back(result ? 0 : code);
          self->changed.notify_all();
        });
  }
  // The codes once `count` answers came (or a minute passed: the test then fails on them).
  std::vector<int> Wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return codes.size() >= count; });
    return codes;
  }
};

// A photo export of w x h pixels on a session executor of the test's own,
// deleted with everything it made when the test ends.
class PhotoExportFixture : public ::testing::Test {
 protected:
  PhotoExportFixture(int w, int h, const uint8_t bgra[4]) : mWidth(w), mHeight(h) { std::memcpy(mColour, bgra, 4); }
  void SetUp() override {
    processcoordination::InitializeClient();
    Vistarix::QXDevice::glsupported = true;
    mExecutor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    Vistarix::SetSessionExecutorForTesting(mExecutor);
    PhotoExport e = MakePhotoExport(mWidth, mHeight, mColour);
    mSequence = e.sequence;
    mRenderer = e.renderer;
    mSession = e.session;
  }
  void TearDown() override {
    mExecutor->WaitForAll();
    Vistarix::RenderSession::Delete(mSession);
    mSession.reset();
    mRenderer.reset();
    Vistarix::SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
    mExecutor.reset();
  }

  const int mWidth, mHeight;
  uint8_t mColour[4];
  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  boost::shared_ptr<Vistarix::QXSequence> mSequence;
  boost::shared_ptr<Vistarix::OffscreenSequenceRenderer> mRenderer;
  Vistarix::RenderSession::Ptr mSession;
};

}  // namespace exporttest
