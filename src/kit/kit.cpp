/*
 * Builds the kit's widgets, styles and animations for the UI thread. Animation runs live in one
 * table keyed by string id, so a widget rebuilt under the same id continues from the earlier start
 * time. A shared 16 ms ticker notifies and repaints the holders of unfinished runs, and they read
 * their eased value when they paint or place content. The MOTION flag gates this: apply_motion()
 * derives it from the settings and the desktop, and widgets show their end state while it is off.
 * Sizes and painting in a widget use the same constants, so the two must change together.
 */
#include "kit/kit.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <xcb/xcb.h>

#include "kit/scroll_bar.h"
#include "services/x11.h"
#include "services/icon.h"
#include "services/settings.h"
#include "services/theme.h"

namespace kit {

using theme::opaque;
using theme::translucent;
using theme::Opaque;
using theme::Translucent;

// ---- Motion ----

namespace imp {
namespace {
// A function-local static is built on first use, so static initialisation order does not matter.
// While it is empty, the desktop itself is asked.
std::function<bool()>& reduce_motion_source() {
  static std::function<bool()> source;
  return source;
}

// Does no bounds check: callers must make sure four bytes remain at `at`. The bytes 00 00 01 02
// read as 258 when `msb` is set.
uint32_t read32(const std::vector<uint8_t>& b, size_t at, bool msb) {
  return msb ? (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3]
             : (uint32_t(b[at + 3]) << 24) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 1]) << 8) | b[at];
}
uint16_t read16(const std::vector<uint8_t>& b, size_t at, bool msb) {
  return msb ? uint16_t((b[at] << 8) | b[at + 1]) : uint16_t((b[at + 1] << 8) | b[at]);
}
// Rounds up to a multiple of four, as names and strings are padded in the property: 5 becomes 8,
// and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

// The _XSETTINGS_SETTINGS property of the XSETTINGS manager of screen 0.
std::optional<std::vector<uint8_t>> xsettings_property() {
#if QT_CONFIG(xcb)
  xcb_connection_t* c = x11::connection();
  if (!c) return std::nullopt;
  const xcb_atom_t selection = x11::atom(c, "_XSETTINGS_S0"), settings = x11::atom(c, "_XSETTINGS_SETTINGS");
  if (selection == XCB_ATOM_NONE || settings == XCB_ATOM_NONE) return std::nullopt;
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  // The window id is copied out first because xcb replies are heap blocks that the caller has to
  // free.
  const xcb_window_t window = owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
  free(owner);
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  // At most 256 KiB: the manager is another client and its property is outside input.
  auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, window, settings, XCB_GET_PROPERTY_TYPE_ANY, 0, 65536),
                                      nullptr);
  // The length in the request counts 32-bit units, so 65536 means 256 KiB. A property that does
  // not exist gives a reply with no bytes, which the parser rejects as too short.
  if (!prop) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(prop));
  // The data points into the reply, so it must be copied before the reply is freed.
  std::vector<uint8_t> bytes(data, data + xcb_get_property_value_length(prop));
  free(prop);
  return bytes;
#else
  return std::nullopt;
#endif
}
}  // namespace

// Passing an empty function goes back to asking the desktop.
void set_reduce_motion_source(std::function<bool()> source) { reduce_motion_source() = std::move(source); }

// An installed source wins outright. Otherwise motion is reduced only on an explicit 0; no
// connection, no settings manager or a missing entry all leave animations on.
bool desktop_reduces_motion() {
  if (reduce_motion_source()) return reduce_motion_source()();
  auto property = xsettings_property();
  if (!property) return false;
  auto animations = xsettings_int(*property, "Gtk/EnableAnimations");
  return animations && *animations == 0;
}

