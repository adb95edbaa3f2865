// The heads-up display: a block of diagnostic text over a layer (frame
// number, layer, frame geometry and format, GL state, frame rate, dropped
// frames, the layer's values, timings), drawn with the built-in bitmap font
// as white text at half opacity over a black shadow.
//
// Render thread only. The peak of the device render time is process-wide
// (kept in a static that only the render thread touches).
#pragma once
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "display/QXDisplayTypes.h"
#include "display/TexturedFont.h"
#include "tovcore/Geom.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace Vistarix {

class QXLayer;

// "n" for a negative value, else " ", then |v| with two decimals (the
// built-in font has no minus sign).
std::string CompatNegNumberStr(float v);

// Frames per second of a frame duration {numerator, denominator} seconds;
// 0 when the duration is not positive (nothing measured yet).
double FramesPerSecond(const _QXRate64& frameDuration);

// The text of the display, one "\n"-ended line each; `peak` is the held peak
// of the device render time in seconds.
std::string ComposeHeadsUpText(const QXLayer& layer, const tovmediatypes::VideoFrameHeader* header, int64_t frameNumber,
                               _QXRate64 frameRate, int32_t framesDropped, int64_t framesRendered, bool glSupported,
                               const PerformanceTimerResults* timers, float peak);

// The peak of the device render time: raised by a longer frame and held for
// 33 frames, then it follows the current time once.
class PeakTimeTracker {
 public:
  float Update(float current);
  void Reset() { mPeak = 0, mCountdown = 0; }

 private:
  float mPeak = 0;
  int mCountdown = 0;
};
PeakTimeTracker& DeviceRenderTimePeak();

class OpenGLUtilities {
 public:
  // Multi-line text fitted into an area of width x height, centred on the
  // current origin, starting 5 units from the left edge.
  static void DrawHeadsUpText(boost::shared_ptr<TexturedFont>& font, tovcore::geom::PointT<float> area,
                              const std::string& text);
  // One string at (x, y) in colour (r, g, b) at half opacity.
  static void DrawString(boost::shared_ptr<TexturedFont>& font, int x, int y, const std::string& text, float r, float g,
                         float b, float scale, bool, float);
  // The scale that fits `text` into width x height (characters taken as 0.8
  // units wide and 1.1 high); 0 when there is nothing to fit or no room.
  static float HeadsUpTextScale(const std::string& text, float width, float height);
};

}  // namespace Vistarix
