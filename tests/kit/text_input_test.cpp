/*
 * Drives a one-row or wrapping text field through its editing actions, key events, mouse events,
 * input method calls and painting, and checks the text, selection, marked range and pixels that
 * result. Offsets into the text are UTF-8 byte offsets on character boundaries, while the input
 * method side speaks UTF-16 units. Pixel positions come from the layout left by the latest paint,
 * so tests that click, move by rows or read bounds paint first. The tests built on the fixture
 * share the application clipboard, the key bindings and the active palette, which are set up again
 * before each of them. Expected offsets are worked out by hand from the byte lengths of the sample
 * strings.
 */
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "services/theme.h"
#include "kit/text_input.h"
#include "support/temp_home.h"

using text_input::TextInput;

using text_input::Action;
using text_input::Range;
using text_input::Range16;

namespace {

// Three emoji of 4 bytes and two joiners of 3 bytes, 12 + 6 = 18. A caret that moved by code point
// would stop inside it, so it tells cluster steps from character steps.
const std::string FAMILY = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one cluster
const std::string FLAGS = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA";     // two flags of 8 bytes
const std::string ACCENT = "e\u0301";                                     // 3 bytes, one cluster
const std::string THUMB = "\U0001F44D\U0001F3FD";                         // skin tone: 8 bytes

// Puts the shared application state back to a known start before each test and holds the helpers
// that bring a field to a given selection, paint or focus.
class TextInputTest : public ::testing::Test {
 protected:
  // The clipboard and the active palette outlive a test, so what one test left there would
  // otherwise reach the next. Colour checks below compare against fixed values and need palette 0.
  void SetUp() override {
    text_input::bind_keys();
    theme::ACTIVE = 0;
    QGuiApplication::clipboard()->clear();
  }
  // Places the selection from `anchor` to `caret`.
  static void select(TextInput& f, size_t anchor, size_t caret) {
    // The order matters: move_to drops any selection and sets the fixed end, then select_to moves
    // only the caret. An anchor of 3 with a caret of 1 gives the range 1 to 3, reversed.
    f.move_to(anchor);
    f.select_to(caret);
  }
  // Lays out and draws the field off screen. The grab is what fills last_layout, last_bounds and
  // last_row_starts, so call this again after a change of text or width before reading them.
  static void paint(TextInput& f, int width = 300) {
    f.resize(width, f.wraps() ? f.heightForWidth(width) : 34);
    (void)f.grab();
  }
  // Window activation arrives through the event loop, so events are pumped until the field reports
  // focus. Callers that depend on it still assert hasFocus.
  static void focus(TextInput& f) {
    f.show();
    f.activateWindow();
    QApplication::setActiveWindow(&f);
    f.setFocus();
    testing_support::pump_until([&] { return f.hasFocus(); });
  }
  static std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
  static void set_clipboard(const std::string& t) { QGuiApplication::clipboard()->setText(QString::fromStdString(t)); }
};

// Converts offsets both ways over a string whose middle character is 4 bytes in UTF-8 and a
// surrogate pair in UTF-16.
TEST(Utf16, ConversionsWalkCharacters) {
  const std::string t = "a\U0001F600b";  // 1 + 4 + 1 bytes, 1 + 2 + 1 units
  struct Case {
    size_t bytes, units;
  };
  // An offset past the end is clamped: byte 99 gives 4 units, the length of the whole text.
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{5, 3}, Case{6, 4}, Case{99, 4}})
    EXPECT_EQ(text_input::utf16_from_bytes(t, c.bytes), c.units) << c.bytes;
  // The same struct is read the other way here: units go in, bytes are expected. Unit 2 lies
  // between the two surrogates and gives byte 5, the end of the emoji, so no result falls inside a
  // character.
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{5, 2}, Case{5, 3}, Case{6, 4}, Case{6, 99}})
    EXPECT_EQ(text_input::bytes_from_utf16(t, c.units), c.bytes) << c.units;
  EXPECT_EQ(text_input::utf16_from_bytes(t, 3), 3u);  // inside the emoji: past it
}

// Each stop pairs a byte offset with the x of that offset's left edge, and the last stop is the
// end of the text. The result lists the offset at which each row begins.
TEST(RowStarts, CharacterWrapRules) {
  struct Case {
    const char* name;
    text_input::Stops stops;
    double width;
    std::vector<size_t> want;
  };
  // With 10 px characters and a width of 25, the third character ends at 30, so a row starts at
  // offset 2. From x 20 the fifth ends at 50, 30 px on, so the next starts at 4. A width of 20
  // gives the same rows because a character ending exactly at the limit still fits. A 50 px
  // character in a 30 px row stays there alone, since a row holds at least one character, and
  // empty text still has one row.
  const Case cases[] = {
      {"ten px each", {{0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}, 25, {0, 2, 4}},
      {"exact fit stays", {{0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}}, 20, {0, 2, 4}},
      {"too wide alone", {{0, 0}, {1, 50}, {2, 60}}, 30, {0, 1}},
      {"empty text", {{0, 0}}, 30, {0}},
      {"fits", {{0, 0}, {3, 10}, {6, 20}}, 100, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_input::row_starts(c.stops, c.width), c.want) << c.name;
}

TEST(Actions, FifteenRegisteredNamesAndFourteenBindings) {
  std::set<std::string_view> names;
  for (const auto& a : text_input::ACTIONS) {
    EXPECT_TRUE(a.name.starts_with("text_input::")) << a.name;
    EXPECT_EQ(text_input::action_named(a.name), a.action);
    names.insert(a.name);
  }
  // A set drops duplicates, so 15 also proves that the names are distinct.
  EXPECT_EQ(names.size(), 15u);
  // Fixture tests in the same process call this as well. The size check below holds only if a
  // repeated call doesn't append the bindings again.
  text_input::bind_keys();
  const auto& b = text_input::bindings();
  const std::vector<std::string_view> order = {"backspace",   "delete", "left",  "right", "up",    "down", "shift-left",
                                               "shift-right", "cmd-a",  "cmd-v", "cmd-c", "cmd-x", "home", "end"};
  ASSERT_EQ(b.size(), order.size());
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].keystroke, order[i]);
  // "cmd" is parsed to Qt's ControlModifier, which Qt maps to the Command key on macOS and to Ctrl
  // elsewhere.
  EXPECT_EQ(text_input::parse_keystroke("cmd-a"), QKeyCombination(Qt::ControlModifier, Qt::Key_A));
  EXPECT_EQ(text_input::parse_keystroke("shift-left"), QKeyCombination(Qt::ShiftModifier, Qt::Key_Left));
  // An unknown modifier makes the whole keystroke unparsable instead of being dropped, which would
  // leave a plain q.
  EXPECT_EQ(text_input::parse_keystroke("hyper-q"), std::nullopt);
}

