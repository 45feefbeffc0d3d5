/*
 * Draws the chosen border lines on each repaint: the translucent colour is looked up in the theme
 * again, and a strip one pixel thick is filled just inside the widget for every requested edge.
 */
#include "kit/edged.h"

#include <QPainter>

#include "services/theme.h"

namespace kit {

Edged::Edged(Qt::Edges edges, theme::Translucent colour, QWidget* parent)
    : QWidget(parent), edges_(edges), colour_(colour) {}

void Edged::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor line = theme::translucent(colour_);
  const int w = width(), h = height();
  if (edges_ & Qt::TopEdge) p.fillRect(QRect(0, 0, w, 1), line);
  if (edges_ & Qt::BottomEdge) p.fillRect(QRect(0, h - 1, w, 1), line);
  if (edges_ & Qt::LeftEdge) p.fillRect(QRect(0, 0, 1, h), line);
  if (edges_ & Qt::RightEdge) p.fillRect(QRect(w - 1, 0, 1, h), line);
}

}  // namespace kit
