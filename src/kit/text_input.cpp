/*
 * Implements a text field that keeps UTF-8 text, edits it by keys, mouse, clipboard and input
 * method, and paints it on one line or in wrapped rows. Offsets are bytes inside, UTF-16 units
 * towards Qt, and display bytes towards the layout, where a masked field shows bullets. User edits
 * run through bounded(), which undoes one that breaks the length limit, and end in notify().
 * paintEvent stores the layout, rows and scroll it used, and mouse hits, row moves and
 * input-method rectangles read that snapshot. Keys reach actions only after bind_keys() has filled
 * the table.
 */
#include "kit/text_input.h"

#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "services/theme.h"
#include "kit/kit.h"

namespace text_input {

using theme::Opaque;
using theme::Translucent;

// ---- Offsets ----

namespace {

// Length of a character from its lead byte. A stray continuation byte or an invalid lead counts as
// 1, so the loops that step by this value move on through malformed text too.
size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

bool is_boundary(std::string_view s, size_t i) { return i == 0 || i >= s.size() || (uint8_t(s[i]) & 0xC0) != 0x80; }

// The last character boundary at or before `i`, within the text.
size_t floor_boundary(std::string_view s, size_t i) {
  // With "é" (two bytes), offset 1 falls back to 0; an offset past the end becomes the length.
  i = std::min(i, s.size());
  while (!is_boundary(s, i)) --i;
  return i;
}

size_t char_count_before(std::string_view s, size_t bytes) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(bytes, s.size()); i += utf8_len(uint8_t(s[i]))) ++n;
  return n;
}

// The byte offset at which character number `n` begins, or the length.
size_t offset_of_char(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += utf8_len(uint8_t(s[i]));
  return std::min(i, s.size());
}

// One bullet is three bytes in UTF-8; to_display and to_content multiply and divide by that 3, so
// another mask character needs the same length or a change there.
const std::string BULLET = "\u2022";

}  // namespace

size_t utf16_from_bytes(std::string_view text, size_t bytes) {
  size_t units = 0, at = 0;
  // Characters of four bytes take two UTF-16 units and others one: in "a😀b" byte 5 gives 3 units.
  // An offset inside a character counts that character in full, so byte 2 gives 3 as well.
  while (at < text.size() && at < bytes) {
    const size_t len = utf8_len(uint8_t(text[at]));
    units += len == 4 ? 2 : 1;
    at += len;
  }
  return units;
}

size_t bytes_from_utf16(std::string_view text, size_t units) {
  size_t counted = 0, at = 0;
  // The reverse walk rounds up too: unit 2 of "a😀b" lies inside the surrogate pair and gives byte
  // 5.
  while (at < text.size() && counted < units) {
    const size_t len = utf8_len(uint8_t(text[at]));
    counted += len == 4 ? 2 : 1;
    at += len;
  }
  return std::min(at, text.size());
}

// ---- The bridge's edits ----

namespace {

Range clamped(std::string_view text, Range r) {
  // Both ends move to boundaries before they are put in order, so substr can't split a character
  // and a reversed range is accepted.
  r.start = floor_boundary(text, r.start), r.end = floor_boundary(text, r.end);
  if (r.end < r.start) std::swap(r.start, r.end);
  return r;
}

Range bytes_of(std::string_view text, Range16 r) {
  return clamped(text, {bytes_from_utf16(text, r.start), bytes_from_utf16(text, r.end)});
}

// The range a request without one acts on: the composition, else the selection.
Range target(const Composing& c, std::optional<Range16> range) {
  return clamped(c.content, range ? bytes_of(c.content, *range) : c.marked ? *c.marked : c.selected);
}

void replace_bytes(Composing c, Range range, std::string_view text) {
  range = clamped(c.content, range);
  // The text is repaired before it is measured, because the caret is placed by the length that
  // really goes in: putting "i" over bytes 1 to 4 of "hello" gives "hio" with the caret at 2.
  const std::string clean = base::lossy_utf8(text);
  c.content = c.content.substr(0, range.start) + clean + c.content.substr(range.end);
  const size_t caret = range.start + clean.size();
  c.selected = {caret, caret};
  c.marked.reset();
}

}  // namespace

void replace_text_in_range(Composing c, std::optional<Range16> range, std::string_view text) {
  replace_bytes(c, target(c, range), text);
}

