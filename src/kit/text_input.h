// The app's one editable text control: a one-row or wrapping text field over
// UTF-8 content with byte ranges, grapheme movement, its fifteen actions and
// key bindings, mouse selection, masking and the input-method bridge.
#pragma once
#include <QKeyCombination>
#include <QRectF>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QInputMethodEvent;
class QTextLayout;

namespace text_input {

// A byte range of UTF-8 text, start <= end.
struct Range {
  size_t start = 0, end = 0;
  bool empty() const { return start == end; }
  bool operator==(const Range&) const = default;
};

// A range in UTF-16 code units, as input methods count.
struct Range16 {
  size_t start = 0, end = 0;
  bool operator==(const Range16&) const = default;
};

// Offset conversions over UTF-8 text, walking its characters from the start.
// An offset inside a character (or a surrogate pair) moves past it; an offset
// past the end gives the whole length.
size_t utf16_from_bytes(std::string_view text, size_t bytes);
size_t bytes_from_utf16(std::string_view text, size_t units);

// The input-method bridge's edits, for any control that takes typed text:
// they act on its text, its selection and the part of the text a composition
// still owns (the marked range).
struct Composing {
  std::string& content;
  Range& selected;
  std::optional<Range>& marked;
};
// `text` replaces `range` (UTF-16; without one the composition, else the
// selection); the caret goes after it and the mark goes.
void replace_text_in_range(Composing c, std::optional<Range16> range, std::string_view text);
// The same, and `text` is marked as the composition (an empty text ends it);
// `selection` counts UTF-16 units from the start of `text`, else the caret
// goes after it.
void replace_and_mark_text_in_range(Composing c, std::optional<Range16> range, std::string_view text,
                                    std::optional<Range16> selection);
// An input method's event as those requests: its committed text first (over
// the composition, or over the replacement it names, counted from the start
// of the composition or from `caret`, none when `masked`), then its pre-edit
// marked. False when it asked for nothing.
bool take_input_method_event(Composing c, const QInputMethodEvent& e, size_t caret, bool masked);

enum class Action {
  Left,
  Right,
  SelectLeft,
  SelectRight,
  Up,
  Down,
  Home,
  End,
  Backspace,
  Delete,
  SelectAll,
  Copy,
  Cut,
  Paste,
  ShowCharacterPalette,
};

struct ActionInfo {
  Action action;
  std::string_view name;  // "text_input::Left"
  std::string_view key;   // the keystroke, empty when none
};
// Every action under its registered name.
extern const std::array<ActionInfo, 15> ACTIONS;
std::optional<Action> action_named(std::string_view name);

// "shift-left", "cmd-a" ... (Command is Ctrl here).
std::optional<QKeyCombination> parse_keystroke(std::string_view keystroke);

struct Binding {
  std::string_view keystroke;
  QKeyCombination keys;
  Action action;
};
// Binds the fourteen keystrokes for every text field of the app.
void bind_keys();
const std::vector<Binding>& bindings();

// The displayed text shaped as one line.
struct ShapedLine {
  std::string text;  // UTF-8, offsets into it are display offsets
  std::shared_ptr<QTextLayout> layout;
  double width = 0;
  // The x position of display offset d: the first glyph at or after d, or
  // the line's width.
  double x(size_t d) const;
  // The display offset nearest to x.
  size_t closest(double x) const;
};

using Stops = std::vector<std::pair<size_t, double>>;
// For each character its offset and x, then (length, width).
Stops stops(const ShapedLine& line);
// The display offsets at which rows begin when the stops wrap at `width`.
std::vector<size_t> row_starts(const Stops& stops, double width);

class TextInput : public QWidget {
  Q_OBJECT

 public:
  static constexpr double LINE_HEIGHT = 22;
  static constexpr double TEXT_SIZE = 13;

  TextInput(std::string_view placeholder, std::string_view text, QWidget* parent = nullptr);
  static TextInput* new_(std::string_view placeholder, std::string_view text, QWidget* parent = nullptr) {
    return new TextInput(placeholder, text, parent);
  }

