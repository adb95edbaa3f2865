/*
 * Turns a frame in memory into GL textures and draws them as one quad. The pixel format picks a
 * colour program and texel layout, from which the frame's memory is cut into planes and checked
 * for size. A container then gets its textures, keeps pointers to the planes, and uploads them on
 * the first draw after new content; later draws only bind. Flags remember what the last upload
 * found (opacity, mipmaps, lookup table loaded), so a draw can skip work. All GL work expects a
 * current context.
 */
#include "display/QXOGLTextureContainer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/QXFrameHeader.h"
#include "tovcore/Clock.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace Vistarix {

using tovmediatypes::PixelFormat;
using tovmediatypes::VideoFrameHeader;

bool operator==(const VideoTextureInfo& a, const VideoTextureInfo& b) {
  return a.internalFormat == b.internalFormat && a.pixelType == b.pixelType && a.pixelFormat == b.pixelFormat &&
         a.width == b.width && a.height == b.height && a.frameWidth == b.frameWidth && a.frameHeight == b.frameHeight &&
         a.bytesPerTexel == b.bytesPerTexel && a.rowBytes == b.rowBytes;
}

// The program comes from exact comparison with the listed formats, and the texel layout follows
// from the program. The colour flags are read from the property bits separately, so they are set
// even for a format that falls back to BGRA.
QXVideoFormatInfo LookupVideoFormat(const PixelFormat& f) {
  using namespace tovmediatypes;
  QXVideoFormatInfo info;
  auto is = [&f](std::initializer_list<PixelFormat> list) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  if (is({kPixelFormat_ARGB_4444_8u})) {
    info.program = kShaderARGB;
  } else if (is({kPixelFormat_VUYA_4444_8u_709, kPixelFormat_VUYA_4444_8u})) {
    info.program = kShaderVUYA;
  } else if (is({kPixelFormat_VUYX_4444_8u_709, kPixelFormat_VUYX_4444_8u})) {
    info.program = kShaderVUYX;
  } else if (is({kPixelFormat_UYVY_422_8u_709, kPixelFormat_UYVY_422_8u})) {
    info.program = kShaderUYVY;
  } else if (is({kPixelFormat_YUYV_422_8u, kPixelFormat_YUYV_422_8u_709})) {
    info.program = kShaderYUYV;
  } else if (is({kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_601,
                 kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_601_FullRange,
                 kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_709,
                 kPixelFormat_YUV_420_MPEG2_FIELD_PICTURE_PLANAR_8u_709_FullRange,
                 kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_601,
                 kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_601_FullRange,
                 kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709,
                 kPixelFormat_YUV_420_MPEG4_FIELD_PICTURE_PLANAR_8u_709_FullRange})) {
    info.program = kShader420Field;
    // One luma plane plus two textures for each of the two chroma planes.
    info.planes = 5;
  } else if (is({kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601,
                 kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601_FullRange,
                 kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709,
                 kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709_FullRange,
                 kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601,
                 kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange,
                 kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709,
                 kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange})) {
    info.program = kShader420Frame;
    info.planes = 3;
  } else {
    info.program = kShaderBGRA;  // BGRA, and every format not listed
  }
  if (info.program == kShaderUYVY || info.program == kShaderYUYV) {
    // GL reads the first byte of each pair as luminance and the second as alpha, so the texture
    // stays as wide as the frame in pixels.
    info.internalFormat = GL_LUMINANCE8_ALPHA8;
    info.pixelFormat = GL_LUMINANCE_ALPHA;
    info.bytesPerTexel = 2;
  } else if (info.planes > 1) {
    info.internalFormat = GL_LUMINANCE8;
    info.pixelFormat = GL_LUMINANCE;
    info.bytesPerTexel = 1;
  }
  const uint32_t p = f.properties;
  info.bt709 = (p >> 5) & 1u;
  // This bit is inverted: clear means full range.
  info.fullRange = !((p >> 6) & 1u);
  // A four-bit code in bits 14 to 17. For example, properties of 0x28000 give 10, which marks the
  // format planar.
  const uint32_t c = (p >> 14) & 15u;
  info.altFieldChroma = c == 9 || c == 11;
  info.planar = c == 10 || c == 12;
  return info;
}

namespace {
// Adding m - 1 to v first makes this round up, as the 4:2:0 layout does: 1920 + 127 stays 1920,
// while 1921 + 127 becomes 2048.
int64_t RoundDown(int64_t v, int64_t m) { return v / m * m; }
}  // namespace

