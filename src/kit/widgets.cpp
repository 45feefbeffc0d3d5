/*
 * Paints the kit's basic widgets and turns mouse input into clicks. Control keeps the hover and
 * press state, Pill and Switch turn that state and the palette into a Look, and their paintEvent
 * draws from this Look. The switch and the pulsing dot hold a Run while they animate; the shared
 * MOTION flag is read again whenever a value is asked for, so turning it off puts them at their
 * resting look. Text and Elided measure with the font they draw with, so the sizes they report to
 * a layout fit what is painted.
 */
#include "kit/widgets.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "kit/flow.h"
#include "services/theme.h"

namespace kit {

using theme::opaque;
using theme::Opaque;
using theme::translucent;
using theme::Translucent;

namespace {
// Lays a style over colours that are already chosen: a field the style leaves unset keeps the
// value below it, and a null target is skipped. The caller therefore fills in its base look first.
void apply(const Style& s, QColor* background, QColor* text, double* opacity) {
  if (s.background && background) *background = *s.background;
  if (s.text && text) *text = *s.text;
  if (s.opacity && opacity) *opacity = *s.opacity;
}
int ceil_px(double v) { return int(std::ceil(v - 1e-6)); }
}  // namespace

// ---- Control ----

Control::Control(const QString& id, std::function<void()> on_click, QWidget* parent)
    : QWidget(parent), on_click_(std::move(on_click)) {
  setObjectName(id);
  setCursor(Qt::PointingHandCursor);
}

void Control::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}
void Control::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}
void Control::mousePressEvent(QMouseEvent* e) {
  // Other buttons go to QWidget's handler, which ignores the event so that it can reach the
  // parent.
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  pressed_ = true;
  update();
}
void Control::mouseReleaseEvent(QMouseEvent* e) {
  // A release counts only after a left press on this same widget.
  if (e->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(e);
  // Cleared before the handler runs, because no member may be touched once it has returned.
  pressed_ = false;
  update();
  // Letting go outside the widget cancels the click, though the pressed state has ended either
  // way.
  if (rect().contains(e->position().toPoint()) && on_click_) {
    auto handler = on_click_;  // the handler may rebuild (and delete) this widget
    handler();
  }
}

// ---- Pills ----

Pill::Pill(Kind kind, const QString& id, const QString& label, bool selected, std::function<void()> on_click,
           QWidget* parent)
    : Pill(kind, id, label, Form{}, std::move(on_click), parent) {
  // Set in the body because a constructor that delegates cannot have member initialisers as well.
  selected_ = selected;
}

Pill::Pill(Kind kind, const QString& id, const QString& label, const Form& form, std::function<void()> on_click,
           QWidget* parent)
    : Control(id, std::move(on_click), parent), kind_(kind), label_(label), form_(form) {
  // Fixed in both directions, so a layout gives the pill exactly its sizeHint().
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The widget's own font is what sizeHint() measures with and what the painter starts with, so
  // the two agree.
  setFont(kit::font(form.style));
}

Pill::Pill(const QString& id, const QString& label, const Form& form, const Colours& colours,
           std::function<void()> on_click, QWidget* parent)
    : Pill(Kind::Own, id, label, form, std::move(on_click), parent) {
  colours_ = colours;
}

void Pill::set_label(const QString& label) {
  if (label == label_) return;
  label_ = label;
  // The width follows the label, so the layout has to ask for the hint again.
  updateGeometry();
  update();
}
void Pill::set_selected(bool selected) {
  selected_ = selected;
  update();
}

// Builds the look in layers: the kind's base colours, then the hover style, then the press fade.
// Each layer overrides just the fields it sets. A kind that sets no border leaves the optional
// empty, and paintEvent then draws without a pen.
Pill::Look Pill::look() const {
  Look l{};
  l.opacity = 1;
  switch (kind_) {
    case Kind::Ghost:
      l.background = translucent(Translucent::ButtonFill);
      l.border = translucent(Translucent::ControlBorder);
      l.text = opaque(Opaque::Text);
      if (hovered()) apply(hover_fill(), &l.background, &l.text, &l.opacity);
      break;
    case Kind::Toggle:
      l.background = selected_ ? opaque(Opaque::SelectedFill) : QColor(0, 0, 0, 0);
      l.border = selected_ ? translucent(Translucent::SelectedBorder) : QColor(0, 0, 0, 0);
      l.text = selected_ ? opaque(Opaque::Text) : opaque(Opaque::MutedText);
      if (hovered())
        apply(Style{.background = translucent(Translucent::ToggleHoverFill), .text = opaque(Opaque::Text)},
              &l.background, &l.text, &l.opacity);
      break;
    case Kind::Primary:
      l.background = opaque(hovered() ? Opaque::PrimaryButtonHover : Opaque::PrimaryButton);
      l.text = opaque(Opaque::PrimaryButtonLabel);
      break;
    case Kind::Bare:
      l.background = QColor(0, 0, 0, 0);
      l.text = opaque(form_.style.colour);
      if (hovered())
        apply(Style{.background = translucent(Translucent::ControlBorder), .text = opaque(Opaque::Text)}, &l.background,
              &l.text, &l.opacity);
      break;
    case Kind::Own:
      l.background = hovered() ? colours_.hover : colours_.background;
      l.border = colours_.border;
      l.text = colours_.text;
      break;
  }
  // Comes last so that a press shows over the hover look, whatever the kind.
  if (pressed()) apply(press_fade(), &l.background, &l.text, &l.opacity);
  return l;
}

QSize Pill::sizeHint() const {
  const double text_w = QFontMetricsF(font()).horizontalAdvance(label_);
  // With the default padding of 13, a label 40.3 px wide gives 41 + 26 = 67 px; a min_width of 80
  // would win over that.
  return {std::max(ceil_px(text_w) + 2 * form_.padding, form_.min_width), form_.height};
}

void Pill::paintEvent(QPaintEvent*) {
  const Look l = look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(l.opacity);
  p.setPen(l.border ? QPen(*l.border, 1) : QPen(Qt::NoPen));
  p.setBrush(l.background);
  // Tests whether a radius was given, not its value: a radius of 0 takes this branch and gives
  // square corners.
  if (form_.radius) {
    p.drawRoundedRect(QRectF(rect()), *form_.radius, *form_.radius);
  } else {
    // Round ends on the half-pixel line, so the 1 px border is crisp.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Half the inset height makes the ends round: the default height of 29 leaves 28, so the
    // radius is 14.
    const double radius = std::min(999.0, r.height() / 2);
    p.drawRoundedRect(r, radius, radius);
  }
  p.setPen(l.text);
  p.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextSingleLine, label_);
}

