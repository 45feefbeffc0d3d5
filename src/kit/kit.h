// The UI kit: the motion flag and the shared animations, and the small
// widgets every window is built from (pills, switch, dot, card, text styles,
// title bar). Each widget paints itself from the active palette at paint
// time, so a theme change shows at the next repaint; its objectName is its
// element id.
#pragma once
#include <QImage>
#include <QPainter>
#include <QLayout>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "services/palette.h"

namespace kit {

// ---- Motion and animations ----

// True while animations may play: the "animations" setting and not the
// desktop's reduce-motion preference.
inline std::atomic<bool> MOTION{true};

// Recomputes MOTION from the settings and the desktop; repaints every window
// when it changed.
void apply_motion();

namespace imp {
// Whether the desktop asks to reduce motion (XSETTINGS "Gtk/EnableAnimations"
// set to 0). Tests replace the answer.
void set_reduce_motion_source(std::function<bool()> source);
bool desktop_reduces_motion();
// The integer setting `name` in an _XSETTINGS_SETTINGS property, if present.
std::optional<int32_t> xsettings_int(const std::vector<uint8_t>& property, std::string_view name);
// Restyles the holders of running animations once, as the kit's ticker does
// every frame (tests with an injected clock call it by hand).
void tick_animations();
}  // namespace imp

using Clock = std::chrono::steady_clock;

// The kit's clock for every animation and for the flip memory; tests inject
// their own and move it by hand.
Clock::time_point now();
void set_clock(std::function<Clock::time_point()> clock);  // empty = the real clock

// Easing curves over the elapsed fraction t (0 to 1).
double ease_out_quint(double t);
double ease_in_out(double t);
double pulse(double t, double floor, double span);

struct Animation {
  std::chrono::milliseconds duration;
  bool repeat = false;
  double (*ease)(double) = nullptr;  // none: linear
};

// One run of the animation with this id. A run starts when the first holder
// of its id appears and is forgotten once no holder is left at the next turn
// of the event loop, so a view that rebuilds its widgets every render keeps
// its runs going. While a run is unfinished, the clock repaints its holders.
class Run {
 public:
  Run(QString id, Animation animation, QWidget* owner);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  const QString& id() const { return id_; }
  double value() const;  // eased, 0 to 1
  bool finished() const;

 private:
  QString id_;
  Animation animation_;
  QPointer<QWidget> owner_;
};

// Whether the switch `id` changed to `on` just now or less than 130 ms ago.
bool just_flipped(const QString& id, bool on);

// `menu` inside a frame that fades it in while it drops 6 px into place
// (110 ms), once per `key`; without motion the frame shows it as it is.
QWidget* menu_opens(const QString& key, QWidget* menu, QWidget* parent = nullptr);

// A frame filling its parent with `content` at its top, `height` px tall; with
// motion, arriving slides it up 14 px while fading in (150 ms), leaving slides
// it down while fading out (110 ms). Without motion a leaving card is empty.
// With `fades` false the card slides at full opacity (a desktop without a
// compositor shows no translucency).
QWidget* corner_card(bool leaving, uint64_t generation, QWidget* content, int height, QWidget* parent = nullptr,
                     bool fades = true);
// The animation id of a corner card run.
QString corner_card_id(bool leaving, uint64_t generation);

// Runs `step` on `window` 80 ms from now; a window that is gone or hidden by
// then is skipped quietly.
void when_ready_to_focus(QWidget* window, std::function<void(QWidget*)> step);

// ---- Shared styles ----

// The parts of a widget's look that a state style may override.
struct Style {
  std::optional<QColor> background;
  std::optional<QColor> text;
  std::optional<double> opacity;
};
Style hover_fill();   // background in the control border colour
Style press_fade();   // opacity 0.72

// The look of a floating panel (menus, the zoom bar): the floating panel
// fill with a 1 px panel border, rounded by `radius`.
void paint_panel(QPainter& p, const QRectF& rect, double radius);

// The kit's one face. The fixed texts and sizes of the cards and pages were
// made for a narrower face than Debian's default sans (DejaVu Sans), so every
// kit font names this one (fonts-liberation2).
inline constexpr const char* FACE = "Liberation Sans";

// The kit's face at a fractional pixel size: Qt's pixel sizes are whole,
// point sizes are not.
QFont font(double px, int weight = 400);
// mix(a, b, t) per channel, rounded half away from zero, opaque.
uint32_t mix(uint32_t a, uint32_t b, double t);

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

class Pill : public Control {
  Q_OBJECT
  Q_PROPERTY(QString text READ label)

 public:
  enum class Kind { Ghost, Toggle };
  Pill(Kind kind, const QString& id, const QString& label, bool selected, std::function<void()> on_click,
       QWidget* parent = nullptr);
  struct Look {
    QColor background, border, text;
    double opacity;
  };
  Look look() const;  // from the active palette and the current state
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
  bool selected_;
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
    double t;           // 0 off, 1 on
    double knob_left;   // px inside the track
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

// ---- Dot, card, text styles ----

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

// How a piece of text is set: font size and line height in px, its palette
// colour (read at paint time), whether it wraps, and its weight.
struct TextStyle {
  double px = 13;
  double line_height = 18;
  theme::Opaque colour = theme::Opaque::Text;
  bool wraps = false;
  int weight = 400;
};

// The kit's named text styles.
namespace text_style {
inline constexpr TextStyle BODY{13, 18, theme::Opaque::Text, false};
inline constexpr TextStyle TITLE{13, 18, theme::Opaque::Text, false, 600};
inline constexpr TextStyle NOTE{12, 17, theme::Opaque::MutedText, true};
inline constexpr TextStyle CAPTION{12, 16, theme::Opaque::MutedText, false};
inline constexpr TextStyle EYEBROW{10.5, 13, theme::Opaque::MutedText, false, 600};
inline constexpr TextStyle HEADLINE{22, 28, theme::Opaque::Headline, false, 600};
inline constexpr TextStyle HEADLINE_ACCENT{22, 28, theme::Opaque::HeadlineAccent, false, 600};
}  // namespace text_style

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

// A layout that places items left to right and wraps them into rows.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int column_gap = 8, int row_gap = 8);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int i) const override;
  QLayoutItem* takeAt(int i) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  // The widget of `item` sits at the right edge of its row from now on.
  void set_right(QWidget* widget) { right_ = widget; }

 private:
  int arrange(const QRect& rect, bool apply) const;
  std::vector<QLayoutItem*> items_;
  int column_gap_, row_gap_;
  QWidget* right_ = nullptr;
};

// ---- Title bar ----

// The emblem for a window at `scale` device pixels per point: an image of
// max(round(16 x scale), 1) px, kept in a one-slot cache. None when no image
// could be made.
std::optional<QImage> mark(double scale);

// The window's header row, 36 px: a drag part with the mark and the title,
// then `trailing`, then a drag spacer. Dragging either drag area moves the
// window.
QWidget* title_bar(const QString& title, QWidget* trailing, double scale, QWidget* parent = nullptr);

// ---- Application look ----

// The kit's face as the application font and the kit's scroll bar for every
// scroll area; start-up calls it once after making the application.
void install_look();

}  // namespace kit