// Walks the records in order until an integer record with this name turns up. Truncated data or an
// unknown record type ends the search, because without a known size the next record cannot be
// located. A record with the right name but another type is passed over.
std::optional<int32_t> xsettings_int(const std::vector<uint8_t>& b, std::string_view name) {
  if (b.size() < 12) return std::nullopt;
  // The first byte states the sender's byte order, which applies to every number that follows.
  const bool msb = b[0] != 0;
  const uint32_t count = read32(b, 8, msb);
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // Each record moves `at` forward, so a count larger than the data ends at this check instead
    // of reading past the end.
    if (at + 4 > b.size()) return std::nullopt;
    const uint8_t type = b[at];
    const size_t name_len = read16(b, at + 2, msb);
    at += 4;
    // Covers the padded name and the serial in one test, before the name is viewed. The length is
    // 16 bits wide, so the sum cannot overflow.
    if (at + pad4(name_len) + 4 > b.size()) return std::nullopt;
    const std::string_view this_name(reinterpret_cast<const char*>(&b[at]), name_len);
    at += pad4(name_len) + 4;  // the name and the last-change serial
    switch (type) {
      case 0:  // integer
        if (at + 4 > b.size()) return std::nullopt;
        if (this_name == name) return int32_t(read32(b, at, msb));
        at += 4;
        break;
      case 1: {  // string
        if (at + 4 > b.size()) return std::nullopt;
        const size_t len = read32(b, at, msb);
        // Rejecting oversized lengths first keeps the padding sum below from wrapping around. If
        // `at` still lands past the end, the size check of the next record catches it.
        if (len > b.size()) return std::nullopt;
        at += 4 + pad4(len);
        break;
      }
      case 2:  // colour
        at += 8;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace imp

namespace {
void motion_changed();
}

void apply_motion() {
  const bool next = settings_global()->animations && !imp::desktop_reduces_motion();
  // The exchange yields the old value in the same step, so widgets are disturbed only on a real
  // change. Before the application object exists the flag is stored and nothing else happens.
  const bool previous = MOTION.exchange(next);
  if (previous == next || !qApp) return;
  motion_changed();
  // Widgets without a run may also draw differently with motion off, so everything is repainted,
  // not just the holders notified above.
  for (QWidget* w : QApplication::allWidgets()) w->update();
}

// ---- Clock and animation runs ----

namespace {

std::function<Clock::time_point()>& injected_clock() {
  static std::function<Clock::time_point()> clock;
  return clock;
}

// Sent to the holders of a running animation on every tick.
QEvent::Type tick_event() {
  // Registered once and remembered, so the sender and the receiving widgets compare the same event
  // type.
  static const auto type = QEvent::Type(QEvent::registerEventType());
  return type;
}

struct RunState {
  // Set by the first holder of the id; holders that join later share it.
  Clock::time_point start;
  Animation animation;
  // Has one entry per Run, so a widget may appear twice. The pointers turn null when a widget is
  // destroyed.
  std::vector<QPointer<QWidget>> owners;
  // Counts live Run objects. It can stay at zero for a moment while the entry waits to be
  // forgotten.
  int holders = 0;
  // Set once the final tick has been collected, which stops further repaints for this run.
  bool settled = false;
};

// Every run by id, and one ticker that repaints the holders of unfinished runs.
class Runs : public QObject {
 public:
  Runs() {
    // About 60 ticks a second. The timer starts with the first Run, not here.
    ticker.setInterval(16);
    connect(&ticker, &QTimer::timeout, this, [this] { tick(); });
  }
  static Runs& get() {
    static Runs* runs = new Runs();  // lives with the UI thread
    return *runs;
  }
  // Collects the holders that need a repaint, notifies them, and then decides whether the ticker
  // goes on.
  void tick() {
    // Without motion every holder shows its final state once, and the ticker
    // rests until motion returns.
    if (!MOTION.load(std::memory_order_relaxed)) {
      // Runs stay in the table with their start times, so those still within their duration pick
      // up mid-way when motion returns.
      ticker.stop();
      std::vector<QPointer<QWidget>> owners;
      for (auto& [id, state] : map) owners.insert(owners.end(), state.owners.begin(), state.owners.end());
      deliver(owners);
      return;
    }
    bool any = false;
    // Holders may drop runs while repainting: work on a copy of the owners.
    std::vector<QPointer<QWidget>> owners;
    for (auto& [id, state] : map) {
      const bool running = state.animation.repeat || now() - state.start < state.animation.duration;
      // A finished run still gets one last tick, to draw its final frame.
      if (!running && state.settled) continue;
      // For a 110 ms run ticked every 16 ms, the tick at 112 ms finds it over, marks it settled
      // and still delivers; the tick at 128 ms skips it.
      if (!running) state.settled = true;
      any = true;
      owners.insert(owners.end(), state.owners.begin(), state.owners.end());
    }
    deliver(owners);
    // The ticker may be resting when motion_changed() calls in, so unfinished runs have to wake it
    // again.
    if (any && !ticker.isActive()) ticker.start();
    if (!any) ticker.stop();
  }
  static void deliver(const std::vector<QPointer<QWidget>>& owners) {
    for (auto& w : owners) {
      // Checked for each widget in turn, since an earlier one may have deleted a later one while
      // handling its event.
      if (!w) continue;
      QEvent e(tick_event());
      // Delivered synchronously, so a frame that moves its content has done so before the repaint
      // is queued. Widgets that only paint need just the update.
      QCoreApplication::sendEvent(w, &e);
      w->update();
    }
  }
  std::unordered_map<QString, RunState> map;
  QTimer ticker;
};

// Running animations jump to their end when motion stops and go on when it returns.
void motion_changed() { Runs::get().tick(); }

}  // namespace

namespace imp {
// Repaints the holders of running animations once, as the ticker does.
void tick_animations() { Runs::get().tick(); }
}  // namespace imp

// Runs and flips take their time from here, so an injected clock drives both together.
Clock::time_point now() { return injected_clock() ? injected_clock()() : Clock::now(); }
void set_clock(std::function<Clock::time_point()> clock) { injected_clock() = std::move(clock); }

// Quick at first, then slow: at half time it has already reached 0.96875.
double ease_out_quint(double t) { return 1 - std::pow(1 - t, 5); }
// Two parabolas that meet at 0.5. A quarter of the time gives 0.125 and three quarters give 0.875.
double ease_in_out(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(2 - 2 * t, 2) / 2; }
// The sine term stays within -1 and 1, so the result runs from `floor` to `floor + span`. It has
// the same value at t = 0 and t = 1, so a repeating run does not jump.
double pulse(double t, double floor, double span) {
  const double s = std::sin(2 * M_PI * t);
  return floor + span * (1 + (s + s * s * s) / 2) / 2;
}

Run::Run(QString id, Animation animation, QWidget* owner) : id_(std::move(id)), animation_(animation), owner_(owner) {
  Runs& runs = Runs::get();
  // An existing entry is left as it is, so a new holder joins the run mid-way. Holders of one id
  // must pass the same animation: ticking follows the first one's, while value() follows the
  // holder's own.
  auto [it, fresh] = runs.map.try_emplace(id_);
  if (fresh) {
    it->second.start = now();
    it->second.animation = animation;
  }
  ++it->second.holders;
  it->second.owners.push_back(owner_);
  // The ticker may have stopped after the last run settled.
  if (!runs.ticker.isActive()) runs.ticker.start();
}

Run::~Run() {
  Runs& runs = Runs::get();
  auto it = runs.map.find(id_);
  if (it == runs.map.end()) return;
  auto& owners = it->second.owners;
  for (auto o = owners.begin(); o != owners.end(); ++o)
    if (*o == owner_) {
      // Removes a single entry, because the same widget can hold this id through another Run.
      owners.erase(o);
      break;
    }
  if (--it->second.holders > 0) return;
  // Forgotten only when no holder has come back by the next turn of the loop.
  QTimer::singleShot(0, &runs, [id = id_] {
    Runs& runs = Runs::get();
    auto it = runs.map.find(id);
    // Checked again, since a new holder may have raised the count in the meantime.
    if (it != runs.map.end() && it->second.holders == 0) runs.map.erase(it);
  });
}

double Run::value() const {
  auto it = Runs::get().map.find(id_);
  // A run no longer in the table counts as complete.
  if (it == Runs::get().map.end()) return 1;
  const double elapsed = std::chrono::duration<double>(now() - it->second.start).count();
  const double duration = std::chrono::duration<double>(animation_.duration).count();
  // A clock that reads earlier than the start is held at zero, and a zero duration counts as
  // complete, which also avoids the division.
  double t = duration > 0 ? std::max(elapsed, 0.0) / duration : 1;
  // A repeating run keeps the fraction: 2000 ms into a 1600 ms cycle is 1.25, so t is 0.25. Others
  // stop at 1.
  t = animation_.repeat ? t - std::floor(t) : std::min(t, 1.0);
  return animation_.ease ? animation_.ease(t) : t;
}

bool Run::finished() const {
  if (animation_.repeat) return false;
  auto it = Runs::get().map.find(id_);
  return it == Runs::get().map.end() || now() - it->second.start >= animation_.duration;
}

// Tells whether the switch `id` flipped now or within the last 130 ms, so rebuilds in
// mid-animation still get true. Turned on at 1000 ms, it gives true at 1000 and 1100 but false at
// 1130. States are remembered per thread.
bool just_flipped(const QString& id, bool on) {
  // The moment is that of the last flip; a switch seen for the first time has
  // none, so the renders right after its first one do not play a flip either.
  thread_local std::unordered_map<QString, std::pair<bool, std::optional<Clock::time_point>>> SEEN;
  const auto t = now();
  auto it = SEEN.find(id);
  if (it == SEEN.end()) {
    SEEN.emplace(id, std::pair{on, std::nullopt});
    return false;
  }
  if (it->second.first == on) return it->second.second && t - *it->second.second < std::chrono::milliseconds(130);
  // Stores the new state with its moment, so a flip back inside the window restarts the 130 ms.
  it->second = {on, t};
  return true;
}

namespace {

// A frame that places its content and restyles it for an animation value.
class Animated : public QWidget {
 public:
  using Look = std::function<std::pair<double, double>(double)>;  // value -> (opacity, offset from the top)
  Animated(QWidget* content, int content_height, std::optional<std::pair<QString, Animation>> run, Look look,
           QWidget* parent)
      : QWidget(parent), content_(content), height_(content_height), look_(std::move(look)) {
    // The frame becomes the parent, so the content is destroyed along with it.
    content_->setParent(this);
    effect_ = new QGraphicsOpacityEffect(content_);
    content_->setGraphicsEffect(effect_);
    // Registers this frame as the holder, which is what brings it the tick events.
    if (run) run_ = std::make_unique<Run>(run->first, run->second, this);
    // Places the content at once, so the first paint shows the start of the animation and not the
    // end.
    place();
  }
  QSize sizeHint() const override {
    const QSize c = content_->sizeHint();
    // A negative height means none was fixed, so the content's own hint is used.
    return {c.width(), height_ >= 0 ? height_ : c.height()};
  }
  void place() {
    // Without a run, or with motion off, the look is taken at its end value.
    const double value = run_ && MOTION.load(std::memory_order_relaxed) ? run_->value() : 1.0;
    const auto [opacity, offset] = look_(value);
    effect_->setOpacity(opacity);
    // An enabled effect renders the content through an off-screen pixmap, which is wasted work at
    // full opacity.
    effect_->setEnabled(opacity < 1);
    const int h = height_ >= 0 ? height_ : height();
    content_->setGeometry(0, int(std::lround(offset)), width(), h);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  bool event(QEvent* e) override {
    // The offset is part of the geometry, so a repaint alone would not move the content; each tick
    // has to place it again.
    if (e->type() == tick_event()) place();
    return QWidget::event(e);
  }

 private:
  QWidget* content_;
  int height_;
  std::unique_ptr<Run> run_;
  Look look_;
  QGraphicsOpacityEffect* effect_;
};

}  // namespace

// Callers must use the returned widget: it is the menu itself without motion, otherwise a frame
// that owns the menu. The menu starts transparent and 6 px low, then rises into place over 110 ms.
QWidget* menu_opens(const QString& key, QWidget* menu, QWidget* parent) {
  if (!MOTION.load(std::memory_order_relaxed)) {
    if (parent) menu->setParent(parent);
    return menu;
  }
  auto* frame = new Animated(menu, -1, std::pair{key, Animation{std::chrono::milliseconds(110), false, ease_out_quint}},
                             [](double d) { return std::pair{d, (1 - d) * 6}; }, parent);
  frame->setObjectName(menu->objectName() + QStringLiteral("-opening"));
  return frame;
}

QString corner_card_id(bool leaving, uint64_t generation) {
  // Packs direction and generation into one number: generation 3 gives 6 when entering and 7 when
  // leaving. Leaving therefore starts a run of its own.
  return QStringLiteral("corner-card:%1").arg((leaving ? 1 : 0) + 2 * generation);
}

QWidget* corner_card(bool leaving, uint64_t generation, QWidget* content, int height, QWidget* parent, bool fades) {
  auto look = [leaving, fades](double eased) {
    // Measures presence: 1 is fully there. An entering card climbs 14 px into place, and a leaving
    // one sinks by the same distance. Without fading it stays opaque throughout.
    const double a = leaving ? 1 - eased : eased;
    return std::pair{fades ? a : 1.0, (1 - a) * 14};
  };
  std::optional<std::pair<QString, Animation>> run;
  const bool motion = MOTION.load(std::memory_order_relaxed);
  if (motion)
    run.emplace(corner_card_id(leaving, generation),
                Animation{std::chrono::milliseconds(leaving ? 110 : 150), false, ease_out_quint});
  auto* frame = new Animated(content, height, std::move(run), look, parent);
  frame->setObjectName(QStringLiteral("corner-card"));
  frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // With no run the look rests at its end, where a card that does not fade would still be visible
  // 14 px low, so the content is hidden.
  if (!motion && leaving) content->hide();
  return frame;
}

void when_ready_to_focus(QWidget* window, std::function<void(QWidget*)> step) {
  QPointer<QWidget> w = window;
  if (!w) return;
  // The window is the timer's context, so destroying it cancels the step. One that was hidden in
  // the meantime is skipped by the visibility check.
  QTimer::singleShot(80, w, [w, step = std::move(step)] {
    if (w && w->isVisible()) step(w);
  });
}

// ---- Styles ----

Style hover_fill() { return Style{.background = translucent(Translucent::ControlBorder)}; }

void paint_panel(QPainter& p, const QRectF& rect, double radius) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(translucent(Translucent::PanelBorder), 1));
  p.setBrush(opaque(Opaque::FloatingPanel));
  // The half-pixel inset centres the 1 px pen on whole pixels, which keeps the antialiased border
  // sharp and inside `rect`.
  p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}
Style press_fade() { return Style{.opacity = 0.72}; }

QFont font(double px, int weight) {
  QFont f = QApplication::font();
  f.setFamily(QString::fromLatin1(FACE));
  double dpi = 96;
  if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
  // Qt's pixel size takes whole numbers only, so the size is set in points to keep fractions: 12.5
  // px at 96 dpi is 9.375 pt.
  f.setPointSizeF(px * 72.0 / dpi);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Blends each channel separately, giving `a` at 0 and `b` at 1. Channels 0 and 255 at t = 0.5 give
// 128. The clamp holds the channel in range if t strays outside 0 to 1.
uint32_t mix(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    const long v = std::clamp(std::lround(ca + (cb - ca) * t), 0L, 255L);
    out |= uint32_t(v) << shift;
  }
  return out;
}

namespace {
// Overrides just the fields the style sets, so styles can be layered and the last one applied
// wins.
void apply(const Style& s, QColor* background, QColor* text, double* opacity) {
  if (s.background && background) *background = *s.background;
  if (s.text && text) *text = *s.text;
  if (s.opacity && opacity) *opacity = *s.opacity;
}
// The small allowance absorbs rounding noise: 17.0000001 gives 17, not 18.
int ceil_px(double v) { return int(std::ceil(v - 1e-6)); }
}  // namespace

// ---- Control ----

Control::Control(const QString& id, std::function<void()> on_click, QWidget* parent)
    : QWidget(parent), on_click_(std::move(on_click)) {
  // The id is read back through the object name, for example by Switch for its flip memory and run
  // id.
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
  // The base class ignores the event, which lets it travel on to the parent.
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  pressed_ = true;
  update();
}
void Control::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(e);
  // The press is over and the repaint queued before the handler runs, because no member may be
  // touched after it.
  pressed_ = false;
  update();
  // Letting go outside the control cancels the click.
  if (rect().contains(e->position().toPoint()) && on_click_) {
    auto handler = on_click_;  // the handler may rebuild (and delete) this widget
    handler();
  }
}

