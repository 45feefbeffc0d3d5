#include "services/desktop.h"

#include <QWidget>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using desktop::ClientWindow;
using desktop::Display;

TEST(DesktopGeometry, RoundingIsHalfAwayFromZeroAndClamped) {
  const std::pair<double, int32_t> cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4999, 2},
      {-0.5, -1},
      {1e12, std::numeric_limits<int32_t>::max()},
      {-1e12, std::numeric_limits<int32_t>::min()},
      {std::nan(""), 0},
  };
  for (auto [v, r] : cases) EXPECT_EQ(desktop::round_i32(v), r) << v;
}

TEST(DesktopGeometry, NearestDisplayIsTheOneHoldingThePointElseTheClosest) {
  // Two 1920x1080 screens side by side, the second at scale 2 (960 points wide).
  const std::vector<Display> ds = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 960, 540, 2.0}};
  EXPECT_EQ(desktop::nearest_display(ds, 100, 100), 0u);
  EXPECT_EQ(desktop::nearest_display(ds, 3000, 100), 1u);
  EXPECT_EQ(desktop::nearest_display(ds, 1920, 500), 1u);  // the shared edge is the second's left edge
  EXPECT_EQ(desktop::nearest_display(ds, 1919.5, 500), 0u);
  EXPECT_EQ(desktop::nearest_display(ds, 1920, 0), 1u);  // the second's origin
  // The same at scale 2 on both: each 960 points wide, origins in root pixels.
  const std::vector<Display> both = {{0, 0, 960, 540, 2.0}, {1920, 0, 960, 540, 2.0}};
  EXPECT_EQ(desktop::nearest_display(both, 1920, 0), 1u);
  EXPECT_EQ(desktop::nearest_display(both, 0, 0), 0u);
  EXPECT_EQ(desktop::nearest_display(both, 3840, 1080), 1u);  // past the far corner: the closer
  EXPECT_EQ(desktop::nearest_display(ds, 5000, 100), 1u);     // outside all: the closer
  EXPECT_EQ(desktop::nearest_display(ds, -50, 2000), 0u);
  const std::vector<Display> stacked = {{0, 0, 100, 100, 1.0}, {0, 200, 100, 100, 1.0}};
  EXPECT_EQ(desktop::nearest_display(stacked, 50, 150), 0u);  // equally far from both
  EXPECT_FALSE(desktop::nearest_display({}, 0, 0));
}

// The visible frame: each monitor less the panels' bands that reach into it,
// on two 1920x1080 monitors side by side (a 3840x1080 root) and on a
// 2560x1440 + 1920x1080 pair (a 4480x1440 root whose second monitor is short).
TEST(DesktopVisibleFrame, MonitorsLoseOnlyThePanelBandsOnThem) {
  using desktop::Strut;
  const QRect first(0, 0, 1920, 1080), second(1920, 0, 1920, 1080);
  const QRect big(0, 0, 2560, 1440), small(2560, 0, 1920, 1080);
  // A 32 px panel at the bottom of the first monitor only (trayer, partial).
  const auto bottom_of_first = *desktop::strut_of({0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1919}, {}, 3840, 1080);
  // The same panel as a strut with no span: a band along the whole edge.
  const auto bottom_whole = *desktop::strut_of({}, {0, 0, 0, 32}, 3840, 1080);
  // i3bar at the top of the second monitor.
  const auto top_of_second = *desktop::strut_of({0, 0, 20, 0, 0, 0, 0, 0, 1920, 3839, 0, 0}, {}, 3840, 1080);
  // A panel at the bottom of the short monitor: its band reaches from the
  // root's bottom past the monitor's bottom edge.
  const auto bottom_of_small = *desktop::strut_of({0, 0, 0, 392, 0, 0, 0, 0, 0, 0, 2560, 4479}, {}, 4480, 1440);
  // A left panel on the second monitor: its band covers all of the first.
  const auto left_of_second = *desktop::strut_of({1968, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0}, {}, 3840, 1080);
  // The partial form wins over the plain one.
  EXPECT_EQ(desktop::strut_of({0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1919}, {0, 0, 0, 99}, 3840, 1080), bottom_of_first);
  EXPECT_EQ(bottom_whole.bottom_to, 3839u);
  EXPECT_FALSE(desktop::strut_of({}, {}, 3840, 1080));
  EXPECT_FALSE(desktop::strut_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 3840, 1080));  // asks for nothing
  EXPECT_FALSE(desktop::strut_of({0, 0, 0}, {}, 3840, 1080));

  struct Case {
    const char* what;
    QRect monitor;
    std::vector<Strut> struts;
    uint32_t root_w, root_h;
    QRect frame;
  } cases[] = {
      {"no panel", first, {}, 3840, 1080, first},
      {"partial on the first: the first", first, {bottom_of_first}, 3840, 1080, {0, 0, 1920, 1048}},
      {"partial on the first: the second", second, {bottom_of_first}, 3840, 1080, second},
      {"whole-edge strut: the first", first, {bottom_whole}, 3840, 1080, {0, 0, 1920, 1048}},
      {"whole-edge strut: the second", second, {bottom_whole}, 3840, 1080, {1920, 0, 1920, 1048}},
      {"two panels", second, {bottom_of_first, top_of_second}, 3840, 1080, {1920, 20, 1920, 1060}},
      {"one monitor",
       {0, 0, 1920, 1080},
       {*desktop::strut_of({}, {0, 0, 0, 32}, 1920, 1080)},
       1920,
       1080,
       {0, 0, 1920, 1048}},
      {"short monitor", small, {bottom_of_small}, 4480, 1440, {2560, 0, 1920, 1048}},
      {"short monitor: the big one", big, {bottom_of_small}, 4480, 1440, big},
      {"band across the whole first", first, {left_of_second}, 3840, 1080, first},
      {"band across the whole first: the second", second, {left_of_second}, 3840, 1080, {1968, 0, 1872, 1080}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desktop::frame_less_struts(c.monitor, c.struts, c.root_w, c.root_h), c.frame) << c.what;
}

