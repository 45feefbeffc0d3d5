/*
 * Checks how a requested rectangle becomes the part that is read: the monitor holding its top-left
 * pixel is found, and the rectangle is cut to that monitor. region_on takes the monitor list as an
 * argument, so the table needs no display; grab_rect is called only with empty rectangles.
 */
#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "capture/capture.h"

namespace {

using capture::imp::RawMonitor;
using targets::Monitor;

// Two 1920x1080 monitors: the main one at the origin and one to its left.
const std::vector<RawMonitor> TWO = {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};

struct Case {
  const char* what;
  Monitor rect;
  std::optional<RawMonitor> read;  // nothing: no monitor holds the top-left pixel
};

TEST(GrabRect, ReadsTheRectangleCutToTheMonitorOfItsTopLeftPixel) {
  // Right and bottom edges are exclusive: x = 1919 is on the main monitor, 1920 is not. From x =
  // -100 the left monitor has 100 columns left, so a width of 300 becomes 100. From (1800, 1000)
  // there remain 1920 - 1800 = 120 by 1080 - 1000 = 80. The huge sides do not fit a signed 32-bit
  // integer and must still be cut correctly.
  const Case cases[] = {
      {"inside the main monitor", {10, 20, 300, 200, 1}, RawMonitor{10, 20, 300, 200}},
      {"the whole main monitor", {0, 0, 1920, 1080, 1}, RawMonitor{0, 0, 1920, 1080}},
      {"the last pixel", {1919, 1079, 1, 1, 1}, RawMonitor{1919, 1079, 1, 1}},
      {"inside the left monitor", {-1900, 5, 100, 50, 1}, RawMonitor{-1900, 5, 100, 50}},
      {"across both, from the left one", {-100, 10, 300, 40, 1}, RawMonitor{-100, 10, 100, 40}},
      {"past the bottom right", {1800, 1000, 500, 500, 1}, RawMonitor{1800, 1000, 120, 80}},
      {"huge, from the origin", {0, 0, 4000000000u, 4000000000u, 1}, RawMonitor{0, 0, 1920, 1080}},
      {"right of every monitor", {1920, 0, 10, 10, 1}, std::nullopt},
      {"below every monitor", {0, 1080, 10, 10, 1}, std::nullopt},
      {"left of every monitor, reaching onto one", {-1930, 0, 100, 10, 1}, std::nullopt},
      {"above every monitor, reaching onto one", {5, -5, 10, 10, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = capture::imp::region_on(c.rect, TWO);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->x, c.read->x);
      EXPECT_EQ(r->y, c.read->y);
      EXPECT_EQ(r->width, c.read->width);
      EXPECT_EQ(r->height, c.read->height);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().outer(), "finding the monitor");
      EXPECT_EQ(r.error().root(), "no monitor at that point");
    }
  }
}

TEST(GrabRect, AnEmptyRectangleFailsBeforeTheDisplayIsAsked) {
  // One side of zero is enough to be refused, whichever side it is.
  for (const Monitor rect : {Monitor{0, 0, 0, 10, 1}, Monitor{0, 0, 10, 0, 1}}) {
    auto r = capture::grab_rect(rect);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "an empty rectangle");
  }
}

}  // namespace
