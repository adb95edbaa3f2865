/*
 * Builds the diagnostic text for a layer and draws it over the frame. RenderHeadsUpDisplay decides
 * whether to show it, updates the peak render time, composes the text and passes it to
 * DrawHeadsUpText, which scales it to the layer and draws it twice through DrawString. The font
 * has to be set up before the first display and torn down through TearDownFont. The peak time is
 * kept process-wide, while the once-a-frame flag belongs to the device.
 */
#include "display/QXHeadsUpDisplay.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "base/VistaroErrorManager.h"
#include "display/QXOpenGLDevice.h"
#include "model/QXLayer.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

// Marks a negative number with "n" and any other with a space, so -1.5 reads "n1.50" and 2 reads "
// 2.00".
std::string CompatNegNumberStr(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%.2f", v < 0 ? "n" : " ", double(std::fabs(v)));
  return text;
}

// The record holds the length of a frame, not its rate, hence the inverted division: 1001/30000
// gives about 29.97. A zero or negative part gives 0, which also avoids dividing by zero.
double FramesPerSecond(const _QXRate64& d) {
  if (d.numerator <= 0 || d.denominator <= 0) return 0.0;
  return double(d.denominator) / double(d.numerator);
}

std::string ComposeHeadsUpText(const QXLayer& layer, const tovmediatypes::VideoFrameHeader* header, int64_t frameNumber,
                               _QXRate64 frameRate, int32_t framesDropped, int64_t framesRendered, bool glSupported,
                               const PerformanceTimerResults* timers, float peak) {
  const QXLayerProperties& p = layer.mProperties;
  std::ostringstream s;
  s << "Number: " << frameNumber << " : " << framesRendered << "\n";
  s << "Layer: " << layer.mName << "\n";
  if (header) {
    const tovmediatypes::PixelFormat format(header->formatName, header->formatProperties);
    // Widened to 64 bits before subtracting, so bounds far apart do not overflow a narrower type.
    s << "Width: " << int64_t(header->boundsRight) - header->boundsLeft << "\n";
    s << "Height: " << int64_t(header->boundsBottom) - header->boundsTop << "\n";
    s << "Format: " << tovcore::UTF16to8(StripZString(tovmediatypes::PixelFormatDisplayName(format).c_str())) << "\n";
    s << "Aspect Ratio: " << header->parNumerator << " : " << header->parDenominator << "\n";
    s << "Field Type: " << header->fieldType << "\n";
  }
  s << "OGL Enabled: " << (glSupported ? 1 : 0) << "\n";
  // Whole frames, then the hundredths as a number without a leading zero:
  // 25 frames a second read "25.0", 25.05 read "25.5".
  const double fps = FramesPerSecond(frameRate);
  // The limit keeps fps * 100 within a 64-bit integer, whose maximum is about 9.22e18; beyond it
  // the conversion would be undefined. The cast truncates, so 29.97003 becomes 2997 and prints as
  // "29.97".
  const int64_t hundredths = std::isfinite(fps) && fps < 9.2e16 ? int64_t(fps * 100) : 0;
  char rate[48];
  std::snprintf(rate, sizeof rate, "%lld.%lld", static_cast<long long>(hundredths / 100),
                static_cast<long long>(hundredths % 100));
  s << "Frame rate: " << rate << "\n";
  s << "Frames Dropped: " << framesDropped << "\n";
  // Fixed notation and each precision stay in force until changed, whereas setw covers only the
  // next item and must be repeated. The precision of 1 set for the width and height below
  // therefore also governs the timings at the end.
  s << std::fixed;
  s << "Opacity: " << std::setw(4) << std::setprecision(2) << p.Property(kQXOpacity) << "   z:" << std::setw(4)
    << std::setprecision(3) << p.Property(kQXZPosition) << "   angle:" << std::setw(5) << std::setprecision(3)
    << p.Property(kQXAngle) << "\n";
  s << "bkgColor(r,g,b,a)(" << std::setprecision(2);
  for (int i = 0; i < 4; ++i) s << (i ? "," : "") << std::setw(4) << p.BackgroundColor()[i];
  s << ")\n";
  s << "bounds(cx,cy,w,h): (" << std::setw(6) << CompatNegNumberStr(p.Property(kQXCenterX)) << "," << std::setw(6)
    << CompatNegNumberStr(p.Property(kQXCenterY)) << "," << std::setprecision(1) << std::setw(6) << p.Property(kQXWidth)
    << "," << std::setw(6) << p.Property(kQXHeight) << ")\n";
  // The transform is stored by columns, so each printed line is one column of the matrix and the
  // translation appears on the fourth line.
  for (int row = 0; row < 4; ++row) {
    s << "|";
    for (int i = 0; i < 4; ++i) s << (i ? "," : "") << std::setw(6) << CompatNegNumberStr(p.Transform()[row * 4 + i]);
    s << "|\n";
  }
  // This blank line takes part in the scaling: HeadsUpTextScale counts it as 41 with its newline,
  // so the scale never exceeds the width divided by 32.8, however short the other lines are.
  s << std::string(40, ' ') << "\n";
  if (timers) {
    s << "Curr frame device render time: " << timers->mDeviceRenderTime * 1000 << "ms (" << peak * 1000 << "ms)\n";
    s << "Prev frame layer render time: " << timers->mLayerRenderTime * 1000 << "ms\n";
    s << "Last texture update time: " << timers->mTextureUpdateTime * 1000 << "ms\n";
  }
  return s.str();
}

float PeakTimeTracker::Update(float current) {
  if (current > mPeak) {
    mPeak = current;
    mCountdown = 33;
  } else if (mCountdown > 0 && --mCountdown == 0) {
    mPeak = current;
  }
  return mPeak;
}

