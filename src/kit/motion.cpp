#include "kit/motion.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QResizeEvent>
#include <QTimer>
#include <cmath>
#include <unordered_map>

#include "services/settings.h"
#include "services/xsettings.h"

namespace kit {

// ---- Motion ----

namespace imp {
namespace {
std::function<bool()>& reduce_motion_source() {
  static std::function<bool()> source;
  return source;
}
}  // namespace

bool desktop_reduces_motion() {
  if (reduce_motion_source()) return reduce_motion_source()();
  auto property = xsettings::property();
  if (!property) return false;
  auto animations = xsettings::integer(*property, "Gtk/EnableAnimations");
  return animations && *animations == 0;
}

}  // namespace imp

void testing::set_reduce_motion_source(std::function<bool()> source) {
  imp::reduce_motion_source() = std::move(source);
}

namespace {
void motion_changed();
}

void apply_motion() {
  const bool next = settings::global()->animations && !imp::desktop_reduces_motion();
  const bool previous = MOTION.exchange(next);
  if (previous == next || !qApp) return;
  motion_changed();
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
  static const auto type = QEvent::Type(QEvent::registerEventType());
  return type;
}

struct RunState {
  Clock::time_point start;
  Animation animation;
  std::vector<QPointer<QWidget>> owners;
  int holders = 0;
  bool settled = false;
};

// Every run by id, and one ticker that repaints the holders of unfinished runs.
class Runs : public QObject {
 public:
  Runs() {
    ticker.setInterval(16);
    connect(&ticker, &QTimer::timeout, this, [this] { tick(); });
  }
  static Runs& get() {
    static Runs* runs = new Runs();  // lives with the UI thread
    return *runs;
  }
  void tick() {
    // Without motion every holder shows its final state once, and the ticker
    // rests until motion returns.
    if (!MOTION.load(std::memory_order_relaxed)) {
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
      if (!running) state.settled = true;
      any = true;
      owners.insert(owners.end(), state.owners.begin(), state.owners.end());
    }
    deliver(owners);
    if (any && !ticker.isActive()) ticker.start();
    if (!any) ticker.stop();
  }
  static void deliver(const std::vector<QPointer<QWidget>>& owners) {
    for (auto& w : owners) {
      if (!w) continue;
      QEvent e(tick_event());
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

// Repaints the holders of running animations once, as the ticker does.
void testing::tick_animations() { Runs::get().tick(); }

Clock::time_point now() { return injected_clock() ? injected_clock()() : Clock::now(); }
void set_clock(std::function<Clock::time_point()> clock) { injected_clock() = std::move(clock); }

double ease_out_quint(double t) { return 1 - std::pow(1 - t, 5); }
double ease_in_out(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(2 - 2 * t, 2) / 2; }
double pulse(double t, double floor, double span) {
  const double s = std::sin(2 * M_PI * t);
  return floor + span * (1 + (s + s * s * s) / 2) / 2;
}

Run::Run(QString id, Animation animation, QWidget* owner) : id_(std::move(id)), animation_(animation), owner_(owner) {
  Runs& runs = Runs::get();
  auto [it, fresh] = runs.map.try_emplace(id_);
  if (fresh) {
    it->second.start = now();
    it->second.animation = animation;
  }
  ++it->second.holders;
  it->second.owners.push_back(owner_);
  if (!runs.ticker.isActive()) runs.ticker.start();
}

Run::~Run() {
  Runs& runs = Runs::get();
  auto it = runs.map.find(id_);
  if (it == runs.map.end()) return;
  auto& owners = it->second.owners;
  for (auto o = owners.begin(); o != owners.end(); ++o)
    if (*o == owner_) {
      owners.erase(o);
      break;
    }
  if (--it->second.holders > 0) return;
  // Forgotten only when no holder has come back by the next turn of the loop.
  QTimer::singleShot(0, &runs, [id = id_] {
    Runs& runs = Runs::get();
    auto it = runs.map.find(id);
    if (it != runs.map.end() && it->second.holders == 0) runs.map.erase(it);
  });
}

double Run::value() const {
  auto it = Runs::get().map.find(id_);
  if (it == Runs::get().map.end()) return 1;
  const double elapsed = std::chrono::duration<double>(now() - it->second.start).count();
  const double duration = std::chrono::duration<double>(animation_.duration).count();
  double t = duration > 0 ? std::max(elapsed, 0.0) / duration : 1;
  t = animation_.repeat ? t - std::floor(t) : std::min(t, 1.0);
  return animation_.ease ? animation_.ease(t) : t;
}

bool Run::finished() const {
  if (animation_.repeat) return false;
  auto it = Runs::get().map.find(id_);
  return it == Runs::get().map.end() || now() - it->second.start >= animation_.duration;
}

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
    content_->setParent(this);
    effect_ = new QGraphicsOpacityEffect(content_);
    content_->setGraphicsEffect(effect_);
    if (run) run_ = std::make_unique<Run>(run->first, run->second, this);
    place();
  }
  QSize sizeHint() const override {
    const QSize c = content_->sizeHint();
    return {c.width(), height_ >= 0 ? height_ : c.height()};
  }
  void place() {
    const double value = run_ && MOTION.load(std::memory_order_relaxed) ? run_->value() : 1.0;
    const auto [opacity, offset] = look_(value);
    effect_->setOpacity(opacity);
    effect_->setEnabled(opacity < 1);
    const int h = height_ >= 0 ? height_ : height();
    content_->setGeometry(0, int(std::lround(offset)), width(), h);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  bool event(QEvent* e) override {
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

QWidget* menu_opens(const QString& key, QWidget* menu, QWidget* parent) {
  if (!MOTION.load(std::memory_order_relaxed)) {
    if (parent) menu->setParent(parent);
    return menu;
  }
  auto* frame = new Animated(
      menu, -1, std::pair{key, Animation{std::chrono::milliseconds(110), false, ease_out_quint}},
      [](double d) {
        return std::pair{d, (1 - d) * 6};
      },
      parent);
  frame->setObjectName(menu->objectName() + QStringLiteral("-opening"));
  return frame;
}

QString corner_card_id(bool leaving, uint64_t generation) {
  return QStringLiteral("corner-card:%1").arg((leaving ? 1 : 0) + 2 * generation);
}

QWidget* corner_card(bool leaving, uint64_t generation, QWidget* content, int height, QWidget* parent, bool fades) {
  auto look = [leaving, fades](double eased) {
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
  if (!motion && leaving) content->hide();
  return frame;
}

void when_ready_to_focus(QWidget* window, std::function<void(QWidget*)> step) {
  QPointer<QWidget> w = window;
  if (!w) return;
  QTimer::singleShot(80, w, [w, step = std::move(step)] {
    if (w && w->isVisible()) step(w);
  });
}

}  // namespace kit
