/*
 * Checks the hotkey module in two layers. The first tests feed text straight to the parser and the
 * label functions, with no state involved. The HotkeyFlow tests drive install, suspend and change,
 * plus the timed retry, against an in-memory registry that the fixture plugs in through the
 * registry maker. They judge the outcome from the global hotkey state, the settings, the log and
 * what the fake registry holds. That state is process-wide, so the fixture and the tests put back
 * what they alter.
 */
#include "services/hotkey.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "services/recorder.h"
#include "services/settings.h"
#include "support/temp_home.h"

namespace {

using hotkey::Hotkey;

TEST(HotkeyParse, AcceptsWrittenFormsAndFoldsModifierWordsAsciiOnly) {
  // A null code marks text that must be refused; the modifiers and evdev of such a row are not
  // looked at.
  struct Case {
    const char* text;
    uint8_t modifiers;
    const char* code;
    uint16_t evdev;
  };
  const Case cases[] = {
      {"ctrl+alt+KeyW", hotkey::CTRL | hotkey::ALT, "KeyW", 17},
      {"CTRL+Option+KeyA", hotkey::CTRL | hotkey::ALT, "KeyA", 30},
      {"shift+super+Digit4", hotkey::SHIFT | hotkey::SUPER, "Digit4", 5},
      {"cmd+Meta+Digit3", 0, nullptr, 0},  // super twice: refused below
      {"Control+Shift+F5", hotkey::CTRL | hotkey::SHIFT, "F5", 63},
      {"alt+ArrowLeft", hotkey::ALT, "ArrowLeft", 105},
      {"ctrl+alt+NumpadAdd", hotkey::CTRL | hotkey::ALT, "NumpadAdd", 78},
      {"command+BracketLeft", hotkey::SUPER, "BracketLeft", 26},
      {"PrintScreen", 0, "PrintScreen", 99},
      {"ctrl+alt+Digit0", hotkey::CTRL | hotkey::ALT, "Digit0", 11},
  };
  for (const Case& c : cases) {
    auto parsed = hotkey::parse(c.text);
    if (!c.code) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    // Must be an ASSERT: the lines below dereference parsed, which holds no value after a failure.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->code, c.code) << c.text;
    EXPECT_EQ(parsed->evdev, c.evdev) << c.text;
  }
}

TEST(HotkeyParse, RefusesWhatNamesNoSingleKnownKey) {
  // Each text breaks one rule: nothing at all, an unknown key, a key name in the wrong case,
  // modifiers without a key, an empty part in the middle or at the end, an unknown modifier, a
  // repeated modifier, a key ahead of a modifier, and two keys. Modifier words fold case but key
  // names do not, which is why "keyw" fails while "CTRL" passes above.
  for (const char* text :
       {"", "ctrl+alt+NoSuchKey", "ctrl+alt+keyw", "ctrl+alt", "ctrl++KeyW", "ctrl+alt+", "hyper+KeyW",
        "ctrl+ctrl+KeyW", "KeyW+ctrl", "ctrl+alt+KeyW+KeyE", "ctrl+\xC4\xB0+KeyW"})  // U+0130 folds to nothing ASCII
    EXPECT_FALSE(hotkey::parse(text)) << text;
  auto e = hotkey::parse("ctrl+alt+NoSuchKey");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().full(), "\"NoSuchKey\" is not a key code name");
}

