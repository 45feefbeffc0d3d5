/*
 * Draws and sizes a menu's pill, rows and floating panel. The pill reports a left press with its
 * position and shows whatever state sync() last gave it; it does not open the panel itself. Rows
 * are handed to the panel through add(), which stacks them in a scrolled column and keeps their
 * pointers so that wanted() can work out a size. Size hints and painting use the same fonts and
 * gaps, so a change to one needs the other.
 */
#include "kit/menu.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "services/theme.h"

namespace kit {

using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

namespace {
const QString ARROW = QString::fromUtf8("\u25BC");
constexpr double LABEL_MAX = 170;
// 17 px of line, 5 px above and below and 1 px of border at each edge make 29.
const int PILL_HEIGHT = int(text_style::LABEL.line_height) + 2 * 5 + 2;
}  // namespace

// ---- Menu pill ----

MenuPill::MenuPill(const QString& id, std::function<void(QPoint)> on_press, QWidget* parent)
    : Control(id, nullptr, parent), on_press_(std::move(on_press)) {
  setFixedHeight(PILL_HEIGHT);
}

void MenuPill::sync(const QString& label, bool set, bool open) {
  if (label == label_ && set == set_ && open == open_) return;
  const bool relabelled = label != label_;
  label_ = label;
  set_ = set;
  open_ = open;
  // Only the label affects the width; set and open change colours alone, so the measured hint
  // stays valid for them.
  if (relabelled) {
    hint_.reset();
    updateGeometry();
  }
  update();
}

QSize MenuPill::sizeHint() const {
  // Measured once per label: a layout asks for it many times a pass.
  if (!hint_) {
    const double label = std::min(LABEL_MAX, QFontMetricsF(kit::font(text_style::LABEL)).horizontalAdvance(label_));
    const double arrow = QFontMetricsF(kit::font(text_style::MENU_ARROW)).horizontalAdvance(ARROW);
    // The gaps match paintEvent: 12 before the label, 7 before the arrow, 12 after it, and 2 for
    // the border. A 60.3 px label with a 7 px arrow gives 98.3, rounded up to 99, then 101.
    hint_ = QSize(int(std::ceil(12 + label + 7 + arrow + 12)) + 2, PILL_HEIGHT);
  }
  return *hint_;
}

void MenuPill::changeEvent(QEvent* e) {
  // The label's font follows the screen's resolution.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange ||
      e->type() == QEvent::ScreenChangeInternal) {
    hint_.reset();
    updateGeometry();
  }
  Control::changeEvent(e);
}

void MenuPill::mousePressEvent(QMouseEvent* e) {
  Control::mousePressEvent(e);
  if (e->button() == Qt::LeftButton && on_press_) on_press_(mapTo(window(), e->position().toPoint()));
}

void MenuPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (pressed()) p.setOpacity(*press_fade().opacity);
  const bool lit = set_ || open_;
  QColor fill = lit ? opaque(Opaque::SelectedFill) : translucent(Translucent::ButtonFill);
  // Hover replaces the lit fill, but the border below still tells a lit pill from an unlit one.
  if (hovered()) fill = *hover_fill().background;
  p.setPen(QPen(lit ? translucent(Translucent::SelectedBorder) : translucent(Translucent::ControlBorder), 1));
  p.setBrush(fill);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  const QFont font = kit::font(text_style::LABEL);
  const double label_w = std::min(LABEL_MAX, QFontMetricsF(font).horizontalAdvance(label_));
  p.setFont(font);
  p.setPen(set_ ? opaque(Opaque::Text) : opaque(Opaque::SecondaryText));
  p.save();
  // A label wider than LABEL_MAX is cut here without an ellipsis. The wide text rectangle leaves
  // the cutting to the clip, and restore() lifts it so the arrow can be drawn.
  p.setClipRect(QRectF(12, 0, label_w, height()));
  p.drawText(QRectF(12, 0, 1000, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label_);
  p.restore();
  p.setFont(kit::font(text_style::MENU_ARROW));
  p.setPen(opaque(Opaque::FaintText));
  p.drawText(QRectF(12 + label_w + 7, 0, 20, height()), Qt::AlignLeft | Qt::AlignVCenter, ARROW);
}