void replace_and_mark_text_in_range(Composing c, std::optional<Range16> range, std::string_view text,
                                    std::optional<Range16> selection) {
  // While a composition is open its range is the target, so a new preedit replaces the one before:
  // at offset 1 a three-byte character marks 1 to 4, and the next preedit overwrites exactly those
  // bytes.
  const Range r = target(c, range);
  const std::string clean = base::lossy_utf8(text);
  c.content = c.content.substr(0, r.start) + clean + c.content.substr(r.end);
  if (clean.empty()) c.marked.reset();
  else c.marked = Range{r.start, r.start + clean.size()};
  if (selection) {
    // The selection counts UTF-16 units within the new text, not within the content, so it is
    // converted against `clean` and then shifted by the start.
    Range s{r.start + bytes_from_utf16(clean, selection->start), r.start + bytes_from_utf16(clean, selection->end)};
    if (s.end < s.start) std::swap(s.start, s.end);
    c.selected = s;
  } else {
    c.selected = {r.start + clean.size(), r.start + clean.size()};
  }
}

bool take_input_method_event(Composing c, const QInputMethodEvent& e, size_t caret, bool masked) {
  const QString commit = e.commitString();
  const QString preedit = e.preeditString();
  bool changed = false;
  // The commit goes first: it replaces the old composition, clears the mark and leaves the caret
  // after itself, and the preedit below then starts there. An empty commit with a replacement
  // length still comes here, since it can delete text.
  if (!commit.isEmpty() || e.replacementLength() > 0) {
    std::optional<Range16> range;
    // Replacements count from the caret (or the start of the composition);
    // a masked field told the input method nothing, so it gets none.
    if (e.replacementLength() > 0 && !masked) {
      const size_t base = utf16_from_bytes(c.content, c.marked ? c.marked->start : caret);
      const long start = long(base) + e.replacementStart();
      // With the caret at unit 3, a start of -1 and a length of 1 give units 2 to 3, the character
      // before the caret. A start before the text leaves the range unset, and the commit then goes
      // to the composition or the selection.
      if (start >= 0) range = Range16{size_t(start), size_t(start) + size_t(e.replacementLength())};
    }
    replace_text_in_range(c, range, commit.toStdString());
    changed = true;
  }
  if (!preedit.isEmpty()) {
    std::optional<Range16> selection;
    for (const auto& a : e.attributes())
      if (a.type == QInputMethodEvent::Cursor) {
        const size_t at = size_t(std::clamp<qsizetype>(a.start, 0, preedit.size()));
        // The cursor attribute counts UTF-16 units of the preedit.
        const std::string prefix = preedit.left(qsizetype(at)).toStdString();
        const size_t units = utf16_from_bytes(preedit.toStdString(), prefix.size());
        selection = Range16{units, units};
      }
    replace_and_mark_text_in_range(c, std::nullopt, preedit.toStdString(), selection);
    changed = true;
  } else if (c.marked && commit.isEmpty()) {
    // The composition was taken back entirely.
    replace_and_mark_text_in_range(c, std::nullopt, "", std::nullopt);
    changed = true;
  }
  return changed;
}

// ---- Actions and bindings ----

const std::array<ActionInfo, 15> ACTIONS = {{
    {Action::Left, "text_input::Left", "left"},
    {Action::Right, "text_input::Right", "right"},
    {Action::SelectLeft, "text_input::SelectLeft", "shift-left"},
    {Action::SelectRight, "text_input::SelectRight", "shift-right"},
    {Action::Up, "text_input::Up", "up"},
    {Action::Down, "text_input::Down", "down"},
    {Action::Home, "text_input::Home", "home"},
    {Action::End, "text_input::End", "end"},
    {Action::Backspace, "text_input::Backspace", "backspace"},
    {Action::Delete, "text_input::Delete", "delete"},
    {Action::SelectAll, "text_input::SelectAll", "cmd-a"},
    {Action::Copy, "text_input::Copy", "cmd-c"},
    {Action::Cut, "text_input::Cut", "cmd-x"},
    {Action::Paste, "text_input::Paste", "cmd-v"},
    {Action::ShowCharacterPalette, "text_input::ShowCharacterPalette", ""},
}};

std::optional<Action> action_named(std::string_view name) {
  for (const auto& a : ACTIONS)
    if (a.name == name) return a.action;
  return std::nullopt;
}

std::optional<QKeyCombination> parse_keystroke(std::string_view keystroke) {
  Qt::KeyboardModifiers mods;
  std::string_view key = keystroke;
  for (;;) {
    // Takes one modifier per turn: "shift-left" gives shift, then leaves "left" as the key. A dash
    // at the very end is no separator and stops the loop, and an unknown or empty modifier rejects
    // the whole keystroke.
    const size_t dash = key.find('-');
    if (dash == std::string_view::npos || dash + 1 == key.size()) break;
    const std::string_view mod = key.substr(0, dash);
    if (mod == "shift") mods |= Qt::ShiftModifier;
    else if (mod == "cmd" || mod == "ctrl") mods |= Qt::ControlModifier;
    else if (mod == "alt") mods |= Qt::AltModifier;
    else return std::nullopt;
    key = key.substr(dash + 1);
  }
  static const std::pair<std::string_view, Qt::Key> named[] = {
      {"left", Qt::Key_Left},           {"right", Qt::Key_Right},   {"up", Qt::Key_Up},
      {"down", Qt::Key_Down},           {"home", Qt::Key_Home},     {"end", Qt::Key_End},
      {"backspace", Qt::Key_Backspace}, {"delete", Qt::Key_Delete},
  };
  for (auto [name, k] : named)
    if (key == name) return QKeyCombination(mods, k);
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z')
    return QKeyCombination(mods, Qt::Key(Qt::Key_A + (key[0] - 'a')));
  return std::nullopt;
}

