#include "windows/settings_widgets.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "services/palette.h"

namespace settings_widgets {

using theme::Opaque;
using theme::Translucent;

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

void set_text(kit::Text* t, const QString& text) {
  if (t->text() != text) t->set_text(text);
  t->setProperty("text", text);
}

void set_label(kit::Pill* p, const QString& label) {
  if (p->label() != label) p->set_label(label);
  p->setProperty("text", label);
}

QWidget* row(QWidget* parent, int gap, bool wraps) {
  auto* w = new QWidget(parent);
  if (wraps) {
    auto* flow = new kit::FlowLayout(w, gap, gap);
    flow->setContentsMargins(0, 0, 0, 0);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    w->setSizePolicy(policy);
  } else {
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(gap);
  }
  return w;
}

QWidget* column(QWidget* parent, int gap) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(gap);
  return w;
}

void add(QWidget* container, QWidget* child, int stretch) {
  if (auto* box = qobject_cast<QBoxLayout*>(container->layout())) box->addWidget(child, stretch);
  else container->layout()->addWidget(child);
}

Elided::Elided(double px, double line_height, Opaque colour, bool ellipsis, QWidget* parent)
    : QWidget(parent), line_(line_height), colour_(colour), ellipsis_(ellipsis) {
  setFont(kit::font(px));
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

Elided::Elided(double px, double line_height, int slot, bool ellipsis, QWidget* parent)
    : Elided(px, line_height, static_cast<Opaque>(slot), ellipsis, parent) {}

void Elided::set(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  setProperty("text", text);
  update();
}

QSize Elided::sizeHint() const { return {0, int(std::ceil(line_))}; }

void Elided::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(theme::opaque(colour_));
  const QString cut = ellipsis_ ? QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width()) : text_;
  p.drawText(QRectF(0, 0, width(), line_), Qt::AlignVCenter | Qt::AlignLeft, cut);
}

HotkeyButton::HotkeyButton(std::function<void()> on_click, QWidget* parent)
    : kit::Control(QStringLiteral("hotkey-button"), std::move(on_click), parent) {
  setFont(kit::font(15, 600));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HotkeyButton::sync(const QString& title, bool recording) {
  if (title_ == title && recording_ == recording) return;
  title_ = title;
  recording_ = recording;
  setProperty("text", title);
  updateGeometry();
  update();
}

QSize HotkeyButton::sizeHint() const {
  const QFontMetricsF m(font());
  return {int(std::ceil(m.horizontalAdvance(title_))) + 32, int(std::ceil(m.height())) + 16};
}

void HotkeyButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 10, 10);
  p.fillPath(path, theme::opaque(Opaque::SelectedFill));
  if (hovered()) p.fillPath(path, *kit::hover_fill().background);
  p.setPen(QPen(recording_ ? theme::opaque(Opaque::Accent) : theme::translucent(Translucent::ControlBorder), 1));
  p.drawPath(path);
  if (pressed()) p.setOpacity(*kit::press_fade().opacity);
  p.setPen(theme::opaque(Opaque::Text));
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, title_);
}

void Box::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  if (fill_) p.fillPath(path, theme::opaque(*fill_));
  p.setPen(QPen(theme::translucent(Translucent::ControlBorder), 1));
  p.drawPath(path);
}

void TokenDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::opaque(Opaque::Success));
  p.drawEllipse(QRectF(rect()));
}

}  // namespace settings_widgets