// ---- Pills ----

namespace {
constexpr double PILL_TEXT = 12.5, PILL_LINE = 17;
}

Pill::Pill(Kind kind, const QString& id, const QString& label, bool selected, std::function<void()> on_click,
           QWidget* parent)
    : Control(id, std::move(on_click), parent), kind_(kind), label_(label), selected_(selected) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFont(kit::font(PILL_TEXT));
}

void Pill::set_label(const QString& label) {
  label_ = label;
  // The width hint depends on the label, so the layout has to ask again. Selection changes colours
  // only and needs no more than a repaint.
  updateGeometry();
  update();
}
void Pill::set_selected(bool selected) {
  selected_ = selected;
  update();
}

// Builds the look in layers: the kind and selection first, then hover, then press, so a pressed
// pill also keeps its hover colours.
Pill::Look Pill::look() const {
  Look l{};
  l.opacity = 1;
  if (kind_ == Kind::Ghost) {
    l.background = translucent(Translucent::ButtonFill);
    l.border = translucent(Translucent::ControlBorder);
    l.text = opaque(Opaque::Text);
    if (hovered()) apply(hover_fill(), &l.background, &l.text, &l.opacity);
  } else {
    // An unselected toggle uses fully transparent colours, so its size and text position match a
    // selected one.
    l.background = selected_ ? opaque(Opaque::SelectedFill) : QColor(0, 0, 0, 0);
    l.border = selected_ ? translucent(Translucent::SelectedBorder) : QColor(0, 0, 0, 0);
    l.text = selected_ ? opaque(Opaque::Text) : opaque(Opaque::MutedText);
    if (hovered())
      apply(Style{.background = translucent(Translucent::ToggleHoverFill), .text = opaque(Opaque::Text)}, &l.background,
            &l.text, &l.opacity);
  }
  if (pressed()) apply(press_fade(), &l.background, &l.text, &l.opacity);
  return l;
}

