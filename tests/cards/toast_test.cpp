/*
 * Checks which toast wins when two meet, how long a card stays, what a capture does to it, what a
 * click does and how its texts fit. Toasts go in through show, which holds one back while a
 * capture session runs and otherwise puts it on the card. The tests then read the shared toast
 * state, the card's widgets and the log. Time moves by a stepped clock, so a countdown is tested
 * one millisecond before its end and again at it. The state is global, and the looped cases clear
 * it with reset or a session guard before each round.
 */
#include <QBuffer>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

#include "capture/clipboard.h"
#include "capture/overlay.h"
#include "cards/cards_fixture.h"
#include "cards/toast.h"
#include "services/palette.h"
#include "support/paste_board.h"
#include "support/temp_home.h"

using toast_kind::Kind;
using toast_kind::Toast;

namespace {

// Marks a capture session as active for one scope. The held toast is cleared at both ends, so a
// round neither starts with the last one's toast nor leaves its own behind.
struct SessionRunning {
  SessionRunning() {
    overlay::session().active = true;
    toast::state().held.reset();
  }
  ~SessionRunning() {
    overlay::session().active = false;
    toast::state().held.reset();
  }
};

}  // namespace

TEST(ToastShow, DuringACaptureToastsAreHeldWithTheProtectionRule) {
  testing_support::TempHome home;
  struct Case {
    // Uploading and CaptureFailed give way to a held Uploaded or Pasting toast. Otherwise the
    // newer one takes the single held place, as CaptureFailed does over StillUp.
    Kind first, second, held;
  } cases[] = {
      {Kind::Uploaded, Kind::Uploading, Kind::Uploaded},         {Kind::Pasting, Kind::CaptureFailed, Kind::Pasting},
      {Kind::Uploaded, Kind::LinkCopied, Kind::LinkCopied},      {Kind::Uploading, Kind::Uploaded, Kind::Uploaded},
      {Kind::StillUp, Kind::CaptureFailed, Kind::CaptureFailed},
  };
  for (const auto& c : cases) {
    SessionRunning running;
    toast::show(Toast::plain(c.first));
    toast::show(Toast::plain(c.second));
    // An ASSERT, because the next line dereferences the held toast.
    ASSERT_TRUE(toast::state().held.has_value());
    EXPECT_EQ(toast::state().held->kind, c.held)
        << toast_kind::kind_name(c.first) << " then " << toast_kind::kind_name(c.second);
  }
  // Nothing was drawn while the session ran.
  EXPECT_EQ(home.read("quarlox.log").find("toast "), std::string::npos);
  // With the session over the same call writes to the log at once, which shows that the lines
  // missing above were held back and not lost by the log.
  toast::show(Toast::plain(Kind::Newest));
  EXPECT_NE(home.read("quarlox.log").find("toast Newest: Quarlox 0.2.7 is the newest"), std::string::npos);
}

