// The state of one drawing window and everything the user does on it with
// the mouse and the keyboard: marks, the shape being dragged, the words being
// typed, selecting and moving words, undo, clear, the two-step Escape, the
// toolbar's handlers and the colour picker's values. Marks are kept in
// picture pixels so the picture can be shown at any scale.
#pragma once
#include <QImage>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/point.h"

namespace annotate {

enum class Tool : uint8_t { Box, Arrow, Line, Text, Cover };
inline constexpr std::array<Tool, 5> TOOLS{Tool::Box, Tool::Arrow, Tool::Line, Tool::Text, Tool::Cover};
// "Box", "Arrow", "Line", "Text", "Cover": the toolbar label and element id.
const char* tool_label(Tool tool);

using Point = base::Point;

// A rectangle in window pixels: origin included, far edges excluded.
struct Bounds {
  float x = 0, y = 0, width = 0, height = 0;
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
  bool operator==(const Bounds&) const = default;
};

// The text families; the number is the family's place in the toolbar and in
// the font table (annotate/fonts.h).
enum class Font : uint8_t { Sans = 0, Mono = 1, Serif = 2 };

// One mark, in picture pixels.
struct Stroke {
  std::string text;  // the words of a Text stroke
  Point start, end;
  Font font = Font::Sans;  // the text family, kept on every stroke, used by Text
  uint32_t colour = 0;     // 0xRRGGBB
  float width = 0;         // line width; for Text the size value
  Tool kind = Tool::Box;
  bool operator==(const Stroke&) const = default;
};

// The font size of a Text stroke in picture pixels: max(width x 5.5, 16).
float text_px(const Stroke& stroke);

struct Segment {
  Point a, b;
};
// The straight pieces a shape is drawn with, on screen and in the burn.
std::vector<Segment> segments(const Stroke& stroke);

// ---- Colour ----

struct Hsv {
  float hue = 0, saturation = 0, value = 0;
};
Hsv hsv_of(uint32_t rgb);
// Hue reduced to its fraction (1.0 is red again); rounds each channel half
// away from zero.
uint32_t rgb_of(float hue, float saturation, float value);

struct Swatch {
  const char* name;  // also its element id
  uint32_t colour;
};
inline constexpr std::array<Swatch, 6> SWATCHES{{{"Red", 0xE5484D},
                                                 {"Yellow", 0xE4B25E},
                                                 {"Green", 0x4ED2A8},
                                                 {"Blue", 0x5B9CF8},
                                                 {"White", 0xFFFFFF},
                                                 {"Black", 0x111111}}};

struct TextSize {
  const char* label;  // also its element id
  float size;
};
inline constexpr std::array<TextSize, 4> TEXT_SIZES{{{"S", 0.65f}, {"M", 1.0f}, {"L", 1.5f}, {"XL", 2.2f}}};

enum class PickerMode : uint8_t { Square, Strip, Idle };

// The open colour picker. The bounds are the square's and the panel's in
// window pixels, measured from the live widgets before each press.
struct Picker {
  Bounds square, panel;
  float hue = 0, saturation = 0, value = 0;
  PickerMode mode = PickerMode::Idle;

  // A grey keeps the previous hue, so the square does not jump to red.
  static Picker opened_on(uint32_t colour, float previous_hue);
};

// ---- Input events ----

struct MouseDown {
  bool left = true;
  Point position;  // window pixels
  int clicks = 1;
};
struct MouseMove {
  Point position;
  bool left_held = false;
};
struct KeyDown {
  std::string key;   // "z", "enter", "space", "escape", "backspace", "tab", ...
  std::string text;  // the typed characters, UTF-8
  bool control = false, option = false, shift = false, command = false;
};

// The shaped width in picture pixels of `text` in family `font` at `px`
// pixels per em.
using Measure = std::function<float(const std::string& text, Font font, float px)>;

// Where the picture sits on a canvas: its scale and its top-left in the
// canvas's own pixels. The picture is shrunk to fit (never enlarged) and
// centred, its top-left put on a whole device pixel so that it is painted
// sharp; the picture, the marks on screen and the mapping of a press to a
// picture pixel all use this one placement, so a mark on screen covers the
// pixels the burn paints.
struct Fit {
  float scale = 1;
  Point offset;
};
Fit fit_picture(float canvas_width, float canvas_height, Point picture, float device_ratio = 1);

// ---- The drawing ----

struct Drawing {
  std::optional<size_t> selected{};
  std::optional<std::pair<size_t, Point>> moving{};  // index and grab offset
  QImage picture{};                                  // as decoded; never changed
  std::string app{}, title{};
  std::vector<Stroke> strokes{};
  std::optional<Stroke> drag{};
  std::optional<Stroke> words{};
  std::optional<Picker> picker{};
  Bounds canvas{};         // the canvas in window pixels at the last layout
  float device_ratio = 1;  // the window's device pixels per window pixel
  bool draw_error_logged = false;
  uint64_t id = 0;
  Point size{};  // picture width and height
  Font font = Font::Sans;
  std::optional<Point> closing_click{};
  uint32_t colour = SWATCHES[0].colour;
  float base_width = 3;
  float hue = 0.99469215f;
  float text_size = 1.0f;
  bool escape_armed = false;
  bool finishing = false;
  Tool tool = Tool::Box;

  // What the record cannot do by itself: measure words, close its window.
  Measure measure{};
  std::function<void()> close{};

  // A fresh drawing on a decoded capture (RGBA8888).
  static Drawing made_for(uint64_t id, QImage picture, std::string app, std::string title);

  // Window point to picture pixel.
  Point pixel_at(Point p) const;

  // The handlers return whether the view must be redrawn.
  bool mouse_down(const MouseDown& e);
  bool mouse_move(const MouseMove& e);
  bool mouse_up(bool left);
  bool key_down(const KeyDown& e);
  bool set_down_drag();
  bool set_down_words();
  bool undo();
  bool clear();

  // Toolbar handlers.
  bool choose_tool(Tool t);
  bool choose_font(Font family);
  bool choose_size(float size);
  bool colour_button(Point p);  // left button down on the colour button
  bool choose_swatch(uint32_t colour);

  // The index of the topmost Text stroke whose box holds picture point p.
  std::optional<size_t> text_at(Point p) const;
  // The box of a Text stroke: its shaped width and font size, picture pixels.
  std::pair<float, float> text_box(const Stroke& stroke) const;

  // The caption under the canvas.
  std::string caption() const;
  // Whether Undo and Clear show.
  bool can_edit() const { return !strokes.empty() || words.has_value(); }

 private:
  void apply_colour(uint32_t c);
  void apply_font(Font family);
  void apply_size(float size);
  Stroke* edited_text();
  void pick_at(Point p);
};

// max(longer side / 420, clamped to 3..14).
float base_width_for(uint32_t width, uint32_t height);

// Removes the last Unicode scalar value of a UTF-8 text.
void pop_scalar(std::string& text);
// Whether typed characters may go into words: none below U+0020 or in
// U+007F..U+009F.
bool printable(const std::string& text);

}  // namespace annotate