QSize Pill::sizeHint() const {
  const double text_w = QFontMetricsF(font()).horizontalAdvance(label_);
  // Adds 12 px of padding and a 1 px border on both sides: a label 40.2 px wide gives 41 + 24 + 2
  // = 67. The height is 17 + 10 + 2 = 29.
  return {ceil_px(text_w) + 2 * 12 + 2, int(PILL_LINE) + 2 * 5 + 2};
}

void Pill::paintEvent(QPaintEvent*) {
  const Look l = look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(l.opacity);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Half the height makes the ends round; a 29 px pill has an inner height of 28 and a radius of
  // 14.
  const double radius = std::min(999.0, r.height() / 2);
  p.setPen(QPen(l.border, 1));
  p.setBrush(l.background);
  p.drawRoundedRect(r, radius, radius);
  p.setPen(l.text);
  // The insets of 13 and 6 are the padding plus the border from sizeHint().
  p.drawText(QRectF(rect()).adjusted(13, 6, -13, -6), Qt::AlignCenter | Qt::TextSingleLine, label_);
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
  // Must follow the base constructor, which sets the object name that the flip memory is keyed by.
  sync(label, on);
}

void Switch::sync(const QString& label, bool on) {
  label_ = label;
  on_ = on;
  // Asked on every build so the flip memory always holds the last drawn state.
  const bool flipped = just_flipped(objectName(), on);
  if (flipped && MOTION.load(std::memory_order_relaxed)) {
    // Each direction has its own id, so flipping back starts a new run instead of joining the old
    // one.
    const QString id = QStringLiteral("%1:%2").arg(objectName()).arg(on ? 1 : 0);
    // A repeated sync during the flip keeps the current run and does not restart it.
    if (!run_ || run_->id() != id)
      run_ = std::make_unique<Run>(id, Animation{std::chrono::milliseconds(130), false, ease_in_out}, this);
  } else {
    run_.reset();
  }
  update();
}