// One row of the action table: a starting text and selection, the actions to run in order, and the
// state expected after the last one. An anchor greater than the caret starts with a reversed
// selection.
struct Case {
  const char* name;
  std::string text;
  size_t anchor, caret;
  std::vector<Action> actions;
  std::string want_text;
  Range want;
  bool want_reversed = false;
  bool masked = false;
  std::optional<std::string> clipboard = std::nullopt;  // set before the actions
  int notifications = -1;                               // checked when not -1
};

TEST_F(TextInputTest, ActionTable) {
  // 1 + 18 + 1 bytes: the cluster spans 1 to 19, so one step right from 1 must land on 19.
  const std::string fam = "a" + FAMILY + "b";
  // Backspace and Delete at a bare caret first select one cluster and then replace it, and each
  // step notifies, even on empty text: two actions make 4. The reversed flag outlives a collapse,
  // as the row for Right from anchor 3 and caret 1 shows. Paste changes only line feeds, so the
  // carriage return stays: the 6 bytes put in at 1 leave the caret at 7.
  const Case cases[] = {
      {"empty field keeps the caret at 0",
       "",
       0,
       0,
       {Action::Left, Action::Right, Action::Home, Action::End},
       "",
       {0, 0}},
      {"backspace and delete on empty still notify",
       "",
       0,
       0,
       {Action::Backspace, Action::Delete},
       "",
       {0, 0},
       false,
       false,
       std::nullopt,
       4},
      {"backspace at 0", "ab", 0, 0, {Action::Backspace}, "ab", {0, 0}},
      {"delete at the end", "ab", 2, 2, {Action::Delete}, "ab", {2, 2}},
      {"ZWJ family crossed by one right", fam, 1, 1, {Action::Right}, fam, {19, 19}},
      // The backspace first selects the cluster leftwards, and the replacement keeps that direction.
      {"ZWJ family removed by one backspace",
       fam,
       19,
       19,
       {Action::Backspace},
       "ab",
       {1, 1},
       true,
       false,
       std::nullopt,
       2},
      {"flag crossed by one left", FLAGS, 16, 16, {Action::Left}, FLAGS, {8, 8}},
      {"flag removed by one delete", FLAGS, 0, 0, {Action::Delete}, FLAGS.substr(8), {0, 0}},
      {"combining accent crossed by right", ACCENT + "x", 0, 0, {Action::Right}, ACCENT + "x", {3, 3}},
      {"combining accent removed by backspace", ACCENT + "x", 3, 3, {Action::Backspace}, "x", {0, 0}, true},
      {"skin-tone emoji selected by one select-left",
       "a" + THUMB,
       9,
       9,
       {Action::SelectLeft},
       "a" + THUMB,
       {1, 9},
       true},
      {"left collapses a selection to its start", "abcd", 1, 3, {Action::Left}, "abcd", {1, 1}},
      {"right collapses a selection to its end", "abcd", 3, 1, {Action::Right}, "abcd", {3, 3}, true},
      {"select left twice after select right",
       "abc",
       1,
       1,
       {Action::SelectRight, Action::SelectLeft, Action::SelectLeft},
       "abc",
       {0, 1},
       true},
      {"selection crossing its anchor",
       "abcd",
       2,
       2,
       {Action::SelectLeft, Action::SelectLeft, Action::SelectRight, Action::SelectRight, Action::SelectRight},
       "abcd",
       {2, 3}},
      {"select all notifies twice",
       "h\u00e9llo",
       2,
       2,
       {Action::SelectAll},
       "h\u00e9llo",
       {0, 6},
       false,
       false,
       std::nullopt,
       2},
      {"backspace removes the selection", "abcd", 1, 3, {Action::Backspace}, "ad", {1, 1}},
      {"delete removes the selection", "abcd", 1, 3, {Action::Delete}, "ad", {1, 1}},
      {"home and end on the whole text", "abc", 1, 1, {Action::Home}, "abc", {0, 0}},
      {"end", "abc", 1, 1, {Action::End}, "abc", {3, 3}},
      {"character palette changes nothing",
       "abc",
       1,
       2,
       {Action::ShowCharacterPalette},
       "abc",
       {1, 2},
       false,
       false,
       std::nullopt,
       0},
      {"copy never notifies", "abcd", 1, 3, {Action::Copy}, "abcd", {1, 3}, false, false, std::nullopt, 0},
      {"cut removes the selection", "abcd", 1, 3, {Action::Cut}, "ad", {1, 1}},
      {"paste turns line feeds into spaces",
       "abcd",
       1,
       3,
       {Action::Paste},
       "aa b\r cd",
       {7, 7},
       false,
       false,
       "a\nb\r\nc"},
      {"paste with no text does nothing", "ab", 2, 2, {Action::Paste}, "ab", {2, 2}, false, false, "", 0},
      {"masked copy and cut change nothing",
       "secret",
       0,
       6,
       {Action::Copy, Action::Cut},
       "secret",
       {0, 6},
       false,
       true,
       "keep",
       0},
      {"masked paste inserts", "ab", 2, 2, {Action::Paste}, "abc", {3, 3}, false, true, "c"},
  };
  for (const auto& c : cases) {
    TextInput f("Search captures", c.text);
    f.set_masked(c.masked);
    select(f, c.anchor, c.caret);
    if (c.clipboard) {
      // An empty string in a row stands for a clipboard without text, so it is cleared and not
      // filled with an empty string.
      if (c.clipboard->empty()) QGuiApplication::clipboard()->clear();
      else set_clipboard(*c.clipboard);
    }
    // Attached after the setup, so that notifications from placing the selection aren't counted.
    QSignalSpy spy(&f, &TextInput::notified);
    for (Action a : c.actions) f.perform(a);
    EXPECT_EQ(f.text(), c.want_text) << c.name;
    EXPECT_EQ(f.selected_range(), c.want) << c.name;
    EXPECT_EQ(f.selection_reversed(), c.want_reversed) << c.name;
    if (c.notifications >= 0) {
      EXPECT_EQ(spy.count(), c.notifications) << c.name;
    }
    // A masked field must leave the clipboard as the row set it: copy and cut may not put the
    // secret there, and paste only reads it.
    if (c.masked && c.clipboard) {
      EXPECT_EQ(clipboard(), *c.clipboard) << c.name;
    }
  }
}