PeakTimeTracker& DeviceRenderTimePeak() {
  static PeakTimeTracker* peak = new PeakTimeTracker;
  return *peak;
}

// Picks the largest scale at which the longest line fits the width, at 0.8 of the scale per
// character, and the lines fit the height, at 1.1 each. For "ab", newline, "abcd", newline in 80
// by 22, the longest count is 5 and there are 2 lines: min(80 / 4, 22 / 2.2) = 10.
float OpenGLUtilities::HeadsUpTextScale(const std::string& text, float width, float height) {
  // Written as negated comparisons so that NaN is rejected along with zero and negative sizes.
  if (!(width > 0) || !(height > 0)) return 0;
  size_t lines = 0, longest = 0, previous = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    longest = std::max(longest, previous == std::string::npos ? i : i - previous);
    previous = i;
    ++lines;
  }
  // Text without a newline counts as one line fitted to the width alone.
  if (lines == 0) longest = text.size();
  if (longest == 0) return 0;
  float scale = width / (float(longest) * 0.8f);
  if (lines) scale = std::min(scale, height / (float(lines) * 1.1f));
  return scale;
}

void OpenGLUtilities::DrawString(boost::shared_ptr<TexturedFont>& font, int x, int y, const std::string& text, float r,
                                 float g, float b, float scale, bool, float) {
  font->BindForDrawing();
  font->mTextureBound = 1;
  glEnable(GL_ALPHA_TEST);
  glAlphaFunc(GL_GEQUAL, 0.0625f);
  glEnable(GL_POLYGON_OFFSET_FILL);
  // Negative units pull the glyphs towards the viewer in depth, so they are not lost against a
  // layer lying in the same plane.
  glPolygonOffset(0, -3);
  glColor4f(r, g, b, 0.5f);
  tovcore::geom::PointT<float> at;
  at.x = float(x);
  at.y = float(y);
  font->PutString(at, scale, 0, text.c_str());
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  font->mTextureBound = 0;
  glDisable(GL_POLYGON_OFFSET_FILL);
  glDisable(GL_ALPHA_TEST);
}

void OpenGLUtilities::DrawHeadsUpText(boost::shared_ptr<TexturedFont>& font, tovcore::geom::PointT<float> area,
                                      const std::string& text) {
  const float w = area.x, h = area.y;
  const float scale = HeadsUpTextScale(text, w, h);
  // Leaves before any GL state is touched, so the matrix stack stays balanced when there is
  // nothing to draw.
  if (!(scale > 0) || !std::isfinite(scale)) return;
  glShadeModel(GL_FLAT);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glScaled(1, -1, 1);  // y grows upwards
  const float base = std::max(0.0f, std::trunc(h - scale));
  // Pushing the matrix does not save the current colour, which DrawString overwrites, so it is
  // read here and put back at the end.
  GLfloat colour[4];
  glGetFloatv(GL_CURRENT_COLOR, colour);
  // The black copy goes first, offset by a tenth of the scale, and the white one lies over it as
  // text over its shadow. The origin is the layer's centre, hence the half sizes: for 400 by 300
  // at scale 10, black starts at (-194, 139) and white at (-195, 140).
  DrawString(font, int(scale / 10 + 5 - w * 0.5f), int((base - scale / 10) - h * 0.5f), text, 0, 0, 0, scale, false, 0);
  DrawString(font, int(5 - w * 0.5f), int(base - h * 0.5f), text, 1, 1, 1, scale, false, 0);
  glColor4fv(colour);
  glPopMatrix();
}

void QXOpenGLDevice::SetUpFont() {
  if (mFont) return;
  mFont.reset(new TexturedFont);
  mFont->LoadFromData(reinterpret_cast<const char*>(defaultTexturedFont), kDefaultTexturedFontSize, 0);
}

void QXOpenGLDevice::TearDownFont() {
  if (!mFont) return;
  mFont->DestroyFont();
  mFont.reset();
}

void QXOpenGLDevice::RenderHeadsUpDisplay(const QXLayer& layer, const tovmediatypes::VideoFrameHeader* header,
                                          int64_t frameNumber, _QXRate64 frameRate, int32_t framesDropped,
                                          int64_t framesRendered, bool forceShow,
                                          const PerformanceTimerResults* timers) {
  // Into the frame being drawn: the view's framebuffer on screen, the
  // offscreen framebuffer otherwise.
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  const bool enabled = mHeadsUpDisplayEnabled;
  const bool show = forceShow || (enabled && layer.mName == "root");
  // forceShow chooses the layer but does not override the switch: with the display off, or without
  // a font already set up, nothing is drawn.
  if (mHeadsUpDrawn || !enabled || !mFont || !(show || layer.mProperties.mHeadsUpDisplay)) return;
  // The text colours are not multiplied by their alpha, so they need this blend; the premultiplied
  // one is set again after drawing.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  mHeadsUpDrawn = true;
  // Only frames that draw the display reach this, so the tracker's countdown runs in displays
  // drawn, not in frames rendered.
  const float peak = timers ? DeviceRenderTimePeak().Update(timers->mDeviceRenderTime) : 0;
  const std::string text = ComposeHeadsUpText(layer, header, frameNumber, frameRate, framesDropped, framesRendered,
                                              glsupported, timers, peak);
  const float w = layer.mProperties.Property(kQXWidth), h = layer.mProperties.Property(kQXHeight);
  TOV_TRACE("QXSurface", 6, "DrawHeadsUpDisplay:DrawHeadsUpText (w,h): " << w << ", " << h);
  SetUpFont();
  tovcore::geom::PointT<float> area;
  area.x = w;
  area.y = h;
  OpenGLUtilities::DrawHeadsUpText(mFont, area, text);
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace Vistarix