double Switch::position() const {
  if (run_ && MOTION.load(std::memory_order_relaxed) && !run_->finished()) {
    const double d = run_->value();
    // The off direction plays the same curve backwards: a value of 0.25 puts the knob at 0.75.
    return on_ ? d : 1 - d;
  }
  return on_ ? 1 : 0;
}

std::optional<QString> Switch::animation_id() const {
  if (run_ && MOTION.load(std::memory_order_relaxed) && !run_->finished()) return run_->id();
  return std::nullopt;
}

Switch::Look Switch::look() const {
  Look l{};
  l.t = position();
  // The knob travels 16 px, from 2 to 18, and is at 10 halfway.
  l.knob_left = 2 + 16 * l.t;
  const uint32_t accent = theme::value(Opaque::Accent);
  l.track = theme::rgb(accent);
  // The accent fill fades in with the knob's travel, so an off track shows just its border.
  l.track.setAlpha(int(std::lround(255 * l.t)));
  l.border = hovered() ? opaque(Opaque::Text) : theme::rgb(mix(theme::value(Opaque::FaintText), accent, l.t));
  l.knob = theme::rgb(mix(theme::value(Opaque::MutedText), theme::value(Opaque::WindowBackground), l.t));
  l.word = word_for(on_);
  l.word_colour = on_ ? opaque(Opaque::Text) : opaque(Opaque::MutedText);
  return l;
}