namespace {
std::vector<Binding>& binding_table() {
  static std::vector<Binding> table;
  return table;
}
}  // namespace

void bind_keys() {
  static constexpr std::string_view ORDER[] = {"backspace",   "delete", "left",  "right", "up",    "down", "shift-left",
                                               "shift-right", "cmd-a",  "cmd-v", "cmd-c", "cmd-x", "home", "end"};
  auto& table = binding_table();
  // Clearing first keeps a second call from doubling the bindings. Until the first call the table
  // is empty and no key reaches an action.
  table.clear();
  // A keystroke listed here must be one that parse_keystroke accepts, because its result is
  // dereferenced without a test. An action with an empty key gets no binding.
  for (std::string_view keystroke : ORDER)
    for (const auto& a : ACTIONS)
      if (a.key == keystroke) table.push_back({keystroke, *parse_keystroke(keystroke), a.action});
}

const std::vector<Binding>& bindings() { return binding_table(); }

// ---- Shaped line, stops, rows ----

double ShapedLine::x(size_t d) const {
  if (!layout || layout->lineCount() == 0) return 0;
  if (d >= text.size()) return width;
  return layout->lineAt(0).cursorToX(int(utf16_from_bytes(text, d)));
}

size_t ShapedLine::closest(double x) const {
  if (!layout || layout->lineCount() == 0) return 0;
  // xToCursor picks the gap between characters nearest to x, so a hit on the right half of a Latin
  // letter lands after it.
  const int u = layout->lineAt(0).xToCursor(x, QTextLine::CursorBetweenCharacters);
  return bytes_from_utf16(text, size_t(std::max(u, 0)));
}

Stops stops(const ShapedLine& line) {
  Stops out;
  // One stop per character with its x position, then one for the end. Empty text has only the end
  // stop.
  for (size_t i = 0; i < line.text.size(); i += utf8_len(uint8_t(line.text[i]))) out.emplace_back(i, line.x(i));
  out.emplace_back(line.text.size(), line.width);
  return out;
}

std::vector<size_t> row_starts(const Stops& stops, double width) {
  std::vector<size_t> starts{0};
  double left = 0;
  // Rows break between characters, not words. Four characters 10 px wide in a width of 25 have
  // edges 0, 10, 20, 30, 40: the third would end at 30, so a row starts at its offset and is
  // measured from 20 on.
  for (size_t k = 0; k + 1 < stops.size(); ++k) {
    const auto [offset, a] = stops[k];
    const double b = stops[k + 1].second;
    // A first character wider than the row stays where it is; without the second test row 0 would
    // be listed twice.
    if (b - left > width && offset != starts.back()) {
      starts.push_back(offset);
      left = a;
    }
  }
  return starts;
}

// ---- TextInput ----

namespace {
constexpr double PAD_X = 9, PAD_Y = 5, BORDER = 1, ONE_ROW = 32;

// The row holding display offset d: the last row start at or before it.
size_t row_of(const std::vector<size_t>& starts, size_t d) {
  // upper_bound finds the first row starting after d: with starts 0, 5, 9, offset 5 gives index 2
  // and so row 1. An offset on a break belongs to the lower row.
  const size_t n = size_t(std::upper_bound(starts.begin(), starts.end(), d) - starts.begin());
  return n > 0 ? n - 1 : 0;
}
}  // namespace

TextInput::TextInput(std::string_view placeholder, std::string_view text, QWidget* parent)
    : QWidget(parent), content_(base::lossy_utf8(text)), placeholder_(base::lossy_utf8(placeholder)) {
  selected_ = {content_.size(), content_.size()};
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::IBeamCursor);
  setAttribute(Qt::WA_InputMethodEnabled, true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFont(kit::font(TEXT_SIZE));
}

// The row count, the picture and the input method's view all derive from the text, so edits end
// here. Input methods are told only while this field has the focus, as they serve the focused
// widget.
void TextInput::notify() {
  if (wraps_) updateGeometry();  // the text may need another number of rows
  update();
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
  emit notified();
}

Range TextInput::clamp(Range r) const { return clamped(content_, r); }

size_t TextInput::snap(size_t offset) const { return floor_boundary(content_, offset); }

void TextInput::set_text(std::string_view text) {
  // Goes past bounded(), so max_chars_ isn't applied to text set from code. The old selection and
  // composition are dropped because their offsets belong to the old text.
  content_ = base::lossy_utf8(text);
  selected_ = {content_.size(), content_.size()};
  reversed_ = false;
  marked_.reset();
  notify();
}

