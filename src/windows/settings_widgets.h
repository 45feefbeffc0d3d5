// The small pieces the Settings page's cards are built from: rows and
// columns, the labelled field, buttons, toggles and switches added to them,
// the probe's "text" property kept in step with what a widget shows, the
// hotkey button, the token boxes and their dot.
#pragma once
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>

#include "kit/kit.h"
#include "services/palette.h"
#include "services/settings.h"

namespace text_input {
class TextInput;
}

namespace settings_widgets {

QString q(std::string_view s);

// The probe of the test builds reads a widget's "text" property.
template <class W>
W* shown(W* w, const QString& text) {
  w->setProperty("text", text);
  return w;
}
void set_text(kit::Text* t, const QString& text);
void set_label(kit::Pill* p, const QString& label);

// A row (a wrapping one when `wraps`) or a column with that gap, no margins.
QWidget* row(QWidget* parent, int gap, bool wraps = false);
QWidget* column(QWidget* parent, int gap);
// Adds to a row or a column, with a stretch where the layout takes one.
void add(QWidget* container, QWidget* child, int stretch = 0);

// A kit card with its element id and its eyebrow title.
QWidget* titled_card(const QString& id, const QString& title);

// The labelled field of the cards: a caption above the text field, and a
// warning note below it, hidden until sync_field_note shows one.
QWidget* field(const QString& label, text_input::TextInput* input, QWidget* parent = nullptr);
void sync_field_note(text_input::TextInput* input, const std::optional<QString>& note);

// A ghost button or a toggle, its label shown to the probe, added to `row`.
kit::Pill* add_button(QWidget* row, const QString& id, const QString& label, std::function<void()> on_click);
kit::Pill* add_toggle(QWidget* row, const QString& id, const QString& label, std::function<void()> on_click);

// A switch that flips one on/off setting, and its re-sync, which shows the
// probe "On" or "Off".
kit::Switch* setting_switch(const QString& id, const QString& label, bool settings::Settings::*setting);
void sync_switch(kit::Switch* s, const QString& label, bool on);

// The hotkey button: the shortcut (or the recording prompt) in a rounded
// box, bordered in the accent while a recording runs.
class HotkeyButton : public kit::Control {
 public:
  HotkeyButton(std::function<void()> on_click, QWidget* parent);
  void sync(const QString& title, bool recording);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString title_;
  bool recording_ = false;
};

// A box with a rounded 1 px border in the control border colour, optionally filled.
class Box : public QWidget {
 public:
  Box(std::optional<theme::Opaque> fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<theme::Opaque> fill_;
};

// The token box's dot, in the active palette's success colour at every paint.
class TokenDot : public QWidget {
 public:
  explicit TokenDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace settings_widgets
