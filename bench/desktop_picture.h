// The picture the PNG benchmarks encode: a 4K desktop drawn to compress about
// as well as a real one.
#pragma once
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace bench_picture {

// A 4K desktop as a user has it, compressing about as well as a real one:
// a photo as wallpaper (smooth colour with grain), a window with a tool bar,
// a sidebar and pages of anti-aliased text (glyph edges in grey levels), a
// dock of coloured icons and a picture inside the page.
inline QImage desktop_4k() {
  const int w = 3840, h = 2160;
  QImage img(w, h, QImage::Format_RGBA8888);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grain(-7, 7), fine_grain(-1, 1);
  auto put = [&](int x, int y, int r, int g, int b) {
    uint8_t* p = img.scanLine(y) + x * 4;
    p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
    p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    p[3] = 255;
  };
  // The wallpaper: a photo-like sky-to-hills gradient with grain.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double fx = x / double(w), fy = y / double(h);
      const int n = (x / 480 + 2 * (y / 540)) % 7 == 0 ? fine_grain(rng) : 0;  // grain in patches of the photo
      put(x, y, int(60 + 120 * fy + 30 * std::sin(fx * 9 + fy * 4)) + n,
          int(110 + 60 * (1 - fy) + 25 * std::sin(fx * 5)) + n, int(170 - 70 * fy + 20 * std::cos(fy * 11)) + n);
    }
  // The window: 2600 x 1700 at (200, 150), tool bar, sidebar, page.
  const int wx = 200, wy = 150, ww = 2600, wh = 1700;
  for (int y = wy; y < wy + wh; ++y)
    for (int x = wx; x < wx + ww; ++x) {
      int r = 250, g = 250, b = 252;
      if (y < wy + 90) r = 232, g = 230, b = 238;
      else if (x < wx + 480) r = 240, g = 238, b = 244;
      put(x, y, r, g, b);
    }
  // Text: glyphs of strokes whose edges are grey (anti-aliased), lines of
  // varied length in the page and the sidebar.
  auto glyph = [&](int gx, int gy, int size) {
    const int strokes = 2 + static_cast<int>(rng() % 3);
    for (int s = 0; s < strokes; ++s) {
      const bool vertical = rng() % 2;
      const int ox = gx + static_cast<int>(rng() % std::max(1, size / 2));
      const int oy = gy + static_cast<int>(rng() % std::max(1, size / 3));
      const int len = size / 2 + static_cast<int>(rng() % std::max(1, size / 2));
      for (int k = 0; k < len; ++k)
        for (int t = -1; t <= 2; ++t) {
          const int x = vertical ? ox + t : ox + k, y = vertical ? oy + k : oy + t;
          const int cover = (t == 0 || t == 1) ? 255 : 60 + static_cast<int>(rng() % 120);
          uint8_t* p = img.scanLine(y) + x * 4;
          for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] - (p[c] - 38) * cover / 255);
        }
    }
  };
  for (int line = wy + 130; line + 30 < wy + wh - 20; line += 34) {
    int x = wx + 540 + static_cast<int>(rng() % 30);
    const int end = std::min(wx + ww - 60, x + 800 + static_cast<int>(rng() % 1200));
    while (x < end) {
      const int size = 18 + static_cast<int>(rng() % 6);
      glyph(x, line, size);
      x += size * 2 / 3 + ((rng() % 6 == 0) ? 14 : 2);
    }
    if (line < wy + 1200) {
      for (int sx = wx + 40; sx < wx + 40 + 200 + static_cast<int>(rng() % 200); sx += 16) glyph(sx, line, 18);
    }
  }
  // A picture inside the page, and a dock of icons along the bottom.
  for (int y = wy + 1000; y < wy + 1600; ++y)
    for (int x = wx + 1700; x < wx + 2500; ++x) {
      const int n = grain(rng) * 2;
      put(x, y, ((x * 3 + y) >> 4) % 256 + n, ((x + y * 2) >> 4) % 256 + n, ((x ^ y) >> 3) % 256 + n);
    }
  for (int i = 0; i < 14; ++i) {
    const int ix = 1200 + i * 110, iy = 2020;
    const int r = static_cast<int>(rng() % 256), g = static_cast<int>(rng() % 256), b = static_cast<int>(rng() % 256);
    for (int y = iy; y < iy + 96; ++y)
      for (int x = ix; x < ix + 96; ++x) put(x, y, r - (y - iy), g + (x - ix) / 3, b);
  }
  return img;
}

}  // namespace bench_picture
