// Where a frame goes in the encoder's picture when their aspects differ:
// the frame keeps its own aspect, scaled to fill the picture in one
// direction and centred in the other, with black bars above and below
// (letterbox) or left and right (pillarbox). Pixels are square on both
// sides.
#pragma once
#include <cmath>
#include <cstdint>

namespace vxencoder {

struct PictureRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PictureRect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

// The part of a `pictureWidth` x `pictureHeight` picture that shows a
// `width` x `height` frame whole. Origin and size are even, because the
// picture's colour is shared by 2 x 2 pixels; a difference of less than a
// colour sample in either direction fills the whole picture rather than
// leaving a bar of one pixel. Sizes that are not positive give the whole
// picture.
inline PictureRect FitPicture(int width, int height, int pictureWidth, int pictureHeight) {
  PictureRect whole{0, 0, pictureWidth, pictureHeight};
  if (width <= 0 || height <= 0 || pictureWidth <= 0 || pictureHeight <= 0) return whole;
  const int64_t frameSpan = int64_t(width) * pictureHeight, pictureSpan = int64_t(pictureWidth) * height;
  PictureRect r = whole;
  if (frameSpan > pictureSpan) {
    // Wider than the picture: full width, bars above and below.
    r.height = 2 * int(std::lround(double(pictureWidth) * height / width / 2));
    if (r.height < 2) r.height = 2;
    if (pictureHeight - r.height < 2) return whole;
    r.y = (pictureHeight - r.height) / 4 * 2;
  } else if (frameSpan < pictureSpan) {
    // Narrower: full height, bars left and right.
    r.width = 2 * int(std::lround(double(pictureHeight) * width / height / 2));
    if (r.width < 2) r.width = 2;
    if (pictureWidth - r.width < 2) return whole;
    r.x = (pictureWidth - r.width) / 4 * 2;
  }
  return r;
}

}  // namespace vxencoder