QSize Switch::sizeHint() const {
  const double label_w = QFontMetricsF(kit::font(12.5)).horizontalAdvance(label_);
  const double word_w = QFontMetricsF(kit::font(12)).horizontalAdvance(word_for(on_));
  // Must add up the same widths and gaps that paintEvent() subtracts from the right.
  return {ceil_px(label_w) + GAP + ceil_px(word_w) + GAP + TRACK_W, TRACK_H};
}
QSize Switch::minimumSizeHint() const {
  const double word_w = QFontMetricsF(kit::font(12)).horizontalAdvance(word_for(on_));
  // Leaves the label out, so a narrow layout takes space from the label before the word or the
  // track.
  return {GAP + ceil_px(word_w) + GAP + TRACK_W, TRACK_H};
}

void Switch::paintEvent(QPaintEvent*) {
  const Look l = look();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (pressed()) p.setOpacity(*press_fade().opacity);
  const int y0 = (height() - TRACK_H) / 2;
  const QFont word_font = kit::font(12);
  const int word_w = ceil_px(QFontMetricsF(word_font).horizontalAdvance(l.word));
  // Laid out from the right edge: at 200 px wide with a 20 px word, the track starts at 164, the
  // word at 136, and the label gets 128.
  const int track_x = width() - TRACK_W;
  const int word_x = track_x - GAP - word_w;
  const int label_w = std::max(0, word_x - GAP);
  p.setFont(kit::font(12.5));
  p.setPen(opaque(Opaque::Text));
  p.drawText(QRectF(0, y0, label_w, TRACK_H), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, label_);
  p.setFont(word_font);
  p.setPen(l.word_colour);
  p.drawText(QRectF(word_x, y0, word_w, TRACK_H), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, l.word);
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
double pulse_curve(double t) { return pulse(t, 0.35, 0.65); }
}  // namespace

Dot::Dot(uint32_t colour, bool pulsing, QWidget* parent) : QWidget(parent), colour_(colour) {
  setFixedSize(7, 7);
  // Pulsing dots share one id, so they beat in step and a new dot joins the current phase. A dot
  // created while motion is off gets no run and stays steady later.
  if (pulsing && MOTION.load(std::memory_order_relaxed))
    run_ = std::make_unique<Run>(QStringLiteral("pulse"), Animation{std::chrono::milliseconds(1600), true, pulse_curve},
                                 this);
}

