/*
 * Draws a triangle-built emblem into square pixel buffers of four bytes each, red, green, blue and
 * straight alpha, row by row from the top. Half of the triangles are written out and the rest are
 * mirrored from them into one table whose order is the painting order. `draw` samples that table
 * for every pixel, either in full colour, with a tile behind it at larger sizes, or as a
 * one-colour silhouette. `draw_outlined` takes the silhouette's alpha from `draw` and lays it over
 * a widened copy of itself. `place` works out a centred square separately.
 */
#include "services/icon.h"

#include <algorithm>
#include <cmath>

namespace icon {
namespace {

// The left half of the emblem; each entry is followed by its mirror image.
constexpr Triangle LEFT[41] = {
    {{{{195, 63}, {160, 210}, {194, 438}}}, 0xB9381A},  // outer ear
    {{{{195, 63}, {194, 438}, {300, 300}}}, 0xC8471F},
    {{{{210, 150}, {205, 380}, {280, 300}}}, 0xF2B27A},  // inside of the ear
    {{{{195, 63}, {300, 300}, {340, 250}}}, 0xA8321A},
    {{{{300, 300}, {512, 230}, {340, 250}}}, 0xD0522A},  // forehead
    {{{{300, 300}, {512, 230}, {512, 380}}}, 0xE06A35},
    {{{{194, 438}, {300, 300}, {330, 420}}}, 0xCF5426},
    {{{{300, 300}, {512, 380}, {330, 420}}}, 0xE57A40},
    {{{{330, 420}, {512, 380}, {512, 500}}}, 0xEE8A4E},
    {{{{194, 438}, {330, 420}, {268, 582}}}, 0xD65A2B},
    {{{{330, 420}, {385, 514}, {268, 582}}}, 0xE2703A},
    {{{{330, 420}, {512, 500}, {385, 514}}}, 0xF09A5C},
    {{{{385, 514}, {512, 500}, {442, 582}}}, 0xF4A869},
    {{{{268, 582}, {385, 514}, {364, 560}}}, 0xC9481F},
    {{{{268, 582}, {364, 560}, {330, 690}}}, 0xB84020},
    {{{{364, 560}, {442, 582}, {330, 690}}}, 0xF7D3A0},
    {{{{385, 514}, {364, 560}, {442, 582}}}, 0x371B19},  // eye
    {{{{194, 438}, {122, 610}, {268, 582}}}, 0xDB5D2E},  // cheek
    {{{{122, 610}, {268, 582}, {194, 734}}}, 0xA6381C},
    {{{{268, 582}, {330, 690}, {194, 734}}}, 0xF3C592},
    {{{{442, 582}, {512, 500}, {512, 620}}}, 0xF8D9AA},  // muzzle
    {{{{442, 582}, {512, 620}, {470, 680}}}, 0xF5CFA0},
    {{{{442, 582}, {470, 680}, {330, 690}}}, 0xFBE3BF},
    {{{{470, 680}, {512, 620}, {512, 720}}}, 0xEFC088},
    {{{{330, 690}, {470, 680}, {468, 722}}}, 0xF6DAB0},
    {{{{194, 734}, {330, 690}, {446, 816}}}, 0xF1C389},
    {{{{330, 690}, {468, 722}, {446, 816}}}, 0xFCEACB},
    {{{{468, 722}, {512, 760}, {446, 816}}}, 0xE9B57C},
    {{{{446, 816}, {512, 760}, {512, 838}}}, 0xD9A06A},
    {{{{122, 610}, {194, 734}, {160, 700}}}, 0x8E2E17},  // jaw shadow
    {{{{300, 300}, {340, 250}, {512, 230}}}, 0x9C2C15},
    {{{{340, 250}, {512, 150}, {512, 230}}}, 0xB5421E},  // crown
    {{{{195, 63}, {340, 250}, {300, 150}}}, 0x7E2A14},
    {{{{512, 720}, {468, 722}, {512, 760}}}, 0x5A3022},  // nose
    {{{{440, 700}, {468, 722}, {490, 706}}}, 0x381B1A},  // nostril shadow
    {{{{480, 735}, {500, 742}, {490, 706}}}, 0x371B1A},
    {{{{194, 734}, {446, 816}, {300, 800}}}, 0xEDB47A},  // chin
    {{{{300, 800}, {446, 816}, {420, 880}}}, 0xF0C795},
    {{{{420, 880}, {446, 816}, {512, 958}}}, 0xF7DDB4},
    {{{{194, 734}, {512, 958}, {446, 816}}}, 0xF5C986},
    {{{{446, 816}, {512, 958}, {512, 838}}}, 0xF9E5B7},
};

// Triangle k lands at 2k and its mirror image at 2k + 1, so both halves keep the same painting
// order.
constexpr std::array<Triangle, 82> mirrored() {
  std::array<Triangle, 82> out{};
  for (int k = 0; k < 41; ++k) {
    out[2 * k] = LEFT[k];
    Triangle m = LEFT[k];
    // The mirror axis is x = 512: 195 becomes 829, while 512 stays put, so the halves meet without
    // a gap. Mirroring also reverses the winding, which `contains` allows for.
    for (auto& p : m.vertices) p.x = 1024 - p.x;
    out[2 * k + 1] = m;
  }
  return out;
}

// Halves away from zero, as std::lround does.
long rnd(double v) { return std::lround(v); }

// The sign tells on which side of the line from a to b the point lies; zero means on the line.
double cross(Point a, Point b, double px, double py) {
  return double(b.x - a.x) * (py - a.y) - double(b.y - a.y) * (px - a.x);
}

// A point is inside when the three signs don't conflict, whichever way the corners wind. Points on
// an edge count as inside, so triangles sharing an edge leave no crack between them.
bool contains(const Triangle& t, double x, double y) {
  bool neg = false, pos = false;
  for (int j = 0; j < 3; ++j) {
    const double c = cross(t.vertices[j], t.vertices[(j + 1) % 3], x, y);
    if (c < 0) neg = true;
    if (c > 0) pos = true;
  }
  return !(neg && pos);
}

}  // namespace

const std::array<Triangle, 82> TABLE = mirrored();

// The weights add up to 1, so the result runs from 0 to 255.
double luminance(uint32_t c) { return 0.299 * ((c >> 16) & 0xFF) + 0.587 * ((c >> 8) & 0xFF) + 0.114 * (c & 0xFF); }

std::vector<uint8_t> draw(uint32_t n, std::optional<Tint> tint) {
  std::vector<uint8_t> out(size_t(n) * n * 4, 0);
  if (n == 0) return out;

  // The table's bounds come to x 122 to 902 and y 63 to 958, a box of 780 by 895. Taking them from
  // the table keeps the emblem fitted when triangles change.
  float min_x = TABLE[0].vertices[0].x, max_x = min_x, min_y = TABLE[0].vertices[0].y, max_y = min_y;
  for (const auto& t : TABLE)
    for (const auto& p : t.vertices) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
  const double box_w = max_x - min_x, box_h = max_y - min_y;

  // Below 48 pixels, or with a tint, there is no tile and the emblem fills the picture. Otherwise
  // T is the tile's side and S the emblem's size: n = 64 gives a margin of 4, T = 56 and S =
  // 32.48.
  const bool tile = n >= 48 && !tint;
  double T = n, S = n;
  if (tile) {
    const long m = std::max(rnd(n / 16.0), 1L);
    T = double(n) - 2.0 * m;
    S = 0.58 * T;
  }
  // Pixels per table unit, set by the longer side so that the whole emblem fits.
  const double k = S / std::max(box_w, box_h);
  const double ox = (n - box_w * k) / 2, oy = (n - box_h * k) / 2;
  const double w = std::max(rnd(0.045 * T), 1L);
  const double half = n / 2.0;

  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      double sum[3] = {0, 0, 0};
      int covered = 0;
      // Sixteen samples per pixel on a 4 by 4 grid, at offsets 0.125, 0.375, 0.625 and 0.875,
      // smooth the edges.
      for (int i = 0; i < 16; ++i) {
        const double sx = x + ((i % 4) + 0.5) / 4, sy = y + ((i / 4) + 0.5) / 4;
        const double X = min_x + (sx - ox) / k, Y = min_y + (sy - oy) / k;
        const Triangle* hit = nullptr;
        // Walking from the back finds the topmost triangle first, so the search can stop there.
        for (auto it = TABLE.rbegin(); it != TABLE.rend(); ++it)
          if (contains(*it, X, Y)) {
            hit = &*it;
            break;
          }
        double r, g, b;
        if (hit && !tint) {
          r = (hit->colour >> 16) & 0xFF, g = (hit->colour >> 8) & 0xFF, b = hit->colour & 0xFF;
        } else if (hit && luminance(hit->colour) >= 45) {
          // The eye colour 0x371B19 has a luminance of about 35, below 45, so it is left out of
          // the silhouette; the nose at about 59 is filled.
          r = tint->red, g = tint->green, b = tint->blue;
        } else {
          // Nothing of the emblem here (or a dark hole in the silhouette).
          if (!tile) continue;
          // Distances from the centre fold the four quadrants into one, so a single corner test
          // draws all four brackets.
          const double dx = std::abs(sx - half), dy = std::abs(sy - half);
          const double outer = 0.39 * T, inner = 0.24 * T;
          const bool bracket =
              dx <= outer && dy <= outer && ((dx >= outer - w && dy >= inner) || (dx >= inner && dy >= outer - w));
          if (bracket) {
            r = 250, g = 247, b = 240;
          } else {
            // Signed distance to a rounded square with corner radius 0.22 T and half side 0.28 T +
            // 0.22 T = T / 2. Samples with a positive distance lie outside and stay transparent.
            const double qx = dx - 0.28 * T, qy = dy - 0.28 * T;
            const double d =
                std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 0.22 * T;
            if (d > 0) continue;
            r = 40, g = 42, b = 48;
          }
        }
        sum[0] += r, sum[1] += g, sum[2] += b;
        ++covered;
      }
      if (covered == 0) continue;
      uint8_t* px = &out[(size_t(y) * n + x) * 4];
      // Dividing by the covered samples, not by 16, keeps edge colours from darkening; alpha alone
      // carries the share. 4 of 16 samples give alpha 64.
      for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::min(rnd(sum[c] / covered), 255L));
      px[3] = uint8_t(rnd(covered / 16.0 * 255));
    }
  return out;
}