// Sizes and offsets are worked out in 64 bits and narrowed only for storing. The layout is reset
// first and filled as the checks pass, so after a false return it may be partly filled and must
// not be used.
bool ComputeVideoPlanes(const VideoFrameHeader& header, int yDownSampleFactor, size_t available,
                        QXVideoPlaneLayout& layout, std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  const PixelFormat format(header.formatName, header.formatProperties);
  layout = QXVideoPlaneLayout();
  layout.format = LookupVideoFormat(format);
  const int64_t w = int64_t(header.boundsRight) - header.boundsLeft;
  const int64_t h = int64_t(header.boundsBottom) - header.boundsTop;
  if (w <= 0 || h <= 0 || w > kQXMaxFrameDimension || h > kQXMaxFrameDimension) return fail("frame size out of range");
  const bool frame420 = layout.format.program == kShader420Frame;
  const bool interlaced = header.fieldType == 1 || header.fieldType == 2;
  // With a factor of 1, field types 1 and 2 take every second row: 1080 rows become 540 and the
  // stride doubles. Frames for the 4:2:0 by frame program keep all their rows.
  layout.lineStep = (yDownSampleFactor == 1 && interlaced && !frame420) ? 2 : 1;
  const int64_t hh = h / layout.lineStep;
  layout.frameWidth = int32_t(w);
  layout.frameHeight = int32_t(hh);
  const int64_t bpt = layout.format.bytesPerTexel;
  const int64_t step = layout.lineStep;
  std::vector<std::pair<QXVideoPlane, int64_t>> planes;  // plane, row stride in memory
  auto add = [&planes](int64_t pw, int64_t ph, int64_t rowBytes, int64_t offset) {
    QXVideoPlane p;
    p.width = int32_t(pw);
    p.height = int32_t(ph);
    p.rowBytes = int32_t(rowBytes);
    p.offset = size_t(offset);
    planes.push_back({p, rowBytes});
  };
  if (layout.format.planes == 1) {
    const int64_t r = header.rowBytes;
    if (r < w * bpt) return fail("row bytes smaller than a row of pixels");
    add(w, hh, r * step, 0);
  } else {
    // Luma and chroma rows are padded to 128 bytes and the height to 32 rows. For 1920 x 1080 that
    // gives yRow 1920, cRow 1024 and h32 1088, so u starts at 2088960 and v at 2646016.
    const int64_t yRow = RoundDown(w + 127, 128);
    const int64_t cRow = RoundDown(w / 2 + 127, 128);
    const int64_t h32 = RoundDown(h + 31, 32);
    const int64_t u = h32 * yRow;
    const int64_t v = u + cRow * h32 / 2;
    if (layout.format.planes == 3) {
      add(w, hh, yRow, 0);
      add(w / 2, hh / 2, cRow, u);
      add(w / 2, hh / 2, cRow, v);
    } else {
      add(w, hh, yRow * step, 0);
      const int64_t cStride = step * cRow * 2;
      // Alternate chroma rows go to separate textures, the second starting one row further on. A
      // 1920 x 1080 frame with a step of 1 gets 270 rows in each, at a stride of 2048 bytes.
      add(w / 2, hh / 4, cStride, u);
      add(w / 2, hh / 4, cStride, v);
      add(w / 2, hh / 4, cStride, u + cRow);
      add(w / 2, hh / 4, cStride, v + cRow);
    }
  }
  for (const auto& e : planes) {
    const QXVideoPlane& p = e.first;
    // Halving and quartering can reach zero: a 4:2:0 by field frame of 2 rows has 2 / 4 = 0 chroma
    // rows.
    if (p.width <= 0 || p.height <= 0) return fail("a plane of the frame is empty");
    // The last row counts only its visible bytes, so its padding may be absent: 100 x 10 BGRA at
    // 512 bytes a row needs 9 x 512 + 400 = 5008 bytes, not 5120.
    const int64_t end = int64_t(p.offset) + (int64_t(p.height) - 1) * e.second + int64_t(p.width) * bpt;
    // Capped before the cast, since a larger size_t would turn negative as int64_t and fail every
    // frame.
    if (end > int64_t(std::min<size_t>(available, size_t(std::numeric_limits<int64_t>::max()))))
      return fail("plane reaches past the frame's pixels");
    layout.planes.push_back(p);
  }
  return true;
}

QXOGLTextureContainer::QXOGLTextureContainer(const tovcore::utility::Guid&, const OGLProgramState& state,
                                             bool timeUploads, const boost::weak_ptr<PBOStore>& pboStore,
                                             const QXGLObjectReaperPtr& reaper, GLuint defaultLookupTexture)
    : mProgramState(state),
      mTimeUploads(timeUploads),
      mPBOStore(pboStore),
      mReaper(reaper),
      mDefaultLookupTexture(defaultLookupTexture) {}

