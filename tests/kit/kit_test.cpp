/*
 * Checks the kit's widgets and helpers by building them, sending them synthetic events and
 * comparing their reported look, geometry or rendered pixels with palette slots and worked
 * numbers. Tests of timed behaviour run on the KitTest fixture, whose clock stands still until
 * advance() moves it, so a frame at half an animation can be read exactly. They share global
 * state, namely the kit's clock, its motion flag, the active palette and the reduced-motion
 * source, which the fixture puts back after each test. The animations setting is not put back, so
 * tests that call apply_motion() set it first. The focus test runs on real time.
 */
#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include "services/settings.h"
#include "services/theme.h"
#include "kit/kit.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;

namespace {

// An injected kit clock that the tests move by hand.
class KitTest : public ::testing::Test {
 protected:
  // Time starts at the real now and then stands still. The clock lambda reads at_ through this, so
  // it must not outlive the fixture; TearDown replaces it.
  void SetUp() override {
    start_ = kit::Clock::now();
    at_ = start_;
    kit::set_clock([this] { return at_; });
    kit::MOTION = true;
    theme::ACTIVE = 0;
  }
  void TearDown() override {
    kit::set_clock({});
    kit::MOTION = true;
    theme::ACTIVE = 0;
    kit::testing::set_reduce_motion_source({});
  }
  // The order matters: work posted for the end of the turn runs at the old time, then the clock
  // moves, then the animations are ticked, so geometry read right after the call belongs to the
  // new time.
  void advance(std::chrono::milliseconds d) {
    QCoreApplication::processEvents();  // a turn of the loop, as between frames
    at_ += d;
    kit::testing::tick_animations();
  }
  // The events go straight to the widget, so the tests need no real pointer over it and depend on
  // no window position.
  static void hover(QWidget* w, bool in) {
    if (in) {
      QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
      QApplication::sendEvent(w, &e);
    } else {
      QEvent e(QEvent::Leave);
      QApplication::sendEvent(w, &e);
    }
  }
  kit::Clock::time_point start_, at_;
};

// rgba() takes red in the top byte and alpha in the lowest, the form of the translucent slots.
// rgb() has no alpha byte: 0x59C7AE gives 89, 199, 174, fully opaque.
QColor rgba(uint32_t v) { return QColor(v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }
QColor rgb(uint32_t v) { return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

TEST(Easing, CurvesAtTheirPoints) {
  struct Case {
    double (*f)(double);
    double t, want;
  };
  // At half time the quint curve is 1 - 0.5^5 = 0.96875. The in-out curve is symmetric: 0.125 at a
  // quarter and 1 - 0.125 at three quarters.
  const Case cases[] = {
      {kit::ease_out_quint, 0, 0},     {kit::ease_out_quint, 1, 1},     {kit::ease_out_quint, 0.5, 1 - 1.0 / 32},
      {kit::ease_in_out, 0, 0},        {kit::ease_in_out, 0.25, 0.125}, {kit::ease_in_out, 0.5, 0.5},
      {kit::ease_in_out, 0.75, 0.875}, {kit::ease_in_out, 1, 1},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.f(c.t), c.want, 1e-12) << c.t;
  // The second argument is the lowest value and the third the span above it: the start is the
  // middle, 0.35 + 0.65 / 2 = 0.675, the peak comes at a quarter and the low at three quarters.
  EXPECT_NEAR(kit::pulse(0, 0.35, 0.65), 0.675, 1e-12);
  EXPECT_NEAR(kit::pulse(0.25, 0.35, 0.65), 1.0, 1e-12);
  EXPECT_NEAR(kit::pulse(0.75, 0.35, 0.65), 0.35, 1e-12);
}

TEST(Mix, EndsAreExactAndHalvesRoundAway) {
  for (unsigned p = 0; p < theme::PALETTES.size(); ++p) {
    const auto& pal = *theme::PALETTES[p];
    // Each of the 21 opaque slots is mixed towards slot 16. Amounts 0 and 1 must give back the end
    // colours bit for bit, with no rounding error left over when an animation rests.
    for (int a = 0; a < 21; ++a) {
      EXPECT_EQ(kit::mix(pal.opaque[a], pal.opaque[16], 0), pal.opaque[a]);
      EXPECT_EQ(kit::mix(pal.opaque[a], pal.opaque[16], 1), pal.opaque[16]);
    }
  }
  EXPECT_EQ(kit::mix(0x000000, 0x010203, 0.5), 0x010102u);  // 0.5 -> 1, 1 -> 1, 1.5 -> 2
  EXPECT_EQ(kit::mix(0xFF0000, 0x000000, 2.0), 0x000000u);  // clamped
}

// Each call both records the state it is given and tells whether the last change is under 130 ms
// old. The window is half open: true at 129 ms after the flip, false at 130.
TEST_F(KitTest, JustFlippedRemembersTheLastStateFor130Ms) {
  const QString id = "flip-memory";
  EXPECT_FALSE(kit::just_flipped(id, true));  // first sight: no animation
  EXPECT_FALSE(kit::just_flipped(id, true));  // nor on the renders right after it
  advance(5ms);
  EXPECT_TRUE(kit::just_flipped(id, false));  // flipped
  advance(129ms);
  EXPECT_TRUE(kit::just_flipped(id, false));
  advance(1ms);
  EXPECT_FALSE(kit::just_flipped(id, false));
  // Two flips within 130 ms: the second restarts the window.
  EXPECT_TRUE(kit::just_flipped(id, true));
  advance(100ms);
  EXPECT_TRUE(kit::just_flipped(id, false));
  advance(100ms);
  // This is 200 ms after the first of the two flips but only 100 after the second, so it holds
  // only if the second restarted the window. Another 30 ms closes it.
  EXPECT_TRUE(kit::just_flipped(id, false));
  advance(30ms);
  EXPECT_FALSE(kit::just_flipped(id, false));
}

TEST_F(KitTest, ApplyMotionFollowsSettingAndDesktopAndRepaintsOnlyOnChange) {
  struct Case {
    bool animations, reduce, want;
  };
  // Motion is on only when the setting allows it and the desktop does not ask for less. The last
  // case leaves the flag false, which the repaint check further down starts from.
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    bool asked = false;
    kit::testing::set_reduce_motion_source([&] {
      asked = true;
      return c.reduce;
    });
    settings::global().quiet().animations = c.animations;
    kit::apply_motion();
    EXPECT_EQ(kit::MOTION.load(), c.want) << c.animations << c.reduce;
    EXPECT_EQ(asked, c.animations) << "the desktop is asked only while the setting is on";
  }

  // A shown widget counts its paints.
  struct Counter : QWidget {
    int paints = 0;
    void paintEvent(QPaintEvent*) override { ++paints; }
  } w;
  w.resize(20, 20);
  w.show();
  // The first paint of a newly shown window has to be over before counting starts, or it would
  // pass for the repaint that apply_motion() must cause.
  testing_support::pump_until([&] { return w.paints > 0; });
  kit::testing::set_reduce_motion_source([] { return false; });
  settings::global().quiet().animations = true;
  w.paints = 0;
  kit::apply_motion();  // false -> true
  EXPECT_TRUE(testing_support::pump_until([&] { return w.paints > 0; }));
  w.paints = 0;
  kit::apply_motion();  // unchanged
  // Two turns of the loop give a pending update the chance to paint, so a count of zero means that
  // none was requested.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(w.paints, 0);
}

// ---- Pills ----

TEST_F(KitTest, PillColoursPerStateFromTheActivePalette) {
  struct Case {
    const char* name;
    bool ghost, selected, hovered;
    // palette slots: background, border, text; 'o' opaque, 't' translucent, '-' transparent
    const char* bg;
    const char* border;
    int text;
  };
  // "t4" stands for translucent slot 4 and "o3" for opaque slot 3. Hovering changes the fill in
  // each kind and leaves border and text alone; selecting a toggle also adds a border and moves
  // its text from slot 14 to 10.
  const Case cases[] = {
      {"ghost", true, false, false, "t4", "t2", 10},
      {"ghost hovered", true, false, true, "t2", "t2", 10},
      {"toggle selected", false, true, false, "o3", "t1", 10},
      {"toggle selected hovered", false, true, true, "t5", "t1", 10},
      {"toggle", false, false, false, "-", "-", 14},
      {"toggle hovered", false, false, true, "t5", "-", 10},
  };
  // QColor compares alpha and components alike, so "-" matches only transparent black. Translucent
  // slots keep the alpha they carry.
  auto slot = [](const theme::Palette& p, const char* s) {
    if (s[0] == '-') return QColor(0, 0, 0, 0);
    const int n = std::atoi(s + 1);
    return s[0] == 'o' ? rgb(p.opaque[n]) : rgba(p.translucent[n]);
  };
  for (unsigned palette = 0; palette < theme::PALETTES.size(); ++palette) {
    // The palette is switched before the pill is built, and look() is read while it is still
    // active.
    theme::ACTIVE = palette;
    const auto& p = *theme::PALETTES[palette];
    for (const auto& c : cases) {
      std::unique_ptr<kit::Pill> pill(c.ghost ? kit::ghost_button("copy-image", "Copy image", [] {})
                                              : kit::toggle("tab-history", "History", c.selected, [] {}));
      EXPECT_EQ(pill->objectName(), c.ghost ? "copy-image" : "tab-history");
      if (c.hovered) hover(pill.get(), true);
      const auto look = pill->look();
      EXPECT_EQ(look.background, slot(p, c.bg)) << c.name << " palette " << palette;
      EXPECT_EQ(look.border, slot(p, c.border)) << c.name << " palette " << palette;
      EXPECT_EQ(look.text, rgb(p.opaque[c.text])) << c.name << " palette " << palette;
      EXPECT_EQ(look.opacity, 1.0);
      if (c.hovered) {
        hover(pill.get(), false);
        // The resting fill is taken from a fresh pill of the same kind and selection that was
        // never hovered, so the check needs no second table.
        EXPECT_EQ(pill->look().background,
                  kit::Pill(c.ghost ? kit::Pill::Kind::Ghost : kit::Pill::Kind::Toggle, "x", "History", c.selected, {})
                      .look()
                      .background)
            << c.name << ": leaving restores the resting fill";
      }
    }
  }
}

TEST_F(KitTest, PressFadesThePillTo72PercentAndAClickCallsTheHandler) {
  int clicks = 0;
  std::unique_ptr<kit::Pill> pill(kit::toggle("tool-box", "Box", true, [&] { ++clicks; }));
  pill->resize(pill->sizeHint());
  // Returns the whole colour of one pixel near the left edge, not just its alpha. Drawing children
  // only leaves out the widget's window background, so over the transparent image the alpha read
  // is what the pill itself painted.
  auto fill_alpha = [&] {
    QImage img(pill->size(), QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    pill->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img.pixelColor(6, pill->height() / 2);
  };
  // A selected toggle is used because its resting fill is opaque: 255 x 0.72 = 183.6 while
  // pressed, and 255 again after the release.
  EXPECT_EQ(fill_alpha(), rgb(theme::VORUZU.opaque[3]));
  QTest::mousePress(pill.get(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(pill->look().opacity, 0.72);
  EXPECT_NEAR(fill_alpha().alpha(), 184, 1);  // 0.72 x 255
  EXPECT_EQ(clicks, 0);
  QTest::mouseRelease(pill.get(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(pill->look().opacity, 1.0);
  EXPECT_EQ(fill_alpha().alpha(), 255);
  EXPECT_EQ(clicks, 1);
  // Released away from the pill: no click.
  QTest::mousePress(pill.get(), Qt::LeftButton, {}, QPoint(5, 5));
  // The click belongs to the release, not the press, and a release at x = 500 lies outside the
  // pill, so the count stays at 1.
  QTest::mouseRelease(pill.get(), Qt::LeftButton, {}, QPoint(500, 5));
  EXPECT_EQ(clicks, 1);
}

TEST_F(KitTest, PillsKeepOneLineAndSelectionKeepsTheSize) {
  QWidget box;
  auto* row = new QHBoxLayout(&box);
  const QString label = "A label much wider than the forty pixels its row offers";
  auto* pill = kit::ghost_button("long", label, {});
  row->addWidget(pill);
  box.resize(40, 80);
  box.show();
  QCoreApplication::processEvents();
  // 17 + 10 + 2 is 29, the same height as the short "Sans" pills below, so the long label did not
  // wrap. The pill runs past its 40 pixel row instead.
  EXPECT_EQ(pill->height(), 17 + 10 + 2);
  EXPECT_GT(pill->width(), 40);
  kit::Pill on(kit::Pill::Kind::Toggle, "a", "Sans", true, {}), off(kit::Pill::Kind::Toggle, "b", "Sans", false, {});
  // Equal size hints mean that selecting a toggle does not shift its neighbours in the row.
  EXPECT_EQ(on.sizeHint(), off.sizeHint());
  EXPECT_EQ(on.sizeHint().height(), 29);
}

// ---- Switch ----

TEST_F(KitTest, SwitchFirstDrawIsStaticAndAFlipAnimatesUnderMotion) {
  // A switch built in the on state must not animate into it: the knob is at 18, its place for on,
  // and no run has an id.
  std::unique_ptr<kit::Switch> sw(kit::switch_("switch-first", "Start at login", true, [] {}));
  EXPECT_EQ(sw->objectName(), "switch-first");
  auto look = sw->look();
  EXPECT_EQ(look.knob_left, 18);
  EXPECT_EQ(look.track.alpha(), 255);
  EXPECT_EQ(look.word, "On");
  EXPECT_FALSE(sw->animation_id());

  advance(1000ms);
  sw->sync("Start at login", false);
  // The number after the colon counts the runs of this switch. A flip back in the middle of a run
  // takes the next number, so the new run has its own start time.
  EXPECT_EQ(sw->animation_id(), "switch-first:0");
  EXPECT_EQ(sw->look().knob_left, 18);  // starts from the old position
  sw->sync("Start at login", true);     // flipped back at once: a new run
  EXPECT_EQ(sw->animation_id(), "switch-first:1");
  advance(65ms);
  look = sw->look();
  // A run lasts 130 ms, so 65 ms is its half. The knob goes from 2 to 18 and stands at 10; the
  // track's alpha goes from 0 to 255 and stands at 127.5, rounded up.
  EXPECT_DOUBLE_EQ(look.t, 0.5);
  EXPECT_EQ(look.knob_left, 10);
  EXPECT_EQ(look.track.alpha(), 128);  // round(127.5)
  const auto& p = theme::VORUZU;
  EXPECT_EQ(look.knob, rgb(kit::mix(p.opaque[14], p.opaque[0], 0.5)));
  EXPECT_EQ(look.border, rgb(kit::mix(p.opaque[15], p.opaque[16], 0.5)));
  advance(65ms);
  EXPECT_FALSE(sw->animation_id());
  EXPECT_EQ(sw->look().knob_left, 18);

  // Motion switched off ends a running flip at the next paint.
  advance(500ms);
  sw->sync("Start at login", false);
  EXPECT_TRUE(sw->animation_id());
  kit::MOTION = false;
  // The flag was set directly, without apply_motion(), so nothing has told the switch yet. Reading
  // its look is what ends the run, which is why the look comes before the check of the id.
  EXPECT_EQ(sw->look().knob_left, 2);
  EXPECT_FALSE(sw->animation_id());
  // A flip with motion off shows the final position at once.
  advance(500ms);
  sw->sync("Start at login", true);
  EXPECT_FALSE(sw->animation_id());
  EXPECT_EQ(sw->look().knob_left, 18);
  EXPECT_EQ(sw->look().word_colour, rgb(p.opaque[10]));
}

TEST_F(KitTest, SwitchRowClicksAnywhereAndHoverChangesOnlyTheTrackBorder) {
  int clicks = 0;
  std::unique_ptr<kit::Switch> sw(kit::switch_("switch-click", "Read text", false, [&] { ++clicks; }));
  sw->resize(240, 20);
  // In a row of 240 the second point is x = 190, left of the 36 pixel track and its gap, and the
  // third is x = 230, inside the track.
  for (int x : {4, 240 - 36 - 8 - 6, 240 - 10}) {  // label, word, track
    QTest::mouseClick(sw.get(), Qt::LeftButton, {}, QPoint(x, 10));
  }
  EXPECT_EQ(clicks, 3);
  // The word is still "Off" after three clicks: a click only calls the handler, and the state
  // shown changes when sync() passes in a new one.
  const auto rest = sw->look();
  hover(sw.get(), true);
  const auto hovered = sw->look();
  EXPECT_EQ(hovered.border, rgb(theme::VORUZU.opaque[10]));
  EXPECT_NE(rest.border, hovered.border);
  EXPECT_EQ(hovered.word_colour, rest.word_colour);
  EXPECT_EQ(hovered.track, rest.track);
  EXPECT_EQ(hovered.knob, rest.knob);
  EXPECT_EQ(rest.word, "Off");
  EXPECT_EQ(rest.word_colour, rgb(theme::VORUZU.opaque[14]));
}

// ---- Animations ----

TEST_F(KitTest, CornerCardIdsAndArrivalLeavingUnderMotion) {
  // The id is twice the number, plus one when leaving: 4 gives 8 and 9, and 5 gives 10. Arrival
  // and leaving of the same card therefore never share a run.
  EXPECT_EQ(kit::corner_card_id(false, 4), "corner-card:8");
  EXPECT_EQ(kit::corner_card_id(false, 5), "corner-card:10");
  EXPECT_EQ(kit::corner_card_id(true, 4), "corner-card:9");

  // A missing or disabled effect counts as fully opaque, since Qt then draws the widget unchanged.
  auto opacity = [](QWidget* content) {
    auto* e = qobject_cast<QGraphicsOpacityEffect*>(content->graphicsEffect());
    return e && e->isEnabled() ? e->opacity() : 1.0;
  };
  {
    auto* content = new QWidget;
    std::unique_ptr<QWidget> frame(kit::corner_card(false, 4, content, 80));
    frame->resize(300, 120);
    frame->show();
    // Arrival starts 14 pixels low and invisible and is done after 150 ms. The content takes its
    // width from the frame but its height from the argument, 80, not from the frame's 120.
    EXPECT_EQ(content->geometry(), QRect(0, 14, 300, 80));
    EXPECT_EQ(opacity(content), 0.0);
    advance(150ms);
    EXPECT_EQ(content->geometry(), QRect(0, 0, 300, 80));
    EXPECT_EQ(opacity(content), 1.0);
  }
  {
    auto* content = new QWidget;
    std::unique_ptr<QWidget> frame(kit::corner_card(true, 4, content, 80));
    frame->resize(300, 120);
    frame->show();
    EXPECT_EQ(content->y(), 0);
    // Leaving is the way back, down 14 pixels and out, and takes only 110 ms.
    advance(110ms);
    EXPECT_EQ(content->y(), 14);
    EXPECT_EQ(opacity(content), 0.0);
  }
  kit::MOTION = false;
  {
    auto* content = new QWidget;
    std::unique_ptr<QWidget> frame(kit::corner_card(true, 6, content, 80));
    frame->show();
    // The frame is shown, yet its content stays hidden. An arriving card without motion stands at
    // its final place and full opacity from the start.
    EXPECT_FALSE(content->isVisible());  // leaving without motion: empty at once
    auto* arriving = new QWidget;
    std::unique_ptr<QWidget> frame2(kit::corner_card(false, 7, arriving, 80));
    frame2->resize(300, 120);
    frame2->show();
    EXPECT_EQ(arriving->geometry(), QRect(0, 0, 300, 80));
    EXPECT_EQ(opacity(arriving), 1.0);
  }
}

TEST_F(KitTest, TurningMotionOffEndsRunningAnimationsAtOnce) {
  settings::global().quiet().animations = true;
  kit::testing::set_reduce_motion_source([] { return false; });
  kit::apply_motion();
  auto* content = new QWidget;
  std::unique_ptr<QWidget> frame(kit::corner_card(false, 11, content, 50));
  frame->resize(200, 80);
  frame->show();
  EXPECT_EQ(content->y(), 14);
  kit::testing::set_reduce_motion_source([] { return true; });
  // No time passes and no tick runs between the two geometry checks, so apply_motion() itself must
  // bring the running card to its end position.
  kit::apply_motion();
  EXPECT_FALSE(kit::MOTION.load());
  EXPECT_EQ(content->y(), 0);
  // The effect is switched off but still attached; the pointer is used without a check, so
  // removing the effect instead would break this line.
  EXPECT_FALSE(content->graphicsEffect()->isEnabled());
}

TEST_F(KitTest, MenuOpensFadesAndDropsOncePerKey) {
  auto* menu = new QWidget;
  menu->setObjectName("filter-menu");
  std::unique_ptr<QWidget> frame(kit::menu_opens("filter:3", menu));
  ASSERT_NE(frame.get(), menu);
  frame->resize(200, 100);
  frame->show();
  EXPECT_EQ(menu->y(), 6);
  advance(55ms);
  // Halfway through the 110 ms the curve is at 0.96875, so (1 - 0.96875) x 6 = 0.19 pixels are
  // left, which rounds to 0.
  EXPECT_EQ(menu->y(), int(std::lround((1 - kit::ease_out_quint(0.5)) * 6)));
  advance(55ms);
  EXPECT_EQ(menu->y(), 0);
  // Rebuilt within the same turn of the loop, the run goes on; closed and
  // opened again, it plays again.
  frame.reset(kit::menu_opens("filter:3", new QWidget));
  frame->show();
  EXPECT_EQ(frame->findChild<QWidget*>()->y(), 0);
  frame.reset();
  // With the frame gone, this turn of the loop lets the key be forgotten. Without it the reopened
  // menu would count as a rebuild and start at 0 rather than 6.
  advance(1ms);
  auto* reopened = new QWidget;
  frame.reset(kit::menu_opens("filter:3", reopened));
  frame->show();
  EXPECT_EQ(reopened->y(), 6);

  kit::MOTION = false;
  auto* plain = new QWidget;
  std::unique_ptr<QWidget> same(kit::menu_opens("filter:4", plain));
  // Without motion there is no frame around the menu: the caller gets its own widget back, and
  // must own it only once.
  EXPECT_EQ(same.get(), plain);
}

TEST_F(KitTest, PulsingDotBreathesOnlyWithMotion) {
  std::unique_ptr<kit::Dot> dot(kit::pulsing_dot(0x59C7AE));
  EXPECT_EQ(dot->size(), QSize(7, 7));
  EXPECT_NEAR(dot->opacity(), 0.675, 1e-9);
  // One breath lasts 1600 ms: 400 is the quarter with the peak, 1200 the low, and a whole period
  // later the value is the same.
  advance(400ms);
  EXPECT_NEAR(dot->opacity(), 1.0, 1e-9);
  advance(800ms);
  EXPECT_NEAR(dot->opacity(), 0.35, 1e-9);
  advance(1600ms);  // repeating
  EXPECT_NEAR(dot->opacity(), 0.35, 1e-9);
  kit::MOTION = false;
  // The dot is built anew with motion off and must be steady at full opacity, not frozen at the
  // 0.675 where a breath begins.
  std::unique_ptr<kit::Dot> still(kit::pulsing_dot(0x59C7AE));
  EXPECT_FALSE(still->animated());
  EXPECT_EQ(still->opacity(), 1.0);
}

TEST(FocusStep, RunsOnceAfterAtLeast80MsAndSkipsAClosedWindow) {
  QWidget window;
  window.show();
  int runs = 0;
  // Taken before the request on the real clock, so the time measured can only be longer than the
  // delay and a loaded machine can't make the check fail.
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran;
  kit::when_ready_to_focus(&window, [&](QWidget* w) {
    EXPECT_EQ(w, &window);
    ran = std::chrono::steady_clock::now();
    ++runs;
  });
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(testing_support::pump_until([&] { return runs > 0; }));
  EXPECT_GE(ran - started, 80ms);

  auto* closing = new QWidget;
  closing->show();
  bool called = false;
  kit::when_ready_to_focus(closing, [&](QWidget*) { called = true; });
  // The window is deleted while the request is still pending, so the callback must be dropped
  // rather than called with a dead pointer. A window that is only hidden counts as closed too.
  delete closing;
  auto* hidden = new QWidget;
  hidden->show();
  kit::when_ready_to_focus(hidden, [&](QWidget*) { called = true; });
  hidden->hide();
  // The condition is never true, so this is a plain wait of 200 ms, more than twice the delay. It
  // also shows that the first callback does not run again.
  testing_support::pump_until([] { return false; }, 200ms);
  delete hidden;
  EXPECT_FALSE(called);
  EXPECT_EQ(runs, 1);
}

// ---- Text styles, card, flow ----

TEST(Eyebrow, UpperCaseWithHairSpacesBetweenScalars) {
  struct Case {
    QString in, want;
  };
  const QChar h(0x200A);
  // Upper case comes first, so "ß" turns into two letters with a space between them. Spaces go
  // between code points: a combining accent is parted from its letter, while the two UTF-16 halves
  // of an emoji stay together.
  const Case cases[] = {
      {"Recent", QString("R%1E%1C%1E%1N%1T").arg(h)},
      {"", ""},
      {"a", "A"},
      {QString::fromUtf8("straße"), QString("S%1T%1R%1A%1S%1S%1E").arg(h)},
      {QString::fromUtf8("e\u0301"), QString("E%1\u0301").arg(h)},
      {QString::fromUtf8("a\U0001F600"), QString("A%1").arg(h) + QString::fromUtf8("\U0001F600")},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::eyebrow_text(c.in), c.want) << c.in.toStdString();
  std::unique_ptr<kit::Text> e(kit::eyebrow("Recent"));
  EXPECT_EQ(e->text(), cases[0].want);
  EXPECT_EQ(e->colour(), theme::Opaque::MutedText);
  EXPECT_FALSE(e->wraps());
}

TEST(TextStyles, SizesLinesAndWrapping) {
  std::unique_ptr<kit::Text> n(kit::note("one two three four five six seven eight nine ten eleven twelve"));
  EXPECT_TRUE(n->wraps());
  EXPECT_EQ(n->line_height(), 17);
  const int lines = n->line_count(60);
  // More than two lines at 60 pixels makes sure that the height check below multiplies a real
  // wrap; 5000 pixels hold the text on one line of 17.
  EXPECT_GT(lines, 2);
  EXPECT_EQ(n->heightForWidth(60), lines * 17);
  EXPECT_EQ(n->heightForWidth(5000), 17);
  // Inside a column the note gets the height of all its lines.
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  auto* in_column = kit::note("one two three four five six seven eight nine ten eleven twelve");
  layout->addWidget(in_column);
  // The stretch takes up the rest of the 400 pixels, so the note gets its own height and no more.
  layout->addStretch(1);
  column.resize(80, 400);
  column.show();
  testing_support::pump_until([&] { return in_column->height() == in_column->heightForWidth(in_column->width()); });
  EXPECT_GT(in_column->height(), 17);
  EXPECT_EQ(in_column->height(), in_column->heightForWidth(in_column->width()));
  std::unique_ptr<kit::Text> c(kit::caption("Saved"));
  EXPECT_FALSE(c->wraps());
  EXPECT_EQ(c->sizeHint().height(), 16);
  // Fractional sizes survive: 12.5 px is not rounded to 12 or 13.
  EXPECT_DOUBLE_EQ(kit::font(12.5).pointSizeF(), 12.5 * 72 / 96);
}

TEST(Headline, SecondPartWrapsBelowWhenTheRowIsTooNarrow) {
  std::unique_ptr<QWidget> h(kit::headline("Capture history", "and settings"));
  auto spans = h->findChildren<kit::Text*>();
  ASSERT_EQ(spans.size(), 2);
  EXPECT_EQ(spans[0]->colour(), theme::Opaque::Headline);
  EXPECT_EQ(spans[1]->colour(), theme::Opaque::HeadlineAccent);
  h->resize(2000, 100);
  h->layout()->activate();
  EXPECT_EQ(spans[0]->y(), spans[1]->y());  // one row, one baseline
  EXPECT_EQ(spans[1]->x(), spans[0]->width() + 7);
  // The first part fits with 10 pixels to spare, too few for the 7 pixel gap and the second part,
  // which must drop to x = 0 on the next line of 28.
  const int narrow = spans[0]->sizeHint().width() + 10;
  h->resize(narrow, 100);
  // The window is not shown, so the layout is given the narrow rectangle directly instead of
  // waiting for a resize to reach it.
  h->layout()->setGeometry(QRect(0, 0, narrow, 100));
  EXPECT_EQ(spans[1]->x(), 0);
  EXPECT_EQ(spans[1]->y(), 28);
  EXPECT_EQ(h->layout()->heightForWidth(narrow), 56);
}

TEST(Card, ColumnWithGapAndPadding) {
  std::unique_ptr<QWidget> c(kit::card());
  auto* layout = qobject_cast<QBoxLayout*>(c->layout());
  // The spacing and margins below are read through the box layout, so the test stops here if the
  // card uses another kind.
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->direction(), QBoxLayout::TopToBottom);
  EXPECT_EQ(layout->spacing(), 12);
  EXPECT_EQ(layout->contentsMargins(), QMargins(16, 16, 16, 16));
  EXPECT_EQ(c->minimumWidth(), 0);
}

// ---- Mark and title bar ----

TEST(Mark, SizePerScaleAndOneSlotCache) {
  struct Case {
    double scale;
    int px;
  };
  // The side is 16 x scale, rounded, but at least one pixel: 0.01 would give 0.16 and so an empty
  // image.
  for (const auto& c : {Case{1, 16}, Case{1.5, 24}, Case{2, 32}, Case{0.01, 1}, Case{3, 48}}) {
    auto image = kit::mark(c.scale);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(c.px, c.px)) << c.scale;
  }
  // At 48 px the emblem sits on its dark tile; below it the background is clear.
  EXPECT_EQ(kit::mark(3)->pixelColor(24, 4), QColor(40, 42, 48));
  EXPECT_EQ(kit::mark(2)->pixelColor(0, 0).alpha(), 0);
  const auto a = kit::mark(2), b = kit::mark(2);
  // Equal cache keys mean that both calls share one image. The cache holds only the last scale, so
  // drawing scale 1 pushes out scale 2, and the next call for 2 gives a new key.
  EXPECT_EQ(a->cacheKey(), b->cacheKey());
  const auto c = kit::mark(1);
  EXPECT_NE(kit::mark(2)->cacheKey(), a->cacheKey());  // alternating scales draw again
  (void)c;
}

TEST(TitleBar, RowOfDragPartTrailingAndSpacerWithTheMarkForTheScale) {
  for (double scale : {1.0, 1.5, 2.0}) {
    auto* trailing = kit::ghost_button("undo", "Undo", {});
    std::unique_ptr<QWidget> bar(kit::title_bar("Quarlox", trailing, scale));
    EXPECT_EQ(bar->objectName(), "title-bar");
    EXPECT_EQ(bar->maximumHeight(), 36);
    EXPECT_EQ(bar->minimumHeight(), 36);
    auto* mark = bar->findChild<QWidget*>("title-bar-mark");
    ASSERT_TRUE(mark);
    // The widget keeps 16 logical pixels at each scale; only the image behind it grows, to 16, 24
    // and 32 pixels.
    EXPECT_EQ(mark->size(), QSize(16, 16));
    const int want = int(std::lround(16 * scale));
    QImage painted(QSize(16, 16) * scale, QImage::Format_ARGB32);
    // With the ratio set, the larger image still measures 16 x 16 in logical units, so the mark is
    // painted as on a screen of that scale.
    painted.setDevicePixelRatio(scale);
    painted.fill(Qt::transparent);
    mark->render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(painted.width(), want);
    EXPECT_EQ(kit::mark(scale)->width(), want) << scale;
    auto* title = bar->findChild<kit::Text*>("title-bar-title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Quarlox");
    EXPECT_EQ(title->colour(), theme::Opaque::Text);
    auto* row = bar->layout();
    // The order is fixed: the drag part, the very widget passed in as trailing, then the spacer.
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->itemAt(0)->widget()->objectName(), "title-bar-drag");
    EXPECT_EQ(row->itemAt(1)->widget(), trailing);
    EXPECT_EQ(row->itemAt(2)->widget()->objectName(), "title-bar-spacer");
  }
}

}  // namespace
