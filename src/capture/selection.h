// The geometry of a selection in an overlay: view points, global pixels and
// picture pixels, the drag rectangle, and the crop of the frozen picture.
#pragma once
#include <QImage>
#include <cstdint>
#include <span>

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

// Cuts `rect` out of a BGRA picture `step` pixels wide and returns it as an
// RGBA picture tagged sRGB, every alpha 255. A rectangle that is empty or does
// not lie wholly inside `bytes` is refused, never read.
base::Result<QImage> crop_bgra(std::span<const uint8_t> bytes, uint32_t step, PixelRect rect);

// Makes the buffer crops are cut into, `bytes` large and already paged in, so
// that no crop up to that size pays for fresh memory. Any thread.
void reserve_crop(size_t bytes);

// `pixels` BGRA pixels as RGBA with alpha 255 (the two may not overlap).
void bgra_to_rgba(const uint8_t* src, uint8_t* dst, size_t pixels);

}  // namespace selection