std::vector<uint8_t> draw_outlined(uint32_t n, Tint fill, Tint edge) {
  std::vector<uint8_t> out(size_t(n) * n * 4, 0);
  const uint32_t r = std::max<uint32_t>(1, uint32_t(rnd(n / 14.0)));
  // Holds for n up to 2, where r is 1. The picture stays transparent, and the unsigned subtraction
  // below cannot wrap.
  if (n <= 2 * r) return out;
  const uint32_t inner = n - 2 * r;
  // The body is smaller by r on each side, which leaves room for the ring. Passing a tint also
  // keeps the tile out.
  const std::vector<uint8_t> body = draw(inner, fill);
  // The body's coverage at (x, y) of the whole picture; 0 outside it.
  auto alpha = [&](int64_t x, int64_t y) -> uint8_t {
    x -= r, y -= r;
    if (x < 0 || y < 0 || x >= int64_t(inner) || y >= int64_t(inner)) return 0;
    return body[(size_t(y) * inner + size_t(x)) * 4 + 3];
  };
  // Signed, because negating the unsigned r would wrap.
  const int64_t reach = int64_t(r);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      // The edge: the body's coverage grown by a disc of radius r.
      uint8_t ring = 0;
      // The extra `reach` in the test rounds the disc out: with r = 2 the limit is 6, so offset
      // (2, 1) counts and (2, 2) does not. The work per pixel grows with the square of r.
      for (int64_t dy = -reach; dy <= reach; ++dy)
        for (int64_t dx = -reach; dx <= reach; ++dx)
          if (dx * dx + dy * dy <= reach * reach + reach)
            ring = std::max(ring, alpha(int64_t(x) + dx, int64_t(y) + dy));
      // The ring's soft outer edge is made twice as strong: a thin grey
      // line would stand out less on a light panel than the dark one it is.
      const double a_fill = alpha(x, y) / 255.0, a_edge = std::min(1.0, 2.0 * ring / 255.0);
      // The fill over the edge, straight alpha.
      const double a = a_fill + (1 - a_fill) * a_edge;
      uint8_t* px = &out[(size_t(y) * n + x) * 4];
      // Leaves the pixel transparent and avoids dividing by zero below.
      if (a <= 0) continue;
      const float f[3] = {fill.red, fill.green, fill.blue}, e[3] = {edge.red, edge.green, edge.blue};
      // Dividing by a undoes the alpha weighting. Half fill over a full edge gives a = 1 and an
      // even mix of both colours.
      for (int c = 0; c < 3; ++c)
        px[c] = uint8_t(std::clamp(std::lround((a_fill * f[c] + (1 - a_fill) * a_edge * e[c]) / a), 0L, 255L));
      px[3] = uint8_t(std::clamp(std::lround(a * 255), 0L, 255L));
    }
  return out;
}

// The largest centred square: 300 by 200 gives side 200 with offsets 50 and 0. An odd spare pixel
// falls to the right or the bottom.
Placement place(uint32_t width, uint32_t height) {
  const uint32_t side = std::min(width, height);
  return {side, (width - side) / 2, (height - side) / 2};
}

}  // namespace icon