TEST(HotkeyWords, PrettyAndKeyLabels) {
  // Pretty printing does not validate. It splits at every plus, words each part by itself and
  // joins them with " + ", so repeats and empty parts survive: "ctrl++KeyW" is Ctrl, nothing, W
  // and comes out with two spaces between the pluses.
  const std::pair<const char*, const char*> pretty[] = {
      {"ctrl+alt+KeyW", "Ctrl + Alt + W"},
      {"CTRL+Option+KeyA", "Ctrl + Alt + A"},
      {"cmd+shift+Digit4", "Super + Shift + 4"},
      {"ctrl+alt+NumpadAdd", "Ctrl + Alt + Num Add"},
      {"alt+ArrowLeft", "Alt + Left"},
      {"ctrl+shift+KeyX", "Ctrl + Shift + X"},
      {"META+command+super", "Super + Super + Super"},
      {"ctrl+alt+keyw", "Ctrl + Alt + keyw"},
      {"", ""},
      {"+KeyW", " + W"},
      {"ctrl++KeyW", "Ctrl +  + W"},
      {"ctrl+", "Ctrl + "},
      {"+", " + "},
  };
  for (auto [text, words] : pretty) EXPECT_EQ(hotkey::pretty(text), words) << text;

  // The "Key" prefix goes only when exactly one character follows. "KeyWW" has two, so it is split
  // at its capitals into "Key W W", and a bare "Key" stays. The last row shows that characters are
  // counted, not bytes: the accented letter takes two bytes and still loses the prefix.
  const std::pair<const char*, const char*> labels[] = {
      {"Equal", "="},
      {"Comma", ","},
      {"Minus", "-"},
      {"Slash", "/"},
      {"Quote", "'"},
      {"Period", "."},
      {"Semicolon", ";"},
      {"Backquote", "`"},
      {"Backslash", "\\"},
      {"BracketLeft", "["},
      {"BracketRight", "]"},
      {"KeyW", "W"},
      {"Digit3", "3"},
      {"Key", "Key"},
      {"KeyWW", "Key W W"},
      {"ArrowUp", "Up"},
      {"Arrow", ""},
      {"Numpad5", "Num 5"},
      {"NumpadAdd", "Num Add"},
      {"Numpad", "Num "},
      {"PageUp", "Page Up"},
      {"AudioVolumeUp", "Audio Volume Up"},
      {"F12", "F12"},
      {"Space", "Space"},
      {"keyw", "keyw"},
      {"Key\xC3\xA9", "\xC3\xA9"},
  };
  for (auto [code, label] : labels) EXPECT_EQ(hotkey::key_label(code), label) << code;
}

TEST(HotkeyWords, TooltipFollowsTheState) {
  EXPECT_EQ(hotkey::tooltip("ctrl+alt+KeyW", true, false), "Quarlox: Ctrl + Alt + W");
  EXPECT_EQ(hotkey::tooltip("ctrl+alt+KeyW", false, true), "Quarlox: Ctrl + Alt + W");
  // Only both flags being false gives the "taken" wording; either one alone is enough for the
  // plain text.
  EXPECT_EQ(hotkey::tooltip("ctrl+alt+KeyW", false, false), "Quarlox: Ctrl + Alt + W is taken by another app");
}

TEST(Recorder, SpecPutsModifiersInTheFixedOrder) {
  recorder::KeyPress p;
  p.ctrl = p.alt = true;
  p.code = "KeyW";
  EXPECT_EQ(p.spec(), "ctrl+alt+KeyW");
  recorder::KeyPress q;
  // Set in the opposite order to the expected text, so the order must come from spec() and not
  // from the caller.
  q.super = q.shift = true;
  q.code = "Digit4";
  EXPECT_EQ(q.spec(), "shift+super+Digit4");
  // Positional initialisation: this relies on KeyPress declaring its four modifier flags first and
  // the code fifth.
  recorder::KeyPress all{true, true, true, true, "F5"};
  EXPECT_EQ(all.spec(), "ctrl+alt+shift+super+F5");
  // What the recorder writes has to be readable by the parser, even with all four modifiers
  // present.
  EXPECT_TRUE(hotkey::parse(all.spec()));
}

// A registry that refuses what `held` names and remembers what it holds.
struct FakeRegistry {
  // Every text here must parse, because the fake dereferences the parse result without checking
  // it.
  std::vector<std::string> held_elsewhere;
  std::vector<Hotkey> holding;
  // The callback handed over when the registry is made. Calling it stands for a key press; it is
  // empty until install() has run the maker.
  std::function<void()> press;
  int unregistered = 0;
};

class HotkeyFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings outlive a single test, so a hotkey changed by an earlier one would otherwise leak
    // into the next.
    settings::global().set(settings::Settings{});
    hotkey::testing::set_press_target([] {});
    // Only stores the maker. It runs later, within install(), which is why a test can still
    // replace it or fill held_elsewhere first.
    hotkey::testing::set_registry_maker([this](std::function<void()> on_press) {
      fake.press = std::move(on_press);
      auto r = std::make_shared<hotkey::Registry>();
      // The return type is spelled out because the two return statements have different types, and
      // a lambda could not deduce a common one.
      r->register_ = [this](const Hotkey& hk) -> std::expected<hotkey::Registration, hotkey::Refusal> {
        for (const auto& text : fake.held_elsewhere)
          if (*hotkey::parse(text) == hk) return std::unexpected(hotkey::Refusal{true, "held"});
        fake.holding.push_back(hk);
        // The number is the count after the push, so the first registration gets 1. It can repeat
        // after a release, which is harmless here because unregister goes by the hotkey.
        return hotkey::Registration{hk, fake.holding.size()};
      };
      r->unregister = [this](const hotkey::Registration& reg) {
        ++fake.unregistered;
        std::erase(fake.holding, reg.hotkey);
      };
      return base::Result<std::shared_ptr<hotkey::Registry>>(r);
    });
  }
  void TearDown() override {
    // The maker captures this fixture, so it must not stay installed once the fixture is
    // destroyed.
    hotkey::testing::set_registry_maker({});
    hotkey::testing::set_press_target({});
  }

  int log_count(const std::string& needle) const { return int(home.log_count(needle)); }

  testing_support::TempHome home;
  FakeRegistry fake;
};

