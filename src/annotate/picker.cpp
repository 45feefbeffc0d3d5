/*
 * Paints the colour picker's panel, its shadow and the toolbar button that shows the current
 * colour. The widgets take what they show from the Drawing at paint time and do not change it
 * themselves: a click on a swatch or a press on the button leaves through the callback given at
 * construction. The button also carries its colour as a text property, which sync must refresh
 * after the colour changes.
 */
#include "annotate/picker.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <fmt/format.h>

#include "kit/kit.h"
#include "services/theme.h"

namespace annotate {

using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

namespace {

// The mask drops anything above the 24 colour bits, so the text has six digits: 0xFF gives
// #0000FF.
QString hex(uint32_t colour) { return QString::fromStdString(fmt::format("#{:06X}", colour & 0xFFFFFF)); }

constexpr int STRIP_H = 14;
// The strip's and the swatches' places inside the panel.
constexpr int STRIP_TOP = INSET + SQUARE + 10, SWATCH_TOP = STRIP_TOP + STRIP_H + 10;

// One round swatch. It keeps a reference to the drawing, which must outlive it, and compares
// colours at each paint, so the ring moves to another swatch on the next repaint without any
// stored selection.
class SwatchDot : public kit::Control {
 public:
  SwatchDot(const Swatch& swatch, const Drawing& drawing, std::function<void()> on_click, QWidget* parent)
      : kit::Control(swatch.name, std::move(on_click), parent), colour_(swatch.colour), drawing_(drawing) {
    setProperty("text", QString::fromUtf8(swatch.name));
    setFixedSize(20, 20);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (pressed()) p.setOpacity(*kit::press_fade().opacity);
    p.setPen(QPen(drawing_.colour == colour_ ? opaque(Opaque::Text) : translucent(Translucent::SelectedBorder), 2));
    p.setBrush(theme::rgb(colour_));
    // The 2 pixel pen is centred on the circle's edge, so the ring reaches from 0 to 20 and just
    // fits the widget.
    p.drawEllipse(QRectF(1, 1, 18, 18));
  }

 private:
  uint32_t colour_;
  const Drawing& drawing_;
};

// The panel with its drop shadow: two soft black shadows, (0, 10) blur 15
// spread -3 and (0, 4) blur 6 spread -4, each at 10 %.
class ShadowHolder : public QWidget {
 public:
  // The holder becomes the panel's parent and so deletes it. The panel is shifted by the shadow's
  // margins to leave room for the rings, which are painted beneath it.
  ShadowHolder(QWidget* panel, QWidget* parent) : QWidget(parent) {
    panel->setParent(this);
    panel->move(SHADOW.left(), SHADOW.top());
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF panel(SHADOW.left(), SHADOW.top(), PANEL_W, PANEL_H);
    struct Shadow {
      double dy, blur, spread;
    };
    for (const Shadow sh : {Shadow{10, 15, -3}, Shadow{4, 6, -4}}) {
      // A blur drawn as rings of falling opacity.
      const int steps = 6;
      for (int i = 0; i < steps; ++i) {
        // For the first shadow grow runs from -3 + 7.5 = 4.5 down to -3 - 5 = -8. The rounded
        // rectangles are filled and nested, each with alpha 4, so the darkness adds up towards the
        // middle.
        const double grow = sh.spread + sh.blur * (0.5 - double(i) / steps);
        p.setBrush(QColor(0, 0, 0, int(255 * 0.10 / steps)));
        p.drawRoundedRect(panel.translated(0, sh.dy).adjusted(-grow, -grow, grow, grow), 12 + grow, 12 + grow);
      }
    }
  }
};

}  // namespace

QPoint panel_place(QPoint anchor, QSize window) {
  const int x = std::min(anchor.x(), window.width() - 8 - PANEL_W),
            y = std::min(anchor.y(), window.height() - 8 - PANEL_H);
  // The lower limit is applied last: in a window too small for the panel and both margins, the
  // top-left corner stays at 8 and the far side is cut off.
  return {std::max(x, 8), std::max(y, 8)};
}

PickerPanel::PickerPanel(const Drawing& drawing, std::function<void(uint32_t)> on_swatch, QWidget* parent)
    : QWidget(parent), drawing_(drawing) {
  setObjectName(QStringLiteral("picker-panel"));
  setFixedSize(PANEL_W, PANEL_H);
  int x = INSET;
  for (const Swatch& s : SWATCHES) {
    // The panel owns the dots as their parent. Each dot's handler holds its own copy of on_swatch
    // and of the colour.
    auto* dot = new SwatchDot(
        s, drawing, [on_swatch, c = s.colour] { on_swatch(c); }, this);
    dot->move(x, SWATCH_TOP);
    x += 20 + 7;
  }
}

void PickerPanel::paintEvent(QPaintEvent*) {
  // The picker is optional, and without one there is no hue or mark to paint.
  if (!drawing_.picker) return;
  const Picker& k = *drawing_.picker;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(translucent(Translucent::PanelBorder), 1));
  p.setBrush(opaque(Opaque::FloatingPanel));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

