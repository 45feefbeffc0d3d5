// The kit's motion: the flag that says whether animations play, the clock
// every animation reads, the runs that repaint their holders while they
// play, and the animated frames of menus and corner cards.
#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kit {

// True while animations may play: the "animations" setting and not the
// desktop's reduce-motion preference.
inline std::atomic<bool> MOTION{true};

// Recomputes MOTION from the settings and the desktop; repaints every window
// when it changed.
void apply_motion();

namespace imp {
// Whether the desktop asks to reduce motion (XSETTINGS "Gtk/EnableAnimations"
// set to 0).
bool desktop_reduces_motion();
}  // namespace imp

// The seams the tests of the kit and of the floors above use.
namespace testing {
// Replaces the desktop's answer to whether motion is reduced (empty: ask it).
void set_reduce_motion_source(std::function<bool()> source);
// Restyles the holders of running animations once, as the kit's ticker does
// every frame (tests with an injected clock call it by hand).
void tick_animations();
}  // namespace testing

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

}  // namespace kit
