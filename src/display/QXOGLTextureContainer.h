// Video textures: the GL textures of one frame laid out for the colour
// program of its pixel format, their upload, and the quad they are drawn as.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "display/QXDisplayTypes.h"
#include "display/QXGLObjectReaper.h"
#include "model/QXInterpolator.h"
#include "display/QXOpenGLShaders.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace Vistarix {

// One texture (plane) of a frame.
struct VideoTextureInfo {
  GLuint name = 0;
  GLenum internalFormat = GL_RGBA8;
  GLenum pixelType = GL_UNSIGNED_BYTE;
  GLenum pixelFormat = GL_BGRA;
  int32_t width = 0, height = 0;            // of this plane, in texels
  int32_t frameWidth = 0, frameHeight = 0;  // of the frame
  int32_t bytesPerTexel = 4;
  int32_t rowBytes = 0;  // of the plane in the source memory
};
// Equal when everything but the texture name is.
bool operator==(const VideoTextureInfo& a, const VideoTextureInfo& b);
inline bool operator!=(const VideoTextureInfo& a, const VideoTextureInfo& b) { return !(a == b); }

// How the frames of a pixel format become textures.
struct QXVideoFormatInfo {
  int program = kShaderBGRA;
  GLenum internalFormat = GL_RGBA8;
  GLenum pixelFormat = GL_BGRA;
  int32_t bytesPerTexel = 4;
  int planes = 1;  // 1, 3 (4:2:0 by frame) or 5 (4:2:0 by field)
  bool bt709 = false, fullRange = false, altFieldChroma = false, planar = false;
};
// Formats the display does not know are drawn as 8-bit BGRA.
QXVideoFormatInfo LookupVideoFormat(const tovmediatypes::PixelFormat& format);

// The planes of one frame: each plane's texture geometry and where it starts
// in the frame's pixel memory.
struct QXVideoPlane {
  int32_t width = 0, height = 0, rowBytes = 0;
  size_t offset = 0;
};
struct QXVideoPlaneLayout {
  QXVideoFormatInfo format;
  int32_t frameWidth = 0, frameHeight = 0;  // height after the line step
  int lineStep = 1;
  std::vector<QXVideoPlane> planes;
};
// Lays the frame out and checks every plane against the `available` bytes of
// pixel memory. False, with the reason, for a frame that does not fit.
bool ComputeVideoPlanes(const tovmediatypes::VideoFrameHeader& header, int yDownSampleFactor, size_t available,
                        QXVideoPlaneLayout& layout, std::string* why);

// A store for pixel-unpack buffers. It allocates none: uploads go straight
// from the frame memory.
struct PBOStore {
  explicit PBOStore(int count) : mCount(count) {}
  bool mInitialized = false;
  std::vector<GLuint> mBuffers;
  std::vector<size_t> mSizes;
  int mCount;
};

class QXTextureContainer {
 public:
  virtual ~QXTextureContainer() = default;
  // Uploads if needed and draws the frame centred in the current layer coordinates.
  virtual void RenderFrameBuffer(const boost::shared_ptr<QXTextureContainer>& self, const QXDrawLayer& layer,
                                 const tovmediatypes::VideoFrameHeader* header, const tovcore::utility::Guid& guid,
                                 bool mipmaps, float opacity, float dstPixelWidth, float dstPixelHeight) = 0;
  virtual bool ContentNeedsUpdate() const = 0;
  virtual float GetTextureUpdateTime() const = 0;
  // Whether the frame drawn next stores its top row first, as every frame of
  // the media link does (the media server writes rows from the top); the
  // engine's own frames (photos, looks, posters) store the bottom row first,
  // as GL reads a texture.
  void SetRowsTopFirst(bool on) { mRowsTopFirst = on; }

 protected:
  bool mRowsTopFirst = false;
};
using QXTextureContainerPtr = boost::shared_ptr<QXTextureContainer>;

class QXOGLTextureContainer : public QXTextureContainer {
 public:
  QXOGLTextureContainer(const tovcore::utility::Guid& guid, const OGLProgramState& state, bool timeUploads,
                        const boost::weak_ptr<PBOStore>& pboStore, const QXGLObjectReaperPtr& reaper,
                        GLuint defaultLookupTexture);
  ~QXOGLTextureContainer() override;

  void AddTextures(std::vector<VideoTextureInfo>& entries);
  void DeleteTextures();
  void LoadTextureData(const tovcore::utility::Guid& guid, bool mipmaps);
  void SetInterpolator(const QXInterpolatorPtr& interpolator);

  void RenderFrameBuffer(const boost::shared_ptr<QXTextureContainer>& self, const QXDrawLayer& layer,
                         const tovmediatypes::VideoFrameHeader* header, const tovcore::utility::Guid& guid,
                         bool mipmaps, float opacity, float dstPixelWidth, float dstPixelHeight) override;
  bool ContentNeedsUpdate() const override { return mContentNeedsUpdate; }
  float GetTextureUpdateTime() const override { return mTextureUpdateTime; }

  std::vector<VideoTextureInfo> mTextures;
  std::vector<const uint8_t*> mPlanes;
  // The pixels of a still whose look was applied to a copy: its planes
  // point here until the upload, which lets them go.
  std::vector<uint8_t> mOwnPixels;
  OGLProgramState mProgramState;
  uint32_t mPixelFormat = 0;
  int32_t mByteSize = 0;
  QXInterpolatorPtr mInterpolator;
  GLuint mLookupTexture = 0;
  bool mLookupUploaded = false;  // the lookup texture holds mInterpolator's table
  bool mContentNeedsUpdate = true;
  bool mMipmapped = false;        // the last upload made mipmaps
  bool mSamplingMipmaps = false;  // the minifying filter in force uses them
  bool mTimeUploads = false;
  // Blending off for a frame whose every texel is opaque, drawn at full
  // opacity: "over" then writes the frame's own colours, so skipping the
  // read of what lies below gives the same pixels for less work (set by
  // offscreen devices). A frame's program either gives alpha 1 itself
  // (mAlphaFromTexture false) or takes its texels' alpha; the alpha of
  // 8-bit BGRA frames is looked at as they are uploaded when
  // mCheckOpaqueAlpha is set (stills, uploaded once), and otherwise the
  // frame is taken as translucent.
  bool mUnblendedWhenOpaque = false;
  bool mAlphaFromTexture = true;
  bool mCheckOpaqueAlpha = false;
  bool mOpaque = false;  // known at the last upload
  float mTextureUpdateTime = 0;
  boost::weak_ptr<PBOStore> mPBOStore;

 private:
  QXGLObjectReaperPtr mReaper;
  GLuint mDefaultLookupTexture;
};
using QXOGLTextureContainerPtr = boost::shared_ptr<QXOGLTextureContainer>;

// The bytes a container's textures take (the texture cache's measure).
size_t SizeCalculation(const QXTextureContainerPtr& container);

}  // namespace Vistarix
