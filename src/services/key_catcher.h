// The recorder's hold on the main window's keys: the combination of a key
// event (modifiers through the registry's masks, so it stands above the
// hotkey), repeats told apart, and the catcher active while a recording runs.
#pragma once
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "services/recorder.h"

class QKeyEvent;
class QWidget;

namespace recorder {

// The combination of a key event: modifiers from its X state through the
// registry's masks (Qt's modifiers for a synthetic event).
KeyPress press_of(const QKeyEvent& event);

// Tells automatic repeats of a held key apart: X sends a release and a press
// with the same time stamp for each repeat.
class RepeatFilter {
 public:
  bool repeat(const QKeyEvent& press) const;
  void released(const QKeyEvent& release);

 private:
  uint32_t released_scan_ = 0;
  uint64_t released_at_ = 0;
  bool any_release_ = false;
};

// Keys that never reach the window because another program (the window
// manager, say) holds them: while started, XInput2's raw key events on the
// root tell which keys go down, and the focus leaving for a keyboard grab
// while one is down tells that it was taken. When the grab ends `on_taken`
// gets that key with the modifiers held with it; a grab that closes the
// window ends the watch first. Does nothing off X11 or without XInput2.
class GrabWatch {
 public:
  explicit GrabWatch(std::function<void(const KeyPress&)> on_taken);
  ~GrabWatch();
  void start();
  void stop();
  // The key of a grab that has not ended yet, taken out of the watch.
  std::optional<KeyPress> take_grabbed();

 private:
  struct Filter;
  std::unique_ptr<Filter> filter_;
};

// While started, takes every key event meant for a widget of `window` (Tab
// and shortcuts included) and hands the presses that record something to
// `on_press`, also those that another program's grab kept from the window
// (once the grab ends); modifier keys alone and repeats are swallowed.
class Catcher : public QObject {
 public:
  Catcher(QWidget* window, std::function<void(const KeyPress&)> on_press, QObject* parent = nullptr);
  ~Catcher() override;
  void start();
  void stop();
  bool active() const { return active_; }
  // A key another program's grab holds right now, for a caller that cannot
  // wait for the grab's end (the window is losing its activation).
  std::optional<KeyPress> take_grabbed() { return taken_.take_grabbed(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  std::function<void(const KeyPress&)> on_press_;
  RepeatFilter repeats_;
  GrabWatch taken_;
  bool active_ = false;
};

}  // namespace recorder
