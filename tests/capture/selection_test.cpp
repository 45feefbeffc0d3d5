#include "capture/selection.h"
#include <QColorSpace>

#include <gtest/gtest.h>
#include <vector>

namespace {

using selection::Frame;
using selection::PixelRect;
using selection::ViewRect;

TEST(Rounding, HalvesGoAwayFromZero) {
  EXPECT_EQ(selection::round_half_away(2.5f), 3);
  EXPECT_EQ(selection::round_half_away(-2.5f), -3);
  EXPECT_EQ(selection::round_half_away(2.49f), 2);
  EXPECT_EQ(selection::round_half_away(-0.4f), 0);
}

TEST(Frame, ViewPointsToGlobalPixels) {
  struct Case {
    Frame f;
    float px, py;
    int32_t x, y;
  };
  const targets::Monitor second{1920, 0, 3840, 2160, 2.0f};
  const Case cases[] = {
      {{1920, 1080, 1920, 1080, {0, 0, 1920, 1080, 1}}, 10, 20, 10, 20},
      {{1920, 1080, 3840, 2160, second}, 100.25f, 0.25f, 1920 + 201, 1},  // 200.5 and 0.5 round up
      {{1920, 1080, 3840, 2160, second}, 0, 1079.75f, 1920, 2160 - 1 + 1},
      {{800, 600, 800, 600, {-800, 100, 800, 600, 1}}, 5, 5, -795, 105},
  };
  for (const Case& c : cases) {
    int32_t x = 0, y = 0;
    c.f.to_global({c.px, c.py}, x, y);
    EXPECT_EQ(x, c.x) << c.px;
    EXPECT_EQ(y, c.y) << c.py;
  }
}

TEST(Frame, ViewRectangleToPictureClampsAndRounds) {
  const Frame scaled{1920, 1080, 3840, 2160, {0, 0, 3840, 2160, 2}};
  EXPECT_EQ(scaled.to_pixels({10, 20, 30.25f, 40}), (PixelRect{20, 40, 41, 40}));
  EXPECT_EQ(scaled.to_pixels({-5, -5, 2000, 1100}), (PixelRect{0, 0, 3840, 2160}));
  const Frame plain{1920, 1080, 1920, 1080, {0, 0, 1920, 1080, 1}};
  EXPECT_EQ(plain.to_pixels({1.5f, 1.4f, 4.5f, 3.5f}), (PixelRect{2, 1, 3, 3}));
}

TEST(Frame, HalfPointsAtScaleTwoAreOddPixels) {
  const Frame scaled{1920, 1080, 3840, 2160, {0, 0, 3840, 2160, 2}};
  struct Case {
    ViewRect view;
    PixelRect want;
  };
  const Case cases[] = {
      {{1350.5f, 495.5f, 1400.5f, 525.5f}, {2701, 991, 100, 60}},
      {{0.5f, 0.5f, 2.0f, 2.0f}, {1, 1, 3, 3}},
      {{1919.5f, 1079.5f, 1920, 1080}, {3839, 2159, 1, 1}},
      {{500.5f, 1.5f, 700, 251}, {1001, 3, 399, 499}},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled.to_pixels(c.view), c.want) << c.view.left << "," << c.view.top;
}

TEST(Frame, GlobalRectangleToView) {
  const Frame f{1920, 1080, 3840, 2160, {1920, 0, 3840, 2160, 2}};
  EXPECT_EQ(f.to_view(1920 + 200, 100, 400, 60), (ViewRect{100, 50, 300, 80}));
}

TEST(Drag, RectangleIsNormalisedAndClampedToTheView) {
  EXPECT_EQ((selection::Drag{{300, 200}, {100, 50}}.view_rect(800, 600)), (ViewRect{100, 50, 300, 200}));
  EXPECT_EQ((selection::Drag{{-20, 500}, {900, 700}}.view_rect(800, 600)), (ViewRect{0, 500, 800, 600}));
}

std::vector<uint8_t> bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &b[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);      // blue
      p[1] = static_cast<uint8_t>(y);      // green
      p[2] = static_cast<uint8_t>(x + y);  // red
      p[3] = 7;                            // whatever the server left there
    }
  return b;
}

TEST(Crop, CutsTheRectangleAsRgbaWithFullAlpha) {
  const auto bytes = bgra(10, 8);
  auto r = selection::crop_bgra(bytes, 10, {3, 2, 4, 5});
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), QSize(4, 5));
  EXPECT_EQ(r->format(), QImage::Format_RGBA8888);
  EXPECT_TRUE(r->colorSpace().isValid());
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t* p = r->constScanLine(y) + x * 4;
      EXPECT_EQ(p[0], 3 + x + 2 + y);
      EXPECT_EQ(p[1], 2 + y);
      EXPECT_EQ(p[2], 3 + x);
      EXPECT_EQ(p[3], 255);
    }
  auto whole = selection::crop_bgra(bytes, 10, {0, 0, 10, 8});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), QSize(10, 8));
}