bool TextInput::bounded(const std::function<void()>& edit) {
  if (!max_chars_) {
    edit();
    return true;
  }
  const size_t before = base::char_count(content_);
  std::string content = content_;
  const Range selected = selected_;
  const std::optional<Range> marked = marked_;
  edit();
  const size_t after = base::char_count(content_);
  // An edit that doesn't add characters passes even above the limit, so an overlong text can still
  // be shortened. With a limit of 5, pasting "defg" after "abc" gives 7, and the whole edit is
  // undone, not cut to fit.
  if (after <= *max_chars_ || after <= before) return true;
  content_ = std::move(content);
  selected_ = selected;
  marked_ = marked;
  emit refused();
  return false;
}

void TextInput::replace(Range range, std::string_view text) {
  if (bounded([&] { replace_bytes(composing(), range, text); })) notify();
}

void TextInput::insert(std::string_view text) { replace(marked_ ? *marked_ : selected_, text); }

void TextInput::set_masked(bool masked) {
  if (masked_ == masked) return;
  masked_ = masked;
  // Input methods learn that this text is secret: no prediction, no learning.
  setInputMethodHints(masked
                          ? Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase
                          : Qt::ImhNone);
  notify();
}

void TextInput::set_wraps(bool wraps, unsigned rows) {
  wraps_ = wraps;
  rows_ = std::max(rows, 1u);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  policy.setHeightForWidth(wraps);
  setSizePolicy(policy);
  updateGeometry();
  update();
}

std::string TextInput::display_text(bool* placeholder) const {
  if (placeholder) *placeholder = content_.empty();
  if (content_.empty()) return placeholder_;
  if (!masked_) return content_;
  std::string out;
  const size_t n = base::char_count(content_);
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += BULLET;
  return out;
}

// Display offsets index the shown text. Masked, each character becomes one three-byte bullet: in
// "éa", content offset 2 follows one character and maps to 3. Unmasked, both offsets are the same.
size_t TextInput::to_display(size_t o) const { return masked_ ? 3 * char_count_before(content_, o) : o; }

size_t TextInput::to_content(size_t d) const {
  // The layout a position came from may be older than the text: clamp and
  // snap onto a character boundary of the text as it is now.
  return masked_ ? offset_of_char(content_, d / 3) : snap(d);
}

// ---- Selection steps ----

size_t TextInput::cursor_offset() const { return reversed_ ? selected_.start : selected_.end; }

void TextInput::move_to(size_t offset) {
  offset = snap(offset);
  // reversed_ may stay set here: with both ends equal, cursor_offset gives the same place either
  // way.
  selected_ = {offset, offset};
  notify();
}

void TextInput::select_to(size_t offset) {
  offset = snap(offset);
  // Moves the caret's end and keeps the other as anchor. From 2 to 5 with the caret at 5,
  // selecting to 1 gives 2 to 1, which is swapped to 1 to 2 with reversed_ set: the anchor stays
  // at 2.
  if (reversed_) selected_.start = offset;
  else selected_.end = offset;
  if (selected_.end < selected_.start) {
    std::swap(selected_.start, selected_.end);
    reversed_ = !reversed_;
  }
  notify();
}

size_t TextInput::next_boundary(size_t offset) const {
  const QString text = QString::fromStdString(content_);
  // Steps by grapheme, so a letter with combining marks or a joined emoji is passed in one move.
  // Qt counts UTF-16 units, so the offset is converted going in and coming out.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.setPosition(int(utf16_from_bytes(content_, offset)));
  const qsizetype next = finder.toNextBoundary();
  return next < 0 ? content_.size() : bytes_from_utf16(content_, size_t(next));
}

size_t TextInput::previous_boundary(size_t offset) const {
  const QString text = QString::fromStdString(content_);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.setPosition(int(utf16_from_bytes(content_, offset)));
  const qsizetype previous = finder.toPreviousBoundary();
  return previous < 0 ? 0 : bytes_from_utf16(content_, size_t(previous));
}

// ---- Actions ----

void TextInput::perform(Action action) {
  switch (action) {
    case Action::Left: return left();
    case Action::Right: return right();
    case Action::SelectLeft: return select_left();
    case Action::SelectRight: return select_right();
    case Action::Up: return up();
    case Action::Down: return down();
    case Action::Home: return home();
    case Action::End: return end();
    case Action::Backspace: return backspace();
    case Action::Delete: return delete_();
    case Action::SelectAll: return select_all();
    case Action::Copy: return copy();
    case Action::Cut: return cut();
    case Action::Paste: return paste();
    case Action::ShowCharacterPalette: return show_character_palette();
  }
}