namespace {

using ms = std::chrono::milliseconds;
using testing_support::CardsTest;

toast::ToastView* view() { return toast::state().window; }
// A small PNG file's bytes.
std::string encoded_png() {
  QImage image(4, 3, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}
// No toast gives nullopt, so a comparison with a kind fails cleanly when the card is empty.
std::optional<Kind> on_card() {
  auto t = toast::showing();
  return t ? std::optional<Kind>(t->kind) : std::nullopt;
}
// The detail gives every kind a payload, and it is what the log test further down looks for after
// the bar.
Toast with_text(Kind kind) { return Toast::with_detail(kind, "detail"); }

class ToastRules : public CardsTest {};

}  // namespace

TEST_F(ToastRules, AWeakToastNeverReplacesAnUploadedOrPastingCard) {
  struct Case {
    // The same five pairs as in the held test, here against a card that is up, so that both paths
    // keep to one rule.
    Kind up, incoming, after;
  } cases[] = {
      {Kind::Uploaded, Kind::Uploading, Kind::Uploaded},         {Kind::Pasting, Kind::CaptureFailed, Kind::Pasting},
      {Kind::StillUp, Kind::CaptureFailed, Kind::CaptureFailed}, {Kind::Uploaded, Kind::LinkCopied, Kind::LinkCopied},
      {Kind::Uploading, Kind::Uploaded, Kind::Uploaded},
  };
  for (const auto& c : cases) {
    reset();
    toast::show(with_text(c.up));
    toast::show(with_text(c.incoming));
    EXPECT_EQ(on_card(), c.after) << toast_kind::kind_name(c.up) << " then " << toast_kind::kind_name(c.incoming);
  }
  // The dropped toast left the Uploaded card's 10 s countdown alone.
  reset();
  toast::show(with_text(Kind::Uploaded));
  clock.advance(ms(5000));
  toast::show(Toast::uploading(1));
  // Ten seconds since the Uploaded toast but five since the dropped one: a restarted countdown
  // would not have ended yet.
  clock.advance(ms(5000));
  EXPECT_TRUE(toast::state().sinking);
  clock.advance(ms(110));
  EXPECT_FALSE(toast::state().showing);
  EXPECT_FALSE(view()->isVisible());
}

TEST_F(ToastRules, ANewToastOnAnUpCardReplaysItsArrivalInPlaceAndSetsTheCountdown) {
  toast::show(Toast::uploading(1));
  clock.advance(ms(1));
  const QRect where = view()->geometry();
  // The two counters tell a replay from a rebuild: shown goes up by one while cleared stays, so
  // the card was not taken down in between.
  const uint64_t shown = view()->shown(), cleared = view()->cleared();
  EXPECT_TRUE(view()->isVisible());
  toast::show(Toast::link_copied(0, "https://i.example/a.png"));
  clock.advance(ms(1));
  EXPECT_EQ(view()->shown(), shown + 1);
  EXPECT_EQ(view()->cleared(), cleared);
  EXPECT_EQ(view()->geometry(), where);
  // Together with the step above this makes 3999 ms, one short of the 4 s a LinkCopied toast
  // stays.
  clock.advance(ms(3998));
  EXPECT_EQ(on_card(), Kind::LinkCopied);
  EXPECT_FALSE(toast::state().sinking);
  clock.advance(ms(1));
  EXPECT_TRUE(toast::state().sinking);

  // The second of two alike restarts the countdown; the first timer does nothing.
  struct Case {
    Kind first, second;
    // Empty for a toast without a countdown, which is then watched for 60 s instead.
    std::optional<ms> gone_after;  // from the second
  } cases[] = {
      {Kind::Newest, Kind::Newest, ms(4000)},
      {Kind::Pasting, Kind::AllPasted, ms(4000)},
      {Kind::AllPasted, Kind::Pasting, std::nullopt},
      {Kind::Updating, Kind::CheckFailed, ms(10000)},
  };
  for (const auto& c : cases) {
    reset();
    toast::show(with_text(c.first));
    // The first Newest toast would leave at 4000 ms, 1 s after the second arrives. The check 3999
    // ms after the second therefore fails if the old timer still acts. After AllPasted the old
    // timer would likewise take down a Pasting toast that has no countdown.
    clock.advance(ms(3000));
    toast::show(with_text(c.second));
    const ms wait = c.gone_after.value_or(ms(60000));
    clock.advance(wait - ms(1));
    EXPECT_FALSE(toast::state().sinking) << toast_kind::kind_name(c.first) << " then "
                                         << toast_kind::kind_name(c.second);
    clock.advance(ms(1));
    EXPECT_EQ(toast::state().sinking, c.gone_after.has_value()) << toast_kind::kind_name(c.second);
  }
}

TEST_F(ToastRules, AToastDuringTheLeaveKeepsTheCardUpWhereItWas) {
  toast::show(with_text(Kind::Newest));
  clock.advance(ms(1));
  const QRect where = view()->geometry();
  toast::sink(false);
  // During the leave both flags are set; showing drops when the leave has ended.
  EXPECT_TRUE(toast::state().sinking && toast::state().showing);
  clock.advance(ms(50));
  // Any kind is presented during the leave, even a weak one over Uploaded.
  toast::show(Toast::uploading(2));
  // The interrupted leave would have ended 60 ms from here, at 110 ms. Waiting 200 ms shows that
  // its end no longer hides the card.
  clock.advance(ms(200));
  EXPECT_TRUE(toast::state().showing);
  EXPECT_FALSE(toast::state().sinking);
  EXPECT_TRUE(view()->isVisible());
  EXPECT_EQ(view()->geometry(), where);
  EXPECT_EQ(on_card(), Kind::Uploading);
  // Without motion every hide is at once.
  kit::MOTION = false;
  // No clock step follows, so the card has to be gone by the time sink returns.
  toast::sink(false);
  EXPECT_FALSE(toast::state().showing);
  EXPECT_FALSE(view()->isVisible());
}

TEST_F(ToastRules, HidingForACaptureKeepsOnlyTheUploadKinds) {
  struct Case {
    std::optional<Kind> up;
    std::optional<Kind> held_before;
    bool was_up;
    // Uploading and TakenDown move from the card into the held place, even over an AllPasted toast
    // already there. LinkCopied and CheckFailed are dropped and leave the held place as it was.
    std::optional<Kind> held_after;
  } cases[] = {
      {std::nullopt, Kind::AllPasted, false, Kind::AllPasted},   {Kind::TakenDown, std::nullopt, true, Kind::TakenDown},
      {Kind::Uploading, Kind::AllPasted, true, Kind::Uploading}, {Kind::LinkCopied, std::nullopt, true, std::nullopt},
      {Kind::CheckFailed, Kind::StillUp, true, Kind::StillUp},
  };
  for (const auto& c : cases) {
    reset();
    if (c.up) toast::show(with_text(*c.up));
    clock.advance(ms(1));
    // Set directly and after the show, since show itself would put a toast on the card while no
    // session runs.
    if (c.held_before) toast::state().held = with_text(*c.held_before);
    const uint64_t g = toast::state().generation;
    EXPECT_EQ(toast::hide_for_capture(), c.was_up);
    // The generation moves on by one when a card was taken down and stays put when there was none.
    EXPECT_EQ(toast::state().generation, g + (c.was_up ? 1 : 0));
    // Read without a clock step: hiding for a capture does not wait for the leave.
    EXPECT_FALSE(view()->isVisible());
    EXPECT_EQ(toast::state().held ? std::optional<Kind>(toast::state().held->kind) : std::nullopt, c.held_after)
        << (c.up ? toast_kind::kind_name(*c.up) : "none");
  }
}

TEST_F(ToastRules, WithdrawTakesAPastingToastAwayHeldOrUp) {
  toast::show(Toast::pasting(1, 3));
  clock.advance(ms(1));
  toast::withdraw();
  EXPECT_TRUE(toast::state().sinking);
  // Already leaving: the leave completes, nothing more.
  const uint64_t g = toast::state().generation;
  // A second withdraw must not begin the leave again, which a new generation would give away.
  toast::withdraw();
  EXPECT_EQ(toast::state().generation, g);
  clock.advance(ms(110));
  EXPECT_FALSE(toast::state().showing);
  toast::state().held = Toast::pasting(2, 3);
  toast::withdraw();
  EXPECT_FALSE(toast::state().held);
  // AllPasted belongs to the same queue but is not a Pasting toast, so withdraw leaves it held.
  toast::state().held = Toast::all_pasted(3);
  toast::withdraw();
  EXPECT_TRUE(toast::state().held);
}

TEST_F(ToastRules, WithoutAWindowAToastIsLoggedAndDropped) {
  // The window is global state and is put back before the log is read. The checks between are
  // EXPECTs, so a failure does not skip that.
  QPointer<toast::ToastView> saved = toast::state().window;
  toast::state().window = nullptr;
  const uint64_t g = toast::state().generation;
  toast::present(with_text(Kind::StillUp));
  // An unchanged generation shows that the toast was dropped before it touched the card's state;
  // the log line is all that remains of it.
  EXPECT_EQ(toast::state().generation, g);
  EXPECT_FALSE(toast::state().showing);
  toast::state().window = saved;
  EXPECT_NE(log().find("toast StillUp: The upload is still up | detail"), std::string::npos);
}

TEST_F(ToastRules, ClickActionsEndInAHideExceptTheUpdate) {
  int settings = 0, stops = 0, installs = 0;
  std::vector<std::string> copied;
  bool clipboard_takes = true;
  toast::set_hooks({.open_settings = [&] { ++settings; }, .install_update = [&] { ++installs; }});
  // A click on the Pasting toast stops the running queue, which hands its
  // picture over as ordinary data.
  testing_support::PasteBoard board;
  board.on_put = [&](QMimeData* item) {
    // Items the queue puts up itself do not count, so stops rises when the picture arrives as
    // ordinary data.
    if (!paste_queue::testing::is_queue_item(item)) ++stops;
  };
  // The queue is given a real, readable PNG, so that there is a picture to hand over when it
  // stops.
  home.write("one.png", encoded_png());
  output::testing::set_link_writer([&](const std::string& link) {
    copied.push_back(link);
    return clipboard_takes;
  });
  // Each click begins with a reset card. A missing face leaves just this lambda, and the counters
  // checked after it then fail.
  auto click = [&](Toast t) {
    reset();
    toast::show(std::move(t));
    clock.advance(ms(1));
    QWidget* face = view()->findChild<QWidget*>("toast");
    ASSERT_TRUE(face);
    QTest::mouseClick(face, Qt::LeftButton);
    clock.advance(ms(1));
  };
  click(Toast::with_detail(Kind::UploadNotSetUp, "Add your upload URL."));
  EXPECT_EQ(settings, 1);
  EXPECT_TRUE(toast::state().sinking);
  // The queue has to be running before the toast is clicked, or there would be nothing to stop.
  ASSERT_TRUE(paste_queue::copy({home.path() / "one.png"}));
  click(Toast::pasting(1, 2));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(toast::state().sinking);
  click(Toast::with_detail(Kind::UpdateReady, "0.2.8"));
  EXPECT_EQ(installs, 1);
  // The card stays up after the click that starts the update, where the other clicks so far sent
  // it away.
  EXPECT_FALSE(toast::state().sinking);
  EXPECT_EQ(on_card(), Kind::UpdateReady);
  // A long link is shown and logged cut short, and copied whole.
  const std::string long_link = "https://i.example/" + std::string(1982, 'b');
  // The link is 18 + 1982 = 2000 characters. The log keeps 18 + 281 = 299 of them and an ellipsis,
  // 300 in all, while the clipboard gets the full 2000.
  click(Toast::uploaded(0, long_link));
  EXPECT_EQ(copied, std::vector<std::string>{long_link});
  EXPECT_NE(
      log().find("toast Uploaded: Uploaded, click to copy | https://i.example/" + std::string(281, 'b') + "\u2026\n"),
      std::string::npos);
  copied.clear();
  click(Toast::uploaded(0, "https://i.example/b.png"));
  EXPECT_EQ(copied, std::vector<std::string>{"https://i.example/b.png"});
  EXPECT_TRUE(toast::state().sinking);
  // A link the clipboard did not take comes back on the card, to be clicked again.
  clipboard_takes = false;
  // The refused LinkCopied toast turns into an Uploaded one with the same link and the same count
  // of 1, which keeps the link within reach of another click.
  click(Toast::link_copied(1, "https://i.example/c.png"));
  EXPECT_FALSE(toast::state().sinking);
  auto now = toast::showing();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->kind, Kind::Uploaded);
  EXPECT_EQ(now->text, "https://i.example/c.png");
  EXPECT_EQ(now->count, 1u);
  EXPECT_NE(log().find("could not put the link on the clipboard, so the toast offers it"), std::string::npos);
  // The writer captures local variables of this test, so it is taken out before they go.
  output::testing::set_link_writer({});
}

