// The app emblem: a fox head of flat triangles, rasterised by the app itself.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/point.h"

namespace icon {

using Point = base::Point;

struct Triangle {
  std::array<Point, 3> vertices;
  uint32_t colour;  // 0x00RRGGBB
};

// A single colour for the silhouette, each channel on the 0-255 scale.
struct Tint {
  float red, green, blue;
};

// The emblem in painting order (later entries on top), in a 1024-unit design
// space with y growing downwards. Entry 2k + 1 is entry 2k mirrored about x = 512.
extern const std::array<Triangle, 82> TABLE;

// Luminance of a 0x00RRGGBB colour (0.299 R + 0.587 G + 0.114 B).
double luminance(uint32_t colour);

// n x n pixels, row by row from the top-left, each red, green, blue, alpha
// with straight alpha. Without a tint, from 48 px up the emblem sits on a dark
// rounded tile with light corner brackets.
std::vector<uint8_t> draw(uint32_t n, std::optional<Tint> tint = std::nullopt);

// The silhouette in `fill` ringed by an `edge` line about n / 14 pixels wide
// (at least one), the whole within n x n pixels: it stands out on a light
// panel by its edge and on a dark one by its fill.
std::vector<uint8_t> draw_outlined(uint32_t n, Tint fill, Tint edge);

// Where a square emblem goes in a slot of `width` x `height` pixels: as large
// as fits whole, centred (an odd pixel left over goes after it).
struct Placement {
  uint32_t side = 0;
  uint32_t x = 0, y = 0;
  bool operator==(const Placement&) const = default;
};
Placement place(uint32_t width, uint32_t height);

}  // namespace icon
