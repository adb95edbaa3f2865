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
  if (!IsOffscreenDevice()) glClear(GL_STENCIL_BUFFER_BIT);
  glDisable(GL_STENCIL_TEST);
  mClipBitsInUse = 0;
}

namespace {
// Whether a layer's bounds, in the current coordinates, cover the whole
// viewport as an upright rectangle. Such a clip clips nothing (drawing never
// reaches past the viewport), so it needs no stencil work.
bool BoundsCoverViewport(float w, float h, const tovcore::geom::RectT<int>& viewport) {
  if (viewport.width <= 0 || viewport.height <= 0) return false;
  GLfloat m[16], p[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  glGetFloatv(GL_PROJECTION_MATRIX, p);
  const float corners[4][2] = {{-w / 2, h / 2}, {-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}};
  float ndc[4][2];
  for (int c = 0; c < 4; ++c) {
    float eye[4], clip[4];
    for (int r = 0; r < 4; ++r) eye[r] = m[r] * corners[c][0] + m[4 + r] * corners[c][1] + m[12 + r];
    for (int r = 0; r < 4; ++r) clip[r] = p[r] * eye[0] + p[4 + r] * eye[1] + p[8 + r] * eye[2] + p[12 + r] * eye[3];
    if (!(clip[3] > 0)) return false;
    ndc[c][0] = clip[0] / clip[3];
    ndc[c][1] = clip[1] / clip[3];
  }
  // A quarter of a pixel: pixel centres lie half a pixel inside the viewport.
  const float ex = 0.5f / float(viewport.width), ey = 0.5f / float(viewport.height);
  const bool upright = std::fabs(ndc[0][0] - ndc[1][0]) < ex && std::fabs(ndc[2][0] - ndc[3][0]) < ex &&
                       std::fabs(ndc[1][1] - ndc[2][1]) < ey && std::fabs(ndc[0][1] - ndc[3][1]) < ey;
  if (!upright) return false;
  const float left = std::min(ndc[0][0], ndc[2][0]), right = std::max(ndc[0][0], ndc[2][0]);
  const float bottom = std::min(ndc[0][1], ndc[1][1]), top = std::max(ndc[0][1], ndc[1][1]);
  return left <= -1 + ex && right >= 1 - ex && bottom <= -1 + ey && top >= 1 - ey;
}
}  // namespace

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
  TOV_TRACE("QXSurface", 6,
            "  SetClipping (l,t,r,b), (" << -layer.width / 2 << ", " << -layer.height / 2 << ", " << layer.width / 2
                                         << ", " << layer.height / 2 << ")");
  if (BoundsCoverViewport(layer.width, layer.height, mViewport)) return;  // level d uses no bit
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glEnable(GL_STENCIL_TEST);
  const GLuint bit = 1u << d;
  glStencilFunc(GL_ALWAYS, GLint(bit), bit);
  glStencilMask(bit);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilOp(GL_REPLACE, GL_REPLACE, GL_REPLACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  DrawBounds(layer.width, layer.height);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  mClipBitsInUse |= bit;
  glStencilFunc(GL_EQUAL, GLint(mClipBitsInUse), mClipBitsInUse);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
}

void QXOpenGLDevice::ResetClipping() {
  if (mClipDepth == 0) return;
  --mClipDepth;
  if (mClipDepth >= kStencilBits) return;  // an unclipped level beyond the eighth
  if (mClipDepth == 0) mClipOverflowTraced = false;
  // Only the enclosing levels that drew their bit still clip; with none the
  // test is off, which passes every pixel as the empty mask would, unread.
  mClipBitsInUse &= (1u << mClipDepth) - 1;
  if (!mClipBitsInUse) {
    glDisable(GL_STENCIL_TEST);
    return;
  }
  glStencilFunc(GL_EQUAL, GLint(mClipBitsInUse), mClipBitsInUse);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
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
  // Into the cleared layer target the background is written, not blended;
  // straight into the frame it is blended like everything else.
  if (mComposeThroughLayerTarget) glDisable(GL_BLEND);
  DrawBounds(layer.width, layer.height);
  glEnable(GL_BLEND);
}

// A layer is its background and then its frame, each laid over what lies
// below with premultiplied "over" (the opacity is already in their colours),
// clipped by the stencil of the frame's framebuffer. Over is associative, so
// composing the two in the layer target first and laying the target over the
// frame gives the picture that drawing them straight into the frame gives,
// at the cost of a clear and a full-screen pass for every layer: layers are
// drawn straight unless the target is asked for.
void QXOpenGLDevice::PreComposeLayerAssetOnBackground() {
  if (!mComposeThroughLayerTarget) {
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, mLayerTargetFramebuffer);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
}

void QXOpenGLDevice::PostComposeLayerAssetOnBackground() {
  if (!mComposeThroughLayerTarget) return;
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