void TextInput::left() {
  if (!selected_.empty()) move_to(selected_.start);
  else move_to(previous_boundary(cursor_offset()));
}
void TextInput::right() {
  if (!selected_.empty()) move_to(selected_.end);
  else move_to(next_boundary(cursor_offset()));
}
void TextInput::select_left() { select_to(previous_boundary(cursor_offset())); }
void TextInput::select_right() { select_to(next_boundary(cursor_offset())); }
void TextInput::up() { move_rows(-1); }
void TextInput::down() { move_rows(1); }
void TextInput::home() { move_to(0); }
void TextInput::end() { move_to(content_.size()); }

void TextInput::backspace() {
  // With nothing selected, the preceding grapheme is selected and then replaced by nothing; an
  // open composition is removed in its place. At offset 0 the selection stays empty.
  if (selected_.empty()) select_to(previous_boundary(cursor_offset()));
  replace(marked_ ? *marked_ : selected_, "");
}
void TextInput::delete_() {
  if (selected_.empty()) select_to(next_boundary(cursor_offset()));
  replace(marked_ ? *marked_ : selected_, "");
}

void TextInput::select_all() {
  // Works whichever way reversed_ stands: if set, select_to moves the start to the length, then
  // swaps the ends back to 0 and the length and clears the flag.
  move_to(0);
  select_to(content_.size());
}

void TextInput::copy() {
  if (selected_.empty() || masked_) return;
  QGuiApplication::clipboard()->setText(
      QString::fromStdString(content_.substr(selected_.start, selected_.end - selected_.start)));
}

void TextInput::cut() {
  // The test repeats the one in copy(), because copy() would return without touching the clipboard
  // and the text would then be deleted with nothing saved.
  if (selected_.empty() || masked_) return;
  copy();
  replace(marked_ ? *marked_ : selected_, "");
}

void TextInput::paste() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasText()) return;
  std::string text = data->text().toStdString();
  // Line feeds become spaces so that a pasted block joins the text as one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  replace(marked_ ? *marked_ : selected_, text);
}

// The desktop offers no character palette a window can open: nothing changes.
void TextInput::show_character_palette() {}

// ---- Mouse ----

size_t TextInput::index_for_mouse_position(QPointF p) const {
  // Before the first paint there is no geometry to read, and an empty text shows a placeholder
  // whose offsets mean nothing in the content.
  if (content_.empty() || !last_bounds_ || !last_layout_) return 0;
  const QRectF& b = *last_bounds_;
  if (p.y() < b.top()) return 0;
  if (p.y() > b.top() + b.height()) return content_.size();
  const auto& starts = last_row_starts_;
  const long last_row = starts.empty() ? 0 : long(starts.size()) - 1;
  // A click below the last row of text, where the field is taller than its rows, counts as that
  // row.
  const size_t row = size_t(std::clamp(long(std::floor((p.y() - b.top()) / LINE_HEIGHT)), 0L, last_row));
  const size_t rs = row < starts.size() ? starts[row] : 0;
  const size_t re = row + 1 < starts.size() ? starts[row + 1] : SIZE_MAX;
  // The rows are slices of one long line, so the row's own start is added: 30 px into a row that
  // begins at x 200 looks up 230. The clamp keeps the hit within the row's offsets.
  const size_t d = std::clamp(last_layout_->closest(p.x() - b.left() + scroll_x_ + last_layout_->x(rs)), rs, re);
  return to_content(d);
}

void TextInput::move_rows(int n) {
  if (!last_layout_ || !last_bounds_) return;
  const auto& starts = last_row_starts_;
  const size_t c = to_display(cursor_offset());
  const size_t row = row_of(starts, c);
  const long target = long(row) + n;
  // Up from the first row goes to the start and down from the last to the end, which is also what
  // a one-line field does.
  if (target < 0) {
    move_to(0);
  } else if (target >= long(starts.size())) {
    move_to(content_.size());
  } else {
    const QRectF& b = *last_bounds_;
    const size_t rs = row < starts.size() ? starts[row] : 0;
    // The caret's place in its row becomes a point at the middle of the target row and runs
    // through the mouse lookup, which adds scroll_x_ back. The middle keeps rounding from picking
    // a neighbouring row.
    const double x = last_layout_->x(c) - last_layout_->x(rs) + b.left() - scroll_x_;
    move_to(index_for_mouse_position(QPointF(x, b.top() + target * LINE_HEIGHT + LINE_HEIGHT / 2)));
  }
  notify();
}

void TextInput::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  setFocus(Qt::MouseFocusReason);
  selecting_ = true;
  const size_t o = index_for_mouse_position(e->position());
  if (e->modifiers() & Qt::ShiftModifier) select_to(o);
  else move_to(o);
  notify();
}

void TextInput::mouseMoveEvent(QMouseEvent* e) {
  if (!selecting_) return;
  select_to(index_for_mouse_position(e->position()));
  notify();
}