// ---- Menu row ----

MenuItem::MenuItem(const QString& id, const QString& label, const QString& detail, bool selected, Opaque colour,
                   std::function<void()> on_click, QWidget* parent)
    : Control(id, std::move(on_click), parent), label_(label), detail_(detail), selected_(selected), colour_(colour) {
  setFixedHeight(29);
}

QSize MenuItem::sizeHint() const {
  const double label = QFontMetricsF(kit::font(text_style::LABEL)).horizontalAdvance(label_);
  const double detail =
      detail_.isEmpty() ? 0 : 16 + QFontMetricsF(kit::font(text_style::MENU_DETAIL)).horizontalAdvance(detail_);
  // The 20 is 10 px of padding on each side, and the height must agree with the 29 that wanted()
  // counts per row.
  return {int(std::ceil(20 + label + detail)), 29};
}

void MenuItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (pressed()) p.setOpacity(*press_fade().opacity);
  if (selected_ || hovered()) {
    p.setPen(Qt::NoPen);
    p.setBrush(translucent(Translucent::ControlBorder));
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  double right = width() - 10;
  if (!detail_.isEmpty()) {
    const QFont f = kit::font(text_style::MENU_DETAIL);
    const double w = QFontMetricsF(f).horizontalAdvance(detail_);
    p.setFont(f);
    p.setPen(opaque(Opaque::FaintText));
    p.drawText(QRectF(right - w, 0, w + 1, height()), Qt::AlignRight | Qt::AlignVCenter, detail_);
    // The label gets what the detail leaves: in a 200 px row with a 40 px detail, right goes from
    // 190 to 134 and the label is clipped to 124 px.
    right -= w + 16;
  }
  p.setFont(kit::font(text_style::LABEL));
  p.setPen(selected_ ? opaque(Opaque::Text) : opaque(colour_));
  p.setClipRect(QRectF(10, 0, std::max(0.0, right - 10), height()));
  p.drawText(QRectF(10, 0, 2000, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label_);
}

// ---- Menu panel ----

MenuPanel::MenuPanel(const QString& id, int min_width, QWidget* parent) : QWidget(parent), min_width_(min_width) {
  setObjectName(id);
  // Keeps mouse events the panel leaves unhandled from travelling on to the page it floats over.
  setAttribute(Qt::WA_NoMousePropagation);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(1, 1, 1, 1);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  // A scroll area takes the focus on a click by default, and the page that
  // deletes the panel after a choice would be left with no widget holding
  // it. Without, a click on a row gives the focus, as any control's does,
  // to the first widget around the panel that takes it.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // The scroll area and its content must be see-through, or they would cover the fill painted by
  // the panel's own paintEvent.
  scroll_->setStyleSheet(QStringLiteral(
      "QScrollArea, #qt_scrollarea_viewport, #qt_scrollarea_viewport > QWidget { background: transparent; }"));
  auto* inner = new QWidget();
  rows_ = new QVBoxLayout(inner);
  rows_->setContentsMargins(4, 4, 4, 4);
  rows_->setSpacing(0);
  scroll_->setWidget(inner);
  outer->addWidget(scroll_);
}

void MenuPanel::add(MenuItem* item, int top_margin) {
  if (top_margin) rows_->addSpacing(top_margin);
  rows_->addWidget(item);
  // The layout's widget becomes the row's parent; items_ only points to it, so a row has to live
  // as long as wanted() may be called.
  items_.push_back(item);
  extra_ += top_margin;
}

QSize MenuPanel::wanted() const {
  int w = min_width_;
  // The 10 is the 4 px row margins plus the 1 px outer margins, left and right.
  for (auto* i : items_) w = std::max(w, i->sizeHint().width() + 10);
  // Three rows with one 6 px margin need 10 + 87 + 6 = 103 px; twelve plain rows need 358, so they
  // are capped at 340 and scroll. The width cap applies to min_width_ too.
  const int h = 10 + 29 * int(items_.size()) + extra_;
  return {std::min(w, 340), std::min(h, 340)};
}

void MenuPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint_panel(p, QRectF(rect()), 10);
}

void MenuPanel::mousePressEvent(QMouseEvent* e) { e->accept(); }

}  // namespace kit