QXOGLTextureContainer::~QXOGLTextureContainer() { DeleteTextures(); }

// The names go to the reaper; no GL delete call is made here. Names, planes' textures and byte
// count are all reset, so a second call, such as the destructor's, hands over nothing but a zero
// name.
void QXOGLTextureContainer::DeleteTextures() {
  std::vector<GLuint> names;
  for (VideoTextureInfo& t : mTextures) {
    names.push_back(t.name);
    t.name = 0;
  }
  names.push_back(mLookupTexture);
  mLookupTexture = 0;
  mLookupUploaded = false;
  if (mReaper) mReaper->DeleteTextures(names);
  mTextures.clear();
  mByteSize = 0;
}

// Setting the same interpolator again costs nothing, while a new one forces an upload even if its
// table is marked clean. Set it before AddTextures, which makes the lookup texture only when an
// interpolator is present.
void QXOGLTextureContainer::SetInterpolator(const QXInterpolatorPtr& interpolator) {
  if (interpolator == mInterpolator) return;
  mInterpolator = interpolator;
  mLookupUploaded = false;
  if (mInterpolator) mInterpolator->SetDirty();
}

// Makes storage without pixels and writes the new names into `entries`. The upload, the drawing
// and DeleteTextures go through mTextures, so the named entries have to end up there.
void QXOGLTextureContainer::AddTextures(std::vector<VideoTextureInfo>& entries) {
  glActiveTexture(GL_TEXTURE0);
  for (VideoTextureInfo& e : entries) {
    glGenTextures(1, &e.name);
    glBindTexture(GL_TEXTURE_2D, e.name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Made under a mipmapping filter, the image gets storage for its whole
    // chain at once, which the upload's glGenerateMipmap fills in place. No
    // levels are generated here: from an image not yet uploaded they hold
    // nothing, and on the software rasteriser that pass over empty levels
    // cost a large photo more than its upload.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(e.internalFormat), e.width, e.height, 0, e.pixelFormat, e.pixelType, nullptr);
    // Until its levels are filled, the texture would be incomplete under a mipmapping filter, so
    // it goes back to plain linear.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // Counts level 0 only: 1920 x 1080 BGRA adds 8294400 bytes.
    mByteSize += e.width * e.bytesPerTexel * e.height;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  if (mInterpolator && !mLookupTexture) {
    glGenTextures(1, &mLookupTexture);
    glBindTexture(GL_TEXTURE_3D, mLookupTexture);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 16, 16, 16, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_3D, 0);
    mByteSize += int32_t(kInterpolationTableU8Bytes);
    mLookupUploaded = false;
    mInterpolator->SetDirty();
  }
}

namespace {
// Whether every texel of an 8-bit BGRA plane has alpha 255.
bool EveryTexelOpaque(const uint8_t* pixels, int32_t width, int32_t height, int32_t rowBytes) {
  // Steps by the stride but looks at `width` texels a row, so padding cannot make a frame count as
  // translucent. The first alpha below 255 ends the scan.
  for (int32_t y = 0; y < height; ++y, pixels += rowBytes)
    for (int32_t x = 0; x < width; ++x)
      if (pixels[4 * x + 3] != 255) return false;
  return true;
}
}  // namespace

// Binds texture i to unit i on every call, but sends pixels only while new content is pending. It
// leaves the textures bound for the quad that follows.
void QXOGLTextureContainer::LoadTextureData(const tovcore::utility::Guid&, bool mipmaps) {
  if (mContentNeedsUpdate && !mPlanes.empty() && mPlanes[0] && !mTextures.empty()) {
    const VideoTextureInfo& t = mTextures[0];
    // Must run before the upload, while the plane pointers are still held. A program that supplies
    // its own alpha needs no scan; otherwise only a scanned BGRA frame can count as opaque.
    mOpaque = !mAlphaFromTexture || (mCheckOpaqueAlpha && t.bytesPerTexel == 4 && t.pixelFormat == GL_BGRA &&
                                     EveryTexelOpaque(mPlanes[0], t.width, t.height, t.rowBytes));
  }
  for (size_t i = 0; i < mTextures.size(); ++i) {
    const VideoTextureInfo& t = mTextures[i];
    glActiveTexture(GLenum(GL_TEXTURE0 + i));
    glBindTexture(GL_TEXTURE_2D, t.name);
    if (!mContentNeedsUpdate || i >= mPlanes.size() || !mPlanes[i]) continue;
    const uint64_t start = mTimeUploads ? tovcore::clock::NowNanoseconds() : 0;
    // Counted in texels, not bytes: a 7680-byte BGRA row gives 1920. The alignment equals the
    // texel size (1, 2 or 4), so GL adds no padding of its own.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, t.rowBytes / t.bytesPerTexel);
    glPixelStorei(GL_UNPACK_ALIGNMENT, t.bytesPerTexel);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.width, t.height, t.pixelFormat, t.pixelType, mPlanes[i]);
    if (mipmaps) {
      glGenerateMipmap(GL_TEXTURE_2D);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    } else {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    }
    mMipmapped = mipmaps;
    // Has to match the filter just set, because RenderFrameBuffer touches the filter only when its
    // choice differs from this flag.
    mSamplingMipmaps = mipmaps;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (mTimeUploads) mTextureUpdateTime = float(double(tovcore::clock::NowNanoseconds() - start) * 1e-9);
  }
  // These settings belong to the context, not the texture, so GL's defaults are put back for
  // whoever uploads next.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  mContentNeedsUpdate = false;
  // Uploaded: the caller's pixels may go now, and are never read again.
  mPlanes.clear();
  // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(mOwnPixels);
  // A frame without a look of its own samples the device's identity look (a
  // reused container may still hold the lookup texture of an earlier look).
  glActiveTexture(GL_TEXTURE5);
  // Unit 5 is clear of the frame, whose layout has at most five planes, on units 0 to 4.
  glBindTexture(GL_TEXTURE_3D, mLookupTexture && mInterpolator ? mLookupTexture : mDefaultLookupTexture);
  // The dirty mark belongs to the interpolator, which several containers may
  // show: another container's upload may have cleared it before this one's
  // table was ever loaded, so each container also remembers its own upload.
  if (mLookupTexture && mInterpolator && (mInterpolator->IsDirty() || !mLookupUploaded)) {
    // Linear filtering blends between the 16 cells of each axis; clamping all three axes keeps the
    // darkest and brightest colours from mixing with the opposite end.
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 16);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, 16, 16, 16, GL_BGRA, GL_UNSIGNED_BYTE,
                    mInterpolator->GetInterpolationTableU8());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    mInterpolator->SetClean();
    mLookupUploaded = true;
  }
  glActiveTexture(GL_TEXTURE0);
}