// Qt grabs the mouse on a press, so a release outside the field comes here too.
void TextInput::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) selecting_ = false;
}

// ---- Keys ----

namespace {
std::optional<Action> bound_action(const QKeyEvent* e) {
  // The keypad flag is masked out, so a key that carries it can still match. The other modifiers
  // must match exactly, or shift-left would also run the plain left.
  const Qt::KeyboardModifiers mods =
      e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  for (const auto& b : bindings())
    if (b.keys.key() == e->key() && b.keys.keyboardModifiers() == mods) return b.action;
  return std::nullopt;
}

// The characters a key press types, without control characters.
QString typed_text(const QKeyEvent* e) {
  // AltGr arrives as its own modifier on X11, so Alt here is a shortcut.
  if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) return {};
  QString out;
  for (QChar c : e->text())
    if (c.category() != QChar::Other_Control) out += c;
  return out;
}
}  // namespace

bool TextInput::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(e);
    // The field's own keys win over window shortcuts while it has the focus.
    if (bound_action(key) || !typed_text(key).isEmpty()) {
      // Accepting the override makes Qt deliver the key as an ordinary press, which keyPressEvent
      // then handles.
      e->accept();
      return true;
    }
  }
  return QWidget::event(e);
}

void TextInput::keyPressEvent(QKeyEvent* e) {
  if (auto action = bound_action(e)) {
    perform(*action);
    e->accept();
    return;
  }
  const QString text = typed_text(e);
  if (!text.isEmpty()) {
    replace_text_in_range(std::nullopt, text.toStdString());
    e->accept();
    return;
  }
  // Enter and Escape type only control characters and so, unbound, get here; ignoring them passes
  // them to the parent.
  e->ignore();
}

void TextInput::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  notify();
}

void TextInput::focusOutEvent(QFocusEvent* e) {
  // A composition still open when the focus leaves is kept as typed.
  if (marked_) QGuiApplication::inputMethod()->commit();
  // commit() may send the composition back through inputMethodEvent, which clears the mark; this
  // second test catches an input method that doesn't.
  if (marked_) unmark_text();
  selecting_ = false;
  QWidget::focusOutEvent(e);
  notify();
}

// ---- Input-method bridge ----

Range16 TextInput::range_to_utf16(Range r) const {
  return {utf16_from_bytes(content_, r.start), utf16_from_bytes(content_, r.end)};
}

Range TextInput::range_from_utf16(Range16 r) const {
  Range out{bytes_from_utf16(content_, r.start), bytes_from_utf16(content_, r.end)};
  if (out.end < out.start) std::swap(out.start, out.end);
  return out;
}

std::optional<Range16> TextInput::marked_text_range() const {
  if (!marked_) return std::nullopt;
  return range_to_utf16(*marked_);
}

std::pair<Range16, bool> TextInput::selected_text_range() const { return {range_to_utf16(selected_), reversed_}; }

std::string TextInput::text_for_range(Range16 range, Range16* adjusted) const {
  const Range bytes = range_from_utf16(range);
  if (adjusted) *adjusted = range_to_utf16(bytes);
  // A masked field's text is a secret: input methods never see it.
  if (masked_) return {};
  return content_.substr(bytes.start, bytes.end - bytes.start);
}

std::optional<size_t> TextInput::character_index_for_point(QPointF p) const {
  if (!last_bounds_ || !last_layout_) return std::nullopt;
  const QRectF& b = *last_bounds_;
  if (p.x() < b.left() || p.x() >= b.left() + b.width() || p.y() < b.top() || p.y() >= b.top() + b.height())
    return std::nullopt;
  return utf16_from_bytes(content_, index_for_mouse_position(p));
}

std::optional<QRectF> TextInput::bounds_for_range(Range16 range) const {
  if (!last_layout_ || !last_bounds_) return std::nullopt;
  const Range bytes = range_from_utf16(range);
  const size_t start = to_display(bytes.start);
  size_t end = to_display(bytes.end);
  const auto& starts = last_row_starts_;
  const size_t row = row_of(starts, start);
  const size_t rs = row < starts.size() ? starts[row] : 0;
  // One rectangle can't follow several rows, so a range that runs on is cut at the end of its
  // first row.
  if (row + 1 < starts.size() && starts[row + 1] < end) end = starts[row + 1];
  const ShapedLine& line = *last_layout_;
  const QRectF& b = *last_bounds_;
  return QRectF(b.left() + line.x(start) - line.x(rs) - scroll_x_, b.top() + double(row) * LINE_HEIGHT,
                line.x(end) - line.x(start), LINE_HEIGHT);
}

void TextInput::unmark_text() { marked_.reset(); }

void TextInput::replace_text_in_range(std::optional<Range16> range, std::string_view text) {
  // The qualified name is needed: inside the class the plain one finds this method, which hides
  // the free function.
  if (bounded([&] { text_input::replace_text_in_range(composing(), range, text); })) notify();
}