TEST_F(TextInputTest, CopyAndCutPutThePlainSelectionOnTheClipboard) {
  TextInput f("", "a" + FAMILY + "b");
  select(f, 1, 19);
  f.copy();
  EXPECT_EQ(clipboard(), FAMILY);
  // Overwrites what copy left, so the next check can pass only if cut wrote the clipboard itself.
  set_clipboard("other");
  f.cut();
  EXPECT_EQ(clipboard(), FAMILY);
  EXPECT_EQ(f.text(), "ab");
}

// A bounded field: every way the user adds text is refused whole past the
// bound (nothing changes, `refused` says so); edits that keep within it, or
// that shorten an over-long text its owner set, go through.
TEST_F(TextInputTest, EditsPastTheMostCharactersAreRefusedWhole) {
  TextInput f("", "abé");  // three characters, four bytes
  // The bound counts characters, not bytes: adding "xy" below gives 5 characters in 6 bytes and is
  // accepted, while three more characters would make 6 and are refused.
  f.set_max_chars(5);
  int refused = 0, notified = 0;
  QObject::connect(&f, &TextInput::refused, [&] { ++refused; });
  QObject::connect(&f, &TextInput::notified, [&] { ++notified; });
  // A refusal must leave the text, the caret and the marked range alone. A composition that was
  // half taken in would show up as a marked range.
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(f.text(), "abé") << what;
    EXPECT_EQ(f.selected_range(), (Range{4, 4})) << what;
    EXPECT_EQ(f.marked_range(), std::nullopt) << what;
  };
  f.move_to(4);
  // Drops what move_to reported, so the later check for 0 covers the refused edits alone.
  notified = 0;
  set_clipboard("xyz");
  f.paste();
  unchanged("a paste of three");
  EXPECT_EQ(refused, 1);
  f.insert("üüü");
  unchanged("an insert of three");
  f.replace_text_in_range(std::nullopt, "123");
  unchanged("an input method's text");
  f.replace_and_mark_text_in_range(std::nullopt, "123", std::nullopt);
  unchanged("a composition");
  // Sends a real Qt event, to show that the event handler obeys the same bound as the direct
  // calls. It is the fifth refusal, after paste, insert, replace and compose.
  QInputMethodEvent commit;
  commit.setCommitString("123");
  QApplication::sendEvent(&f, &commit);
  unchanged("an input method's commit");
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(notified, 0);
  // Up to the bound, and a paste over a selection that ends within it.
  set_clipboard("xy");
  f.paste();
  EXPECT_EQ(f.text(), "abéxy");
  // The bound applies to the length after the edit: five characters go out and five come in, so
  // the paste passes although the field was already full.
  f.select_all();
  set_clipboard("12345");
  f.paste();
  EXPECT_EQ(f.text(), "12345");
  f.insert("6");
  EXPECT_EQ(f.text(), "12345");
  EXPECT_EQ(refused, 6);
  // A longer text set by the owner stays, and may be shortened.
  f.set_text("1234567");
  // Going from 7 to 6 characters is still above the bound of 5 but shortens the text, so it is
  // allowed. Growing back to 7 is refused.
  f.backspace();
  EXPECT_EQ(f.text(), "123456");
  f.insert("7");
  EXPECT_EQ(f.text(), "123456");
  EXPECT_EQ(refused, 7);
}

