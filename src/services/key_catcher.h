// The recorder's hold on the main window's keys: the combination of a key
// event (modifiers through the registry's masks, so it stands above the
// hotkey), repeats told apart, and the catcher active while a recording runs.
#pragma once
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>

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

// While started, takes every key event meant for a widget of `window` (Tab
// and shortcuts included) and hands the presses that record something to
// `on_press`; modifier keys alone and repeats are swallowed.
class Catcher : public QObject {
 public:
  Catcher(QWidget* window, std::function<void(const KeyPress&)> on_press, QObject* parent = nullptr);
  ~Catcher() override;
  void start();
  void stop();
  bool active() const { return active_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  std::function<void(const KeyPress&)> on_press_;
  RepeatFilter repeats_;
  bool active_ = false;
};

}  // namespace recorder
