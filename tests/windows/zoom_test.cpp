// The picture pane's zoom arithmetic against the sequences users see.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "windows/zoom.h"

namespace {

using zoom::Point;
using zoom::Size;
using zoom::Step;
using zoom::Zoom;

constexpr Size PANE{800, 600};

// The percentages shown after each of `steps` from fitted.
std::vector<int> walk(Size natural, double sf, std::optional<Zoom> start, Step step, int steps, int* unchanged) {
  std::vector<int> shown;
  std::optional<Zoom> z = start;
  for (int i = 0; i < steps; ++i) {
    auto out = zoom::zoom_to(z, step, std::nullopt, PANE, natural, sf);
    if (!out.changed) ++*unchanged;
    z = out.zoom;
    shown.push_back(zoom::percent(z, PANE, natural, sf));
  }
  return shown;
}

TEST(Zoom, StepsLandOnFittedAndActualPixels) {
  struct Case {
    Size natural;
    Step step;
    int steps;
    std::optional<double> start;  // a zoomed scale to start from, else fitted
    std::vector<int> shown;
    int unchanged;
  };
  const Case cases[] = {
      {{3200, 2000},
       Step::In,
       15,
       std::nullopt,
       {63, 78, 98, 100, 125, 156, 195, 244, 305, 381, 477, 596, 745, 800, 800},
       1},
      {{3200, 2000}, Step::Out, 4, 0.5, {80, 64, 51, 50}, 0},
      {{200, 100}, Step::Out, 5, std::nullopt, {160, 128, 102, 100, 100}, 1},
  };
  for (const Case& c : cases) {
    int unchanged = 0;
    std::optional<Zoom> start;
    if (c.start) start = Zoom{c.natural.width / 2, c.natural.height / 2, *c.start};
    EXPECT_EQ(walk(c.natural, 2, start, c.step, c.steps, &unchanged), c.shown) << c.natural.width;
    EXPECT_EQ(unchanged, c.unchanged) << c.natural.width;
  }
  // Back at the fit the zoom is gone: fitted again.
  std::optional<Zoom> z = Zoom{1600, 1000, 0.256};
  auto out = zoom::zoom_to(z, Step::Out, std::nullopt, PANE, {3200, 2000}, 2);
  EXPECT_TRUE(out.changed);
  EXPECT_FALSE(out.zoom);
  EXPECT_EQ(zoom::percent(std::nullopt, PANE, {3200, 2000}, 2), 50);
  EXPECT_EQ(zoom::percent(std::nullopt, PANE, {200, 100}, 2), 200);
}

TEST(Zoom, ScrollFactorAndItsBounds) {
  const Size natural{3200, 2000};
  const double fit = 0.25;
  struct Case {
    double pixel_dy, angle_dy, factor;
  };
  const Case cases[] = {
      {0, 120, std::pow(1.2, 1.0 / 3)},  // one wheel line
      {0, 360, 1.2},                     // three lines
      {60, 0, 1.2},                      // 60 px of trackpad
      {0, 120 * 30, std::pow(1.2, 4)},   // never more than 1.2^4 in one event
      {600, 120, std::pow(1.2, 4)},      // the pixel delta wins
  };
  for (const Case& c : cases) {
    const double lines = zoom::scroll_amount(c.pixel_dy, c.angle_dy);
    auto out = zoom::zoom_to(std::nullopt, Step::Factor, Point{400, 300}, PANE, natural, 1, lines);
    ASSERT_TRUE(out.zoom);
    EXPECT_NEAR(out.zoom->scale, fit * c.factor, 1e-9) << c.pixel_dy << " " << c.angle_dy;
  }
  // Wheel down from just above the fit lands on fitted.
  auto back = zoom::zoom_to(Zoom{1600, 1000, fit * 1.004}, Step::Factor, Point{1, 1}, PANE, natural, 1,
                            zoom::scroll_amount(0, -120));
  EXPECT_FALSE(back.zoom);
}

TEST(Zoom, AnchorStaysUnderTheCursorUnlessClamped) {
  const Size natural{3200, 2000};
  // Double click at (500, 350) zooms to 100 % (sf 2: scale 0.5) keeping that picture point.
  const Point at{500, 350};
  const auto before = zoom::placed(Zoom{1600, 1000, 0.25}, PANE, natural);
  const Point q{(at.x - before.x) / 0.25, (at.y - before.y) / 0.25};
  auto out = zoom::toggle(std::nullopt, at, PANE, natural, 2);
  ASSERT_TRUE(out.zoom);
  EXPECT_DOUBLE_EQ(out.zoom->scale, 0.5);
  const auto after = zoom::placed(*out.zoom, PANE, natural);
  EXPECT_NEAR(after.x + q.x * 0.5, at.x, 1e-9);
  EXPECT_NEAR(after.y + q.y * 0.5, at.y, 1e-9);
  // Toggling again fits; a picture whose actual size is its fit does nothing.
  EXPECT_FALSE(zoom::toggle(out.zoom, at, PANE, natural, 2).zoom);
  EXPECT_FALSE(zoom::toggle(std::nullopt, at, PANE, {800, 600}, 1).changed);
  // Smaller than the pane at 100 %: centred.
  auto small = zoom::toggle(std::nullopt, Point{10, 10}, PANE, {200, 100}, 2);
  ASSERT_TRUE(small.zoom);
  EXPECT_EQ(zoom::placed(*small.zoom, PANE, {200, 100}), (Point{350, 275}));
}

TEST(Zoom, PanFollowsTheMouseAndStopsAtTheEdges) {
  const Size natural{3200, 2000};
  const Zoom z{1600, 1000, 0.5};  // 1600 x 1000 shown in 800 x 600
  auto moved = zoom::pan(z, z, Point{100, 40}, PANE, natural);
  ASSERT_TRUE(moved.zoom);
  EXPECT_EQ(*moved.zoom, (Zoom{1400, 920, 0.5}));
  // Far to the right: the picture's left edge stays at the pane's.
  auto edge = zoom::pan(z, z, Point{5000, -5000}, PANE, natural);
  EXPECT_EQ(zoom::placed(*edge.zoom, PANE, natural), (Point{0, 600 - 1000}));
  // Fitted: nothing moves.
  EXPECT_FALSE(zoom::pan(std::nullopt, z, Point{10, 10}, PANE, natural).changed);
  // An axis where the picture is smaller stays centred.
  auto narrow = zoom::pan(Zoom{100, 1000, 0.5}, Zoom{100, 1000, 0.5}, Point{50, 0}, PANE, {200, 2000});
  EXPECT_DOUBLE_EQ(zoom::placed(*narrow.zoom, PANE, {200, 2000}).x, 350);
}

}  // namespace