namespace {
// Whether a quad of w x h in the current coordinates, showing a texture of
// tw x th texels, covers fewer pixels than texels along either edge.
bool DrawnMinified(double w, double h, int32_t tw, int32_t th) {
  // Projects three corners of the quad through the current matrices and compares the lengths of
  // the two edges they span, in pixels, with the texture's size.
  GLfloat m[16], p[16];
  GLint viewport[4];
  glGetFloatv(GL_MODELVIEW_MATRIX, m);
  glGetFloatv(GL_PROJECTION_MATRIX, p);
  glGetIntegerv(GL_VIEWPORT, viewport);
  auto window = [&](double x, double y, double out[2]) {
    double eye[4], clip[4];
    // GL matrices are stored by column. The quad lies at z = 0, so the third column drops out.
    for (int r = 0; r < 4; ++r) eye[r] = m[r] * x + m[4 + r] * y + m[12 + r];
    for (int r = 0; r < 4; ++r) clip[r] = p[r] * eye[0] + p[4 + r] * eye[1] + p[8 + r] * eye[2] + p[12 + r] * eye[3];
    // A corner at or behind the eye has no window position.
    if (!(clip[3] > 0)) return false;
    // Clip coordinates run from -1 to 1, hence the half. The viewport's origin is left out because
    // only distances between corners matter.
    out[0] = clip[0] / clip[3] * viewport[2] * 0.5;
    out[1] = clip[1] / clip[3] * viewport[3] * 0.5;
    return true;
  };
  double o[2], u[2], v[2];
  // When a corner cannot be projected, the answer is "minified", which keeps the mipmaps in use.
  if (!window(-w / 2, -h / 2, o) || !window(w / 2, -h / 2, u) || !window(-w / 2, h / 2, v)) return true;
  // True edge lengths, so a rotated quad is measured correctly.
  const double along = std::hypot(u[0] - o[0], u[1] - o[1]), across = std::hypot(v[0] - o[0], v[1] - o[1]);
  // A thousandth below the texture's size still samples level 0.
  return along < tw * 0.999 || across < th * 0.999;
}
}  // namespace

