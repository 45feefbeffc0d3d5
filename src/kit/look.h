// The kit's look: its one face and the named text styles, the state styles
// a control may put on (hover, press), the floating panel's paint, and the
// application-wide look start-up installs.
#pragma once
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRectF>
#include <cstdint>
#include <optional>

#include "services/palette.h"

namespace kit {

// The parts of a widget's look that a state style may override.
struct Style {
  std::optional<QColor> background{};
  std::optional<QColor> text{};
  std::optional<double> opacity{};
};
Style hover_fill();  // background in the control border colour
Style press_fade();  // opacity 0.72

// The look of a floating panel (menus, the zoom bar): the floating panel
// fill with a 1 px panel border, rounded by `radius`.
void paint_panel(QPainter& p, const QRectF& rect, double radius);

// The kit's one face. The fixed texts and sizes of the cards and pages were
// made for a narrower face than Debian's default sans (DejaVu Sans), so every
// kit font names this one (fonts-liberation2).
inline constexpr const char* FACE = "Liberation Sans";

// How a piece of text is set: font size and line height in px, its palette
// colour (read at paint time), whether it wraps, and its weight.
struct TextStyle {
  double px = 13;
  double line_height = 18;
  theme::Opaque colour = theme::Opaque::Text;
  bool wraps = false;
  int weight = 400;
};

// The kit's named text styles.
namespace text_style {
inline constexpr TextStyle BODY{13, 18, theme::Opaque::Text, false};
inline constexpr TextStyle TITLE{13, 18, theme::Opaque::Text, false, 600};
inline constexpr TextStyle NOTE{12, 17, theme::Opaque::MutedText, true};
inline constexpr TextStyle CAPTION{12, 16, theme::Opaque::MutedText, false};
inline constexpr TextStyle EYEBROW{10.5, 13, theme::Opaque::MutedText, false, 600};
inline constexpr TextStyle HEADLINE{22, 28, theme::Opaque::Headline, false, 600};
inline constexpr TextStyle HEADLINE_ACCENT{22, 28, theme::Opaque::HeadlineAccent, false, 600};
// The labels of controls: pills, switches, menu rows, the zoom bar, the
// drawing window's bottom buttons.
inline constexpr TextStyle LABEL{12.5, 17, theme::Opaque::Text, false};
// A menu row's detail at its right, and a menu pill's arrow.
inline constexpr TextStyle MENU_DETAIL{11.5, 15, theme::Opaque::FaintText, false};
inline constexpr TextStyle MENU_ARROW{7.5, 10, theme::Opaque::FaintText, false};
// A name over its details (the History page's pictured capture, the hotkey
// on its button), and the lines under it in their colours.
inline constexpr TextStyle HEADING{15, 20, theme::Opaque::Text, false, 600};
inline constexpr TextStyle DETAIL{12, 16, theme::Opaque::SecondaryText, false};
inline constexpr TextStyle DETAIL_WARNING{12, 16, theme::Opaque::Warning, true};
inline constexpr TextStyle DETAIL_SUCCESS{12, 16, theme::Opaque::Success, false};
// A History grid cell's name and date lines, and the check on a picked cell.
inline constexpr TextStyle CELL_NAME{12, 15, theme::Opaque::Text, false};
inline constexpr TextStyle CELL_DATE{11, 14, theme::Opaque::MutedText, false};
inline constexpr TextStyle CHECK{11, 18, theme::Opaque::Card, false};
// The buttons of a corner card.
inline constexpr TextStyle CARD_BUTTON{12, 16, theme::Opaque::Text, false, 600};
}  // namespace text_style

// The kit's face at a fractional pixel size: Qt's pixel sizes are whole,
// point sizes are not.
QFont font(double px, int weight = 400);
// The face at the size and weight of a text style.
QFont font(const TextStyle& style);
// mix(a, b, t) per channel, rounded half away from zero, opaque.
uint32_t mix(uint32_t a, uint32_t b, double t);

// The kit's face as the application font and the kit's scroll bar for every
// scroll area; start-up calls it once after making the application.
void install_look();

}  // namespace kit