ClientWindow client(uint32_t id, const char* app, int32_t x, int32_t y, int32_t w, int32_t h) {
  ClientWindow c;
  c.id = id;
  c.pid = 1000 + id;
  c.app = app;
  c.title = std::string("title ") + app;
  c.viewable = true;
  c.x = x, c.y = y, c.width = w, c.height = h;
  return c;
}

TEST(DesktopWindowList, KeepsOnlyOtherProgramsOnScreenWindowsInOrder) {
  const std::vector<Display> ds = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 960, 540, 2.0}};
  std::vector<ClientWindow> cs;
  cs.push_back(client(1, "Front", 10, 10, 40, 40));  // exactly 40 points: kept
  cs.push_back(client(2, "Thin", 10, 10, 39, 400));
  cs.push_back(client(3, "Own", 0, 0, 800, 600));
  cs.back().pid = 77;  // this process
  cs.push_back(client(4, "OwnById", 0, 0, 800, 600));
  cs.push_back(client(5, "", 0, 0, 800, 600));
  cs.push_back(client(6, "Unmapped", 0, 0, 800, 600));
  cs.back().viewable = false;
  cs.push_back(client(7, "Minimised", 0, 0, 800, 600));
  cs.back().hidden = true;
  cs.push_back(client(8, "OtherDesk", 0, 0, 800, 600));
  cs.back().desktop = 1;
  cs.push_back(client(9, "AllDesks", 0, 0, 800, 600));
  cs.back().desktop = 0xFFFFFFFFu;
  cs.push_back(client(10, "Dock", 0, 0, 1920, 48));
  cs.back().kind = ClientWindow::Kind::Other;
  cs.push_back(client(11, "Dialog", 100, 100, 300, 200));
  cs.back().kind = ClientWindow::Kind::Dialog;
  cs.back().title.clear();
  cs.push_back(client(12, "HiDpiSmall", 2000, 10, 79, 200));  // 39.5 points on the 2x screen
  cs.push_back(client(13, "HiDpi", 2000, 10, 80, 80));
  cs.push_back(client(14, "NoPid", 5, 5, 100, 100));
  cs.back().pid.reset();

  const auto got = desktop::select_targets(cs, 0, 77, {4}, ds);
  std::vector<std::string> names;
  for (const auto& t : got) names.push_back(t.app);
  EXPECT_EQ(names, (std::vector<std::string>{"Front", "AllDesks", "Dialog", "HiDpi", "NoPid"}));
  EXPECT_EQ(got[0], (targets::WindowTarget{"Front", "title Front", 10, 10, 40, 40}));
  EXPECT_EQ(got[2].title, "");
  EXPECT_TRUE(desktop::select_targets(cs, 0, 77, {}, {}).empty());  // no display, no targets
}

