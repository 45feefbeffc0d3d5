/*
 * Supplies the parts the Settings cards are laid out and updated with: rows, columns, labelled
 * fields, switches and a few painted widgets. A card builds its tree once with row, add and the
 * add_ functions, then calls set_text and sync_switch at each render, which also copy what is
 * shown into a "text" property. field and sync_field_note are tied only by the note's object name
 * and its place beside the input.
 */
#include "windows/settings_widgets.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "kit/text_input.h"
#include "services/palette.h"

namespace settings_widgets {

// The length is passed along, so the view needs no closing zero byte. Bytes that are not UTF-8
// become replacement characters.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

void set_text(kit::Text* t, const QString& text) {
  if (t->text() != text) t->set_text(text);
  // Written even when the text is unchanged, as a widget made with its text already in place may
  // not have the property yet.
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
    // A wrapping row grows taller as it gets narrower; this tells the parent layout that its
    // height depends on its width.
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

// The container must already have a layout. One that is not a box layout takes the child without
// its stretch.
void add(QWidget* container, QWidget* child, int stretch) {
  if (auto* box = qobject_cast<QBoxLayout*>(container->layout())) box->addWidget(child, stretch);
  else container->layout()->addWidget(child);
}

QWidget* titled_card(const QString& id, const QString& title) {
  QWidget* card = kit::card();
  card->setObjectName(id);
  add(card, kit::eyebrow(title));
  return card;
}

QWidget* field(const QString& label, text_input::TextInput* input, QWidget* parent) {
  QWidget* c = column(parent, 5);
  add(c, shown(kit::caption(label), label));
  add(c, input);
  kit::Text* note = kit::note("");
  // The input needs its object name before field is called: one named "a" gets the note "a-note",
  // which sync_field_note looks up later.
  note->setObjectName(input->objectName() + QStringLiteral("-note"));
  note->set_colour(theme::Opaque::Warning);
  note->hide();
  add(c, note);
  return c;
}

void sync_field_note(text_input::TextInput* input, const std::optional<QString>& note) {
  // Adding the input to field's column made that column its parent, so the note is a direct child
  // of the same widget. An input placed elsewhere finds no note and the call does nothing.
  QWidget* field = input->parentWidget();
  auto* shown_note =
      field ? field->findChild<kit::Text*>(input->objectName() + QStringLiteral("-note"), Qt::FindDirectChildrenOnly)
            : nullptr;
  if (!shown_note) return;
  set_text(shown_note, note.value_or(QString()));
  shown_note->setVisible(note.has_value());
}

kit::Pill* add_button(QWidget* row, const QString& id, const QString& label, std::function<void()> on_click) {
  kit::Pill* p = shown(kit::ghost_button(id, label, std::move(on_click)), label);
  add(row, p);
  return p;
}

kit::Pill* add_toggle(QWidget* row, const QString& id, const QString& label, std::function<void()> on_click) {
  kit::Pill* p = shown(kit::toggle(id, label, false, std::move(on_click)), label);
  add(row, p);
  return p;
}

// The member pointer picks the setting, so one function serves any bool in Settings. The switch
// starts as off whatever the setting is, so sync_switch has to run before it shows the real
// position.
kit::Switch* setting_switch(const QString& id, const QString& label, bool settings::Settings::*setting) {
  return kit::switch_(id, label, false, [setting] {
    // The click inverts the stored value, not the position on screen: a stored true becomes false
    // even if the switch was out of date.
    const bool on = settings::global().get().*setting;
    (void)settings::update([&](settings::Settings& s) { s.*setting = !on; });
  });
}

void sync_switch(kit::Switch* s, const QString& label, bool on) {
  s->sync(label, on);
  s->setProperty("text", on ? QStringLiteral("On") : QStringLiteral("Off"));
}

HotkeyButton::HotkeyButton(std::function<void()> on_click, QWidget* parent)
    : kit::Control(QStringLiteral("hotkey-button"), std::move(on_click), parent) {
  setFont(kit::font(kit::text_style::HEADING));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void HotkeyButton::sync(const QString& title, bool recording) {
  if (title_ == title && recording_ == recording) return;
  title_ = title;
  recording_ = recording;
  setProperty("text", title);
  // The size follows the title, so the layout has to ask for it again; the repaint is needed too,
  // as recording can change the border under the same title.
  updateGeometry();
  update();
}

QSize HotkeyButton::sizeHint() const {
  const QFontMetricsF m(font());
  // The title gets 16 pixels at each side and 8 above and below. Rounding up keeps its last
  // fraction from being cut: 100.2 wide gives 101 + 32 = 133.
  return {int(std::ceil(m.horizontalAdvance(title_))) + 32, int(std::ceil(m.height())) + 16};
}

void HotkeyButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in from each edge, the 1-pixel outline falls on whole pixels and stays inside the
  // widget: at 100 wide the box runs from 0.5 to 99.5.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 10, 10);
  p.fillPath(path, theme::opaque(theme::Opaque::SelectedFill));
  if (hovered()) p.fillPath(path, *kit::hover_fill().background);
  p.setPen(QPen(
      recording_ ? theme::opaque(theme::Opaque::Accent) : theme::translucent(theme::Translucent::ControlBorder), 1));
  p.drawPath(path);
  // Set after the fill and the outline, so only the title fades while the button is pressed.
  if (pressed()) p.setOpacity(*kit::press_fade().opacity);
  p.setPen(theme::opaque(theme::Opaque::Text));
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, title_);
}

void Box::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  // The fill is optional; without one only the outline is drawn.
  if (fill_) p.fillPath(path, theme::opaque(*fill_));
  p.setPen(QPen(theme::translucent(theme::Translucent::ControlBorder), 1));
  p.drawPath(path);
}

void TokenDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::opaque(theme::Opaque::Success));
  // The ellipse takes the whole widget, so the dot is round only while width and height are equal.
  p.drawEllipse(QRectF(rect()));
}

}  // namespace settings_widgets