// Up and Down find their target row in the last paint. Without one they neither move nor notify.
// With one row, Up goes to the start of the text and Down to its end.
TEST_F(TextInputTest, UpAndDownNeedALayoutAndLeaveAOneRowFieldAtItsEnds) {
  TextInput f("", "hello");
  f.move_to(2);
  QSignalSpy spy(&f, &TextInput::notified);
  f.up();
  f.down();
  EXPECT_EQ(f.selected_range(), (Range{2, 2}));
  EXPECT_EQ(spy.count(), 0);
  paint(f);
  f.up();
  EXPECT_EQ(f.selected_range(), (Range{0, 0}));
  f.move_to(2);
  f.down();
  EXPECT_EQ(f.selected_range(), (Range{5, 5}));
  // A click before any paint gives 0.
  TextInput fresh("", "hello");
  EXPECT_EQ(fresh.index_for_mouse_position(QPointF(200, 10)), 0u);
}

// The wrap width decides how many characters fit in a row, so offsets are written in terms of the
// painted row starts and not as fixed numbers.
TEST_F(TextInputTest, WrappingFieldRowsUpDownHomeEnd) {
  TextInput f("", std::string(60, 'a'));
  f.set_wraps(true, 3);
  paint(f, 200);
  const auto starts = f.last_row_starts();
  ASSERT_GE(starts.size(), 3u);
  // The start of row 1 is also the number of characters in row 0, as each character is one byte.
  const size_t per_row = starts[1];
  for (size_t r = 1; r < starts.size(); ++r) EXPECT_EQ(starts[r], r * per_row);  // equal glyphs, equal rows
  // Caret three characters into row 1: Up keeps the distance from the row start.
  f.move_to(per_row + 3);
  f.up();
  EXPECT_EQ(f.cursor_offset(), 3u);
  f.down();
  f.down();
  EXPECT_EQ(f.cursor_offset(), 2 * per_row + 3);
  f.move_to(1);
  f.up();
  EXPECT_EQ(f.cursor_offset(), 0u);  // up on the first row
  f.move_to(starts.back() + 1);
  f.down();
  EXPECT_EQ(f.cursor_offset(), 60u);  // down on the last row
  f.move_to(per_row + 1);
  // Home and End act on the whole text even in a wrapped field: from row 1 they reach 0 and 60,
  // not the ends of that row.
  f.home();
  EXPECT_EQ(f.cursor_offset(), 0u);
  f.end();
  EXPECT_EQ(f.cursor_offset(), 60u);
  // Clicks: above, below, and right of the end of row 0.
  const QRectF b = *f.last_bounds();
  EXPECT_EQ(f.index_for_mouse_position(QPointF(b.left() + 5, b.top() - 1)), 0u);
  EXPECT_EQ(f.index_for_mouse_position(QPointF(b.left() + 5, b.bottom() + 1)), 60u);
  // A point right of a row gives that row's end. This offset is also the start of row 1, so the
  // result alone doesn't say which row was hit.
  EXPECT_EQ(f.index_for_mouse_position(QPointF(b.right() + 40, b.top() + 5)), per_row);
}

TEST_F(TextInputTest, WrappingFieldHeightIsTheLargerOfRowsAndReservedRows) {
  TextInput f("", "x");
  f.set_wraps(true, 3);
  // Each row is 22 px and the frame around the rows adds 12. One row of text still takes the three
  // reserved ones: 66 + 12 = 78.
  EXPECT_EQ(f.heightForWidth(200), 3 * 22 + 10 + 2);
  f.set_text(std::string(200, 'x'));
  // Only the width matters for the number of rows. The height of 10 is too small for them, and the
  // row starts still cover the whole text.
  f.resize(200, 10);
  (void)f.grab();
  const int rows = int(f.last_row_starts().size());
  ASSERT_GT(rows, 3);
  EXPECT_EQ(f.heightForWidth(200), rows * 22 + 10 + 2);
  TextInput one("", "x");
  // The same sum for a single row: 22 + 12 = 34.
  EXPECT_EQ(one.sizeHint().height(), 34);
  // In a column the field grows with its rows and shrinks back.
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  auto* token = new TextInput("", "short");
  token->set_wraps(true, 3);
  layout->addWidget(token);
  layout->addStretch(1);
  column.resize(200, 600);
  column.show();
  // Layouts apply a new height through posted events, so each height is waited for and not read
  // straight after the change.
  EXPECT_TRUE(testing_support::pump_until([&] { return token->height() == 3 * 22 + 12; }));
  token->set_text(std::string(200, 'x'));
  EXPECT_TRUE(testing_support::pump_until([&] { return token->height() == token->heightForWidth(token->width()); }));
  EXPECT_GT(token->height(), 3 * 22 + 12);
  token->set_text("x");
  EXPECT_TRUE(testing_support::pump_until([&] { return token->height() == 3 * 22 + 12; }));
}

