/*
 * Checks the emblem's triangle table, the drawing made from it and its placement in a rectangle.
 * The table tests pin the geometry and colours in design coordinates, mirrored about x = 512. The
 * drawing tests render RGBA buffers at several sizes and read single pixels back, using one helper
 * that turns a design point into a pixel by repeating the expected layout arithmetic. A change to
 * the table's bounds or to the layout therefore has to be matched in that helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "services/icon.h"

namespace {

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

Pixel at(const std::vector<uint8_t>& buf, uint32_t n, uint32_t x, uint32_t y) {
  // Rows run top to bottom with four bytes per pixel. Nothing checks the range, so x and y must be
  // below n.
  const size_t i = (size_t(y) * n + x) * 4;
  return {buf[i], buf[i + 1], buf[i + 2], buf[i + 3]};
}

// The pixel that shows the design-space point (X, Y).
std::pair<uint32_t, uint32_t> pixel_over(double X, double Y, uint32_t n, bool tile) {
  // The tile's margin is a sixteenth of the size and at least one pixel: 3 at 48 px, 8 at 128 px.
  const double m = std::max(std::round(n / 16.0), 1.0);
  const double S = tile ? 0.58 * (n - 2 * m) : n;
  // The design box is 780 wide and 895 high, so height sets the scale and the narrower width is
  // centred. For (397, 552) at 128 px with a tile, S is 64.96, k about 0.0726, ox about 35.7 and
  // oy 31.52, which gives pixel (55, 67).
  const double k = S / 895.0, ox = (n - 780 * k) / 2, oy = (n - 895 * k) / 2;
  return {uint32_t(std::floor(ox + (X - 122) * k)), uint32_t(std::floor(oy + (Y - 63) * k))};
}

TEST(EmblemTable, HasMirroredPairsInsideTheBoxWithThreeDarkPairs) {
  const auto& t = icon::TABLE;
  float min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  std::set<uint32_t> colours;
  std::set<size_t> dark;
  // Entries come in pairs, left one first, so the table must have an even length.
  for (size_t i = 0; i < t.size(); i += 2) {
    const auto& left = t[i];
    const auto& right = t[i + 1];
    EXPECT_EQ(left.colour, right.colour) << "pair " << i / 2;
    colours.insert(left.colour);
    // Stores the index of the left entry, not the pair number, so the set checked below holds even
    // numbers.
    if (icon::luminance(left.colour) < 45) dark.insert(i);
    for (int v = 0; v < 3; ++v) {
      EXPECT_LE(left.vertices[v].x, 512) << "entry " << i;
      // Reflection about x = 512: a left vertex at 195 needs its partner at 829. A vertex on the
      // axis maps to itself.
      EXPECT_EQ(right.vertices[v].x, 1024 - left.vertices[v].x) << "entry " << i + 1;
      EXPECT_EQ(right.vertices[v].y, left.vertices[v].y) << "entry " << i + 1;
    }
    for (const auto* e : {&left, &right})
      for (const auto& p : e->vertices) {
        min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
      }
  }
  EXPECT_EQ(colours.size(), 41u);
  EXPECT_EQ(dark, (std::set<size_t>{32, 68, 70}));
  // These bounds are where pixel_over gets its numbers: 902 - 122 = 780 and 958 - 63 = 895.
  EXPECT_EQ(min_x, 122);
  EXPECT_EQ(max_x, 902);
  EXPECT_EQ(min_y, 63);
  EXPECT_EQ(max_y, 958);
}

TEST(EmblemTable, KeepsTheFixedEntries) {
  struct Fixed {
    size_t entry;
    std::array<icon::Point, 3> v;
    uint32_t colour;
  };
  // Only left entries are listed; the pair test above already ties each right entry to its left
  // one.
  const Fixed fixed[] = {
      {0, {{{195, 63}, {160, 210}, {194, 438}}}, 0xB9381A},   {32, {{{385, 514}, {364, 560}, {442, 582}}}, 0x371B19},
      {34, {{{194, 438}, {122, 610}, {268, 582}}}, 0xDB5D2E}, {66, {{{512, 720}, {468, 722}, {512, 760}}}, 0x5A3022},
      {78, {{{194, 734}, {512, 958}, {446, 816}}}, 0xF5C986}, {80, {{{446, 816}, {512, 958}, {512, 838}}}, 0xF9E5B7},
  };
  for (const auto& f : fixed) {
    const auto& e = icon::TABLE[f.entry];
    EXPECT_EQ(e.colour, f.colour) << f.entry;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(e.vertices[i].x, f.v[i].x) << f.entry;
      EXPECT_EQ(e.vertices[i].y, f.v[i].y) << f.entry;
    }
  }
  EXPECT_EQ(icon::TABLE[71].colour, 0x371B1Au);
  EXPECT_EQ(icon::TABLE[69].colour, 0x381B1Au);
}

TEST(EmblemDraw, BufferSizeAndEmptySizes) {
  EXPECT_TRUE(icon::draw(0).empty());
  // 47 and 48 lie on either side of the size at which the tile appears; the buffer length follows
  // the same formula for both.
  for (uint32_t n : {1u, 16u, 47u, 48u}) EXPECT_EQ(icon::draw(n).size(), size_t(n) * n * 4) << n;
}

TEST(EmblemDraw, TileOnlyFrom48PxWithoutTint) {
  // 47 px: transparent background.
  EXPECT_EQ(at(icon::draw(47), 47, 0, 23), (Pixel{0, 0, 0, 0}));
  // 48 px: m = 3, T = 42; the tile fills its top edge and a bracket arm sits
  // 15.5 px left and 12 px up of the centre (w = 2).
  const auto tiled = icon::draw(48);
  EXPECT_EQ(at(tiled, 48, 24, 4), (Pixel{40, 42, 48, 255}));
  EXPECT_EQ(at(tiled, 48, 8, 12), (Pixel{250, 247, 240, 255}));
  EXPECT_EQ(at(tiled, 48, 0, 0).a, 0);
  // A tint never gets a tile, whatever the size.
  const auto tinted = icon::draw(64, icon::Tint{24, 24, 27});
  EXPECT_EQ(at(tinted, 64, 0, 0).a, 0);
  EXPECT_EQ(at(tinted, 64, 32, 1).a, 0);
}

TEST(EmblemDraw, InsideATriangleItsColourAndTheTintedSilhouetteHasHoles) {
  const uint32_t n = 128;
  // The centre of the left eye, one of the dark pairs.
  const auto [ex, ey] = pixel_over(397, 552, n, true);
  EXPECT_EQ(at(icon::draw(n), n, ex, ey), (Pixel{0x37, 0x1B, 0x19, 255}));
  const auto tinted = icon::draw(n, icon::Tint{255, 255, 255});
  // A tinted drawing has no tile and fills the full height, so the same design point moves from
  // pixel (55, 67) to (47, 69).
  const auto [tx, ty] = pixel_over(397, 552, n, false);
  EXPECT_EQ(at(tinted, n, tx, ty).a, 0);
  // Everything painted in the silhouette is the tint.
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const Pixel p = at(tinted, n, x, y);
      if (p.a > 0) {
        // Alpha is zeroed on both sides so that partly covered edge pixels are compared by colour
        // alone. They must carry the full tint, not one darkened by their alpha.
        ASSERT_EQ((Pixel{p.r, p.g, p.b, 0}), (Pixel{255, 255, 255, 0})) << x << "," << y;
      }
    }
  // Forehead, well inside one triangle.
  const auto [fx, fy] = pixel_over(470, 330, n, false);
  EXPECT_EQ(at(tinted, n, fx, fy), (Pixel{255, 255, 255, 255}));
}

TEST(EmblemDraw, MirrorSymmetric) {
  for (uint32_t n : {16u, 33u, 48u, 64u}) {
    const auto buf = icon::draw(n);
    size_t differing = 0;
    for (uint32_t y = 0; y < n; ++y)
      for (uint32_t x = 0; x < n; ++x) {
        // With an odd size the middle column is its own mirror: at 33 px, x = 16 maps to 16.
        const Pixel a = at(buf, n, x, y), b = at(buf, n, n - 1 - x, y);
        if (a == b) continue;
        ++differing;
        EXPECT_LE(std::abs(a.a - b.a), 32) << n << ": " << x << "," << y;
      }
    // Edges may differ slightly. Each mismatch is counted from both sides, so the limit of 2 at 16
    // px (256 / 100, rounded down) permits one mirrored pair.
    EXPECT_LE(differing, size_t(n) * n / 100) << n;
  }
}

}  // namespace

TEST(EmblemPlace, AsLargeAsFitsAndCentred) {
  EXPECT_EQ(icon::place(22, 22), (icon::Placement{22, 0, 0}));
  EXPECT_EQ(icon::place(44, 22), (icon::Placement{22, 11, 0}));
  // The side is the smaller dimension and the offset is half the remainder, rounded down: (31 -
  // 24) / 2 gives 3. A zero width yields size 0 but still centres vertically.
  EXPECT_EQ(icon::place(24, 31), (icon::Placement{24, 0, 3}));
  EXPECT_EQ(icon::place(0, 10), (icon::Placement{0, 0, 5}));
}
