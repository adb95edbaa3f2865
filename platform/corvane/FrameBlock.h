// Frame blocks as the media link renders them: the 128-byte version-6 frame
// header, then the pixels in one of the formats the link renders, laid out
// as the display uploads them.
#pragma once
#include <cstdint>
#include <vector>

#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace corvane {

// Where the pixels of a frame lie behind its header.
struct FrameLayout {
  tovmediatypes::PixelFormat format;
  int32_t width = 0, height = 0;
  uint64_t pixelBytes = 0;
  // The header's row bytes: the row stride of packed formats, the whole
  // pixel size for planar ones.
  int32_t rowBytes = 0;
  // Planar 4:2:0: luma rows of lumaRowBytes, then from uOffset and vOffset
  // the two chroma planes with rows of chromaRowBytes.
  bool planar = false;
  int64_t lumaRowBytes = 0, chromaRowBytes = 0, uOffset = 0, vOffset = 0;
};

// The largest width or height the link renders.
constexpr int32_t kMaxFrameDimension = 16384;

// The formats the link renders: 8-bit BGRA, BGRX and BGRP, VUYA and UYVY
// (BT.601 and BT.709), and the 4:2:0 planar formats with chroma by frame.
bool IsRenderableFormat(const tovmediatypes::PixelFormat& format);
// The first renderable format of a preference list; 8-bit BGRA when none is.
tovmediatypes::PixelFormat ChooseRenderFormat(const std::vector<tovmediatypes::PixelFormat>& preferences);
// False for a format that is not renderable or a size out of range.
bool ComputeFrameLayout(const tovmediatypes::PixelFormat& format, int32_t width, int32_t height, FrameLayout& out);
// The size of the whole block: header and pixels.
inline uint64_t FrameBlockBytes(const FrameLayout& layout) {
  return tovmediatypes::VideoFrameHeader::kSize + layout.pixelBytes;
}
// Writes the header of a frame block at `block` (zeroing its 128 bytes first).
void WriteFrameBlockHeader(void* block, const FrameLayout& layout, const tovmediatypes::PixelAspectRatio& par,
                           int32_t fieldType);

// The frame size a renderer makes: the bounds (the source's size when 0 x 0)
// divided by the downsample factors (factors below 1 count as 1), at least 1 x 1.
void RenderedFrameSize(int32_t sourceWidth, int32_t sourceHeight, std::pair<int32_t, int32_t> bounds,
                       std::pair<int32_t, int32_t> downsample, int32_t& width, int32_t& height);

}  // namespace corvane