void TextInput::replace_and_mark_text_in_range(std::optional<Range16> range, std::string_view text,
                                               std::optional<Range16> selection) {
  if (bounded([&] { text_input::replace_and_mark_text_in_range(composing(), range, text, selection); })) notify();
}

// The selection belongs to the field; input methods do not move it.
void TextInput::set_selected_text_range(Range16) {}

void TextInput::paste_from_input_method(std::string_view text) { replace_text_in_range(std::nullopt, text); }

void TextInput::inputMethodEvent(QInputMethodEvent* e) {
  bool asked = false;
  // The order matters: bounded() runs the edit that sets `asked`, so `asked` is read after it. A
  // refused event and one that changed nothing both skip the notification.
  if (bounded([&] { asked = take_input_method_event(composing(), *e, cursor_offset(), masked_); }) && asked) notify();
  e->accept();
}

QVariant TextInput::inputMethodQuery(Qt::InputMethodQuery query) const {
  const size_t caret = utf16_from_bytes(content_, cursor_offset());
  const size_t anchor = utf16_from_bytes(content_, reversed_ ? selected_.end : selected_.start);
  switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImHints: return int(inputMethodHints());
    case Qt::ImReadOnly: return false;
    case Qt::ImFont: return font();
    case Qt::ImCursorRectangle: {
      const auto rect = bounds_for_range({caret, caret});
      return rect ? rect->toAlignedRect() : text_bounds().toAlignedRect().adjusted(0, 0, 0, 0);
    }
    case Qt::ImAnchorRectangle: {
      const auto rect = bounds_for_range({anchor, anchor});
      return rect ? rect->toAlignedRect() : QRect();
    }
    // A masked field hands input methods no text and no positions in it.
    case Qt::ImSurroundingText: return masked_ ? QString() : QString::fromStdString(content_);
    case Qt::ImCurrentSelection:
      return masked_ ? QString()
                     : QString::fromStdString(content_.substr(selected_.start, selected_.end - selected_.start));
    case Qt::ImCursorPosition:
    case Qt::ImAbsolutePosition: return masked_ ? 0 : int(caret);
    case Qt::ImAnchorPosition: return masked_ ? 0 : int(anchor);
    case Qt::ImTextBeforeCursor:
      return masked_ ? QString() : QString::fromStdString(content_.substr(0, cursor_offset()));
    case Qt::ImTextAfterCursor: return masked_ ? QString() : QString::fromStdString(content_.substr(cursor_offset()));
    case Qt::ImMaximumTextLength: return max_chars_ ? QVariant(int(*max_chars_)) : QVariant();
    default: return QWidget::inputMethodQuery(query);
  }
}

// ---- Layout and painting ----

QRectF TextInput::text_bounds() const {
  const double left = BORDER + PAD_X, top = BORDER + PAD_Y;
  const double w = std::max(0.0, width() - 2 * left);
  const double h = wraps_ ? std::max<double>(rows_, rows_for_width(w)) * LINE_HEIGHT : LINE_HEIGHT;
  return {left, top, w, h};
}

ShapedLine TextInput::shape(bool with_marks) const {
  bool placeholder = false;
  ShapedLine line;
  line.text = display_text(&placeholder);
  const QString text = QString::fromStdString(line.text);
  line.layout = std::make_shared<QTextLayout>(text, font());
  QTextOption option;
  // Qt's own wrapping stays off: row_starts cuts the rows, and ShapedLine reads only lineAt(0).
  option.setWrapMode(QTextOption::NoWrap);
  line.layout->setTextOption(option);
  QTextCharFormat plain;
  plain.setForeground(placeholder ? theme::opaque(Opaque::FaintText) : theme::opaque(Opaque::Text));
  QList<QTextLayout::FormatRange> runs;
  auto run = [&](size_t from, size_t to, bool underline) {
    const int a = int(utf16_from_bytes(line.text, from)), b = int(utf16_from_bytes(line.text, to));
    if (b <= a) return;  // runs of length 0 are dropped
    QTextCharFormat f = plain;
    if (underline) {
      f.setFontUnderline(true);
      f.setUnderlineColor(plain.foreground().color());
      f.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    }
    runs.append({a, b - a, f});
  };
  // Three runs cover the line before, within and after the composition, whose ends are converted
  // first because a masked field shows bullets.
  if (with_marks && marked_ && !placeholder) {
    const size_t ms = to_display(marked_->start), me = to_display(marked_->end);
    run(0, ms, false);
    run(ms, me, true);
    run(me, line.text.size(), false);
  } else {
    run(0, line.text.size(), false);
  }
  line.layout->setFormats(runs);
  line.layout->beginLayout();
  QTextLine l = line.layout->createLine();
  // The width is far beyond what a field shows, so that the text stays on the one line created
  // here.
  if (l.isValid()) l.setLineWidth(1e7);
  line.layout->endLayout();
  line.width = l.isValid() ? l.naturalTextWidth() : 0;
  return line;
}

