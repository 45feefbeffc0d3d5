/*
 * Computes and paints a rounded scroll bar thumb as a proxy style over the base style. thumb_slot
 * turns range, page and position into a rectangle along the track, and subControlRect hands it to
 * hit testing and painting alike, so the pointer and the picture agree. thumb narrows that slot to
 * the painted shape, whose thickness follows hover and drag. polish turns on hover events and
 * installs the filter that repaints the bar when they come; other controls go to QProxyStyle
 * unchanged.
 */
#include "kit/scroll_bar.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <algorithm>

#include "services/palette.h"

namespace scroll_bar {

namespace {
bool vertical(Qt::Orientation o) { return o == Qt::Vertical; }

// The thumb grows while the pointer is over the bar or drags its thumb.
bool wide(const QStyleOptionSlider& option) {
  // A drag is tested apart from hover because it can carry the pointer off the bar; the slider
  // test keeps a press on the groove from counting as one.
  const bool dragging =
      (option.state & QStyle::State_Sunken) && (option.activeSubControls & QStyle::SC_ScrollBarSlider);
  return dragging || (option.state & QStyle::State_MouseOver);
}
}  // namespace

QRect track(const QRect& bar, Qt::Orientation orientation) {
  return vertical(orientation) ? bar.adjusted(0, END, 0, -END) : bar.adjusted(END, 0, -END, 0);
}

QRect thumb_slot(const QRect& bar, Qt::Orientation orientation, int minimum, int maximum, int page, int value) {
  const QRect t = track(bar, orientation);
  const int length = vertical(orientation) ? t.height() : t.width();
  // Subtracted in 64 bits, as the difference of two ints can overflow an int.
  const qint64 range = std::max<qint64>(0, qint64(maximum) - minimum);
  const qint64 whole = range + std::max(page, 0);
  // The thumb's share of the track is the page's share of the whole: a 200 px track with range 300
  // and page 100 gives 200 * 100 / 400 = 50. At value 150 the thumb then sits 75 px along.
  int size = whole > 0 ? int(qint64(length) * std::max(page, 0) / whole) : length;
  // On a track shorter than MIN_THUMB the lower bound drops to the track's length, since
  // std::clamp needs its bounds in order.
  size = std::clamp(size, std::min(MIN_THUMB, length), length);
  const int at = QStyle::sliderPositionFromValue(minimum, maximum, value, length - size);
  return vertical(orientation) ? QRect(t.left(), t.top() + at, t.width(), size)
                               : QRect(t.left() + at, t.top(), size, t.height());
}

QRectF thumb(const QRect& slot, Qt::Orientation orientation, bool is_wide) {
  const double thickness = is_wide ? WIDE : THIN;
  const QRectF s(slot);
  // In a strip 12 px wide the thin thumb covers 6 to 10 and the wide one 2 to 10, so it grows away
  // from the view's edge.
  return vertical(orientation) ? QRectF(s.right() - EDGE - thickness, s.top(), thickness, s.height())
                               : QRectF(s.left(), s.bottom() - EDGE - thickness, s.width(), thickness);
}

int Style::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_ScrollBarExtent: return EXTENT;
    // The bar lies over the view: the view keeps its whole width.
    case PM_ScrollView_ScrollBarOverlap: return EXTENT;
    case PM_ScrollView_ScrollBarSpacing: return 0;
    case PM_ScrollBarSliderMin: return MIN_THUMB;
    default: return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

QRect Style::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                            const QWidget* widget) const {
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, sub, widget);
  // sliderPosition, not the value, places the thumb, so it follows a drag even when the value is
  // updated only on release.
  const QRect slot =
      thumb_slot(bar->rect, bar->orientation, bar->minimum, bar->maximum, bar->pageStep, bar->sliderPosition);
  const QRect groove = track(bar->rect, bar->orientation);
  const bool v = vertical(bar->orientation);
  switch (sub) {
    case SC_ScrollBarSlider: return slot;
    case SC_ScrollBarGroove: return groove;
    case SC_ScrollBarSubPage:
      // Corners of a QRect are inclusive, hence the - 1 here and the + 1 below: the page areas
      // touch the thumb without overlapping it, and are empty when it stands at that end.
      return v ? QRect(groove.topLeft(), QPoint(groove.right(), slot.top() - 1))
               : QRect(groove.topLeft(), QPoint(slot.left() - 1, groove.bottom()));
    case SC_ScrollBarAddPage:
      return v ? QRect(QPoint(groove.left(), slot.bottom() + 1), groove.bottomRight())
               : QRect(QPoint(slot.right() + 1, groove.top()), groove.bottomRight());
    default: return {};  // no arrow buttons, no first/last buttons
  }
}

QStyle::SubControl Style::hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                                const QPoint& point, const QWidget* widget) const {
  if (control != CC_ScrollBar) return QProxyStyle::hitTestComplexControl(control, option, point, widget);
  for (SubControl sub : {SC_ScrollBarSlider, SC_ScrollBarSubPage, SC_ScrollBarAddPage})
    if (subControlRect(control, option, sub, widget).contains(point)) return sub;
  return SC_None;
}

void Style::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                               const QWidget* widget) const {
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (control != CC_ScrollBar || !bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
  // Nothing to scroll: nothing drawn.
  if (bar->maximum <= bar->minimum) return;
  const bool is_wide = wide(*bar);
  const QRectF t = thumb(subControlRect(control, option, SC_ScrollBarSlider, widget), bar->orientation, is_wide);
  QColor colour = theme::opaque(is_wide ? theme::Opaque::MutedText : theme::Opaque::FaintText);
  if (!is_wide) colour.setAlphaF(0.7f);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(colour);
  const double radius = std::min(t.width(), t.height()) / 2;
  painter->drawRoundedRect(t, radius, radius);
  painter->restore();
}

void Style::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if (auto* bar = qobject_cast<QScrollBar*>(widget)) {
    // Hover events come only with WA_Hover, and eventFilter depends on them. The bar paints just
    // its thumb, so it must not claim to cover its whole area.
    bar->setAttribute(Qt::WA_Hover, true);
    bar->setAttribute(Qt::WA_OpaquePaintEvent, false);
    bar->installEventFilter(this);
  }
}

bool Style::eventFilter(QObject* watched, QEvent* event) {
  // The bar repaints only the part under the pointer on hover; the thumb's
  // width changes with the hover, so the whole bar is repainted.
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    // A drag that ends off the bar makes the thumb thin again on release.
    case QEvent::MouseButtonRelease:
      if (auto* bar = qobject_cast<QScrollBar*>(watched)) bar->update();
      break;
    default: break;
  }
  return QProxyStyle::eventFilter(watched, event);
}

void install() {
  if (dynamic_cast<Style*>(QApplication::style())) return;
  // The style takes the base Qt chose; the application owns the new one.
  QApplication::setStyle(new Style(QApplication::style()->name()));
}

}  // namespace scroll_bar