Pill* ghost_button(const QString& id, const QString& label, std::function<void()> on_click, QWidget* parent) {
  return new Pill(Pill::Kind::Ghost, id, label, false, std::move(on_click), parent);
}
Pill* toggle(const QString& id, const QString& label, bool selected, std::function<void()> on_click, QWidget* parent) {
  return new Pill(Pill::Kind::Toggle, id, label, selected, std::move(on_click), parent);
}

// ---- Switch ----

namespace {
constexpr int TRACK_W = 36, TRACK_H = 20, GAP = 8;
QString word_for(bool on) { return on ? QStringLiteral("On") : QStringLiteral("Off"); }
}  // namespace

Switch::Switch(const QString& id, const QString& label, bool on, std::function<void()> on_click, QWidget* parent)
    : Control(id, std::move(on_click), parent), label_(label), on_(on) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The base constructor has already set objectName, which sync() needs as the key of the flip
  // memory.
  sync(label, on);
}

void Switch::sync(const QString& label, bool on) {
  label_ = label;
  on_ = on;
  // Asked on every build so the flip memory always holds the last drawn state.
  const bool flipped = just_flipped(objectName(), on);
  // The flip was asked for before MOTION is tested, so the memory is kept up to date with motion
  // off too.
  if (flipped && MOTION.load(std::memory_order_relaxed)) {
    // The id names both the switch and its direction, such as "sound:1" for turning on. A run that
    // already has this id goes on instead of starting over.
    const QString id = QStringLiteral("%1:%2").arg(objectName()).arg(on ? 1 : 0);
    if (!run_ || run_->id() != id)
      run_ = std::make_unique<Run>(id, Animation{std::chrono::milliseconds(130), false, ease_in_out}, this);
  } else {
    // Without a run, position() gives the end state at once.
    run_.reset();
  }
  update();
}