TEST_F(TextInputTest, MaskedFieldShowsBulletsAndMapsClicksByCharacter) {
  // Five characters of 1, 1, 3, 1 and 4 bytes.
  TextInput f("Token", "ab\u20ACd\U0001F600");
  f.set_masked(true);
  EXPECT_EQ(f.display_text(), "\u2022\u2022\u2022\u2022\u2022");
  // Display offsets count 3 bytes for each bullet. Byte 5 follows three characters, so it maps to
  // 3 * 3 = 9.
  EXPECT_EQ(f.to_display(5), 9u);
  paint(f);
  const auto& line = *f.last_layout();
  const QRectF b = *f.last_bounds();
  // The fifth bullet covers display bytes 12 to 15 and stands for the emoji at text bytes 6 to 10.
  // A click left of its middle gives 6 and one right of it gives 10, never a byte between.
  const double fifth_left = line.x(12), fifth_right = line.x(15);
  const double mid = b.left() + (fifth_left + fifth_right) / 2;
  EXPECT_EQ(f.index_for_mouse_position(QPointF(mid - 1, b.top() + 5)), 6u);
  EXPECT_EQ(f.index_for_mouse_position(QPointF(mid + 1, b.top() + 5)), 10u);
  // A caret after the euro sign stands at the right edge of the third bullet.
  const auto rect = f.bounds_for_range({3, 3});
  ASSERT_TRUE(rect);
  // The range given above is in UTF-16 units: the first three characters are 3 units but 5 text
  // bytes, which is display byte 9.
  EXPECT_DOUBLE_EQ(rect->left(), b.left() + line.x(9));
  // The placeholder stays readable in a masked field.
  f.set_text("");
  EXPECT_EQ(f.display_text(), "Token");
  paint(f);
  const auto formats = f.last_layout()->layout->formats();
  ASSERT_EQ(formats.size(), 1);
  EXPECT_EQ(formats[0].format.foreground().color(), QColor(0x80, 0x78, 0x8E));  // opaque[15]
}

TEST_F(TextInputTest, MouseSelectionShiftClickAndReleaseOutside) {
  TextInput f("", "hello world");
  paint(f);
  const QRectF b = *f.last_bounds();
  const auto& line = *f.last_layout();
  // Gives a point one pixel right of the left edge of offset d. The extra pixel makes up for the
  // cut to whole pixels, and the nearest boundary is still d.
  auto at = [&](size_t d) { return QPoint(int(b.left() + line.x(d)) + 1, int(b.top() + 10)); };
  QTest::mousePress(&f, Qt::LeftButton, {}, at(2));
  EXPECT_TRUE(f.is_selecting());
  EXPECT_EQ(f.selected_range(), (Range{2, 2}));
  QTest::mouseMove(&f, at(7));
  EXPECT_EQ(f.selected_range(), (Range{2, 7}));
  // A drag may end outside the widget. The release must still end the selecting state, or the next
  // plain move would go on changing the selection.
  QTest::mouseRelease(&f, Qt::LeftButton, {}, QPoint(-80, -80));
  EXPECT_FALSE(f.is_selecting());
  QTest::mouseMove(&f, at(9));
  EXPECT_EQ(f.selected_range(), (Range{2, 7}));
  // Shift-click extends from the fixed end.
  QTest::mouseClick(&f, Qt::LeftButton, Qt::ShiftModifier, at(10));
  EXPECT_EQ(f.selected_range(), (Range{2, 10}));
  // The fixed end stays at 2 while the caret crosses it to 0, so the range turns round and is
  // marked reversed.
  QTest::mouseClick(&f, Qt::LeftButton, Qt::ShiftModifier, at(0));
  EXPECT_EQ(f.selected_range(), (Range{0, 2}));
  EXPECT_TRUE(f.selection_reversed());
}

// Between set_text and the next paint, the layout still describes the old text. Offsets taken from
// it must be brought into the new text and onto a character boundary.
TEST_F(TextInputTest, PositionsFromAnOlderPaintLandOnCharacterBoundaries) {
  for (bool masked : {false, true}) {
    TextInput f("", "h\u00e9llo w\u00f6rld and more text");
    f.set_masked(masked);
    paint(f);
    f.set_text("\u65e5\u672c\u00e9");  // shorter, multi-byte, not painted yet
    const QRectF b = *f.last_bounds();
    // Sweeps the old line in 3 px steps and a little beyond its right edge, where old offsets
    // exceed the 8 bytes of the new text.
    for (double x = b.left(); x < b.right() + 30; x += 3) {
      const size_t o = f.index_for_mouse_position(QPointF(x, b.top() + 5));
      ASSERT_LE(o, f.text().size()) << x;
      // A UTF-8 byte whose top two bits are 10 continues a character, so an offset that points at
      // one would split it.
      ASSERT_TRUE(o == f.text().size() || (uint8_t(f.text()[o]) & 0xC0) != 0x80) << masked << " " << x << " " << o;
    }
    f.move_to(3);
    f.down();
    EXPECT_EQ(f.cursor_offset(), f.text().size());
  }
}

TEST_F(TextInputTest, OneRowScrollKeepsTheCaret2PxInside) {
  TextInput f("", std::string(50, 'm'));
  paint(f, 120);  // text element 100 px wide
  const auto& line = *f.last_layout();
  ASSERT_GT(line.width, 200);
  // The caret starts at the end of the text. To stand 2 px inside the right edge of a 100 px view
  // it must be drawn at 98, so the line is shifted by its width less 98.
  EXPECT_FLOAT_EQ(f.scroll_x(), float(line.width - 98));
  const QRectF b = *f.last_bounds();
  EXPECT_NEAR(f.bounds_for_range({50, 50})->left(), b.left() + 98, 0.01);
  const float scrolled = f.scroll_x();
  // Scrolling follows the caret only when it would leave the view. One step left keeps it visible,
  // so the next paint must not shift the line again.
  f.left();  // still visible: the scroll stays
  paint(f, 120);
  EXPECT_FLOAT_EQ(f.scroll_x(), scrolled);
  f.home();
  paint(f, 120);
  EXPECT_FLOAT_EQ(f.scroll_x(), 0);
  TextInput short_line("", "abc");
  paint(short_line, 120);
  EXPECT_FLOAT_EQ(short_line.scroll_x(), 0);
}

