// Layer drawing: mapping the root onto the device, each layer's coordinate
// system, nested stencil clips, background fills and composition of each
// layer through the layer target.
#include <algorithm>
#include <cmath>

#include "display/QXOpenGLDevice.h"
#include "tovcore/Trace.h"

namespace Vistarix {

namespace {
constexpr unsigned kStencilBits = 8;
}

void QXOpenGLDevice::SetupMappingToDevice(const tovcore::geom::RectT<int>& rect, const QXDrawLayer& root,
                                          tovcore::geom::RectT<int>& viewport) {
  if (mLayerTargetSize[0] != rect.width || mLayerTargetSize[1] != rect.height) {
    DeleteLayerTarget();
    MakeLayerTarget();
  }
  double projectionWidth, projectionHeight, vw, vh;
  if (!root.scaledToSurface) {
    glViewport(rect.x, rect.y, rect.width, rect.height);
    viewport = rect;
    projectionWidth = vw = rect.width;
    projectionHeight = vh = rect.height;
  } else {
    const double lw = root.width, lh = root.height;
    vw = rect.width;
    vh = rect.height;
    const double sx = vw / lw, sy = vh / lh;
    if (!root.contentsGravityFill) {
      if (sx <= sy)
        vh = lh * sx;
      else
        vw = lw * sy;
    } else {
      const double s = std::max(sx, sy);
      vw = lw * s;
      vh = lh * s;
    }
    if (root.horizontalHalfWidth) vw *= 2;
    const int left = int((rect.width / 2 + rect.x) - vw * 0.5);
    const int top = int((rect.height / 2 + rect.y) - vh * 0.5);
    viewport = tovcore::geom::RectT<int>(left, top, int(vw), int(vh));
    glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
    projectionWidth = lw;
    projectionHeight = lh;
    TOV_TRACE("QXSurface", 6,
              "::SetupMappingToDevice:IsScaled (vpLeft,vpWidth, vpTop, vpHeight, orthoWidth, orthoHeight): "
                  << left << ", " << viewport.width << ", " << top << ", " << viewport.height << ", " << lw << ", "
                  << lh);
  }
  mViewport = viewport;
  mViewportPixelSize[0] = float(std::max(vw, 0.0));
  mViewportPixelSize[1] = float(std::max(vh, 0.0));
  TOV_TRACE("QXSurface", 6,
            "SetGlobalMappingToPixelDisplay:Viewport (l,t,w,h): " << rect.x << ", " << rect.y << ", " << rect.width
                                                                  << ", " << rect.height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, projectionWidth, projectionHeight, 0, -1, 1);
  TOV_TRACE("QXSurface", 6,
            "SetGlobalMappingToPixelDisplay glOrtho(l,r,t,b) (cx, cy)"
                << 0 << ", " << projectionWidth << ", " << projectionHeight << ", " << 0 << " (" << root.centerX << ", "
                << root.centerY << ")");
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslated(root.centerX, root.centerY, 0);
}

void QXOpenGLDevice::PreLayerRender() {
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
}

void QXOpenGLDevice::PostLayerRender() {
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
}

void QXOpenGLDevice::SetLayerCoordinateMapping(const QXDrawLayer& layer, float parentWidth, float parentHeight) {
  float m[16];
  std::copy(layer.transform, layer.transform + 16, m);
  m[12] = m[12] + layer.centerX - parentWidth * 0.5f;
  m[13] = m[13] + layer.centerY - parentHeight * 0.5f;
  glMatrixMode(GL_MODELVIEW);
  glMultMatrixf(m);
  TOV_TRACE("QXSurface", 6,
            layer.name << "-SetLayerCoordinateMapping:glTranslate,angle (tx,yy): (" << m[12] << ", " << m[13] << ") "
                       << layer.angle);
  glRotatef(layer.angle, 0, 0, 1);
}

static void DrawBounds(float w, float h) {
  glBegin(GL_POLYGON);
  glVertex3f(-w / 2, h / 2, 0);
  glVertex3f(-w / 2, -h / 2, 0);
  glVertex3f(w / 2, -h / 2, 0);
  glVertex3f(w / 2, h / 2, 0);
  glEnd();
}

void QXOpenGLDevice::EnableClipping() {
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
}

void QXOpenGLDevice::SetClipping(const QXDrawLayer& layer) {
  const unsigned d = mClipDepth++;
  if (d >= kStencilBits) {
    // The stencil buffer holds 8 nested clips; deeper ones draw unclipped
    // within the outer 8 rather than disturb their bits.
    if (!mClipOverflowTraced) {
      mClipOverflowTraced = true;
      TOV_TRACE("QXSurface", 3,
                "SetClipping: layer " << layer.name << " is clip level " << d + 1
                                      << "; only 8 nested clips are kept, deeper layers are drawn unclipped");
    }
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glEnable(GL_STENCIL_TEST);
  const GLuint bit = 1u << d;
  glStencilFunc(GL_ALWAYS, GLint(bit), bit);
  glStencilMask(bit);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  DrawBounds(layer.width, layer.height);
  TOV_TRACE("QXSurface", 6,
            "  SetClipping (l,t,r,b), (" << -layer.width / 2 << ", " << -layer.height / 2 << ", " << layer.width / 2
                                         << ", " << layer.height / 2 << ")");
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  const GLuint mask = (2u << d) - 1;
  glStencilFunc(GL_EQUAL, GLint(mask), mask);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
}

void QXOpenGLDevice::ResetClipping() {
  if (mClipDepth == 0) return;
  --mClipDepth;
  if (mClipDepth >= kStencilBits) return;  // an unclipped level beyond the eighth
  const GLuint mask = (1u << mClipDepth) - 1;
  glStencilFunc(GL_EQUAL, GLint(mask), mask);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  if (mClipDepth == 0) mClipOverflowTraced = false;
}

void QXOpenGLDevice::FillBackground(const QXDrawLayer& layer, float opacity) {
  const float* c = layer.backgroundColor;
  const float a = c[3] * opacity;
  glColor4f(c[0] * a, c[1] * a, c[2] * a, a);
  TOV_TRACE("QXSurface", 6,
            "  FillBackground (r,g,b,a), inOpacityStack: (" << c[0] << ", " << c[1] << ", " << c[2] << ", " << c[3]
                                                            << ") " << opacity);
  TOV_TRACE("QXSurface", 6,
            "  Fill Bounds (l,t,r,b), alpha*Opacity(" << -layer.width / 2 << ", " << -layer.height / 2 << ", "
                                                      << layer.width / 2 << ", " << layer.height / 2 << ") " << a);
  glDisable(GL_BLEND);
  DrawBounds(layer.width, layer.height);
  glEnable(GL_BLEND);
}

void QXOpenGLDevice::PreComposeLayerAssetOnBackground() {
  glBindFramebuffer(GL_FRAMEBUFFER, mLayerTargetFramebuffer);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
}

void QXOpenGLDevice::PostComposeLayerAssetOnBackground() {
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glViewport(0, 0, mLayerTargetSize[0], mLayerTargetSize[1]);
  // Lay the target over the frame with program 0 (plain copy).
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, mLayerTargetTexture);
  static const float vertices[] = {-1, -1, 1, -1, 1, 1, -1, 1};
  static const float coords[] = {0, 0, 1, 0, 1, 1, 0, 1};
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glVertexPointer(2, GL_FLOAT, 0, vertices);
  glTexCoordPointer(2, GL_FLOAT, 0, coords);
  OGLProgramState& copy = mShaders[kShaderCopy];
  glUseProgram(copy.GetProgram());
  copy.SetUniform1i("videoTexture", 0);
  if (copy.GetProgram()) glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
  glUseProgram(0);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glBindTexture(GL_TEXTURE_2D, 0);
  glPopMatrix();  // projection
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glViewport(mViewport.x, mViewport.y, mViewport.width, mViewport.height);
}

}  // namespace Vistarix
