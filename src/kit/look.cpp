/*
 * Supplies fonts, panel paint and colour blending to the kit's widgets. Text styles pass through
 * the size-and-weight font(), which starts from the application font, so install_look() also
 * affects whatever that function leaves unset. Colours are read from the theme at each call.
 */
#include "kit/look.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "kit/scroll_bar.h"
#include "services/theme.h"

namespace kit {

using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

Style hover_fill() { return Style{.background = translucent(Translucent::ControlBorder)}; }

void paint_panel(QPainter& p, const QRectF& rect, double radius) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(translucent(Translucent::PanelBorder), 1));
  p.setBrush(opaque(Opaque::FloatingPanel));
  // Half a pixel of inset centres the 1 px pen on whole pixels, inside rect.
  p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}
Style press_fade() { return Style{.opacity = 0.72}; }

QFont font(double px, int weight) {
  QFont f = QApplication::font();
  f.setFamily(QString::fromLatin1(FACE));
  double dpi = 96;
  if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
  // Points undo the screen's scaling: 13 px at 96 dpi is 9.75 pt.
  f.setPointSizeF(px * 72.0 / dpi);
  f.setWeight(QFont::Weight(weight));
  return f;
}

QFont font(const TextStyle& style) { return font(style.px, style.weight); }

uint32_t mix(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    // Channels 0 and 255 at t = 0.5 give 127.5, stored as 128; the clamp stops a t outside 0 to 1
    // spilling into neighbouring channels.
    const long v = std::clamp(std::lround(ca + (cb - ca) * t), 0L, 255L);
    out |= uint32_t(v) << shift;
  }
  return out;
}

void install_look() {
  QFont face = QApplication::font();
  face.setFamily(QString::fromLatin1(FACE));
  QApplication::setFont(face);
  scroll_bar::install();
}

}  // namespace kit