// Puts the program in use, uploads or binds the textures, fits the quad to the layer, then draws
// it. The order matters: the filter change below relies on the textures LoadTextureData left
// bound.
void QXOGLTextureContainer::RenderFrameBuffer(const boost::shared_ptr<QXTextureContainer>&, const QXDrawLayer& layer,
                                              const VideoFrameHeader* header, const tovcore::utility::Guid& guid,
                                              bool mipmaps, float opacity, float dstPixelWidth, float dstPixelHeight) {
  // Returning before the load leaves new content pending for a later draw.
  if (!header || !mProgramState.GetProgram()) return;  // without its program the frame would draw garbage
  mProgramState.UseProgram(opacity);
  LoadTextureData(guid, mipmaps);
  const double w = double(int64_t(header->boundsRight) - header->boundsLeft);
  const double h = double(int64_t(header->boundsBottom) - header->boundsTop);
  // Widens by the pixel aspect ratio: 1440 pixels at 4/3 become 1920. A zero denominator means
  // square pixels.
  const double W = header->parDenominator ? w * header->parNumerator / header->parDenominator : w;
  const double H = h;
  const double sx = W > 0 ? layer.width / W : 0;
  const double sy = H > 0 ? layer.height / H : 0;
  // Filling takes the larger scale and may overhang the layer; fitting takes the smaller. In a
  // 1000 x 1000 layer, a 1920 x 1080 frame is about 1778 x 1000 when filling and 1000 x 562.5 when
  // fitting.
  const double scale = layer.contentsGravityFill ? std::max(sx, sy) : std::min(sx, sy);
  double qw = W * scale;
  const double qh = H * scale;
  // Applied after the scale is chosen, so the height does not change.
  if (layer.name != "root" && layer.horizontalHalfWidth) qw *= 2;
  if (mMipmapped && !mTextures.empty()) {
    // Drawn at its own size or larger, a frame samples level 0 whatever the
    // minifying filter: the cheaper filter then gives the same picture.
    const bool minified = DrawnMinified(qw, qh, mTextures[0].width, mTextures[0].height);
    // The first plane decides for all of them, and the filter is set only when the answer flips.
    if (minified != mSamplingMipmaps) {
      mSamplingMipmaps = minified;
      for (size_t i = 0; i < mTextures.size(); ++i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minified ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
      }
      glActiveTexture(GL_TEXTURE0);
    }
  }
  mProgramState.SetUniform2f("dstPixelSize", dstPixelWidth, dstPixelHeight);
  // The first stored row is texture row 0, drawn at the bottom of the quad
  // (y grows downwards here): right for rows stored bottom first. The 4:2:2
  // and 4:2:0 programs, whose frames only ever come from the media link,
  // turn the rows over themselves; for the packed 4:4:4 ones the quad's
  // texture rows are turned over when the frame's top row comes first.
  const int program = LookupVideoFormat(PixelFormat(header->formatName, header->formatProperties)).program;
  const bool programTurnsRows =
      program == kShaderUYVY || program == kShaderYUYV || program == kShader420Field || program == kShader420Frame;
  // With top at 0, stored row 0 lands on the edge at -hh, the upper one. With top at 1 it lands on
  // the lower edge.
  const float top = mRowsTopFirst && !programTurnsRows ? 0.0f : 1.0f, bottom = 1.0f - top;
  const float hw = float(qw / 2), hh = float(qh / 2);
  // Asking whether blending is on also ensures that it is switched back on below only if it was on
  // before.
  const bool unblended = mUnblendedWhenOpaque && mOpaque && opacity == 1.0f && glIsEnabled(GL_BLEND);
  if (unblended) glDisable(GL_BLEND);
  glBegin(GL_QUADS);
  glTexCoord2f(0, top);
  glVertex3f(-hw, -hh, 0);
  glTexCoord2f(0, bottom);
  glVertex3f(-hw, hh, 0);
  glTexCoord2f(1, bottom);
  glVertex3f(hw, hh, 0);
  glTexCoord2f(1, top);
  glVertex3f(hw, -hh, 0);
  glEnd();
  if (unblended) glEnable(GL_BLEND);
  // Unbinds the program so that later drawing does not run through it.
  glUseProgram(0);
}

// Gives 0 for a null pointer, another kind of container or one without textures. QXLRUCache
// measures an entry again when it removes it, so its total stays right only if the size has not
// changed since insertion.
size_t SizeCalculation(const QXTextureContainerPtr& container) {
  auto* c = dynamic_cast<QXOGLTextureContainer*>(container.get());
  return c && c->mByteSize > 0 ? size_t(c->mByteSize) : 0;
}

}  // namespace Vistarix