// The run is dereferenced here, so animated() may be true only when there is one.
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
class Card : public QWidget {
 public:
  // Content goes into this layout, which supplies the padding and spacing.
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
    : QWidget(parent), text_(text), px_(style.px), line_height_(style.line_height), colour_(style.colour),
      wraps_(style.wraps), weight_(style.weight) {
  // Measuring and painting both read the widget's font, so it has to be set before any size is
  // asked for.
  setFont(kit::font(px_, weight_));
  QSizePolicy policy(wraps_ ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Without this flag a parent layout would not ask for the height at a given width, and wrapped
  // lines would be cut off.
  policy.setHeightForWidth(wraps_);
  setSizePolicy(policy);
}

void Text::set_text(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}
void Text::set_colour(theme::Opaque colour) {
  colour_ = colour;
  update();
}

// Breaks the text with the same font and wrap mode as paintEvent(), so the reserved height fits
// the drawn lines. An empty text still counts as one line.
int Text::line_count(int width) const {
  if (!wraps_) return 1;
  QTextLayout layout(text_, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width can be zero before the first layout, so at least one pixel is used.
    line.setLineWidth(std::max(width, 1));
    ++lines;
  }
  layout.endLayout();
  return std::max(lines, 1);
}

// Rounded once after multiplying: three lines of 17.5 px need 52.5, so 53.
int Text::heightForWidth(int width) const { return ceil_px(line_count(width) * line_height_); }

QSize Text::sizeHint() const {
  const int w = ceil_px(QFontMetricsF(font()).horizontalAdvance(text_));
  // Box layouts cap a fixed-height item at its size hint, so a wrapping text
  // hints the height it needs at its current width.
  return {w, wraps_ ? heightForWidth(width()) : ceil_px(line_height_)};
}

void Text::resizeEvent(QResizeEvent* e) {
  // Asks for a new layout only when the needed height changes, which avoids a relayout for every
  // pixel of a resize.
  if (wraps_ && heightForWidth(e->size().width()) != heightForWidth(e->oldSize().width())) updateGeometry();
}
QSize Text::minimumSizeHint() const { return wraps_ ? QSize(0, ceil_px(line_height_)) : sizeHint(); }

QString Text::shown() const {
  // The elided form is computed from the current width and text_ stays whole, so the full text
  // returns when there is room.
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
    // Unwrapped text gets a width far beyond any screen, because shown() has already shortened it.
    line.setLineWidth(wraps_ ? width() : 1e7);
    // Glyphs sit centred in their line box, as in CSS.
    const double top = row * line_height_ + (line_height_ - line.height()) / 2;
    line.setPosition(QPointF(0, top));
  }
  layout.endLayout();
  layout.draw(&p, QPointF(0, 0));
}

Text* note(const QString& text, QWidget* parent) { return new Text(text, text_style::NOTE, parent); }
Text* caption(const QString& text, QWidget* parent) { return new Text(text, text_style::CAPTION, parent); }

QString eyebrow_text(const QString& text) {
  const QString upper = text.toUpper();
  QString out;
  for (int i = 0; i < upper.size(); ++i) {
    // Puts a hair space between characters as letter spacing. A low surrogate gets none before it,
    // which would split its pair. Upper-casing comes first because it can change the number of
    // characters.
    if (i > 0 && !upper[i].isLowSurrogate()) out += QChar(0x200A);
    out += upper[i];
  }
  return out;
}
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
  // Lets the parent layout give the row more height once the second text wraps below the first.
  policy.setHeightForWidth(true);
  row->setSizePolicy(policy);
  return row;
}

// ---- Flow layout ----

FlowLayout::FlowLayout(QWidget* parent, int column_gap, int row_gap)
    : QLayout(parent), column_gap_(column_gap), row_gap_(row_gap) {}

// Frees the layout items; the widgets remain with their parent.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
QLayoutItem* FlowLayout::itemAt(int i) const { return i >= 0 && i < count() ? items_[size_t(i)] : nullptr; }
// The caller owns the returned item, as the destructor's loop relies on.
QLayoutItem* FlowLayout::takeAt(int i) {
  if (i < 0 || i >= count()) return nullptr;
  QLayoutItem* item = items_[size_t(i)];
  items_.erase(items_.begin() + i);
  return item;
}

// A dry run of the placement, so measured and applied heights cannot differ.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  // Wide enough for the widest single item, since the others can wrap below it.
  for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  int w = 0, h = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    if (w > 0) w += column_gap_;
    w += item->sizeHint().width();
    h = std::max(h, item->sizeHint().height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

// Collects one row at a time, because items can be centred only when the row's final height is
// known. With `apply` false it just measures.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int x = area.x(), y = area.y(), row_height = 0;
  std::vector<std::pair<QLayoutItem*, QRect>> row;
  // Items of a row are centred on the row's height.
  auto finish_row = [&] {
    if (apply)
      for (auto& [item, r] : row) item->setGeometry(r.translated(0, (row_height - r.height()) / 2));
    row.clear();
  };
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // An item at the left edge never wraps, so an oversized one does not leave an empty row above
    // it. The 1 is there because QRect::right() is the last pixel inside.
    if (x > area.x() && x + hint.width() > area.right() + 1) {
      finish_row();
      x = area.x();
      y += row_height + row_gap_;
      row_height = 0;
    }
    // Pushed to the right edge but never back over earlier items: in an area of 200 px, a 50 px
    // item lands at 150.
    const int at = right_ && item->widget() == right_ ? std::max(x, area.right() + 1 - hint.width()) : x;
    row.emplace_back(item, QRect(QPoint(at, y), hint));
    x = at + hint.width() + column_gap_;
    row_height = std::max(row_height, hint.height());
  }
  // The last row has no following item to trigger its placement.
  finish_row();
  return y + row_height - rect.y() + contentsMargins().bottom();
}

// ---- Mark and title bar ----

