/*
 * Exercises the two corner cards, toast and preview, which share one corner of the screen and so
 * must agree on who is up, where and when. Tests show or hide cards, move the fixture's clock by
 * hand and then read the cards' global state, their windows and the log. Timed steps run only when
 * that clock is advanced; settling merely delivers calls already due. The fixture turns the glass
 * off, so a test that needs a backdrop turns it on first.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include "cards/cards_fixture.h"
#include "cards/corner.h"
#include "services/palette.h"

using settings::Glass;
using settings::Settings;
using toast_kind::Kind;
using toast_kind::Toast;

namespace {

using ms = std::chrono::milliseconds;
using testing_support::CardsTest;

toast::ToastView* view() { return toast::state().window; }

// Revealed: shown in its place and taking clicks (a prepared card waits off-screen).
bool revealed() {
  return view()->isVisible() && view()->geometry().y() >= 0 && !view()->testAttribute(Qt::WA_TransparentForMouseEvents);
}

// Builds a finished backdrop without reading the screen. It is stamped with the hand-moved clock
// and takes its colours from the active theme, so it fits only that theme and the given glass
// style. The identity differs from style to style.
frost::Backdrop made_now(const testing_support::CardClock& clock, Glass glass) {
  frost::Backdrop b;
  b.made = clock.now();
  b.identity = 900 + uint64_t(glass);
  b.image = QImage(340, 62, QImage::Format_RGB32);
  b.image.fill(Qt::white);
  const auto& p = theme::active();
  b.panel = p.opaque[4];
  b.text = p.opaque[10];
  b.second_text = p.opaque[13];
  b.glass = glass;
  return b;
}

Toast with_text(Kind kind) { return Toast::with_detail(kind, "detail"); }

class Corner : public CardsTest {};

}  // namespace

TEST_F(Corner, WithGlassOffTheCardComesUpAtOnceAndAnOlderBackdropGoes) {
  // A leftover backdrop from when the glass was on; showing a card with the glass off must drop
  // it.
  view()->set_backdrop(made_now(clock, Glass::Subtle));
  toast::show(toast_kind::Toast::plain(toast_kind::Kind::Newest));
  clock.settle();  // no time passes
  EXPECT_TRUE(revealed());
  EXPECT_FALSE(view()->backdrop());
  EXPECT_EQ(log().find("frosted glass"), std::string::npos);
}

TEST_F(Corner, ACardHiddenDuringTheSettleIsNeverRevealedAReplacedOneIs) {
  settings::global().quiet().glass = Glass::Subtle;
  // No screen to read for the backdrop.
  const char* display = std::getenv("DISPLAY");
  const std::string old = display ? display : "";
  setenv("DISPLAY", ":65000", 1);
  // Hidden within the 40 ms: its clear count moved.
  toast::show(toast_kind::Toast::plain(toast_kind::Kind::Newest));
  clock.advance(ms(20));
  EXPECT_FALSE(revealed());
  toast::hide_for_capture();
  clock.advance(ms(20));
  // The condition is never true, so this spends 200 ms of real time, in which a late reveal would
  // have its chance to happen.
  testing_support::pump_until([] { return false; }, ms(200));
  EXPECT_FALSE(view()->isVisible());
  // Replaced within the 40 ms: revealed with the new content.
  toast::show(toast_kind::Toast::plain(toast_kind::Kind::Newest));
  clock.advance(ms(20));
  toast::show(toast_kind::Toast::with_detail(toast_kind::Kind::CheckFailed, "no feed"));
  // Completes the 40 ms counted from the first show. Only 20 have passed since the replacement, so
  // replacing a card must not start the wait again.
  clock.advance(ms(20));
  // The hand-moved clock stands still here; the remaining work gets up to two seconds of real
  // time.
  EXPECT_TRUE(testing_support::pump_until(revealed, ms(2000)));
  EXPECT_EQ(toast::showing()->kind, toast_kind::Kind::CheckFailed);
  // The screen could not be read: the card is solid, and the log says why.
  EXPECT_NE(log().find("frosted glass: the screen could not be read ("), std::string::npos);
  if (display) setenv("DISPLAY", old.c_str(), 1);
  else unsetenv("DISPLAY");
}

TEST_F(Corner, AnotherGlassStyleOrThemeDrawsTheUpCardSolidAtOnce) {
  settings::global().quiet().glass = Glass::Subtle;
  toast::show(toast_kind::Toast::uploading(1));
  clock.settle();
  view()->set_backdrop(made_now(clock, Glass::Subtle));
  // Looked up afresh on each call, because a redraw may replace the face and leave an old pointer
  // dangling.
  auto face = [] { return view()->findChild<corner::Face*>("toast"); };
  ASSERT_TRUE(face() && face()->glass());
  settings::global().update([](Settings& s) { s.glass = Glass::Strong; });
  clock.settle();
  ASSERT_TRUE(face());
  EXPECT_FALSE(face()->glass());
  settings::global().update([](Settings& s) { s.glass = Glass::Subtle; });
  clock.settle();
  // Back at the style the backdrop was made for, the card is glass again although no time has
  // passed on the clock.
  EXPECT_TRUE(face()->glass());
  theme::ACTIVE = 1;
  // The backdrop's colours belong to the other theme. Nothing is settled in between, so the face
  // must notice the change when asked.
  EXPECT_FALSE(face()->glass());
  // The theme is global and the fixture does not reset it.
  theme::ACTIVE = 0;
}

TEST_F(Corner, AWindowRenewedAfterItsNativeOneWentLeavesNoSettingsObserverBehind) {
  toast::show(with_text(Kind::Newest));
  clock.settle();
  // Counted once the first window is up, so its own observers are part of the baseline.
  const size_t observers = settings::global().observer_count();
  for (int i = 0; i < 3; ++i) {
    // Watches the old view's lifetime. The using-declaration below makes QWidget's protected
    // destroy reachable, and the member pointer it yields has QWidget as its class, so it can be
    // called on this view.
    QPointer<toast::ToastView> gone = view();
    // Its native window goes, as when the window system destroyed it.
    struct Native : QWidget {
      using QWidget::destroy;
    };
    (gone.data()->*&Native::destroy)(true, true);
    // Showing must find the native window missing and make a new view; the old one goes with the
    // deferred deletes delivered below.
    toast::show(with_text(Kind::Newest));
    clock.settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(view());
    EXPECT_FALSE(gone);
  }
  // One observer left behind by each renewal would make this three more than the baseline.
  EXPECT_EQ(settings::global().observer_count(), observers);
}

// A coming card is lifted only while the other sits at the bottom and is staying: by 220 over a
// preview, by 70 over a toast. If the other is already raised or is leaving, the bottom place is
// free and the offset is 0.
TEST_F(Corner, ACardComingUpStacksAboveTheOtherWhileThatOneStaysLow) {
  struct Case {
    const char* what;
    std::function<void()> before;
    bool toast_comes;  // else the preview comes
    float offset;
  } cases[] = {
      {"preview up at 0", [] { preview::show(picture(), 1, 40, 30); }, true, 220},
      {"preview raised above a toast",
       [] {
         toast::show(with_text(Kind::Uploading));
         preview::show(picture(), 1, 40, 30);
         toast::sink(true);
       },
       true, 0},
      {"preview leaving",
       [] {
         preview::show(picture(), 1, 40, 30);
         preview::hide();
       },
       true, 0},
      {"toast up at 0", [] { toast::show(toast_kind::Toast::uploading(1)); }, false, 70},
      {"toast raised above a preview",
       [] {
         preview::show(picture(), 1, 40, 30);
         toast::show(toast_kind::Toast::uploading(1));
         preview::sink();
       },
       false, 0},
      {"toast leaving",
       [] {
         toast::show(toast_kind::Toast::uploading(1));
         toast::sink(false);
       },
       false, 0},
  };
  for (const auto& c : cases) {
    // The fixture resets only around the whole test, while the cases share the same two windows.
    reset();
    c.before();
    clock.advance(ms(1));
    // Read before the new card is shown, since showing it puts a leaving card away and would lose
    // the answer.
    const bool other_was_leaving = c.toast_comes ? preview::state().sinking : toast::state().sinking;
    if (c.toast_comes) toast::show(with_text(Kind::CheckFailed));
    else preview::show(picture(), 2, 40, 30);
    clock.advance(ms(1));
    EXPECT_EQ(c.toast_comes ? toast::state().offset : preview::state().offset, c.offset) << c.what;
    // A leaving card goes at once.
    if (other_was_leaving) {
      // Just 2 ms have passed, so the card was removed by the newcomer and did not simply finish
      // sinking.
      EXPECT_FALSE(c.toast_comes ? preview::state().showing : toast::state().showing) << c.what;
      QWidget* other = c.toast_comes ? static_cast<QWidget*>(preview::state().window) : toast::state().window;
      EXPECT_FALSE(other->isVisible()) << c.what;
    }
  }
}

TEST_F(Corner, ACaptureStartingPutsBothCardsAwayAtOnce) {
  toast::show(toast_kind::Toast::uploading(1));
  preview::show(picture(), 5, 4, 3);
  clock.advance(ms(1));
  // Returns true when there was a card to put away, hence false on the second call. The toast is
  // kept as held, so it can be shown later.
  EXPECT_TRUE(corner::clear_for_capture());
  EXPECT_FALSE(preview::state().window->isVisible());
  EXPECT_FALSE(toast::state().window->isVisible());
  EXPECT_TRUE(toast::state().held);
  EXPECT_FALSE(corner::clear_for_capture());
  // No preview during a capture.
  overlay::session().active = true;
  preview::show(picture(), 6, 4, 3);
  EXPECT_FALSE(preview::state().showing);
}