// The lines are worked out from the toast alone, so no card or clock is needed. A count of 1
// leaves the uploading hint as it is, yet after a finished link it already gives "1 more
// uploading"; a count of 0 adds nothing there.
TEST(ToastText, TheLinesOfEachKindWithTheirPayloads) {
  struct Case {
    Toast toast;
    std::string first, second;
  } cases[] = {
      {Toast::uploading(0), "Uploading", "Your link will land on the clipboard"},
      {Toast::uploading(1), "Uploading", "Your link will land on the clipboard"},
      {Toast::uploading(3), "Uploading", "3 in the queue"},
      {Toast::link_copied(0, "https://l/1"), "Link copied", "https://l/1"},
      {Toast::link_copied(2, "https://l/1"), "Link copied  \u00b7  2 more uploading", "https://l/1"},
      {Toast::uploaded(1, "https://l/2"), "Uploaded, click to copy  \u00b7  1 more uploading", "https://l/2"},
      {Toast::pasting(2, 5), "Ctrl+V pastes image 2 of 5", "Click here to stop after this one"},
      {Toast::all_pasted(4), "All 4 pasted", "The last one stays on the clipboard"},
      {Toast::with_detail(Kind::UpdateReady, "0.2.8"), "Quarlox 0.2.8 is ready",
       "Click to update. It restarts in a few seconds."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toast::first_line(c.toast), c.first);
    EXPECT_EQ(toast::second_line(c.toast), c.second);
  }
}

