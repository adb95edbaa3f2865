// The warm-up of a device that draws into a view. The software rasteriser
// compiles the code of a draw (the program under the sampler, blend and
// framebuffer state in force) and of a mipmap generation the first time it
// meets them, on the thread that draws; the first photo of a slideshow met
// them all in its first visible frame, right after play began, and held up
// the frames behind it for a tenth of a second and more. The set-up makes a
// small still of the photos' format and draws it, at zero opacity, the ways
// a photo is drawn, while the host is still binding.
#include <algorithm>
#include <vector>

#include "display/QXOpenGLDevice.h"
#include "tovcore/Clock.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

void QXOpenGLDevice::WarmUpStillDrawing() {
  const uint64_t start = tovcore::clock::NowNanoseconds();
  // Neither side a power of two, as a photo's, so the sampling code compiled
  // is the one a photo uses.
  constexpr int kSide = 6;
  std::vector<uint8_t> block(tovmediatypes::VideoFrameHeader::kSize + kSide * kSide * 4, 0);
  auto* header = reinterpret_cast<tovmediatypes::VideoFrameHeader*>(block.data());
  header->headerSize = tovmediatypes::VideoFrameHeader::kSize;
  header->version = tovmediatypes::VideoFrameHeader::kVersion;
  header->totalSize = uint32_t(block.size());
  header->formatName = tovmediatypes::kPixelFormat_BGRA_4444_8u.name;
  header->formatProperties = tovmediatypes::kPixelFormat_BGRA_4444_8u.properties;
  header->boundsRight = header->boundsBottom = kSide;
  header->field40 = 1;
  header->parNumerator = header->parDenominator = 1;
  header->rowBytes = kSide * 4;
  const char* pixels = reinterpret_cast<const char*>(block.data() + tovmediatypes::VideoFrameHeader::kSize);

  // A picture's state (blending, no depth test, no clip), mapped in pixels
  // of the drawable with the origin at its centre.
  const tovcore::geom::RectT<int> bounds = Bounds();
  const int w = std::max(bounds.width, 1), h = std::max(bounds.height, 1);
  PreRenderCommand(0, 0, 0, false);
  glViewport(0, 0, w, h);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, w, h, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslated(w * 0.5, h * 0.5, 0);
  // Under a look and without one; drawn smaller than the still (its mipmaps
  // sampled) and larger (its first level only). The first draw uploads the
  // still and generates its mipmaps. At zero opacity nothing changes the
  // picture, which the next frame clears anyway.
  const VideoShaderStruct* const programSets[] = {&mShadersWithoutLook, &mShaders};
  for (const VideoShaderStruct* programs : programSets) {
    const QXTextureContainerPtr made =
        CreateVideoTexture(tovcore::utility::Guid(), header, 1, QXInterpolatorPtr(), 0, pixels, true);
    auto* container = dynamic_cast<QXOGLTextureContainer*>(made.get());
    if (!container || !(*programs)[kShaderBGRA].GetProgram()) continue;
    OGLProgramState state = (*programs)[kShaderBGRA];
    state.SetShaderTextureParams(kSide, kSide, kSide, kSide, false, true, false, false);
    container->mProgramState = state;
    for (const float size : {1.0f, 4.0f * kSide}) {
      QXDrawLayer layer = QXDrawLayer::OfSize(size, size);
      layer.name = "warm-up";
      container->RenderFrameBuffer(made, layer, header, tovcore::utility::Guid(), true, 0.0f, float(w), float(h));
    }
  }
  PostRenderCommand(nullptr, 0, 0);
  // Drawn now, so the first frame starts from an empty queue of work.
  glFinish();
  TOV_TRACE("QXSurface", 5,
            "QXOpenGLDevice: still drawing warmed up in " << double(tovcore::clock::NowNanoseconds() - start) * 1e-6
                                                          << " ms");
}

}  // namespace Vistarix