std::optional<QImage> mark(double scale) {
  static std::mutex lock;
  static std::optional<std::pair<uint32_t, QImage>> DRAWN;
  // A scale of 1.25 gives 20 pixels; tiny scales still give one.
  const uint32_t n = uint32_t(std::max(std::lround(scale * 16), 1L));
  std::lock_guard guard(lock);
  // Just the last size is kept, so alternating between two scales redraws each time.
  if (DRAWN && DRAWN->first == n) return DRAWN->second;
  std::vector<uint8_t> pixels = icon::draw(n);
  // Too short a buffer would be read past its end by the image below.
  if (pixels.size() < size_t(n) * n * 4) return std::nullopt;
  // Exchanges the first and third bytes of each pixel, leaving alpha in place.
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  // Format_ARGB32 keeps straight alpha as B, G, R, A bytes on this platform.
  QImage image(pixels.data(), int(n), int(n), int(n) * 4, QImage::Format_ARGB32);
  // The image merely borrows `pixels`, which is gone on return, so the cache needs a deep copy.
  DRAWN.emplace(n, image.copy());
  return DRAWN->second;
}

namespace {

// Dragging this area moves its window: by the window manager when it can,
// else by following the pointer. The move starts only once the pointer has
// gone past the drag distance with the button held: asked on the press, the
// window manager keeps moving the window after a quick tap's release.
class DragArea : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    pressed_at_ = e->globalPosition().toPoint();
    // The pointer's offset from the window frame, so following by hand does not make the window
    // jump.
    grab_ = *pressed_at_ - window()->frameGeometry().topLeft();
    following_ = false;
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPoint at = e->globalPosition().toPoint();
    // The release may never arrive, for instance after the window manager took over the pointer,
    // so a move without the button ends the drag.
    if (!(e->buttons() & Qt::LeftButton)) return mouseReleaseEvent(e);
    if (pressed_at_) {
      if ((at - *pressed_at_).manhattanLength() < QApplication::startDragDistance()) return;
      // Cleared so that the window manager is asked once per press.
      pressed_at_.reset();
      QWindow* handle = window()->windowHandle();
      // Falls back to moving by hand when there is no native window or the system move is refused.
      following_ = !(handle && handle->startSystemMove());
    }
    if (following_) window()->move(at - grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    pressed_at_.reset();
    following_ = false;
  }

 private:
  std::optional<QPoint> pressed_at_;  // pressed, not yet moved far enough
  bool following_ = false;            // moving the window by hand
  QPoint grab_;
};

class MarkView : public QWidget {
 public:
  MarkView(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    setObjectName(QStringLiteral("title-bar-mark"));
    setFixedSize(16, 16);
  }
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The image is drawn for the screen's scale and may have more than 16 pixels a side, so it is
    // smoothed into the fixed square.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, 16, 16), image_);
  }

 private:
  QImage image_;
};

class TitleBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), opaque(Opaque::TitleBar));
    // The divider takes the bottom row of pixels, which the bar's layout keeps free with its
    // bottom margin of 1.
    p.fillRect(QRect(0, height() - 1, width(), 1), translucent(Translucent::Divider));
  }
};

}  // namespace

QWidget* title_bar(const QString& title, QWidget* trailing, double scale, QWidget* parent) {
  auto* bar = new TitleBar(parent);
  bar->setObjectName(QStringLiteral("title-bar"));
  bar->setFixedHeight(36);
  bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 1);
  row->setSpacing(0);

  auto* drag = new DragArea(bar);
  drag->setObjectName(QStringLiteral("title-bar-drag"));
  auto* drag_row = new QHBoxLayout(drag);
  // The window manager draws the window buttons in its own frame, so the
  // left edge needs only ordinary padding.
  drag_row->setContentsMargins(14, 0, 14, 0);
  drag_row->setSpacing(8);
  // If the mark cannot be drawn, the title simply moves to the left padding.
  if (auto image = mark(scale)) drag_row->addWidget(new MarkView(*image, drag), 0, Qt::AlignVCenter);
  auto* name = new Text(title, text_style::TITLE, drag);
  name->setObjectName(QStringLiteral("title-bar-title"));
  drag_row->addWidget(name, 0, Qt::AlignVCenter);
  // Kept to the width of its contents, so `trailing` follows directly after the title.
  drag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  row->addWidget(drag);

  if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);

  // Takes the remaining width, so the empty part of the bar drags the window too.
  auto* spacer = new DragArea(bar);
  spacer->setObjectName(QStringLiteral("title-bar-spacer"));
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  row->addWidget(spacer, 1);
  return bar;
}

// ---- Application look ----

void install_look() {
  // Starts from the current application font, so the family changes and the size stays. The
  // application object must exist already.
  QFont face = QApplication::font();
  face.setFamily(QString::fromLatin1(FACE));
  QApplication::setFont(face);
  scroll_bar::install();
}

}  // namespace kit
