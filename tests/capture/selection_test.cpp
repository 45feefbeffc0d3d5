/*
 * Checks the arithmetic that turns a drag on a scaled monitor into pixels of a frozen picture, and
 * the cut made from the result. View points pass through a Frame, which holds the view size, the
 * picture size and the monitor, and come out as global pixels or as a picture rectangle. The crop
 * tests then take such a rectangle to a small synthetic picture whose colours encode each pixel's
 * place, so a shifted cut shows up as a wrong colour.
 */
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
  // Adding a half and rounding down would give -2 here, so negative halves need their own
  // treatment.
  EXPECT_EQ(selection::round_half_away(-2.5f), -3);
  EXPECT_EQ(selection::round_half_away(2.49f), 2);
  EXPECT_EQ(selection::round_half_away(-0.4f), 0);
}

// Each point is scaled by picture size over view size, rounded, then moved by the monitor's
// origin. Nothing is clamped: 1079.75 doubles to 2159.5 and rounds to 2160, one past the last row.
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

// A ViewRect holds its edges, a PixelRect a corner and a size. The edges are rounded first and
// then subtracted: 30.25 doubles to 60.5, rounds to 61, and 61 - 20 gives width 41.
TEST(Frame, ViewRectangleToPictureClampsAndRounds) {
  const Frame scaled{1920, 1080, 3840, 2160, {0, 0, 3840, 2160, 2}};
  EXPECT_EQ(scaled.to_pixels({10, 20, 30.25f, 40}), (PixelRect{20, 40, 41, 40}));
  EXPECT_EQ(scaled.to_pixels({-5, -5, 2000, 1100}), (PixelRect{0, 0, 3840, 2160}));
  const Frame plain{1920, 1080, 1920, 1080, {0, 0, 1920, 1080, 1}};
  // Rounding the height itself would give 2 (3.5 - 1.4 = 2.1); the rounded edges 1 and 4 give 3.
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

// The origin comes off before the division by the scale: (2120 - 1920) / 2 = 100 for the left
// edge, and (200 + 400) / 2 = 300 for the right.
TEST(Frame, GlobalRectangleToView) {
  const Frame f{1920, 1080, 3840, 2160, {1920, 0, 3840, 2160, 2}};
  EXPECT_EQ(f.to_view(1920 + 200, 100, 400, 60), (ViewRect{100, 50, 300, 80}));
}

// The drag may run in either direction and leave the view; its corners are sorted and each edge is
// limited, so 900 becomes 800 and -20 becomes 0.
TEST(Drag, RectangleIsNormalisedAndClampedToTheView) {
  EXPECT_EQ((selection::Drag{{300, 200}, {100, 50}}.view_rect(800, 600)), (ViewRect{100, 50, 300, 200}));
  EXPECT_EQ((selection::Drag{{-20, 500}, {900, 700}}.view_rect(800, 600)), (ViewRect{0, 500, 800, 600}));
}

// A frozen frame as the capture makes it: B,G,R,X words, each channel from
// the pixel's place, the fourth byte not 255.
QImage frame(int w, int h) {
  QImage f(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = f.scanLine(y) + x * 4;
      p[0] = static_cast<uint8_t>(x);      // blue
      p[1] = static_cast<uint8_t>(y);      // green
      p[2] = static_cast<uint8_t>(x + y);  // red
      p[3] = 7;                            // whatever the server left there
    }
  return f;
}

TEST(Crop, CutsTheRectangleOverTheFramesOwnBytesAsOpaquePixels) {
  QImage f = frame(10, 8);
  const uchar* bytes = f.constBits();
  auto r = selection::crop(f, {3, 2, 4, 5});
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), QSize(4, 5));
  EXPECT_TRUE(r->colorSpace().isValid());
  EXPECT_EQ(r->constBits(), bytes + 2 * f.bytesPerLine() + 3 * 4) << "nothing is copied";
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r->pixelColor(x, y), QColor(3 + x + 2 + y, 2 + y, 3 + x, 255));
  // A deep copy, taken while the frame is surely alive, to compare with once the test's own handle
  // is dropped.
  const QImage kept = r->copy();
  f = QImage();  // the crop holds the frame
  EXPECT_EQ(*r, kept);
  auto whole = selection::crop(frame(10, 8), {0, 0, 10, 8});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), QSize(10, 8));
}

TEST(Crop, AWriteToACropNeverReachesTheFrame) {
  const QImage f = frame(6, 6);
  // Must be a deep copy: a plain QImage copy shares its bytes and could compare equal even after a
  // stray write.
  const QImage before = f.copy();
  auto r = selection::crop(f, {1, 1, 3, 3});
  ASSERT_TRUE(r);
  r->fill(Qt::red);
  EXPECT_EQ(f, before);
}

TEST(Crop, RefusesRectanglesOutsideThePicture) {
  const QImage f = frame(10, 8);
  // In a 10 by 8 picture, 8 + 3 = 11 passes the right edge and 6 + 3 = 9 the bottom one. Empty
  // sizes are refused too, as are starts far outside.
  const PixelRect outside[] = {
      {8, 0, 3, 1}, {0, 6, 1, 3}, {0, 0, 0, 4}, {0, 0, 4, 0}, {0xFFFFFFF0u, 0, 0x20, 1}, {0, 0xFFFFFFF0u, 1, 0x20}};
  for (const PixelRect& r : outside) EXPECT_FALSE(selection::crop(f, r)) << r.x << "," << r.y;
  EXPECT_FALSE(selection::crop(QImage(), {0, 0, 1, 1}));
  EXPECT_FALSE(selection::crop(QImage(4, 4, QImage::Format_RGB888), {0, 0, 1, 1})) << "not 4 bytes a pixel";
}

}  // namespace