class ToastCard : public CardsTest {};

TEST_F(ToastCard, EveryKindsFixedFirstLineFitsItsColumnInTheCardsFace) {
  // Kinds whose lines carry a payload get a short one; the fixed words are
  // what must fit.
  const Toast toasts[] = {
      Toast::uploading(1),
      Toast::link_copied(0, "https://i.example/a.png"),
      Toast::uploaded(0, "https://i.example/a.png"),
      with_text(Kind::UploadFailed),
      with_text(Kind::UploadNotSetUp),
      Toast::plain(Kind::CaptureFailed),
      Toast::plain(Kind::TakenDown),
      with_text(Kind::StillUp),
      Toast::pasting(2, 5),
      Toast::all_pasted(4),
      Toast::plain(Kind::PasteFailed),
      Toast::with_detail(Kind::UpdateReady, "0.2.8"),
      Toast::with_detail(Kind::Updating, "0.2.8"),
      with_text(Kind::UpdateFailed),
      Toast::plain(Kind::Updated),
      Toast::plain(Kind::Newest),
      with_text(Kind::CheckFailed),
      Toast::plain(Kind::NoScreenAccess),
      with_text(Kind::WordsLost),
  };
  // Second lines that do not fit at this size end in an ellipsis, as allowed.
  const std::set<Kind> second_cut = {Kind::PasteFailed, Kind::NoScreenAccess};
  for (const Toast& t : toasts) {
    reset();
    toast::show(t);
    clock.advance(ms(1));
    auto* first = view()->findChild<corner::Label*>("toast-first");
    auto* second = view()->findChild<corner::Label*>("toast-second");
    ASSERT_TRUE(first && second) << toast_kind::kind_name(t.kind);
    // 340 - 28 - 7 - 11 = 294. The width is checked first because an uncut line proves a fit just
    // for the width it was given.
    EXPECT_EQ(first->width(), 340 - 2 * 14 - 7 - 11) << toast_kind::kind_name(t.kind);
    // shown() is the text as drawn, cut if need be, and text() the whole of it; they are equal
    // when nothing was cut.
    EXPECT_EQ(first->shown(), first->text()) << toast_kind::kind_name(t.kind);
    // Checked in both directions: a line cut without being listed fails, and so does a listed one
    // that now fits, so the list has to follow any change of wording or font.
    EXPECT_EQ(second->shown() != second->text(), second_cut.count(t.kind) == 1)
        << toast_kind::kind_name(t.kind) << ": " << second->shown().toStdString();
  }
}