  const QRectF square(INSET, INSET, SQUARE, SQUARE);
  QPainterPath clip;
  clip.addRoundedRect(square, 6, 6);
  p.save();
  p.setClipPath(clip);
  // Three layers make the square: the pure hue, white fading out to the right for saturation, then
  // black growing downwards for value. Black must come last so that the whole bottom edge is
  // black. For red at saturation 0.5 and value 0.5, white gives (1, 0.5, 0.5) and black halves it
  // to (0.5, 0.25, 0.25).
  p.fillRect(square, theme::rgb(rgb_of(k.hue, 1, 1)));
  QLinearGradient white(square.topLeft(), square.topRight());
  white.setColorAt(0, QColor(255, 255, 255, 255));
  white.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillRect(square, white);
  QLinearGradient black(square.topLeft(), square.bottomLeft());
  black.setColorAt(0, QColor(0, 0, 0, 0));
  black.setColorAt(1, QColor(0, 0, 0, 255));
  p.fillRect(square, black);
  p.restore();
  // Value grows upwards while y grows downwards, hence 1 - value; full saturation and value lie at
  // the top right. The clip is already restored, so the ring can hang over the square's edge.
  const QPointF mark(square.x() + SQUARE * k.saturation, square.y() + SQUARE * (1 - k.value));
  p.setBrush(Qt::NoBrush);
  // The dark ring lies just outside the white one, which keeps the mark visible on pale colours.
  p.setPen(QPen(QColor(0, 0, 0, 0x77), 1));
  p.drawEllipse(QRectF(mark.x() - 7.5, mark.y() - 7.5, 15, 15));
  p.setPen(QPen(Qt::white, 2));
  p.drawEllipse(QRectF(mark.x() - 6, mark.y() - 6, 12, 12));

  const QRectF strip(INSET, STRIP_TOP, SQUARE, STRIP_H);
  QPainterPath strip_clip;
  strip_clip.addRoundedRect(strip, 4, 4);
  p.save();
  p.setClipPath(strip_clip);
  // Between neighbouring sixths of the hue circle only one RGB channel changes, and it does so
  // linearly, so a two-colour gradient per sixth is enough.
  const double part = SQUARE / 6.0;
  for (int j = 0; j < 6; ++j) {
    // The extra half pixel overlaps the next piece and hides the seam between them; the clip cuts
    // it off after the last one.
    const QRectF piece(strip.x() + j * part, strip.y(), part + 0.5, STRIP_H);
    QLinearGradient g(piece.topLeft(), QPointF(piece.x() + part, piece.y()));
    g.setColorAt(0, theme::rgb(rgb_of(float(j) / 6, 1, 1)));
    g.setColorAt(1, theme::rgb(rgb_of(float(j + 1) / 6, 1, 1)));
    p.fillRect(piece, g);
  }
  p.restore();
  p.setPen(QPen(QColor(0, 0, 0, 0x55), 1));
  p.setBrush(Qt::white);
  // With its 1 pixel pen the marker is 4 pixels wide, centred on the hue, and stands 3 pixels out
  // above and below the strip.
  p.drawRoundedRect(QRectF(strip.x() + SQUARE * k.hue - 2 + 0.5, strip.y() - 3 + 0.5, 3, 19), 2, 2);
}

// The holder is returned without a parent, so the caller must give it one or delete it.
QWidget* with_shadow(QWidget* panel) { return new ShadowHolder(panel, nullptr); }

ColourButton::ColourButton(const Drawing& drawing, std::function<void()> on_press, QWidget* parent)
    : QWidget(parent), drawing_(drawing), on_press_(std::move(on_press)) {
  setObjectName(QStringLiteral("colour"));
  setCursor(Qt::PointingHandCursor);
  setFont(kit::font(kit::text_style::CAPTION));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  sync();
}

void ColourButton::sync() {
  setProperty("text", hex(drawing_.colour));
  update();
}

QSize ColourButton::sizeHint() const {
  const int text_w = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(hex(drawing_.colour))));
  // The width is rounded up so the last digit is not cut. Painting starts the text at 34, which
  // leaves 7 pixels free on its right.
  return {6 + 20 + 7 + text_w + 6 + 2, 4 + 20 + 4 + 2};
}

void ColourButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void ColourButton::leaveEvent(QEvent*) {
  hovered_ = false;
  pressed_ = false;
  update();
}

// Acts on the press, not the release. The pressed look is set first because no member is used once
// the handler has run.
void ColourButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  pressed_ = true;
  update();
  auto handler = on_press_;  // the handler may rebuild the toolbar
  handler();
}

void ColourButton::mouseReleaseEvent(QMouseEvent*) {
  pressed_ = false;
  update();
}

void ColourButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (pressed_) p.setOpacity(*kit::press_fade().opacity);
  const bool open = drawing_.picker.has_value();
  QColor fill = open ? opaque(Opaque::SelectedFill) : QColor(0, 0, 0, 0);
  // Hover replaces the fill of an open picker's button, but the border below still shows that it
  // is open.
  if (hovered_) fill = translucent(Translucent::ToggleHoverFill);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(open ? translucent(Translucent::SelectedBorder) : QColor(0, 0, 0, 0), 1));
  p.setBrush(fill);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setPen(QPen(translucent(Translucent::ControlBorder), 1));
  p.setBrush(theme::rgb(drawing_.colour));
  p.drawEllipse(QRectF(7.5, 5.5, 19, 19));
  p.setPen(opaque(Opaque::MutedText));
  p.drawText(QRectF(7 + 20 + 7, 0, width() - 34, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
             hex(drawing_.colour));
}

}  // namespace annotate
