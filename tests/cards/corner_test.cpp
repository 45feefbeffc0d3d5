#include <cstdlib>
#include <gtest/gtest.h>

#include "cards/cards_fixture.h"
#include "cards/corner.h"
#include "services/palette.h"

using settings::Glass;
using settings::Settings;

namespace {

using ms = std::chrono::milliseconds;
using testing_support::CardsTest;

toast::ToastView* view() { return toast::state().window; }

// Revealed: shown in its place and taking clicks (a prepared card waits off-screen).
bool revealed() {
  return view()->isVisible() && view()->geometry().y() >= 0 &&
         !view()->testAttribute(Qt::WA_TransparentForMouseEvents);
}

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

class Corner : public CardsTest {};

}  // namespace

TEST_F(Corner, WithGlassOffTheCardComesUpAtOnceAndAnOlderBackdropGoes) {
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
  testing_support::pump_until([] { return false; }, ms(200));
  EXPECT_FALSE(view()->isVisible());
  // Replaced within the 40 ms: revealed with the new content.
  toast::show(toast_kind::Toast::plain(toast_kind::Kind::Newest));
  clock.advance(ms(20));
  toast::show(toast_kind::Toast::with_detail(toast_kind::Kind::CheckFailed, "no feed"));
  clock.advance(ms(20));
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
  auto face = [] { return view()->findChild<corner::Face*>("toast"); };
  ASSERT_TRUE(face() && face()->glass());
  settings::global().update([](Settings& s) { s.glass = Glass::Strong; });
  clock.settle();
  ASSERT_TRUE(face());
  EXPECT_FALSE(face()->glass());
  settings::global().update([](Settings& s) { s.glass = Glass::Subtle; });
  clock.settle();
  EXPECT_TRUE(face()->glass());
  theme::ACTIVE = 1;
  EXPECT_FALSE(face()->glass());
  theme::ACTIVE = 0;
}
