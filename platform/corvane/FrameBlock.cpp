/*
 * Picks a pixel format the link can render, works out where the pixels lie behind the frame
 * header, and fills that header in. The three format lists drive both the choice and the layout,
 * so the two agree on what is renderable. ComputeFrameLayout has to succeed first, since the
 * block's size and its header are both taken from the FrameLayout; the caller supplies the memory.
 */
#include "corvane/FrameBlock.h"

#include <algorithm>
#include <cstring>

#include "tovmediatypes/DisplayPixelFormats.h"

namespace corvane {
namespace {

using namespace tovmediatypes;

// Membership in a list also sets the layout: formats here get 4 bytes per pixel, those in kPacked2
// get 2, and those in kPlanar get three planes.
const PixelFormat kPacked4[] = {kPixelFormat_BGRA_4444_8u, kPixelFormat_BGRX_4444_8u, kPixelFormat_BGRP_4444_8u,
                                kPixelFormat_VUYA_4444_8u, kPixelFormat_VUYA_4444_8u_709};
const PixelFormat kPacked2[] = {kPixelFormat_UYVY_422_8u, kPixelFormat_UYVY_422_8u_709};
const PixelFormat kPlanar[] = {
    kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601,
    kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_601_FullRange,
    kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709,
    kPixelFormat_YUV_420_MPEG2_FRAME_PICTURE_PLANAR_8u_709_FullRange,
    kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601,
    kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_601_FullRange,
    kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709,
    kPixelFormat_YUV_420_MPEG4_FRAME_PICTURE_PLANAR_8u_709_FullRange,
};

template <size_t N>
bool In(const PixelFormat (&list)[N], const PixelFormat& f) {
  return std::find(std::begin(list), std::end(list), f) != std::end(list);
}

// Meant for a `v` of 0 or more and a positive `to`. Multiples stay as they are, and 1921 in steps
// of 16 gives 1936.
int64_t RoundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

}  // namespace

bool IsRenderableFormat(const PixelFormat& format) {
  return In(kPacked4, format) || In(kPacked2, format) || In(kPlanar, format);
}

PixelFormat ChooseRenderFormat(const std::vector<PixelFormat>& preferences) {
  for (const PixelFormat& f : preferences)
    if (IsRenderableFormat(f)) return f;
  return kPixelFormat_BGRA_4444_8u;
}

bool ComputeFrameLayout(const PixelFormat& format, int32_t width, int32_t height, FrameLayout& out) {
  // The upper limit also keeps the narrowing casts below in range: the largest planar frame, 16384
  // x 16384, takes 402653184 bytes, which fits an int32_t.
  if (width <= 0 || height <= 0 || width > kMaxFrameDimension || height > kMaxFrameDimension) return false;
  FrameLayout l;
  l.format = format;
  l.width = width;
  l.height = height;
  if (In(kPacked4, format) || In(kPacked2, format)) {
    // For UYVY at width 1921, 961 pairs take 3844 bytes and the row becomes 3856.
    const int64_t bpp = In(kPacked4, format) ? 4 : 2;
    // 4:2:2 pairs: an odd width rounds up to whole pairs.
    const int64_t row = RoundUp(bpp == 2 ? RoundUp(width, 2) * 2 : int64_t(width) * 4, 16);
    l.rowBytes = int32_t(row);
    l.pixelBytes = uint64_t(row) * uint64_t(height);
  } else if (In(kPlanar, format)) {
    // The display's planar layout: rows in 128-byte steps, heights in 32-line steps.
    l.planar = true;
    l.lumaRowBytes = RoundUp(width, 128);
    // The max keeps a frame one pixel wide from getting chroma rows of zero bytes.
    l.chromaRowBytes = RoundUp(std::max(width / 2, 1), 128);
    // At 1920 x 1080 this is 1088 lines, so U starts at 1920 * 1088 = 2088960. Chroma rows are
    // 1024 bytes and each plane has 544 of them, which puts V at 2646016 and the end at 3203072.
    const int64_t h32 = RoundUp(height, 32);
    l.uOffset = h32 * l.lumaRowBytes;
    l.vOffset = l.uOffset + l.chromaRowBytes * h32 / 2;
    l.pixelBytes = uint64_t(l.vOffset + l.chromaRowBytes * h32 / 2);
    l.rowBytes = int32_t(l.pixelBytes);
  } else {
    return false;
  }
  // Assigned only on success, so `out` is untouched when the function returns false.
  out = l;
  return true;
}

void WriteFrameBlockHeader(void* block, const FrameLayout& layout, const PixelAspectRatio& par, int32_t fieldType) {
  auto* h = static_cast<VideoFrameHeader*>(block);
  // Clears fields not set below, so `block` must have room for the whole header.
  std::memset(h, 0, sizeof *h);
  h->headerSize = VideoFrameHeader::kSize;
  h->version = VideoFrameHeader::kVersion;
  h->totalSize = uint32_t(FrameBlockBytes(layout));
  h->formatName = layout.format.name;
  h->formatProperties = layout.format.properties;
  h->boundsRight = layout.width;
  h->boundsBottom = layout.height;
  h->fieldType = uint32_t(fieldType);
  h->field40 = 1;
  h->width2 = h->width3 = layout.width;
  h->height2 = h->height3 = layout.height;
  h->parNumerator = par.GetNumerator();
  h->parDenominator = par.GetDenominator();
  h->rowBytes = layout.rowBytes;
}

void RenderedFrameSize(int32_t sourceWidth, int32_t sourceHeight, std::pair<int32_t, int32_t> bounds,
                       std::pair<int32_t, int32_t> downsample, int32_t& width, int32_t& height) {
  // Each side falls back to the source's on its own, so bounds of 1280 x 0 keep the source's
  // height.
  int64_t w = bounds.first > 0 ? bounds.first : sourceWidth;
  int64_t h = bounds.second > 0 ? bounds.second : sourceHeight;
  w /= std::max(1, downsample.first);
  h /= std::max(1, downsample.second);
  // The division truncates, so 1 / 2 gives 0 and is raised to 1 here.
  width = int32_t(std::clamp<int64_t>(w, 1, kMaxFrameDimension));
  height = int32_t(std::clamp<int64_t>(h, 1, kMaxFrameDimension));
}

}  // namespace corvane