TEST_F(TextInputTest, CaretOnlyWhileFocused) {
  TextInput f("", "");
  f.resize(200, 34);
  const QColor accent(0xC2, 0xA2, 0xE9);
  // Reads one pixel where the caret of an empty field stands: at the left edge of the text and
  // halfway down its 22 px row.
  auto caret_pixel = [&] {
    QImage img(f.size(), QImage::Format_ARGB32);
    img.fill(Qt::black);
    f.render(&img);
    return img.pixelColor(10, 6 + 11);
  };
  EXPECT_NE(caret_pixel(), accent);
  focus(f);
  ASSERT_TRUE(f.hasFocus());
  EXPECT_EQ(caret_pixel(), accent);
  f.clearFocus();
  EXPECT_NE(caret_pixel(), accent);
}

TEST_F(TextInputTest, WrappedSelectionPaintsOneRectanglePerRowAndACaretAtARowStart) {
  TextInput f("", std::string(40, 'm'));
  f.set_wraps(true, 3);
  paint(f, 200);
  const auto starts = f.last_row_starts();
  ASSERT_GE(starts.size(), 3u);
  const auto& line = *f.last_layout();
  const QRectF b = *f.last_bounds();
  auto shot = [&] {
    QImage img(f.size(), QImage::Format_ARGB32);
    f.render(&img);
    return img;
  };
  // One pixel row above the glyphs of a text row, in the middle of character d.
  auto px = [&](const QImage& img, size_t row, size_t d) {
    // The layout's x runs on through all rows as if the text were one line. Subtracting the x of
    // the row's first character gives the place within the row.
    const double x = b.left() + (line.x(d) + line.x(d + 1)) / 2 - line.x(starts[row]);
    return img.pixelColor(int(x), int(b.top() + 22 * double(row) + 1));
  };
  f.move_to(starts[0] + 3);
  f.select_to(starts[2] + 3);
  // Both pictures are taken before the field gets focus, so no caret is drawn that could be
  // mistaken for a selection.
  const QImage selected = shot();
  f.move_to(0);
  const QImage plain = shot();
  // Compares the same pixel with and without the selection, so the test needs no knowledge of the
  // selection's colour.
  auto is_selected = [&](size_t row, size_t d) { return px(selected, row, d) != px(plain, row, d); };
  // The selection runs from character 3 of row 0 to character 3 of row 2. The probes stand on
  // either side of both ends and at the edges of the rows between, where a gap or an overrun would
  // show.
  EXPECT_FALSE(is_selected(0, starts[0] + 1));
  EXPECT_TRUE(is_selected(0, starts[0] + 4));
  EXPECT_TRUE(is_selected(0, starts[1] - 1));
  EXPECT_TRUE(is_selected(1, starts[1]));
  EXPECT_TRUE(is_selected(1, starts[2] - 1));
  EXPECT_TRUE(is_selected(2, starts[2] + 1));
  EXPECT_FALSE(is_selected(2, starts[2] + 4));

  // A caret exactly at a row start stands at the left edge of that later row.
  focus(f);
  f.move_to(starts[1]);
  const QImage caret = shot();
  // Palette entries pack red, green and blue into the low 24 bits, so each channel is shifted down
  // and masked.
  const QColor accent(theme::VORUZU.opaque[16] >> 16, (theme::VORUZU.opaque[16] >> 8) & 0xFF,
                      theme::VORUZU.opaque[16] & 0xFF);
  EXPECT_EQ(caret.pixelColor(int(b.left()), int(b.top() + 22 + 1)), accent);
  // The same offset is also the end of row 0, and the caret must not be drawn there too.
  EXPECT_NE(caret.pixelColor(int(b.left() + line.x(starts[1]) - line.x(starts[0])), int(b.top() + 1)), accent);
}

TEST_F(TextInputTest, MarkedTextIsUnderlinedAsItsOwnRun) {
  struct Case {
    Range marked;
    int runs;
    int underlined;  // index of the underlined run
  };
  // Marking the middle of "abcd" splits it into a, bc and d, with run 1 underlined. Marking either
  // end leaves two runs, with no empty run beside the mark.
  for (const auto& c : {Case{{1, 3}, 3, 1}, Case{{0, 2}, 2, 0}, Case{{2, 4}, 2, 1}}) {
    TextInput f("", "abcd");
    f.move_to(c.marked.start);
    f.select_to(c.marked.end);
    // Puts the selected letters back as marked text: the content stays "abcd" and only the mark is
    // new.
    f.replace_and_mark_text_in_range(std::nullopt, f.text().substr(c.marked.start, c.marked.end - c.marked.start),
                                     std::nullopt);
    ASSERT_EQ(f.marked_range(), c.marked);
    paint(f);
    const auto formats = f.last_layout()->layout->formats();
    ASSERT_EQ(formats.size(), c.runs) << c.marked.start;
    for (int i = 0; i < c.runs; ++i) EXPECT_EQ(formats[i].format.fontUnderline(), i == c.underlined);
  }
}

