#include "capture/selection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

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
uint32_t to_picture(float c, uint32_t size, float view) {
  const int32_t v = round_half_away(c * (static_cast<float>(size) / view));
  return std::min(size, static_cast<uint32_t>(std::max(v, 0)));
}
}  // namespace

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

// Fresh pages cost a first-touch fault each: a crop of a whole 4K frame into
// new memory spent more time faulting than converting. One buffer is kept and
// reused for every crop it holds, made in the warm-up at the size of the
// largest monitor, and lent to one picture at a time: the picture gives it
// back when its last copy is gone, so the next capture never writes over a
// picture still being encoded or pasted. A crop while it is lent, or one too
// big for it, gets memory of its own (and a bigger one replaces the kept one).
struct Kept {
  std::mutex mutex;
  uint8_t* data = nullptr;
  size_t size = 0;
  bool in_use = false;
};

Kept& kept() {
  static auto* k = new Kept;  // never freed: a delivery thread may hold a picture after main returns
  return *k;
}

void give_back(void* data) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (data == k.data) k.in_use = false;
  else std::free(data);
}

// Memory of `size` bytes with every page touched.
uint8_t* touched(size_t size) {
  auto* data = static_cast<uint8_t*>(std::malloc(size));
  if (data) std::memset(data, 0, size);
  return data;
}

QImage crop_picture(uint32_t width, uint32_t height) {
  const size_t size = size_t{width} * height * 4;
  Kept& k = kept();
  uint8_t* data = nullptr;
  {
    std::lock_guard lock(k.mutex);
    if (!k.in_use && k.size < size) {  // too small for this one: replaced by one that fits
      std::free(k.data);
      k.data = static_cast<uint8_t*>(std::malloc(size));
      k.size = k.data ? size : 0;
    }
    if (!k.in_use && k.data) {
      k.in_use = true;
      data = k.data;
    }
  }
  if (!data) data = static_cast<uint8_t*>(std::malloc(size));  // the kept one is lent: a one-off
  if (!data) return QImage();
  return QImage(data, static_cast<int>(width), static_cast<int>(height), static_cast<qsizetype>(width) * 4,
                QImage::Format_RGBA8888, give_back, data);
}

}  // namespace

void reserve_crop(size_t bytes) {
  Kept& k = kept();
  {
    std::lock_guard lock(k.mutex);
    if (k.in_use || k.size >= bytes) return;
  }
  uint8_t* data = touched(bytes);  // touched outside the lock: a crop meanwhile takes its own memory
  std::lock_guard lock(k.mutex);
  if (!data || k.in_use || k.size >= bytes) {
    std::free(data);
    return;
  }
  std::free(k.data);
  k.data = data;
  k.size = bytes;
}

void bgra_to_rgba(const uint8_t* src, uint8_t* dst, size_t pixels) {
  // Written on whole pixels as 32-bit words so that the compiler turns the
  // loop into vector shifts and masks (this file is built at -O3).
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v = (v & 0x0000ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu) | 0xff000000u;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

base::Result<QImage> crop_bgra(std::span<const uint8_t> bytes, uint32_t step, PixelRect r) {
  const uint64_t rows = step == 0 ? 0 : bytes.size() / (uint64_t{step} * 4);
  if (r.width == 0 || r.height == 0 || uint64_t{r.x} + r.width > step || uint64_t{r.y} + r.height > rows)
    return base::fail(fmt::format("the rectangle {}x{} at {},{} is not inside the {}x{} picture", r.width, r.height,
                                  r.x, r.y, step, rows));
  QImage out = crop_picture(r.width, r.height);
  if (out.isNull()) return base::fail("no memory for the picture");
  for (uint32_t i = 0; i < r.height; ++i) {
    const uint8_t* src = bytes.data() + ((uint64_t{r.y} + i) * step + r.x) * 4;
    bgra_to_rgba(src, out.scanLine(static_cast<int>(i)), r.width);
  }
  out.setColorSpace(QColorSpace::SRgb);
  return out;
}

}  // namespace selection