TEST(Crop, RefusesRectanglesOutsideThePicture) {
  const auto bytes = bgra(10, 8);
  const PixelRect outside[] = {
      {8, 0, 3, 1}, {0, 6, 1, 3}, {0, 0, 0, 4}, {0, 0, 4, 0}, {0xFFFFFFF0u, 0, 0x20, 1}, {0, 0xFFFFFFF0u, 1, 0x20}};
  for (const PixelRect& r : outside) EXPECT_FALSE(selection::crop_bgra(bytes, 10, r)) << r.x << "," << r.y;
  // A buffer shorter than its claimed width: the rows are counted from the bytes.
  EXPECT_FALSE(selection::crop_bgra(std::span(bytes).first(10 * 4 * 3), 10, {0, 0, 10, 4}));
  EXPECT_FALSE(selection::crop_bgra(bytes, 0, {0, 0, 1, 1}));
}

}  // namespace

TEST(Crop, APictureOver32MiBReusesTheBufferOnceTheLastOneIsGone) {
  // 3000 x 3000 BGRA: 36 MB, over the heap's own reuse limit.
  const uint32_t side = 3000;
  std::vector<uint8_t> frame(size_t{side} * side * 4, 0x40);
  const selection::PixelRect all{0, 0, side, side};
  const uint8_t* first = nullptr;
  {
    auto a = selection::crop_bgra(frame, side, all);
    ASSERT_TRUE(a);
    first = a->constBits();
    auto b = selection::crop_bgra(frame, side, all);  // while the first lives: another buffer
    ASSERT_TRUE(b);
    EXPECT_NE(b->constBits(), first);
    EXPECT_EQ(b->pixelColor(2999, 2999), QColor(0x40, 0x40, 0x40, 255));
  }
  auto again = selection::crop_bgra(frame, side, all);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->constBits(), first);
  EXPECT_EQ(again->pixelColor(0, 0), QColor(0x40, 0x40, 0x40, 255));
}

namespace {

// Every byte distinct enough that a swapped or shifted channel shows.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  for (auto& v : b) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

}  // namespace

TEST(Crop, ConversionMatchesAPixelByPixelReference) {
  struct Case {
    uint32_t step, rows;
    PixelRect rect;
  };
  // Widths around the vector lengths, odd offsets and strides, one row and one column.
  const Case cases[] = {
      {1, 1, {0, 0, 1, 1}},       {7, 3, {0, 0, 7, 3}},     {17, 5, {1, 1, 15, 3}},
      {33, 4, {3, 0, 29, 4}},     {64, 2, {0, 1, 64, 1}},   {101, 9, {37, 2, 63, 7}},
      {1919, 3, {1, 0, 1917, 3}}, {40, 40, {39, 0, 1, 40}}, {9, 9, {4, 4, 5, 5}},
  };
  for (const Case& c : cases) {
    const auto bytes = noise(size_t{c.step} * c.rows * 4, c.step * 31 + c.rows);
    auto r = selection::crop_bgra(bytes, c.step, c.rect);
    ASSERT_TRUE(r) << c.step;
    ASSERT_EQ(r->size(), QSize(static_cast<int>(c.rect.width), static_cast<int>(c.rect.height)));
    int wrong = 0;
    for (uint32_t y = 0; y < c.rect.height; ++y)
      for (uint32_t x = 0; x < c.rect.width; ++x) {
        const uint8_t* s = &bytes[((size_t{c.rect.y} + y) * c.step + c.rect.x + x) * 4];
        const uint8_t* d = r->constScanLine(static_cast<int>(y)) + size_t{x} * 4;
        wrong += d[0] != s[2] || d[1] != s[1] || d[2] != s[0] || d[3] != 255;
      }
    EXPECT_EQ(wrong, 0) << "step " << c.step << " rect " << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x"
                        << c.rect.height;
  }
}

TEST(Crop, TheReservedBufferIsLentToOnePictureAtATime) {
  selection::reserve_crop(64 * 64 * 4);
  const auto dark = noise(64 * 64 * 4, 1), light = noise(64 * 64 * 4, 2);
  const selection::PixelRect all{0, 0, 64, 64};
  auto a = selection::crop_bgra(dark, 64, all);
  ASSERT_TRUE(a);
  const QImage kept = a->copy();
  auto b = selection::crop_bgra(light, 64, all);  // while the first is held: never its memory
  ASSERT_TRUE(b);
  EXPECT_NE(b->constBits(), a->constBits());
  EXPECT_EQ(*a, kept);
  const uint8_t* lent = a->constBits();
  *a = QImage();
  auto c = selection::crop_bgra(light, 64, {1, 1, 20, 20});  // a smaller crop reuses it once it is back
  ASSERT_TRUE(c);
  EXPECT_EQ(c->constBits(), lent);
}