// Where the knob stands between off (0) and on (1). The run's value counts up in both directions,
// so it is mirrored for turning off: a value of 0.25 then gives 0.75.
double Switch::position() const {
  if (run_ && MOTION.load(std::memory_order_relaxed) && !run_->finished()) {
    const double d = run_->value();
    return on_ ? d : 1 - d;
  }
  return on_ ? 1 : 0;
}

std::optional<QString> Switch::animation_id() const {
  // The same test as in position(), so an id is reported just while the run moves the knob.
  if (run_ && MOTION.load(std::memory_order_relaxed) && !run_->finished()) return run_->id();
  return std::nullopt;
}

Switch::Look Switch::look() const {
  Look l{};
  l.t = position();
  // Goes from 2 px when off to 18 px when on; halfway it is 10.
  l.knob_left = 2 + 16 * l.t;
  const uint32_t accent = theme::value(Opaque::Accent);
  l.track = theme::rgb(accent);
  // The accent fades in over the background: no fill at 0, an alpha of 128 at 0.5, and full at 1.
  l.track.setAlpha(int(std::lround(255 * l.t)));
  // Hovering replaces the blended border outright, also in the middle of a flip.
  l.border = hovered() ? opaque(Opaque::Text) : theme::rgb(mix(theme::value(Opaque::FaintText), accent, l.t));
  l.knob = theme::rgb(mix(theme::value(Opaque::MutedText), theme::value(Opaque::WindowBackground), l.t));
  // The word and its colour follow the new state at once, while the track and knob blend along
  // with the position.
  l.word = word_for(on_);
  l.word_colour = on_ ? opaque(Opaque::Text) : opaque(Opaque::MutedText);
  return l;
}

QSize Switch::sizeHint() const {
  const double label_w = QFontMetricsF(kit::font(text_style::LABEL)).horizontalAdvance(label_);
  const double word_w = QFontMetricsF(kit::font(text_style::CAPTION)).horizontalAdvance(word_for(on_));
  // For a 50 px label and a 20 px word this is 50 + 8 + 20 + 8 + 36 = 122 px.
  return {ceil_px(label_w) + GAP + ceil_px(word_w) + GAP + TRACK_W, TRACK_H};
}
// Leaves the label out, since paintEvent gives it whatever room remains, down to none. The word
// and the track keep their full width.
QSize Switch::minimumSizeHint() const {
  const double word_w = QFontMetricsF(kit::font(text_style::CAPTION)).horizontalAdvance(word_for(on_));
  return {GAP + ceil_px(word_w) + GAP + TRACK_W, TRACK_H};
}

void Switch::paintEvent(QPaintEvent*) {
  const Look l = look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Relies on press_fade() having an opacity set, as the optional is read without a test.
  if (pressed()) p.setOpacity(*press_fade().opacity);
  const int y0 = (height() - TRACK_H) / 2;
  const QFont word_font = kit::font(text_style::CAPTION);
  const int word_w = ceil_px(QFontMetricsF(word_font).horizontalAdvance(l.word));
  // Placed from the right edge inwards: at a width of 200 with a 20 px word, the track starts at
  // 164, the word at 136, and the label gets 128.
  const int track_x = width() - TRACK_W;
  const int word_x = track_x - GAP - word_w;
  const int label_w = std::max(0, word_x - GAP);
  p.setFont(kit::font(text_style::LABEL));
  p.setPen(opaque(Opaque::Text));
  p.drawText(QRectF(0, y0, label_w, TRACK_H), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label_);
  p.setFont(word_font);
  p.setPen(l.word_colour);
  p.drawText(QRectF(word_x, y0, word_w, TRACK_H), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, l.word);
  // Half a pixel in on each side, so the 1 px border covers whole pixels and stays inside the
  // widget.
  const QRectF track(track_x + 0.5, y0 + 0.5, TRACK_W - 1, TRACK_H - 1);
  p.setPen(QPen(l.border, 1));
  p.setBrush(l.track);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(l.knob);
  p.drawEllipse(QRectF(track_x + l.knob_left, y0 + 2, 14, 14));
}