int TextInput::rows_for_width(double width) const { return int(row_starts(stops(shape(false)), width).size()); }

int TextInput::heightForWidth(int w) const {
  const double text_w = std::max(0.0, w - 2 * (BORDER + PAD_X));
  const double rows = std::max<double>(rows_, rows_for_width(text_w));
  return int(std::ceil(rows * LINE_HEIGHT + 2 * PAD_Y + 2 * BORDER));
}

QSize TextInput::sizeHint() const {
  // Box layouts cap a fixed-height item at its size hint, so a wrapping field
  // hints the height it needs at its current width.
  return {240, wraps_ ? heightForWidth(width()) : int(ONE_ROW + 2 * BORDER)};
}

void TextInput::resizeEvent(QResizeEvent* e) {
  // Only a change of the needed height asks for a new layout; a mere change of width leaves it
  // alone.
  if (wraps_ && heightForWidth(e->size().width()) != heightForWidth(e->oldSize().width())) updateGeometry();
}
QSize TextInput::minimumSizeHint() const { return {int(2 * (BORDER + PAD_X)) + 2, sizeHint().height()}; }

void TextInput::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The frame.
  p.setPen(QPen(theme::translucent(Translucent::ControlBorder), BORDER));
  p.setBrush(theme::opaque(Opaque::Field));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

  const QRectF bounds = text_bounds();
  ShapedLine line = shape(true);
  const size_t c = to_display(cursor_offset());

  // Rows and scroll.
  std::vector<size_t> starts{0};
  double s = scroll_x_;
  if (wraps_) {
    starts = row_starts(stops(line), bounds.width());
    s = 0;
  } else {
    // The last 2 px stay free for the caret, which is 2 px wide.
    const double avail = bounds.width() - 2, xc = line.x(c);
    if (xc - s > avail) s = xc - avail;
    if (xc < s) s = xc;
    s = std::min(s, std::max(line.width - avail, 0.0));
    s = std::max(s, 0.0);
  }
  const size_t text_len = line.text.size();
  auto row_end = [&](size_t r) { return r + 1 < starts.size() ? starts[r + 1] : text_len; };

  p.save();
  p.setClipRect(bounds, Qt::IntersectClip);
  // Selection.
  if (!selected_.empty()) {
    const size_t ss = to_display(selected_.start), se = to_display(selected_.end);
    // The selection is cut into one rectangle per row. One that ends on a break has its end in the
    // next row with nothing to fill, which the test below skips.
    for (size_t r = row_of(starts, ss); r <= row_of(starts, se); ++r) {
      const size_t from = std::max(starts[r], ss), to = std::min(se, row_end(r));
      if (from >= to) continue;
      const double x0 = bounds.left() - s + line.x(from) - line.x(starts[r]);
      const double x1 = bounds.left() - s + line.x(to) - line.x(starts[r]);
      p.fillRect(QRectF(x0, bounds.top() + LINE_HEIGHT * double(r), x1 - x0, LINE_HEIGHT),
                 theme::translucent(Translucent::TextSelection));
    }
  }
  // Text, one row at a time: the same line shifted left and clipped.
  const QTextLine l = line.layout->lineAt(0);
  const double glyph_top = (LINE_HEIGHT - l.height()) / 2;
  for (size_t r = 0; r < starts.size(); ++r) {
    const double y = bounds.top() + LINE_HEIGHT * double(r);
    const QPointF at(bounds.left() - s + line.x(0) - line.x(starts[r]), y + glyph_top);
    p.save();
    if (wraps_)
      p.setClipRect(QRectF(bounds.left(), y, line.x(row_end(r)) - line.x(starts[r]), LINE_HEIGHT), Qt::IntersectClip);
    line.layout->draw(&p, at);
    p.restore();
  }
  // Caret, only while this field has the focus.
  if (selected_.empty() && hasFocus()) {
    const size_t r = row_of(starts, c);
    const double x = bounds.left() - s + line.x(c) - line.x(starts[r]);
    p.fillRect(QRectF(x, bounds.top() + LINE_HEIGHT * double(r), 2, LINE_HEIGHT), theme::opaque(Opaque::Accent));
  }
  p.restore();

  // The snapshot mouse hits, row moves and input methods read until the next paint.
  const bool moved = s != scroll_x_ || starts != last_row_starts_ || !last_bounds_ || *last_bounds_ != bounds;
  scroll_x_ = float(s);
  last_layout_ = std::move(line);
  last_bounds_ = bounds;
  last_row_starts_ = std::move(starts);
  if (moved && hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImAnchorRectangle);
}

}  // namespace text_input