  std::string text() const { return content_; }
  void set_text(std::string_view text);
  void insert(std::string_view text);

  // Owner settings: masked shows bullets and keeps the text from the
  // clipboard and input methods; a wrapping field reserves `rows` rows.
  void set_masked(bool masked);
  bool masked() const { return masked_; }
  void set_wraps(bool wraps, unsigned rows);
  bool wraps() const { return wraps_; }
  // The most characters the user's edits may leave (none: no bound). An edit
  // that would leave more, and more than there were, changes nothing and
  // emits `refused`; set_text is not held to it.
  void set_max_chars(std::optional<size_t> max) { max_chars_ = max; }
  std::optional<size_t> max_chars() const { return max_chars_; }

  // State, for the owner and for tests.
  Range selected_range() const { return selected_; }
  bool selection_reversed() const { return reversed_; }
  std::optional<Range> marked_range() const { return marked_; }
  bool is_selecting() const { return selecting_; }
  float scroll_x() const { return scroll_x_; }
  const std::vector<size_t>& last_row_starts() const { return last_row_starts_; }
  std::optional<QRectF> last_bounds() const { return last_bounds_; }
  const std::optional<ShapedLine>& last_layout() const { return last_layout_; }

  // The displayed text: the placeholder while empty, else bullets when
  // masked, else the content; `placeholder` says which.
  std::string display_text(bool* placeholder = nullptr) const;
  size_t to_display(size_t content_offset) const;
  size_t to_content(size_t display_offset) const;

  // Actions.
  void perform(Action action);
  void left();
  void right();
  void select_left();
  void select_right();
  void up();
  void down();
  void home();
  void end();
  void backspace();
  void delete_();
  void select_all();
  void copy();
  void cut();
  void paste();
  void show_character_palette();

  // Steps.
  size_t next_boundary(size_t offset) const;
  size_t previous_boundary(size_t offset) const;
  size_t index_for_mouse_position(QPointF point) const;
  void move_rows(int count);
  void move_to(size_t offset);
  void select_to(size_t offset);
  size_t cursor_offset() const;

  // The input-method bridge (UTF-16 ranges in and out).
  Range16 range_to_utf16(Range range) const;
  Range range_from_utf16(Range16 range) const;
  std::optional<Range16> marked_text_range() const;
  std::pair<Range16, bool> selected_text_range() const;
  std::string text_for_range(Range16 range, Range16* adjusted = nullptr) const;
  std::optional<size_t> character_index_for_point(QPointF point) const;
  std::optional<QRectF> bounds_for_range(Range16 range) const;
  void unmark_text();
  void replace_text_in_range(std::optional<Range16> range, std::string_view text);
  void replace_and_mark_text_in_range(std::optional<Range16> range, std::string_view text,
                                      std::optional<Range16> selection);
  void set_selected_text_range(Range16 range);
  void paste_from_input_method(std::string_view text);

  // The text element's bounds inside the frame (border 1, padding 9 and 5).
  QRectF text_bounds() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wraps_; }
  int heightForWidth(int width) const override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 signals:
  // Every change of text, selection, caret or focus.
  void notified();
  // An edit was refused for the bound of set_max_chars.
  void refused();

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void notify();
  // Runs one of the user's edits, undoing it whole when it breaks the bound;
  // false then.
  bool bounded(const std::function<void()>& edit);
  Composing composing() { return {content_, selected_, marked_}; }
  void replace(Range range, std::string_view text);
  Range clamp(Range r) const;
  size_t snap(size_t offset) const;
  ShapedLine shape(bool with_marks) const;
  int rows_for_width(double width) const;

  std::string content_;
  std::string placeholder_;
  Range selected_;
  bool reversed_ = false;
  std::optional<Range> marked_;
  bool selecting_ = false;
  bool masked_ = false;
  bool wraps_ = false;
  std::optional<size_t> max_chars_;
  unsigned rows_ = 1;
  float scroll_x_ = 0;
  std::optional<ShapedLine> last_layout_;
  std::optional<QRectF> last_bounds_;
  std::vector<size_t> last_row_starts_{0};
};

}  // namespace text_input
