// The geometry of a selection in an overlay: view points, global pixels and
// picture pixels, the drag rectangle, and the crop of the frozen picture.
#pragma once
#include <QImage>
#include <cstdint>

#include "base/error.h"
#include "services/targets.h"
#include "base/point.h"

namespace selection {

using Point = base::Point;

// A rectangle in view points: left, top, right, bottom.
struct ViewRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ViewRect&) const = default;
};

// A rectangle in pixels of the frozen picture (origin at its top-left corner).
struct PixelRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The sizes one overlay converts between: its view in points, its picture in
// pixels, and the monitor the picture shows.
struct Frame {
  float view_width = 0;
  float view_height = 0;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  targets::Monitor monitor;

  // A view point in global pixels.
  void to_global(Point p, int32_t& x, int32_t& y) const;
  // A view rectangle in picture pixels, each corner rounded and clamped to the picture.
  PixelRect to_pixels(ViewRect r) const;
  // A rectangle in global pixels in view points.
  ViewRect to_view(int32_t x, int32_t y, int32_t width, int32_t height) const;
};

struct Drag {
  Point start;
  Point current;
  // Both points clamped to [0, w] x [0, h], then ordered.
  ViewRect view_rect(float w, float h) const;
};

// Halves away from zero, in single precision.
int32_t round_half_away(float v);

// The rectangle `rect` of a frame of 4-byte pixels (a monitor's frozen
// B,G,R,X picture, QImage::Format_RGB32) as a picture of its own, tagged
// sRGB, over the frame's own bytes: nothing is copied, and the frame stays
// held while the picture lives. Readers take the fourth byte as opaque
// (RGB32), so whatever the server left there never shows. A rectangle that
// is empty or does not lie wholly inside the frame is refused.
base::Result<QImage> crop(const QImage& frame, PixelRect rect);

}  // namespace selection