#ifdef QUARLOX_TEST_BUILD  // counts the line test builds log for each press
TEST_F(HotkeyFlow, InvalidTextFallsBackToTheDefaultAndEachPressCapturesOnce) {
  settings::global().update([](settings::Settings& s) { s.hotkey = "ctrl+alt+NoSuchKey"; });
  ASSERT_TRUE(hotkey::install("ctrl+alt+NoSuchKey"));
  EXPECT_EQ(log_count("hotkey ctrl+alt+NoSuchKey is not valid, using the default"), 1);
  EXPECT_EQ(hotkey::global()->text, "ctrl+alt+KeyW");
  ASSERT_TRUE(hotkey::global()->registered);
  EXPECT_EQ(settings::global()->hotkey, "ctrl+alt+NoSuchKey");  // the settings keep their text
  // One callback serves for all presses. The count is then polled while events are pumped, so the
  // log lines need not exist when press() returns.
  fake.press();
  fake.press();
  fake.press();
  EXPECT_TRUE(testing_support::pump_until([&] { return log_count("hotkey pressed") == 3; }));
}
#endif

// Timers running anywhere under the application object: an idle app has none.
int running_timers() {
  // The search is recursive, but it sees only timers that have the application among their
  // ancestors.
  const auto timers = QCoreApplication::instance()->findChildren<QTimer*>();
  // A stopped timer remains a child object, so existence alone would overcount.
  return int(std::count_if(timers.begin(), timers.end(), [](const QTimer* t) { return t->isActive(); }));
}

TEST_F(HotkeyFlow, ARegistrationTheRegistryLostIsTakenAndRetriedUntilFree) {
  // A short interval keeps the wait small. It is shared by the whole process, hence the return to
  // 3000 at the end.
  hotkey::imp::set_retry_ms(20);
  std::string tooltip;
  // The hook refers to a local string, so it has to be removed before this test returns.
  hotkey::set_hooks({.start_capture = {}, .set_tooltip = [&](std::string_view t) { tooltip = t; }});
  ASSERT_TRUE(hotkey::install("ctrl+alt+KeyW"));
  ASSERT_TRUE(hotkey::global()->registered);
  EXPECT_EQ(running_timers(), 0) << "a registered hotkey needs no retry";
  // A keyboard change moved the grab onto a combination another client holds.
  fake.held_elsewhere = {"ctrl+alt+KeyW"};
  // Emptied by hand, since a lost grab disappears without unregister being called.
  fake.holding.clear();
  // The combination is already marked as held elsewhere, so no new attempt can succeed until the
  // list is cleared below.
  hotkey::global()->manager->on_lost(*hotkey::global()->registered);
  EXPECT_FALSE(hotkey::global()->registered);
  EXPECT_EQ(running_timers(), 1);
  EXPECT_EQ(tooltip, "Quarlox: Ctrl + Alt + W is taken by another app");
  EXPECT_EQ(log_count("hotkey Ctrl + Alt + W unavailable, another app holds it"), 1);
  fake.held_elsewhere.clear();
  EXPECT_TRUE(testing_support::pump_until([&] { return hotkey::global()->registered.has_value(); }));
  EXPECT_EQ(log_count("hotkey Ctrl + Alt + W is free now"), 1);
  EXPECT_EQ(running_timers(), 0);
  EXPECT_EQ(tooltip, "Quarlox: Ctrl + Alt + W");
  hotkey::set_hooks({});
  hotkey::imp::set_retry_ms(3000);
}