TEST_F(TextInputTest, InputMethodBridgeSteps) {
  {  // UTF-16 ranges
    TextInput f("", "a\U0001F600b");
    EXPECT_EQ(f.selected_text_range().first, (Range16{4, 4}));
    // The end, unit 2, falls between the surrogates of the emoji and is widened to byte 5.
    EXPECT_EQ(f.range_from_utf16({1, 2}), (Range{1, 5}));
    Range16 adjusted;
    EXPECT_EQ(f.text_for_range({1, 2}, &adjusted), "\U0001F600");
    // The adjusted range tells the input method what was really returned: two units for the emoji,
    // from 1 to 3.
    EXPECT_EQ(adjusted, (Range16{1, 3}));
    f.set_masked(true);
    EXPECT_EQ(f.text_for_range({0, 4}, &adjusted), "");  // never the secret
    EXPECT_EQ(adjusted, (Range16{0, 4}));
  }
  {  // composing between two letters, then committing
    TextInput f("", "ab");
    f.move_to(1);
    // The last argument is the selection inside the new text, in UTF-16 units. One unit is the
    // first 3-byte character, so the caret lands at 1 + 3 = 4, while the mark covers all 6 bytes,
    // 1 to 7.
    f.replace_and_mark_text_in_range(std::nullopt, "\u304B\u306A", Range16{1, 1});
    EXPECT_EQ(f.text(), "a\u304B\u306Ab");
    EXPECT_EQ(f.marked_range(), (Range{1, 7}));
    EXPECT_EQ(f.selected_range(), (Range{4, 4}));
    EXPECT_EQ(f.marked_text_range(), (Range16{1, 3}));
    // With no range given, a new composition replaces the marked text and not the selection. With
    // no inner selection the caret goes to its end, byte 8.
    f.replace_and_mark_text_in_range(std::nullopt, "\u304B\u306Aa", std::nullopt);
    EXPECT_EQ(f.text(), "a\u304B\u306Aab");
    EXPECT_EQ(f.marked_range(), (Range{1, 8}));
    f.set_selected_text_range({0, 0});
    EXPECT_EQ(f.selected_range(), (Range{8, 8}));  // ignored
    // Committing replaces the marked bytes 1 to 8 with 6 bytes, clears the mark and leaves the
    // caret at 7.
    f.replace_text_in_range(std::nullopt, "\u6F22\u5B57");
    EXPECT_EQ(f.text(), "a\u6F22\u5B57b");
    EXPECT_EQ(f.marked_range(), std::nullopt);
    EXPECT_EQ(f.selected_range(), (Range{7, 7}));
  }
  {  // editing actions replace the marked text; an empty composition removes it
    TextInput f("", "ab");
    f.move_to(1);
    f.replace_and_mark_text_in_range(std::nullopt, "x", std::nullopt);
    f.backspace();
    EXPECT_EQ(f.text(), "ab");
    EXPECT_EQ(f.selected_range(), (Range{1, 1}));
    f.replace_and_mark_text_in_range(std::nullopt, "yz", std::nullopt);
    f.insert("Q");
    EXPECT_EQ(f.text(), "aQb");
    f.replace_and_mark_text_in_range(std::nullopt, "yz", std::nullopt);
    f.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
    EXPECT_EQ(f.text(), "aQb");
    EXPECT_EQ(f.marked_range(), std::nullopt);
    f.replace_and_mark_text_in_range(std::nullopt, "w", std::nullopt);
    QSignalSpy spy(&f, &TextInput::notified);
    // Unmarking accepts the composed text as it is. Nothing in the text changes, so nothing is
    // notified.
    f.unmark_text();
    EXPECT_EQ(f.text(), "aQwb");
    EXPECT_EQ(f.selected_range(), (Range{3, 3}));
    EXPECT_EQ(f.marked_range(), std::nullopt);
    EXPECT_EQ(spy.count(), 0);
  }
  {  // the input method's paste keeps line feeds
    TextInput f("", "");
    f.paste_from_input_method("a\nb");
    EXPECT_EQ(f.text(), "a\nb");
  }
}

TEST_F(TextInputTest, QtInputMethodEventsComposeAndCommit) {
  TextInput f("", "ab");
  f.move_to(1);
  // The cursor attribute places the caret after the first unit of the preedit text, which is 2
  // bytes long: 1 + 2 = 3.
  QList<QInputMethodEvent::Attribute> attrs{{QInputMethodEvent::Cursor, 1, 1}};
  QInputMethodEvent preedit("\u00B4", attrs);
  QApplication::sendEvent(&f, &preedit);
  EXPECT_EQ(f.text(), "a\u00B4b");
  EXPECT_EQ(f.marked_range(), (Range{1, 3}));
  EXPECT_EQ(f.selected_range(), (Range{3, 3}));
  // An event with a commit string and no preedit text replaces the composition, so the accent is
  // swapped for the finished letter and not followed by it.
  QInputMethodEvent commit;
  commit.setCommitString("\u00E9");
  QApplication::sendEvent(&f, &commit);
  EXPECT_EQ(f.text(), "a\u00E9b");
  EXPECT_EQ(f.marked_range(), std::nullopt);
  EXPECT_EQ(f.selected_range(), (Range{3, 3}));
  // A composition taken back entirely leaves no trace.
  QInputMethodEvent again("k", {});
  QApplication::sendEvent(&f, &again);
  EXPECT_EQ(f.text(), "a\u00E9kb");
  QInputMethodEvent cancel("", {});
  QApplication::sendEvent(&f, &cancel);
  EXPECT_EQ(f.text(), "a\u00E9b");
  EXPECT_EQ(f.marked_range(), std::nullopt);
}

