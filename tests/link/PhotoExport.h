// The export the offscreen renderer tests share: a two-second sequence
// whose one photo layer (a still of one colour, drawn by the test clip
// renderers) shows for its first second, an offscreen renderer over it and
// an export session that serves its frames.
//
// Include it after link/ExportTestSupport.h.
#pragma once
#include <cstdint>
#include <cstring>

#include <boost/make_shared.hpp>

#include "link/ExportTestSupport.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/RenderSession.h"
#include "model/QXStillFrame.h"
#include "render/RenderTestSupport.h"
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"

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

}  // namespace exporttest