TEST_F(HotkeyFlow, ATakenShortcutIsRetriedAndLoggedOnceFree) {
  hotkey::imp::set_retry_ms(20);
  fake.held_elsewhere = {"ctrl+alt+KeyW"};
  // A taken combination is not an install error: install() succeeds and leaves the hotkey
  // unregistered for the retry to pick up.
  ASSERT_TRUE(hotkey::install("ctrl+alt+KeyW"));
  EXPECT_FALSE(hotkey::global()->registered);
  EXPECT_EQ(log_count("hotkey Ctrl + Alt + W unavailable, another app holds it"), 1);
  fake.held_elsewhere.clear();
  EXPECT_TRUE(testing_support::pump_until([&] { return hotkey::global()->registered.has_value(); }));
  EXPECT_EQ(log_count("hotkey Ctrl + Alt + W is free now"), 1);
  // Once registered the retry registers nothing more.
  testing_support::pump_until([] { return false; }, std::chrono::milliseconds(100));
  // The 100 ms just pumped cover about five retry intervals of 20 ms; a further registration would
  // have added a second entry.
  EXPECT_EQ(fake.holding.size(), 1u);
  hotkey::imp::set_retry_ms(3000);
}

TEST_F(HotkeyFlow, SuspendThenChangeOrCancel) {
  hotkey::imp::set_retry_ms(20);
  ASSERT_TRUE(hotkey::install("ctrl+alt+KeyW"));
  hotkey::suspend();
  EXPECT_TRUE(hotkey::global()->suspended);
  EXPECT_FALSE(hotkey::global()->registered);
  EXPECT_TRUE(fake.holding.empty());
  // The retry leaves a suspended hotkey alone, and does not run meanwhile.
  testing_support::pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(fake.holding.empty());
  EXPECT_EQ(running_timers(), 0);

  // A combination held elsewhere: the old one comes back.
  fake.held_elsewhere = {"ctrl+shift+KeyX"};
  // A refused change returns the message for the user, ends the suspension and registers the
  // previous hotkey again.
  EXPECT_EQ(hotkey::change("ctrl+shift+KeyX"), "Ctrl + Shift + X is taken by another app or by the system");
  EXPECT_EQ(
      log_count("could not set hotkey ctrl+shift+KeyX: Ctrl + Shift + X is taken by another app or by the system"), 1);
  EXPECT_FALSE(hotkey::global()->suspended);
  ASSERT_TRUE(hotkey::global()->registered);
  EXPECT_EQ(hotkey::global()->registered->hotkey.code, "KeyW");

  // A text that does not parse: the parser's message.
  hotkey::suspend();
  EXPECT_EQ(hotkey::change("ctrl+Nope"), "\"Nope\" is not a key code name");
  EXPECT_EQ(hotkey::global()->text, "ctrl+alt+KeyW");
  ASSERT_TRUE(hotkey::global()->registered);

  // A new one that works becomes the hotkey and the setting, saved or not.
  hotkey::suspend();
  (void)hotkey::change("shift+super+Digit4");
  EXPECT_EQ(hotkey::global()->text, "shift+super+Digit4");
  ASSERT_TRUE(hotkey::global()->registered);
  EXPECT_EQ(hotkey::global()->registered->hotkey.code, "Digit4");
  EXPECT_EQ(settings::global()->hotkey, "shift+super+Digit4");
  EXPECT_EQ(log_count("hotkey set to shift+super+Digit4"), 1);
  // Exactly one entry means the previous combination was not registered alongside the new one.
  EXPECT_EQ(fake.holding.size(), 1u);

  // Saving not allowed in this run: it still works.
  hotkey::suspend();
  // Process-wide switch, turned back on right after the call and before any check.
  settings::SAVING_ALLOWED = false;
  EXPECT_EQ(hotkey::change("ctrl+alt+KeyE"), "It works for now, but it could not be saved");
  settings::SAVING_ALLOWED = true;
  EXPECT_EQ(hotkey::global()->text, "ctrl+alt+KeyE");
  EXPECT_TRUE(hotkey::global()->registered);
  hotkey::imp::set_retry_ms(3000);
}

TEST_F(HotkeyFlow, NoRegistryMeansInstallFails) {
  // Replaces the fixture's maker before install() runs. Unlike a taken combination, having no
  // registry makes install() fail, with the maker's error passed through.
  hotkey::testing::set_registry_maker(
      [](std::function<void()>) { return base::Result<std::shared_ptr<hotkey::Registry>>(base::fail("no X")); });
  auto installed = hotkey::install("ctrl+alt+KeyW");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().full(), "no X");
}

TEST(HotkeyX11, OffscreenHasNoRegistry) {
  // Calls the real X11 maker directly, bypassing the replaceable one. The test expects to run on
  // Qt's offscreen platform, which the error must mention.
  auto made = hotkey::imp::x11_registry([] {});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().full().find("offscreen"), std::string::npos) << made.error().full();
}

}  // namespace
