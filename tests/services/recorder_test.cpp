#include "services/key_catcher.h"
#include "services/recorder.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using recorder::KeyPress;

KeyPress P(bool ctrl, bool alt, bool shift, bool super, const char* code) {
  KeyPress p;
  p.ctrl = ctrl;
  p.alt = alt;
  p.shift = shift;
  p.super = super;
  if (code) p.code = code;
  return p;
}

TEST(RecorderJudge, HintsCancelsOrTakes) {
  struct Case {
    KeyPress press;
    recorder::Verdict verdict;
  };
  const std::vector<Case> cases = {
      {P(false, false, false, false, nullptr), recorder::Hint{recorder::NO_CODE_HINT}},
      {P(true, true, false, false, nullptr), recorder::Hint{recorder::NO_CODE_HINT}},
      {P(false, false, false, false, "Escape"), recorder::Cancel{}},
      {P(true, false, false, false, "Escape"), recorder::Take{"ctrl+Escape"}},
      {P(false, false, false, false, "KeyA"), recorder::Hint{recorder::MODIFIER_HINT}},
      {P(false, false, false, false, "Tab"), recorder::Hint{recorder::MODIFIER_HINT}},
      {P(false, false, false, false, "F13"), recorder::Take{"F13"}},
      {P(false, false, false, false, "F5"), recorder::Take{"F5"}},
      {P(false, false, false, false, "PrintScreen"), recorder::Take{"PrintScreen"}},
      {P(false, false, true, false, "PrintScreen"), recorder::Take{"shift+PrintScreen"}},
      {P(false, false, true, true, "KeyA"), recorder::Take{"shift+super+KeyA"}},
      {P(true, true, false, false, "KeyW"), recorder::Take{"ctrl+alt+KeyW"}},
      {P(false, true, false, false, "Digit1"), recorder::Take{"alt+Digit1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder::judge(c.press), c.verdict) << c.press.spec();
  EXPECT_EQ(recorder::MODIFIER_HINT,
            "Hold Ctrl, Alt, Shift or Super with that key. Only F1 to F24 and Print work alone.");
}

// The physical key comes from the X keycode (evdev + 8) through the hotkey's
// table, whatever the layout prints; events without one fall back to Qt's key.
TEST(RecorderKeys, PhysicalCodesAndTheQtFallback) {
  struct Case {
    uint32_t scan;
    int key;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {10, Qt::Key_Exclam, "Digit1"},  // Shift+1 types "!"
      {52, Qt::Key_Y, "KeyZ"},         // the US Z key types y under a German layout
      {25, Qt::Key_W, "KeyW"},
      {23, Qt::Key_Tab, "Tab"},
      {9, Qt::Key_Escape, "Escape"},
      {191, Qt::Key_F13, "F13"},             // evdev 183
      {255, Qt::Key_unknown, std::nullopt},  // no such key in the table
      {0, Qt::Key_A, "KeyA"},
      {0, Qt::Key_5, "Digit5"},
      {0, Qt::Key_F24, "F24"},
      {0, Qt::Key_BracketLeft, "BracketLeft"},
      {0, Qt::Key_Return, "Enter"},
      {0, Qt::Key_Eacute, std::nullopt},
      {0, Qt::Key_F25, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder::code_of(c.scan, c.key), c.code) << c.scan << " " << c.key;
  EXPECT_EQ(recorder::code_of(191 + 8, 0), "F21");
  for (auto [scan, key] : std::initializer_list<std::pair<uint32_t, int>>{{37, Qt::Key_Control},
                                                                          {50, Qt::Key_Shift},
                                                                          {64, Qt::Key_Alt},
                                                                          {133, Qt::Key_Meta},
                                                                          {66, Qt::Key_CapsLock},
                                                                          {0, Qt::Key_Control},
                                                                          {108, Qt::Key_AltGr}})
    EXPECT_TRUE(recorder::is_modifier_key(scan, key)) << scan;
  EXPECT_FALSE(recorder::is_modifier_key(25, Qt::Key_W));
}

// Keys the hotkey's registry knows but a recording refuses: the keypad, Menu,
// the volume, power and sleep keys have no code; Print and the keys of the
// main block keep theirs.
TEST(RecorderKeys, OnlyTheMainBlockFunctionKeysAndPrintRecord) {
  struct Case {
    uint32_t scan;  // evdev + 8
    int key;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {76 + 8, Qt::Key_5, std::nullopt},      // keypad 5 with Num Lock on
      {76 + 8, Qt::Key_Clear, std::nullopt},  // and off
      {96 + 8, Qt::Key_Enter, std::nullopt},  // keypad Enter
      {127 + 8, Qt::Key_Menu, std::nullopt},
      {113 + 8, Qt::Key_VolumeMute, std::nullopt},
      {114 + 8, Qt::Key_VolumeDown, std::nullopt},
      {115 + 8, Qt::Key_VolumeUp, std::nullopt},
      {116 + 8, Qt::Key_PowerOff, std::nullopt},
      {142 + 8, Qt::Key_Sleep, std::nullopt},
      {164 + 8, Qt::Key_MediaPlay, std::nullopt},
      {99 + 8, Qt::Key_Print, "PrintScreen"},
      {194 + 8, Qt::Key_F24, "F24"},
      {41 + 8, Qt::Key_QuoteLeft, "Backquote"},
      {14 + 8, Qt::Key_Backspace, "Backspace"},
      {110 + 8, Qt::Key_Insert, "Insert"},
      {57 + 8, Qt::Key_Space, "Space"},
      {0, Qt::Key_Print, "PrintScreen"},
      {0, Qt::Key_Menu, std::nullopt},
      {0, Qt::Key_VolumeUp, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder::code_of(c.scan, c.key), c.code) << c.scan << " " << c.key;
  // Ctrl+keypad 5 is refused with the hint, not saved.
  QKeyEvent keypad(QEvent::KeyPress, Qt::Key_5, Qt::KeypadModifier, 76 + 8, 0, 4, "5");
  EXPECT_EQ(recorder::judge(recorder::press_of(keypad)), recorder::Verdict(recorder::Hint{recorder::NO_CODE_HINT}));
}

TEST(RecorderKeys, ModifiersFromTheXStateOrQt) {
  // X state: Control 4, Shift 1, Mod1 (Alt) 8, Mod4 (Super) 64; Lock and NumLock ignored.
  QKeyEvent x(QEvent::KeyPress, Qt::Key_Exclam, Qt::NoModifier, 10, 0, 4 | 1 | 2 | 16, "!");
  EXPECT_EQ(recorder::press_of(x).spec(), "ctrl+shift+Digit1");
  QKeyEvent z(QEvent::KeyPress, Qt::Key_Y, Qt::NoModifier, 52, 0, 4 | 8, "y");
  EXPECT_EQ(recorder::press_of(z).spec(), "ctrl+alt+KeyZ");
  QKeyEvent super(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, 39, 0, 64, "s");
  EXPECT_EQ(recorder::press_of(super).spec(), "super+KeyS");
  QKeyEvent synthetic(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::MetaModifier);
  EXPECT_EQ(recorder::press_of(synthetic).spec(), "ctrl+super+KeyA");
}

TEST(RecorderKeys, RepeatsAreDroppedByFlagAndByTimeStamp) {
  recorder::RepeatFilter f;
  QKeyEvent first(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
  first.setTimestamp(100);
  EXPECT_FALSE(f.repeat(first));
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
  up.setTimestamp(700);
  f.released(up);
  QKeyEvent again(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
  again.setTimestamp(700);
  EXPECT_TRUE(f.repeat(again));  // X's repeat: release and press at one time
  QKeyEvent later(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
  later.setTimestamp(900);
  EXPECT_FALSE(f.repeat(later));
  QKeyEvent flagged(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, QString(), true);
  EXPECT_TRUE(f.repeat(flagged));
}

// The check answers at once from what it knows; a look runs in the
// background and is not asked again within 2 s for the same text.
TEST(RecorderSystemCheck, AnswersAtOnceAndRefreshesInTheBackground) {
  QObject context;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> asked{0};
  int refreshed = 0;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  recorder::SystemCheck check(
      &context, [&] { ++refreshed; },
      [&](const std::string& text) {
        ++asked;
        gate.wait();  // the desktop takes its time
        return text == "ctrl+alt+KeyW";
      },
      [&] { return now; });
  EXPECT_FALSE(check.takes("ctrl+alt+KeyW"));  // no answer yet: no warning, no waiting
  EXPECT_TRUE(check.looking());
  EXPECT_FALSE(check.takes("ctrl+alt+KeyW"));
  release.set_value();
  ASSERT_TRUE(testing_support::pump_until([&] { return refreshed == 1; }));
  EXPECT_TRUE(check.takes("ctrl+alt+KeyW"));
  now += std::chrono::milliseconds(1900);
  EXPECT_TRUE(check.takes("ctrl+alt+KeyW"));
  EXPECT_FALSE(check.looking());
  EXPECT_EQ(asked.load(), 1);
  now += std::chrono::milliseconds(200);
  EXPECT_TRUE(check.takes("ctrl+alt+KeyW"));  // the old answer while the new look runs
  EXPECT_TRUE(check.looking());
  ASSERT_TRUE(testing_support::pump_until([&] { return refreshed == 2; }));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_FALSE(check.takes("ctrl+shift+KeyS"));                              // another text: nothing known for it yet
  ASSERT_TRUE(testing_support::pump_until([&] { return refreshed == 3; }));  // the look ends before the test
  EXPECT_FALSE(check.takes("ctrl+shift+KeyS"));
}

}  // namespace
