/*
 * Converts a selection between an overlay's view points, the desktop's global pixels and the
 * pixels of the frozen picture, then cuts the selected part out. A drag is clamped and ordered
 * into a view rectangle, which becomes a pixel rectangle that the crop checks against the picture
 * again. The conversions keep no state and rely on view and picture sizes above zero.
 */
#include "capture/selection.h"

#include <QColorSpace>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace selection {

int32_t round_half_away(float v) { return static_cast<int32_t>(std::round(v)); }

void Frame::to_global(Point p, int32_t& x, int32_t& y) const {
  x = monitor.x + round_half_away(p.x * static_cast<float>(image_width) / view_width);
  y = monitor.y + round_half_away(p.y * static_cast<float>(image_height) / view_height);
}

namespace {
// The floor at 0 comes before the unsigned cast, since a negative value would wrap to a huge one
// and be clamped to the far edge.
uint32_t to_picture(float c, uint32_t size, float view) {
  const int32_t v = round_half_away(c * (static_cast<float>(size) / view));
  return std::min(size, static_cast<uint32_t>(std::max(v, 0)));
}
}  // namespace

// Edges are rounded, not the width, so rectangles sharing an edge still meet: at 1.5 pixels a
// point, 1 to 3 gives 2 to 5 and 3 to 5 gives 5 to 8.
PixelRect Frame::to_pixels(ViewRect r) const {
  const uint32_t x0 = to_picture(r.left, image_width, view_width);
  const uint32_t x1 = to_picture(r.right, image_width, view_width);
  const uint32_t y0 = to_picture(r.top, image_height, view_height);
  const uint32_t y1 = to_picture(r.bottom, image_height, view_height);
  return {x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0};
}

ViewRect Frame::to_view(int32_t x, int32_t y, int32_t width, int32_t height) const {
  const float sx = view_width / static_cast<float>(image_width);
  const float sy = view_height / static_cast<float>(image_height);
  ViewRect r;
  r.left = static_cast<float>(x - monitor.x) * sx;
  r.top = static_cast<float>(y - monitor.y) * sy;
  r.right = r.left + static_cast<float>(width) * sx;
  r.bottom = r.top + static_cast<float>(height) * sy;
  return r;
}

ViewRect Drag::view_rect(float w, float h) const {
  const float x0 = std::clamp(start.x, 0.0f, w), x1 = std::clamp(current.x, 0.0f, w);
  const float y0 = std::clamp(start.y, 0.0f, h), y1 = std::clamp(current.y, 0.0f, h);
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

namespace {

// Holds the frame a crop shares until the crop's last copy is gone.
void let_frame_go(void* frame) { delete static_cast<QImage*>(frame); }

}  // namespace

base::Result<QImage> crop(const QImage& frame, PixelRect r) {
  const uint64_t width = frame.isNull() ? 0 : static_cast<uint64_t>(frame.width());
  const uint64_t height = frame.isNull() ? 0 : static_cast<uint64_t>(frame.height());
  // The sums are made in 64 bits so that a large offset plus a size cannot wrap past the check; a
  // null frame counts as 0x0 and is refused here.
  if (r.width == 0 || r.height == 0 || uint64_t{r.x} + r.width > width || uint64_t{r.y} + r.height > height)
    return base::fail(fmt::format("the rectangle {}x{} at {},{} is not inside the {}x{} picture", r.width, r.height,
                                  r.x, r.y, width, height));
  if (frame.depth() != 32) return base::fail("the picture does not have 4 bytes a pixel");
  // Over read-only bytes: a write to the crop would copy it first, never
  // write into the frame.
  const uchar* first = frame.constBits() + static_cast<qsizetype>(r.y) * frame.bytesPerLine() + size_t{r.x} * 4;
  // This copy shares the frame's bytes and keeps them alive after the caller's image is gone.
  auto* held = new QImage(frame);
  // The frame's row length is passed on because the crop's rows still lie a whole frame row apart.
  QImage out(first, static_cast<int>(r.width), static_cast<int>(r.height), frame.bytesPerLine(), frame.format(),
             let_frame_go, held);
  // A null image never runs the cleanup function, so the held frame is deleted by hand.
  if (out.isNull()) {
    delete held;
    return base::fail("no memory for the picture");
  }
  out.setColorSpace(QColorSpace::SRgb);
  return out;
}

}  // namespace selection