TEST(DesktopWindowList, TitlesFromOtherClientsAreMadeSafe) {
  EXPECT_EQ(desktop::clean_title("Doc\x01one\nline\x7f"), "Doc one line");
  EXPECT_EQ(desktop::clean_title("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(desktop::clean_title(std::string(2000, 'a')).size(), 512u);
}

TEST(DesktopPointer, InsideTheFrameLeavingOutTheBottomInset) {
  // A 300x212 frame at (100, 50), rows 50 to 261; its bottom 16 rows (246
  // to 261) do not count.
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {
      {100, 51, true},    {399.9, 100, true}, {400, 100, false},
      {99.9, 100, false}, {200, 50, true},  // the top row counts
      {200, 49.5, false}, {200, 245, true},   {200, 245.5, true},
      {200, 246, false},  // the first row of the bottom strip does not
      {200, 261, false},  {200, 262, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desktop::inside_frame(100, 50, 300, 212, c.x, c.y, 16), c.inside) << c.x << "," << c.y;
  EXPECT_FALSE(desktop::pointer_is_over(nullptr, 0));
}

TEST(DesktopCorner, AreaSitsInTheBottomRightOfTheFrameAndWhollyOnTheScreen) {
  // The toast's window (340 x 62 + a 16-point strip) and the preview's (300 x 212 + 16).
  const desktop::CornerCard toast{340, 78, 14, -16, 16}, preview{300, 228, 14, -16, 16};
  const desktop::CornerCard raised{340, 78, 14, 220 - 16, 16};
  const QRect hd(0, 0, 1920, 1080);
  struct Case {
    const char* what;
    QRect frame, screen;
    double scale;
    desktop::CornerCard card;
    targets::Area area;
  };
  const Case cases[] = {
      {"under a 40-point top panel", {0, 40, 1920, 1040}, hd, 1, toast, {1566, 1080 - 14 + 16 - 78, 340, 78, 1}},
      {"raised 220 above the preview", {0, 40, 1920, 1040}, hd, 1, raised, {1566, 1004 - 220, 340, 78, 1}},
      {"no panel", hd, hd, 1, preview, {1606, 854, 300, 228, 1}},
      // A scale-2 screen whose root-pixel origin is 1920: points from there count double.
      {"scale 2 beside another",
       {1920, 0, 960, 540},
       {1920, 0, 960, 540},
       2,
       preview,
       {1920 + 2 * (960 - 14 - 300), 2 * (540 - 14 + 16 - 228), 600, 456, 2}},
      // Struts that leave the frame too small for the card: the screen's rectangle.
      {"10 px left at the right", {0, 0, 10, 1080}, hd, 1, preview, {1606, 854, 300, 228, 1}},
      {"1 px left at the bottom", {0, 0, 1920, 1}, hd, 1, preview, {1606, 854, 300, 228, 1}},
      {"1 px at the bottom, the toast", {0, 0, 1920, 1}, hd, 1, toast, {1566, 1004, 340, 78, 1}},
      {"just too narrow for the margins", {0, 0, 327, 1080}, hd, 1, preview, {1606, 854, 300, 228, 1}},
      {"just wide enough", {0, 0, 328, 1080}, hd, 1, preview, {14, 854, 300, 228, 1}},
      {"too short at scale 2",
       {1920, 0, 960, 100},
       {1920, 0, 960, 540},
       2,
       preview,
       {1920 + 2 * 646, 2 * (540 - 14 + 16 - 228), 600, 456, 2}},
      // Raised past the top of a short screen: its top edge holds it.
      {"raised past the top", {0, 0, 1920, 250}, {0, 0, 1920, 250}, 1, raised, {1566, 0, 340, 78, 1}},
      // Larger than the screen: its top-left corner on the screen's.
      {"larger than the screen", {100, 50, 200, 100}, {100, 50, 200, 100}, 1, preview, {100, 50, 300, 228, 1}},
  };
  for (const Case& c : cases) {
    const targets::Area a = desktop::corner_rect(c.frame, c.screen, c.scale, c.card);
    EXPECT_EQ(a, c.area) << c.what;
    // What shows of the card lies on the screen, in root pixels.
    const double left = c.screen.x(), top = c.screen.y();
    EXPECT_GE(a.x, left) << c.what;
    EXPECT_GE(a.y, top) << c.what;
    if (c.card.width <= c.screen.width()) {
      EXPECT_LE(a.x + a.width, left + c.screen.width() * c.scale) << c.what;
    }
    if (c.card.height - c.card.strip <= c.screen.height()) {
      EXPECT_LE(a.y + a.height - c.card.strip * c.scale, top + c.screen.height() * c.scale) << c.what;
    }
  }
  EXPECT_EQ(desktop::corner_rect(QRect(0, 0, 100, 100), QRect(0, 0, 100, 100), 1, {-5, -5, 0, 0, 0}).width, 0u);
}

TEST(DesktopWindows, FramesAreCentredInRootPixels) {
  // The frame is told in root pixels, the client area in points.
  struct Case {
    const char* what;
    QSize size;
    QMargins frame;  // left, top, right, bottom
    Display display;
    QPoint at;
  };
  const Case cases[] = {
      {"scale 1, openbox's frame", {1180, 780}, {1, 22, 1, 5}, {0, 0, 1920, 1080, 1}, {370, 159}},
      {"no frame", {1180, 780}, {}, {0, 0, 1920, 1080, 1}, {370, 150}},
      // 3840x2160 at scale 2: frame centre (1920, 1087.5) before, within a pixel now.
      {"scale 2", {1180, 780}, {1, 22, 1, 5}, {0, 0, 1920, 1080, 2}, {370, 154}},
      {"scale 2, a second screen's origin", {600, 400}, {1, 22, 1, 5}, {1920, 0, 960, 540, 2}, {1920 + 180, 74}},
      {"scale 1.5", {1000, 600}, {2, 30, 2, 2}, {0, 0, 1280, 720, 1.5}, {140, 69}},
  };
  for (const Case& c : cases) {
    const QPoint at = desktop::centred_client(c.size, c.frame, c.display);
    EXPECT_EQ(at, c.at) << c.what;
    // The frame's centre in root pixels lies within a pixel of the display's.
    const double s = c.display.scale;
    const double left = c.display.x + (at.x() - c.display.x) * s - c.frame.left();
    const double top = c.display.y + (at.y() - c.display.y) * s - c.frame.top();
    const double w = c.size.width() * s + c.frame.left() + c.frame.right();
    const double h = c.size.height() * s + c.frame.top() + c.frame.bottom();
    EXPECT_LE(std::abs(left + w / 2 - (c.display.x + c.display.width * s / 2)), 1.0) << c.what;
    EXPECT_LE(std::abs(top + h / 2 - (c.display.y + c.display.height * s / 2)), 1.0) << c.what;
  }
}

TEST(DesktopGeometry, PointsBecomeRootPixelsByTheScreenThatHoldsThem) {
  // Two 1920x1080 monitors at scale 2: Qt keeps the second's native origin.
  const std::vector<Display> two = {{0, 0, 960, 540, 2}, {1920, 0, 960, 540, 2}};
  const std::vector<Display> mixed = {{0, 0, 1920, 1080, 1}, {1920, 0, 960, 540, 2}};
  struct Case {
    const char* what;
    std::vector<Display> displays;
    QRect points, pixels;
  };
  const Case cases[] = {
      {"first screen", two, {940, 516, 24, 24}, {1880, 1032, 48, 48}},
      {"second screen's panel", two, {2857, 516, 24, 24}, {3794, 1032, 48, 48}},
      {"second screen at scale 2 beside one at 1", mixed, {2857, 516, 24, 24}, {3794, 1032, 48, 48}},
      {"first screen at scale 1", mixed, {1800, 1000, 24, 24}, {1800, 1000, 24, 24}},
      {"off every screen: the first says", two, {-10, -10, 5, 5}, {-20, -20, 10, 10}},
      {"no screens", {}, {5, 6, 7, 8}, {5, 6, 7, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop::to_root_pixels(c.points, c.displays), c.pixels) << c.what;
}

TEST(DesktopWindows, PlacedPreparedAndRevealed) {
  QWidget w;
  desktop::place(&w, {100, 200, 640, 480, 1.0f});
  EXPECT_EQ(w.geometry(), QRect(100, 200, 640, 480));
  desktop::place(&w, {10, 20, 64, 48, 0.0f});  // scale 0 counts as 0.1
  EXPECT_EQ(w.geometry(), QRect(100, 200, 640, 480));
  desktop::place(&w, {300, 100, 340, 78, 1.0f});
  desktop::prepare(&w);
  EXPECT_TRUE(w.isVisible());
  EXPECT_LE(w.geometry().right(), 0) << "a prepared window waits off-screen";
  EXPECT_TRUE(w.testAttribute(Qt::WA_TransparentForMouseEvents));
  desktop::place_later(&w, {400, 120, 340, 78, 1.0f})();  // placed while prepared
  EXPECT_LE(w.geometry().right(), 0);
  desktop::reveal(&w);
  EXPECT_EQ(w.geometry(), QRect(400, 120, 340, 78));
  EXPECT_FALSE(w.testAttribute(Qt::WA_TransparentForMouseEvents));
  // A step made for a window that is gone does nothing.
  auto later = [] {
    QWidget gone;
    return desktop::place_later(&gone, {0, 0, 10, 10, 1.0f});
  }();
  later();
}

}  // namespace