Switch* switch_(const QString& id, const QString& label, bool on, std::function<void()> on_click, QWidget* parent) {
  return new Switch(id, label, on, std::move(on_click), parent);
}

// ---- Dot ----

namespace {
// Fixes the last two arguments of pulse, leaving a function of time alone that an Animation can
// take as its curve.
double pulse_curve(double t) { return pulse(t, 0.35, 0.65); }
}  // namespace

Dot::Dot(uint32_t colour, bool pulsing, QWidget* parent) : QWidget(parent), colour_(colour) {
  setFixedSize(7, 7);
  // The run is made only here: a dot built with motion off stays still for its whole life, even if
  // motion is turned on later.
  if (pulsing && MOTION.load(std::memory_order_relaxed))
    run_ = std::make_unique<Run>(QStringLiteral("pulse"), Animation{std::chrono::milliseconds(1600), true, pulse_curve},
                                 this);
}

// animated() checks that there is a run before it is read; a still dot is fully opaque.
double Dot::opacity() const { return animated() ? run_->value() : 1.0; }

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity());
  p.setPen(Qt::NoPen);
  p.setBrush(theme::rgb(colour_));
  p.drawEllipse(QRectF(0, 0, 7, 7));
}

Dot* dot(uint32_t colour, QWidget* parent) { return new Dot(colour, false, parent); }
Dot* pulsing_dot(uint32_t colour, QWidget* parent) { return new Dot(colour, true, parent); }

// ---- Card ----

namespace {
// Callers see only a QWidget, so its layout() is their way to add content; the parent owns the
// card as usual in Qt.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(translucent(Translucent::CardBorder), 1));
    p.setBrush(opaque(Opaque::Card));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  }
};
}  // namespace

QWidget* card(QWidget* parent) { return new Card(parent); }

// ---- Text ----

Text::Text(const QString& text, const TextStyle& style, QWidget* parent)
    : QWidget(parent),
      text_(text),
      px_(style.px),
      line_height_(style.line_height),
      colour_(style.colour),
      wraps_(style.wraps),
      weight_(style.weight) {
  setFont(kit::font(px_, weight_));
  // A line that does not wrap keeps the width of its text; a wrapping one takes the width it is
  // offered and answers with a height.
  QSizePolicy policy(wraps_ ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
  policy.setHeightForWidth(wraps_);
  setSizePolicy(policy);
}

void Text::set_text(const QString& text) {
  if (text == text_) return;
  // A new text of the same width (a count whose digits changed) asks for
  // no new layout: that would measure every widget beside it again.
  const QSize before = wraps_ ? QSize() : sizeHint();
  // sizeHint() reads text_, so the old hint must be taken before this assignment.
  text_ = text;
  // A wrapping text asks every time, because its line count may have changed.
  if (wraps_ || sizeHint() != before) updateGeometry();
  update();
}
void Text::set_colour(theme::Opaque colour) {
  colour_ = colour;
  update();
}

// Lays the text out with the same font, wrap mode and width as paintEvent, so the height asked for
// matches the rows drawn. Change the wrapping in one and the other must follow.
int Text::line_count(int width) const {
  if (!wraps_) return 1;
  QTextLayout layout(text_, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A width of 0, or the -1 of an invalid size, is measured as 1 px.
    line.setLineWidth(std::max(width, 1));
    ++lines;
  }
  layout.endLayout();
  // At least one line, so the widget never collapses to no height.
  return std::max(lines, 1);
}

// Rounds the total and not each line: three lines of 19.5 make 58.5, so 59 px and not 60.
int Text::heightForWidth(int width) const { return ceil_px(line_count(width) * line_height_); }

QSize Text::sizeHint() const {
  const int w = ceil_px(QFontMetricsF(font()).horizontalAdvance(text_));
  // Box layouts cap a fixed-height item at its size hint, so a wrapping text
  // hints the height it needs at its current width.
  return {w, wraps_ ? heightForWidth(width()) : ceil_px(line_height_)};
}

void Text::resizeEvent(QResizeEvent* e) {
  // The hint of a wrapping text depends on its current width, so a resize can make it stale. A new
  // layout is asked for only when the height really differs, which spares the resizes that leave
  // the line count alone.
  if (wraps_ && heightForWidth(e->size().width()) != heightForWidth(e->oldSize().width())) updateGeometry();
}
// A wrapping text may be squeezed to any width, but keeps the height of one line.
QSize Text::minimumSizeHint() const { return wraps_ ? QSize(0, ceil_px(line_height_)) : sizeHint(); }

QString Text::shown() const {
  return wraps_ ? text_ : QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width());
}

