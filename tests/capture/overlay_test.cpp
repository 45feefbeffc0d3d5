/*
 * Checks the overlay in two layers. The plain functions turn a pointer position or a drag into a
 * window name and a rectangle, from a window list ordered front to back, with no view at all. The
 * later tests send key and mouse events to a real view on a hand-made session and collect what
 * arrives at the sink. The sink and the session are global and refer to test objects, so they are
 * reset before those objects go away.
 */
#include "capture/overlay.h"

#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include "base/ui.h"
#include "capture/output.h"
#include "support/temp_home.h"

namespace {

using overlay::Chosen;
using overlay::Hovered;
using selection::Frame;
using targets::WindowTarget;

const targets::Monitor MAIN{0, 0, 1920, 1080, 1};
// View, picture and monitor have the same size, so view points, picture pixels and global
// positions are the same numbers.
const Frame PLAIN{1920, 1080, 1920, 1080, MAIN};

TEST(TargetAt, FirstContainingWindowClippedToTheMonitor) {
  const std::vector<WindowTarget> list = {
      {"front", "a", 100, 100, 200, 100},
      {"back", "b", 0, 0, 1000, 1000},
      {"past-edge", "c", 1800, 900, 400, 400},
      {"elsewhere", "d", 1900, -500, 100, 400},  // off the monitor above, containing no point on it
  };
  struct Case {
    int32_t x, y;
    Hovered want;
  };
  // (150, 150) lies in both front and back, and the first in the list wins; (99, 150) is one pixel
  // left of front. The window past the edge is cut to 1920 - 1800 = 120 by 1080 - 900 = 180.
  // (1500, 50) is in no window, so the whole monitor is the target.
  const Case cases[] = {
      {150, 150, {"front", "a", 100, 100, 200, 100}},
      {99, 150, {"back", "b", 0, 0, 1000, 1000}},
      {1850, 1000, {"past-edge", "c", 1800, 900, 120, 180}},
      {1500, 50, {"Desktop", "", 0, 0, 1920, 1080}},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay::target_at(list, PLAIN, c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(TargetAt, AWindowThatClipsToNothingGivesTheDesktopNotOneBehindIt) {
  // A second monitor to the right; the front window lies wholly on the first.
  const targets::Monitor right{1920, 0, 1920, 1080, 1};
  const Frame f{1920, 1080, 1920, 1080, right};
  const std::vector<WindowTarget> list = {{"front", "", 0, 0, 1920, 1080}, {"back", "", 0, 0, 3840, 1080}};
  // A point outside the monitor (the pointer may be anywhere) inside the front window.
  EXPECT_EQ(overlay::target_at(list, f, 100, 100), (Hovered{"Desktop", "", 1920, 0, 1920, 1080}));
}

TEST(ClickAt, WindowPartOnThisMonitorInPicturePixels) {
  const targets::Monitor second{1920, 0, 3840, 2160, 2};
  const Frame f{1920, 1080, 3840, 2160, second};
  const std::vector<WindowTarget> list = {{"term", "shell", 1000, 100, 1200, 600}};
  // View point (50, 100) is global (1920 + 100, 200): inside the window.
  EXPECT_EQ(overlay::click_at(list, f, {50, 100}), (Chosen{"term", "shell", {0, 100, 280, 600}}));
  // View point (1000, 1000) is global (1920 + 2000, 2000), outside the window.
  EXPECT_EQ(overlay::click_at(list, f, {1000, 1000}), (Chosen{"Desktop", "", {0, 0, 3840, 2160}}));
}

TEST(DragTo, SmallSidesAreDroppedAndTheNameComesFromTheCentre) {
  const std::vector<WindowTarget> list = {{"editor", "notes", 500, 500, 400, 400}};
  using selection::Drag;
  EXPECT_EQ(overlay::drag_to(list, PLAIN, Drag{{10, 10}, {20, 12}}), std::nullopt);  // 10 by 2
  EXPECT_EQ(overlay::drag_to(list, PLAIN, Drag{{10, 10}, {12, 40}}), std::nullopt);  // 2 by 30
  // Three by three is the smallest drag accepted here; the two above fail on a side of 2, however
  // long the other is.
  EXPECT_EQ(overlay::drag_to(list, PLAIN, Drag{{10, 10}, {13, 13}}), (Chosen{"Desktop", "", {10, 10, 3, 3}}));
  // Begun on the desktop, centred on the editor.
  EXPECT_EQ(overlay::drag_to(list, PLAIN, Drag{{1000, 1000}, {450, 450}}),
            (Chosen{"editor", "notes", {450, 450, 550, 550}}));
  // Past the view's edge: clamped.
  EXPECT_EQ(overlay::drag_to({}, PLAIN, Drag{{1800, 1000}, {2500, 1500}}),
            (Chosen{"Desktop", "", {1800, 1000, 120, 80}}));
}

TEST(SizeLabel, UsesTheMultiplicationSign) { EXPECT_EQ(overlay::size_label(1280, 720), "1280 \u00d7 720"); }

// ---- The view's input, on the offscreen platform ----

class OverlayInput : public ::testing::Test {
 protected:
  // Puts together by hand what a started session would hold: one view, its monitor, a picture and
  // one window. At scale 1, with the view resized to the picture's size, a point is a pixel.
  void SetUp() override {
    // The crop hands its picture over on a worker: it is collected on this thread.
    overlay::Overlay::sink() = [this](output::Capture c) { base::post_ui([this, c] { delivered.push_back(c); }); };
    view = std::make_unique<overlay::Overlay>(targets::Monitor{0, 0, 400, 300, 1});
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(QColor(0x10, 0x20, 0x30));
    targets::WindowTarget t{"app", "title", 100, 100, 50, 40};
    overlay::session().active = true;
    overlay::session().windows = {{view.get(), targets::Monitor{0, 0, 400, 300, 1}}};
    view->present({std::move(picture), {0, 0, 400, 300, 1}},
                  std::make_shared<const std::vector<targets::WindowTarget>>(std::vector{t}), overlay::Clock::now());
    view->resize(400, 300);
  }
  // The sink goes first, since it holds a pointer to this fixture, and the session forgets the
  // view before the view is destroyed.
  void TearDown() override {
    overlay::Overlay::sink() = nullptr;
    view->clear();
    overlay::session() = {};
  }
  bool delivered_one() {
    return testing_support::pump_until([this] { return delivered.size() == 1; }, std::chrono::seconds(5));
  }
  // When the session is expected to go on, this pumps for the full 300 ms before it says no, so an
  // ending posted to the event loop is noticed too.
  bool ended() {
    return testing_support::pump_until([] { return !overlay::session().active; }, std::chrono::milliseconds(300));
  }
  std::unique_ptr<overlay::Overlay> view;
  std::vector<output::Capture> delivered;
};

TEST_F(OverlayInput, EscapeEndsTheSessionUnlessControlAltOrSuperIsHeld) {
  for (auto mods : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
    // The same session is used for all three modifiers, so each one must leave it running for the
    // next.
    QTest::keyClick(view.get(), Qt::Key_Escape, mods);
    EXPECT_FALSE(ended()) << mods;
  }
  QTest::keyClick(view.get(), Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(delivered.empty());
}

TEST_F(OverlayInput, MoveUnderFourPointsIsAClickOnTheWindowUnderTheRelease) {
  QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(120, 120));
  // Built by hand because QTest's mouse calls take whole points only.
  QMouseEvent move(QEvent::MouseMove, QPointF(122.3, 123.0), QPointF(), Qt::NoButton, Qt::LeftButton, {});
  QCoreApplication::sendEvent(view.get(), &move);  // 3.9 points away
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(122, 123));
  EXPECT_FALSE(view->isVisible()) << "off the screen at the release, before the picture is cut out";
  ASSERT_TRUE(delivered_one());
  EXPECT_EQ(delivered[0].app, "app");
  // The size of the window, not of the tiny movement: the press counted as a click.
  EXPECT_EQ(delivered[0].image.size(), QSize(50, 40));
  EXPECT_EQ(delivered[0].image.pixelColor(0, 0), QColor(0x10, 0x20, 0x30));
  EXPECT_TRUE(ended());
}

TEST_F(OverlayInput, DragDeliversItsRectangleAndRightClickDropsADragFirst) {
  auto move_to = [&](QPointF p) {
    QMouseEvent move(QEvent::MouseMove, p, QPointF(), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(view.get(), &move);
  };
  QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(10, 10));
  move_to({14, 10});  // 4 points: a drag
  move_to({60, 50});
  // Drops the drag but not the session. The left button is still down, so its release on the next
  // line must deliver nothing.
  QTest::mouseClick(view.get(), Qt::RightButton, {}, QPoint(60, 50));
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(60, 50));
  EXPECT_TRUE(delivered.empty());
  EXPECT_FALSE(ended());

  QTest::mousePress(view.get(), Qt::LeftButton, {}, QPoint(10, 10));
  move_to({14, 10});
  move_to({60, 50});
  QTest::mouseRelease(view.get(), Qt::LeftButton, {}, QPoint(60, 50));
  ASSERT_TRUE(delivered_one());
  EXPECT_EQ(delivered[0].image.size(), QSize(50, 40));
  // From (10, 10) to (60, 50) the drag is 50 by 40, the same size as the window, so the name is
  // what tells them apart: the centre (35, 30) is outside the window at (100, 100).
  EXPECT_EQ(delivered[0].app, "Desktop");
  EXPECT_TRUE(ended());
}

TEST_F(OverlayInput, RightClickWithoutADragEndsTheSession) {
  QTest::mouseClick(view.get(), Qt::RightButton, {}, QPoint(60, 50));
  EXPECT_TRUE(ended());
  EXPECT_TRUE(delivered.empty());
}

// At a scale of 2 the window's points come in halves, which Qt rounds to
// whole points for the widget: the view keeps them, so a drag from an odd
// pixel takes exactly the pixels dragged over.
TEST(OverlayAtScaleTwo, ADragFromAnOddPixelKeepsIt) {
  std::vector<output::Capture> delivered;
  overlay::Overlay::sink() = [&delivered](output::Capture c) {
    base::post_ui([&delivered, c] { delivered.push_back(c); });
  };
  const targets::Monitor monitor{0, 0, 400, 300, 2};
  overlay::Overlay view(monitor);
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(QColor(0x10, 0x20, 0x30));
  picture.setPixelColor(101, 41, QColor(0xF0, 0x80, 0x08));  // the first pixel dragged over
  overlay::session().active = true;
  overlay::session().windows = {{&view, monitor}};
  view.present({std::move(picture), monitor}, std::make_shared<const std::vector<targets::WindowTarget>>(),
               overlay::Clock::now());
  // 400 by 300 pixels at scale 2 are 200 by 150 points.
  view.resize(200, 150);
  QWindow* window = view.windowHandle();
  ASSERT_NE(window, nullptr);
  // Sends to the window, not the widget, so the half points reach the view's code before Qt rounds
  // them for the widget.
  auto send = [&](QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, p, p, view.mapToGlobal(p), button, held, {});
    QCoreApplication::sendEvent(window, &e);
  };
  // (50.5, 20.5) times 2 is pixel (101, 41), the marked one; a start rounded to a whole point
  // would land on an even pixel and miss it.
  send(QEvent::MouseButtonPress, {50.5, 20.5}, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, {70.5, 30.5}, Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseMove, {100.5, 50.5}, Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {100.5, 50.5}, Qt::LeftButton, Qt::NoButton);
  EXPECT_TRUE(testing_support::pump_until([&] { return delivered.size() == 1; }, std::chrono::seconds(5)));
  // Both are reset before the ASSERT below, which may return early: the sink refers to the local
  // list and the session to the local view.
  overlay::Overlay::sink() = nullptr;
  overlay::session() = {};
  ASSERT_EQ(delivered.size(), 1u);
  // The release at (100.5, 50.5) is pixel (201, 101), so the sides are 201 - 101 = 100 and 101 -
  // 41 = 60.
  EXPECT_EQ(delivered[0].image.size(), QSize(100, 60));
  EXPECT_EQ(delivered[0].image.pixelColor(0, 0), QColor(0xF0, 0x80, 0x08));
}

}  // namespace