TEST_F(TextInputTest, InputMethodQueriesHideAMaskedText) {
  TextInput f("", "p\u00E4ss");
  EXPECT_EQ(f.inputMethodQuery(Qt::ImSurroundingText).toString(), QString::fromUtf8("p\u00E4ss"));
  // Qt counts this position in UTF-16 units, so the caret at the end is 4 although the text has 5
  // bytes.
  EXPECT_EQ(f.inputMethodQuery(Qt::ImCursorPosition).toInt(), 4);
  EXPECT_TRUE(f.inputMethodQuery(Qt::ImEnabled).toBool());
  f.set_masked(true);
  select(f, 0, 5);
  for (auto q : {Qt::ImSurroundingText, Qt::ImCurrentSelection, Qt::ImTextBeforeCursor, Qt::ImTextAfterCursor})
    EXPECT_TRUE(f.inputMethodQuery(q).toString().isEmpty()) << int(q);
  // The position is hidden as well, since a caret after the last character would give away the
  // length of the secret.
  EXPECT_EQ(f.inputMethodQuery(Qt::ImCursorPosition).toInt(), 0);
  const auto hints = Qt::InputMethodHints(f.inputMethodQuery(Qt::ImHints).toInt());
  EXPECT_TRUE(hints & Qt::ImhHiddenText);
  EXPECT_TRUE(hints & Qt::ImhSensitiveData);
  EXPECT_TRUE(hints & Qt::ImhNoPredictiveText);
  f.set_masked(false);
  EXPECT_FALSE(Qt::InputMethodHints(f.inputMethodQuery(Qt::ImHints).toInt()) & Qt::ImhHiddenText);
}

TEST_F(TextInputTest, BoundsForRangeAndTheCursorRectangle) {
  TextInput f("", std::string(100, 'a'));
  EXPECT_EQ(f.bounds_for_range({0, 1}), std::nullopt);  // before the first paint
  EXPECT_EQ(f.character_index_for_point(QPointF(20, 10)), std::nullopt);
  f.set_wraps(true, 3);
  paint(f, 200);
  const auto starts = f.last_row_starts();
  ASSERT_GE(starts.size(), 4u);
  const auto& line = *f.last_layout();
  const QRectF b = *f.last_bounds();
  // From the middle of row 1 to the middle of row 3: answered by its part on row 1.
  const size_t from = starts[1] + 2, to = starts[3] + 2;
  const auto r = f.bounds_for_range({from, to});
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->top(), b.top() + 22);
  EXPECT_DOUBLE_EQ(r->height(), 22);
  EXPECT_DOUBLE_EQ(r->left(), b.left() + line.x(from) - line.x(starts[1]));
  // The part on row 1 ends where row 2 starts, even though the range goes on. The rectangle never
  // spans several rows.
  EXPECT_DOUBLE_EQ(r->right(), b.left() + line.x(starts[2]) - line.x(starts[1]));
  // The input method's cursor rectangle is the caret's bounds.
  f.move_to(starts[2] + 1);
  EXPECT_EQ(f.inputMethodQuery(Qt::ImCursorRectangle).toRect(),
            f.bounds_for_range({starts[2] + 1, starts[2] + 1})->toAlignedRect());
  // Character index for a point inside the element, none outside.
  EXPECT_EQ(f.character_index_for_point(QPointF(b.left() + line.x(3) + 1, b.top() + 5)), 3u);
  // Unlike index_for_mouse_position, which gives the nearest offset for a point outside, this one
  // answers with nothing.
  EXPECT_EQ(f.character_index_for_point(QPointF(b.left() - 5, b.top() + 5)), std::nullopt);
}

TEST_F(TextInputTest, KeysActThroughTheBindings) {
  TextInput f("", "");
  // Sends a key press straight to the field and returns whether it was accepted. A press the field
  // ignores is left to its parent, which lets Return and Tab reach the window.
  auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = {}, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, k, m, text);
    QApplication::sendEvent(&f, &press);
    return press.isAccepted();
  };
  key(Qt::Key_H, {}, "h");
  key(Qt::Key_E, {}, QString::fromUtf8("\u00E9"));
  key(Qt::Key_Y, Qt::ShiftModifier, "Y");
  EXPECT_EQ(f.text(), "h\u00E9Y");
  EXPECT_FALSE(key(Qt::Key_Return, {}, "\r"));  // not typed, left to the window
  EXPECT_FALSE(key(Qt::Key_Tab, {}, "\t"));
  EXPECT_EQ(f.text(), "h\u00E9Y");
  // From the end at 4, Left passes the Y to 3, and Shift+Left then selects the 2-byte letter back
  // to 1.
  key(Qt::Key_Left);
  key(Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_EQ(f.selected_range(), (Range{1, 3}));
  // Ctrl with a letter can arrive with a control character as its text. The binding has to act on
  // it, and the character must not be typed.
  key(Qt::Key_C, Qt::ControlModifier, "\x03");
  EXPECT_EQ(clipboard(), "\u00E9");
  key(Qt::Key_A, Qt::ControlModifier, "\x01");
  EXPECT_EQ(f.selected_range(), (Range{0, 4}));
  key(Qt::Key_X, Qt::ControlModifier, "\x18");
  EXPECT_EQ(f.text(), "");
  EXPECT_EQ(clipboard(), "h\u00E9Y");
  key(Qt::Key_V, Qt::ControlModifier, "\x16");
  key(Qt::Key_V, Qt::ControlModifier, "\x16");
  EXPECT_EQ(f.text(), "h\u00E9Yh\u00E9Y");
  // Home and Delete take off the first h, then End and Backspace take off the last Y, so both keys
  // are checked at opposite ends of the text.
  key(Qt::Key_Home);
  key(Qt::Key_Delete);
  key(Qt::Key_End);
  key(Qt::Key_Backspace);
  EXPECT_EQ(f.text(), "\u00E9Yh\u00E9");
  // Ctrl with a letter never types it.
  key(Qt::Key_Q, Qt::ControlModifier, "q");
  EXPECT_EQ(f.text(), "\u00E9Yh\u00E9");
}

}  // namespace
