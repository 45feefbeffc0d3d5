// The overlay windows of a capture session, one per monitor, each showing
// its monitor's frozen picture and turning a click or a drag into a capture,
// and the session's state they share and its end. The press that starts a
// session is in capture/freeze.h, the warm-up before the first press in
// capture/warm_up.h.
#pragma once
#include <QImage>
#include <QPointer>
#include <QWindow>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"
#include "capture/selection.h"
#include "services/targets.h"

namespace output {
struct Capture;
}

namespace overlay {

using Clock = std::chrono::steady_clock;
using Targets = std::shared_ptr<const std::vector<targets::WindowTarget>>;

// The target under the pointer, in global pixels, clipped to the monitor.
struct Hovered {
  std::string app;  // "Desktop" when no window is under the point
  std::string title;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Hovered&) const = default;
};

// What a click or a drag chose: a rectangle of the frozen picture.
struct Chosen {
  std::string app;
  std::string title;
  selection::PixelRect rect;
  bool operator==(const Chosen&) const = default;
};

// The first target containing the point, clipped to the monitor; the whole
// monitor as "Desktop" when there is none or it clips to nothing.
Hovered target_at(const std::vector<targets::WindowTarget>& targets, const selection::Frame& frame, int32_t x,
                  int32_t y);
// A click at a view point: the window under it, or the whole monitor.
std::optional<Chosen> click_at(const std::vector<targets::WindowTarget>& targets, const selection::Frame& frame,
                               selection::Point p);
// A finished drag: none when either side is under 3 pixels; named after the
// target under the rectangle's centre.
std::optional<Chosen> drag_to(const std::vector<targets::WindowTarget>& targets, const selection::Frame& frame,
                              const selection::Drag& drag);
// "1280 × 720".
std::string size_label(uint32_t width, uint32_t height);

struct Highlight;

class Overlay : public QWidget {
 public:
  explicit Overlay(targets::Monitor monitor);

  void present(capture::MonitorFrame frame, Targets targets, Clock::time_point started);
  void clear();
  // Takes the frame without showing the window.
  void load(capture::MonitorFrame frame, Targets targets, Clock::time_point started);
  // Maps the window with the frame undimmed, taking neither clicks nor the
  // focus, until clear(): warm-up.
  void rehearse(capture::MonitorFrame frame);
  bool rehearsed() const { return rehearsal_ == Rehearsal::Painted; }
  bool rehearsing() const { return rehearsal_ != Rehearsal::None; }
  Hovered target_at(int32_t x, int32_t y) const;
  void update_hover(selection::Point p);

  const targets::Monitor& monitor() const { return monitor_; }
  const std::optional<Hovered>& hovered() const { return hovered_; }

  // Where a finished selection goes; delivery unless a test puts its own here.
  static std::function<void(output::Capture)>& sink();

 protected:
  void paintEvent(QPaintEvent*) override;
  QPaintEngine* paintEngine() const override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void closeEvent(QCloseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct Pressed {
    selection::Point at;
  };
  selection::Frame frame() const;
  selection::Point view_point(const QMouseEvent* e) const;
  void selection_made(const Chosen& chosen);
  void became_visible();
  QRegion drag_damage(const selection::Drag& before, const selection::Drag& after) const;
  void watch_focus();
  void watch_window_points();
  void end_rehearsal();
  bool can_draw_natively() const;
  std::optional<Highlight> highlighted() const;
  void paint_natively(const QRegion& damage, const std::optional<Highlight>& lit);

  std::optional<Hovered> hovered_;
  Targets targets_;
  QImage image_;
  uint32_t image_width_ = 0, image_height_ = 0;
  // The frame as the X server's pixmap over the capture buffer: the window is
  // drawn from it by the server, with no window store of the frame's size.
  uint32_t pixmap_ = 0;
  uint8_t pixmap_depth_ = 0;
  bool native_ = false;
  std::variant<std::monostate, Pressed, selection::Drag> drag_;
  targets::Monitor monitor_;
  std::optional<Clock::time_point> started_;
  QPointer<QWindow> watched_;            // the window whose mouse events give exact points
  std::optional<QPointF> window_point_;  // the point of the window's latest mouse event
  bool waiting_for_paint_ = false;
  int refocused_ = 0;  // times this session took the focus back
  enum class Rehearsal { None, Waiting, Painted } rehearsal_ = Rehearsal::None;
};

struct OverlaySession {
  std::vector<std::pair<QPointer<Overlay>, targets::Monitor>> windows;
  std::optional<Clock::time_point> started;  // set until the first overlay is visible
  int64_t active_app = 0;                    // pid of the app whose window was active, 0 for none
  bool active = false;
};

OverlaySession& session();

// Ends the running session after the current event.
void end_session();
// Ends it at once: the overlays leave the screen, the focus goes back to the
// app whose window was active, and a held toast comes up.
void end_session_now();

// The corner cards stand above the capture; start-up installs what a session
// asks of them.
struct Hooks {
  // Hides both cards before the freeze; true when one was up, so the screen
  // needs a moment to lose it.
  std::function<bool()> hide_for_capture;
  // Presents the toast held back while the session ran, if there is one.
  std::function<void()> present_held_toast;
};
void set_hooks(Hooks hooks);
// What the hooks do; nothing where none is installed.
bool hide_cards_for_capture();
void present_held_toast();

// Makes the session hold exactly one overlay window per monitor.
void ensure_overlays(const std::vector<targets::Monitor>& monitors);

// Waits at most `limit` for the crops still running on workers (quitting).
void wait_for_crops(std::chrono::milliseconds limit);

// The longest time one step of the warm-up held the UI thread, and which
// step it was: the warm-up is made of short steps so that a press at any
// moment waits little, and its log line says whether that holds.
struct WarmSteps {
  Clock::duration longest{};
  const char* name = "none";
};

WarmSteps& warm_steps();

// Counts the time from its making to its end as a step of the warm-up on
// the UI thread.
struct WarmStep {
  const char* name;
  Clock::time_point started = Clock::now();
  explicit WarmStep(const char* step) : name(step) {}
  WarmStep(const WarmStep&) = delete;
  WarmStep& operator=(const WarmStep&) = delete;
  ~WarmStep() {
    const auto took = Clock::now() - started;
    if (took > warm_steps().longest) warm_steps() = {took, name};
  }
};

// The label's font loaded and its glyphs drawn once, off screen.
void draw_label_once();

}  // namespace overlay
