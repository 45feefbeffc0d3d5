// The frosted glass under a corner card: a picture of the screen beneath it,
// blurred and tinted just enough that the card's text stays readable, the
// colours a card on glass draws with, and the backdrop's lifetime.
#pragma once
#include <QImage>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "services/settings.h"
#include "services/targets.h"

namespace frost {

using Clock = std::chrono::steady_clock;

// Which text colour a line of a card is written in.
enum class Ink : uint8_t { Primary = 0, Secondary = 1 };

// One text line of a card: its box in points from the card's top-left corner.
struct Line {
  float x0, y0, x1, y1;
  Ink ink;
};

// What a card tells the backdrop about its text.
struct Layout {
  std::vector<Line> lines;
  float top;   // where the band that holds text begins (points)
  float fade;  // distance over which the tint around a line dies away (points)
};

const Layout& toast_layout();
const Layout& preview_layout();

// The lines of a layout as inclusive boxes of the quarter-size picture.
struct Shadow {
  struct Box {
    int64_t x0, y0, x1, y1;
    Ink ink;
    bool operator==(const Box&) const = default;
  };
  std::vector<Box> boxes;
  static Shadow of(const std::vector<Line>& lines, float scale);
};

// The contrast situation of one set of text colours over a panel; contrasts
// are kept as multiples of 4.5:1.
struct Reading {
  float first_luminance = 0;
  float second_luminance = 0;
  float base = 0;
  float target = 0;
  float floor = 0;
  std::array<uint8_t, 3> panel{};  // red, green, blue
  // `colours`: panel, first text, second text (0xRRGGBB).
  static Reading of(std::array<uint32_t, 3> colours, float base, float target);
};

// WCAG relative luminance of 0xRRGGBB.
float luminance(uint32_t rgb);
// The share of the panel colour to mix into `pixel` (packed red | green << 8 |
// blue << 16) so that the reading's texts are readable over it.
float panel_share(uint32_t pixel, const Reading& reading);

// The colours a backdrop was made with.
struct Colours {
  uint32_t panel, text, second_text;  // the floating panel, text and secondary text slots
};
Colours palette_colours();

struct Backdrop {
  Clock::time_point made;
  std::optional<Clock::time_point> fading;
  QImage image;           // the frosted picture at the grab's size, scale factor 1
  uint64_t identity = 0;  // new for every picture
  uint32_t panel = 0, text = 0, second_text = 0;
  settings::Glass glass = settings::Glass::Subtle;

  // 1 while present; falls to 0 over the 250 ms after `fading`.
  double presence() const;
  // True while the settings, the palette and motion still allow drawing it.
  bool still_fits() const;
  uint32_t border() const;  // 0xRRGGBBAA
  uint32_t seam() const;    // 0xRRGGBBAA
  uint32_t second_line() const;
  uint32_t dot(uint32_t colour) const;
  // Paints the layer beneath a card's content inside `card` (the card's
  // outer box); asks `widget` for another frame while fading.
  void layer(QPainter& painter, const QRectF& card, QWidget* widget) const;
};

// Blends g toward q per byte by (1 - presence).
uint32_t blend(uint32_t g, uint32_t q, double presence);
// The lightest shade of `colour` no brighter than luminance 0.11.
uint32_t darken(uint32_t colour);

// The frosting of a grab (BGRA, alpha 255), for tests and benchmarks: the
// quarter-size blur, the colour pass and the resize back.
QImage frost_picture(const QImage& grab, const Layout& layout, settings::Glass glass, float scale,
                     const Colours& colours);

// Grabs the card's rows of `area` (the card window's rectangle in root pixels)
// and frosts them; logs the timing line, or the solid-card line when the
// screen cannot be read. Any thread.
std::optional<Backdrop> backdrop(const targets::Area& area, const Layout& layout, settings::Glass glass,
                                 float card_height);

// Drops the backdrop in `*field()` 12 s after it was made (fading it for
// 250 ms first when motion is on); `redraw` repaints the card. Does nothing
// once `view` is gone or holds another backdrop.
void expire(QWidget* view, std::function<std::optional<Backdrop>*()> field, std::function<void()> redraw);

}  // namespace frost