TEST_F(ToastCard, LongTextsStayOnOneLineAndTheDotPulsesOnlyWhileRunning) {
  toast::show(Toast::link_copied(0, "https://i.example/" + std::string(300, 'x') + ".png"));
  clock.advance(ms(1));
  auto* second = view()->findChild<corner::Label*>("toast-second");
  auto* first = view()->findChild<corner::Label*>("toast-first");
  ASSERT_TRUE(second && first);
  EXPECT_TRUE(second->shown().endsWith(QChar(0x2026))) << second->shown().toStdString();
  EXPECT_EQ(first->shown(), "Link copied");
  // Heights of a single line each; a 322-character link that wrapped instead of being cut would
  // make the label taller.
  EXPECT_EQ(second->height(), 16);
  EXPECT_EQ(first->height(), 18);
  struct Case {
    Toast toast;
    bool motion;
    // A pulse needs both a running kind and motion: Uploading without motion keeps its colour but
    // stands still, and Newest stands still even with motion.
    bool pulses;
    uint32_t colour;
  } cases[] = {
      {Toast::uploading(1), true, true, theme::VORUZU.opaque[16]},
      {Toast::uploading(1), false, false, theme::VORUZU.opaque[16]},
      {Toast::with_detail(Kind::Updating, "0.2.8"), true, true, theme::VORUZU.opaque[16]},
      {Toast::plain(Kind::Newest), true, false, theme::VORUZU.opaque[17]},
      {Toast::with_detail(Kind::CheckFailed, "x"), true, false, theme::VORUZU.opaque[18]},
  };
  // There is no reset between rounds. Each toast replaces the one before it because none of them
  // is an Uploaded or Pasting toast, which would hold off a weak one.
  for (const auto& c : cases) {
    // Set before the show, so that the dot is set up under the motion setting of its own case.
    kit::MOTION = c.motion;
    toast::show(c.toast);
    clock.advance(ms(1));
    // Looked up again in each round, so the test does not depend on the dot outliving a new toast.
    auto* dot = view()->findChild<kit::Dot*>();
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->animated(), c.pulses) << toast_kind::kind_name(c.toast.kind) << c.motion;
    EXPECT_EQ(dot->colour(), c.colour) << toast_kind::kind_name(c.toast.kind);
  }
}
