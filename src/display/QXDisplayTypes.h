// Records the display device is handed: the host's drawing parameters and the
// values of one layer that drawing reads.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include <vistarix/VistaroHostView.h>
#include <vistarix/VistaroPlayerTypes.h>

// Found by argument lookup: the record is the C interface's, in the global namespace.
inline bool operator==(const DrawFrameParams& a, const DrawFrameParams& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace Vistarix {

class QXLayer;
class QXRootLayer;

// The host's 40-byte record of drawing parameters (VistaroPlayerTypes.h),
// copied whole and compared byte for byte.
using ::DrawFrameParams;

enum QXDeviceType : int32_t { kQXDeviceOpenGL = 0, kQXDeviceOther = 1 };

// The timings the heads-up display shows, in seconds.
struct PerformanceTimerResults {
  float mLayerRenderTime = 0;    // the layers of the frame, summed
  float mDeviceRenderTime = 0;   // the last whole frame
  float mTextureUpdateTime = 0;  // the last texture upload
};

// What the device reads of a layer when it maps, clips, fills and draws it.
// The surface fills one from the layer's properties (and, for the root, the
// root's scale-to-surface flag).
struct QXDrawLayer {
  std::string name = "default";
  float opacity = 1;
  float angle = 0;  // degrees
  float centerX = 0, centerY = 0;
  float width = 0, height = 0;
  float backgroundColor[4] = {0, 0, 0, 0};
  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major
  bool maskToBounds = true;
  bool contentsGravityFill = false;
  bool horizontalHalfWidth = false;
  bool scaledToSurface = true;  // root layers only

  // What drawing reads of a layer of the model; a root also gives whether it
  // is fitted to the surface.
  static QXDrawLayer FromLayer(const QXLayer& layer);
  static QXDrawLayer FromRoot(const QXRootLayer& root);

  static QXDrawLayer OfSize(float w, float h) {
    QXDrawLayer l;
    l.width = w;
    l.height = h;
    l.centerX = w * 0.5f;
    l.centerY = h * 0.5f;
    return l;
  }
};

}  // namespace Vistarix
