// Plain geometry of the core framework.
#pragma once

namespace tovcore {
namespace geom {

// A rectangle by origin and size.
template <class T>
struct RectT {
  T x = 0;
  T y = 0;
  T width = 0;
  T height = 0;
  RectT() = default;
  RectT(T x_, T y_, T w_, T h_) : x(x_), y(y_), width(w_), height(h_) {}
  bool operator==(const RectT& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
  bool operator!=(const RectT& o) const { return !(*this == o); }
};

template <class T>
struct PointT {
  T x = 0;
  T y = 0;
};

}  // namespace geom
}  // namespace tovcore