void Text::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(opaque(colour_));
  QTextLayout layout(shown(), font());
  QTextOption option;
  option.setWrapMode(wraps_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  int row = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine(), ++row) {
    // A line that does not wrap was already cut by shown(), so it gets a width it will not reach.
    line.setLineWidth(wraps_ ? width() : 1e7);
    // Glyphs sit centred in their line box, as in CSS.
    const double top = row * line_height_ + (line_height_ - line.height()) / 2;
    // With a line height of 20 and glyphs 16 px high, row 1 starts at 20 + 2 = 22.
    line.setPosition(QPointF(0, top));
  }
  layout.endLayout();
  layout.draw(&p, QPointF(0, 0));
}

Text* note(const QString& text, QWidget* parent) { return new Text(text, text_style::NOTE, parent); }
Text* caption(const QString& text, QWidget* parent) { return new Text(text, text_style::CAPTION, parent); }

QString eyebrow_text(const QString& text) {
  // Upper-casing can lengthen the text ("ß" becomes "SS"), so the loop runs over the result and
  // not the input.
  const QString upper = text.toUpper();
  QString out;
  for (int i = 0; i < upper.size(); ++i) {
    // No space goes before the first character or inside a surrogate pair, which would break the
    // character in two: "abc" gets two spaces.
    if (i > 0 && !upper[i].isLowSurrogate()) out += QChar(0x200A);
    out += upper[i];
  }
  return out;
}
// The widget stores the converted text, so its "text" property also gives upper case with the hair
// spaces.
Text* eyebrow(const QString& text, QWidget* parent) {
  return new Text(eyebrow_text(text), text_style::EYEBROW, parent);
}

QWidget* headline(const QString& first, const QString& second, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* flow = new FlowLayout(row, 7, 0);
  flow->setContentsMargins(0, 0, 0, 0);
  // Both spans share font and line height, so sharing a row shares a baseline.
  flow->addWidget(new Text(first, text_style::HEADLINE));
  flow->addWidget(new Text(second, text_style::HEADLINE_ACCENT));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The row's height changes with its width when the two texts no longer fit side by side, so the
  // parent's layout must be told to ask.
  policy.setHeightForWidth(true);
  row->setSizePolicy(policy);
  return row;
}

// ---- One line cut at its width ----

Elided::Elided(const TextStyle& style, bool ellipsis, QWidget* parent)
    : QWidget(parent), line_(style.line_height), colour_(style.colour), ellipsis_(ellipsis) {
  setFont(kit::font(style));
  setFixedHeight(ceil_px(line_));
  // The layout disregards the hinted width and hands out the room there is, so a long text never
  // pushes its neighbours.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void Elided::set_text(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  // A repaint is enough, as neither the height nor the hint depends on the text.
  update();
}

QSize Elided::sizeHint() const { return {0, ceil_px(line_)}; }

void Elided::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(opaque(colour_));
  // Cut anew at each paint from the full text, so a wider widget shows more of it again.
  const QString cut = ellipsis_ ? QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width()) : text_;
  p.drawText(QRectF(0, 0, width(), line_), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, cut);
}

}  // namespace kit
