// The small widgets every window is built from: the control that tracks
// hover and press, pills, the switch, the dot, the card, and text in the
// kit's styles (wrapping text, and one line cut at its width). Each paints
// itself from the active palette at paint time, so a theme change shows at
// the next repaint; its objectName is its element id, and a widget with a
// text shows it to the probe through its "text" property.
#pragma once
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kit/look.h"
#include "kit/motion.h"
#include "services/palette.h"

namespace kit {

// A widget that tracks hover and press and calls its handler on a click
// released over it.
class Control : public QWidget {
  Q_OBJECT

 public:
  explicit Control(const QString& id, std::function<void()> on_click, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  void set_on_click(std::function<void()> f) { on_click_ = std::move(f); }

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  bool hovered_ = false;
  bool pressed_ = false;
  std::function<void()> on_click_;
};

// ---- Pills ----

// The kit's one button: a label on a rounded fill, painted from the look its
// kind gives for the current state; a press fades it (press_fade).
class Pill : public Control {
  Q_OBJECT
  Q_PROPERTY(QString text READ label)

 public:
  // Ghost: a plain button. Toggle: one of a choice, filled when selected.
  // Primary: the accent fill, for the one main button of a row. Bare: no
  // fill until hovered, the label in its text style's colour (the zoom bar).
  // Own: colours its maker gives (a corner card paints from the palette it
  // was made with).
  enum class Kind { Ghost, Toggle, Primary, Bare, Own };
  // How a pill is sized and set: its label's style, the room each side of
  // the label, its height, the width it keeps at least, and its corner
  // radius (none: round ends).
  struct Form {
    TextStyle style = text_style::LABEL;
    int padding = 13;
    int height = 29;
    int min_width = 0;
    std::optional<double> radius{};
  };
  // The colours of an Own pill; without a border it is drawn without one.
  struct Colours {
    QColor background, hover, text;
    std::optional<QColor> border{};
  };
  Pill(Kind kind, const QString& id, const QString& label, bool selected, std::function<void()> on_click,
       QWidget* parent = nullptr);
  Pill(Kind kind, const QString& id, const QString& label, const Form& form, std::function<void()> on_click,
       QWidget* parent = nullptr);
  Pill(const QString& id, const QString& label, const Form& form, const Colours& colours,
       std::function<void()> on_click, QWidget* parent = nullptr);
  struct Look {
    QColor background;
    std::optional<QColor> border{};
    QColor text;
    double opacity;
  };
  Look look() const;  // from the active palette (or its own colours) and the current state
  void set_label(const QString& label);
  void set_selected(bool selected);
  QString label() const { return label_; }
  bool selected() const { return selected_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Kind kind_;
  QString label_;
  bool selected_ = false;
  Form form_;
  Colours colours_;
};

Pill* ghost_button(const QString& id, const QString& label, std::function<void()> on_click, QWidget* parent = nullptr);
Pill* toggle(const QString& id, const QString& label, bool selected, std::function<void()> on_click,
             QWidget* parent = nullptr);

// ---- Switch ----

class Switch : public Control {
  Q_OBJECT

 public:
  Switch(const QString& id, const QString& label, bool on, std::function<void()> on_click, QWidget* parent = nullptr);
  // Re-syncs from the caller's state; a changed value starts the flip animation.
  void sync(const QString& label, bool on);
  struct Look {
    double t;          // 0 off, 1 on
    double knob_left;  // px inside the track
    QColor track, border, knob;
    QString word;
    QColor word_colour;
  };
  Look look() const;
  std::optional<QString> animation_id() const;  // the running flip, if any
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double position() const;
  QString label_;
  bool on_;
  std::unique_ptr<Run> run_;
};

Switch* switch_(const QString& id, const QString& label, bool on, std::function<void()> on_click,
                QWidget* parent = nullptr);

// ---- Dot, card, text ----

class Dot : public QWidget {
  Q_OBJECT

 public:
  explicit Dot(uint32_t colour, bool pulsing, QWidget* parent = nullptr);
  double opacity() const;
  uint32_t colour() const { return colour_; }
  bool animated() const { return run_ != nullptr && MOTION.load(std::memory_order_relaxed); }
  QSize sizeHint() const override { return {7, 7}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  uint32_t colour_;
  std::unique_ptr<Run> run_;
};

Dot* dot(uint32_t colour, QWidget* parent = nullptr);
Dot* pulsing_dot(uint32_t colour, QWidget* parent = nullptr);

// A card: a column (gap 12, padding 16) on the card fill with a 1 px border.
// Callers add children to its layout().
QWidget* card(QWidget* parent = nullptr);

// Text with a fractional size, a fixed line height and a palette colour
// (read at paint time). Wrapping text answers height-for-width.
class Text : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  Text(const QString& text, const TextStyle& style, QWidget* parent = nullptr);
  QString text() const { return text_; }
  // What is drawn: a line that does not wrap and is cut ends in "…".
  QString shown() const;
  void set_text(const QString& text);
  void set_colour(theme::Opaque colour);
  theme::Opaque colour() const { return colour_; }
  double line_height() const { return line_height_; }
  bool wraps() const { return wraps_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wraps_; }
  int heightForWidth(int width) const override;
  int line_count(int width) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QString text_;
  double px_, line_height_;
  theme::Opaque colour_;
  bool wraps_;
  int weight_;
};

Text* note(const QString& text, QWidget* parent = nullptr);
Text* caption(const QString& text, QWidget* parent = nullptr);
Text* eyebrow(const QString& text, QWidget* parent = nullptr);
// Upper case with the full case mapping, a hair space between scalar values.
QString eyebrow_text(const QString& text);
QWidget* headline(const QString& first, const QString& second, QWidget* parent = nullptr);

// One line of text cut at the width it is given, with an ellipsis (or
// clipped, without), in a palette colour read at paint time. It asks for no
// width of its own: the layout gives it one.
class Elided : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  Elided(const TextStyle& style, bool ellipsis = true, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void set_text(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  double line_;
  theme::Opaque colour_;
  bool ellipsis_;
};

}  // namespace kit
