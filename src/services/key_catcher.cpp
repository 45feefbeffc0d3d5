#include "services/key_catcher.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "services/hotkey.h"

namespace recorder {

KeyPress press_of(const QKeyEvent& event) {
  KeyPress p;
  p.code = code_of(event.nativeScanCode(), event.key());
  uint8_t bits = 0;
  if (event.nativeScanCode() != 0) {
    const uint16_t state = static_cast<uint16_t>(event.nativeModifiers());
    const ActiveHotkey& a = active_hotkey().get();
    if (a.manager && a.manager->modifiers_of) {
      bits = a.manager->modifiers_of(state);
    } else {  // the usual X masks: Control, Shift, Mod1 for Alt, Mod4 for Super
      if (state & 0x04) bits |= hotkey::CTRL;
      if (state & 0x01) bits |= hotkey::SHIFT;
      if (state & 0x08) bits |= hotkey::ALT;
      if (state & 0x40) bits |= hotkey::SUPER;
    }
  } else {
    const Qt::KeyboardModifiers m = event.modifiers();
    if (m & Qt::ControlModifier) bits |= hotkey::CTRL;
    if (m & Qt::ShiftModifier) bits |= hotkey::SHIFT;
    if (m & Qt::AltModifier) bits |= hotkey::ALT;
    if (m & Qt::MetaModifier) bits |= hotkey::SUPER;
  }
  p.ctrl = bits & hotkey::CTRL;
  p.alt = bits & hotkey::ALT;
  p.shift = bits & hotkey::SHIFT;
  p.super = bits & hotkey::SUPER;
  return p;
}

// ---- repeats ------------------------------------------------------------------

bool RepeatFilter::repeat(const QKeyEvent& press) const {
  if (press.isAutoRepeat()) return true;
  return any_release_ && press.nativeScanCode() != 0 && press.nativeScanCode() == released_scan_ &&
         press.timestamp() == released_at_;
}

void RepeatFilter::released(const QKeyEvent& release) {
  any_release_ = true;
  released_scan_ = release.nativeScanCode();
  released_at_ = release.timestamp();
}

// ---- the catcher --------------------------------------------------------------

Catcher::Catcher(QWidget* window, std::function<void(const KeyPress&)> on_press, QObject* parent)
    : QObject(parent), window_(window), on_press_(std::move(on_press)) {}

Catcher::~Catcher() { stop(); }

void Catcher::start() {
  if (active_) return;
  active_ = true;
  qApp->installEventFilter(this);
}

void Catcher::stop() {
  if (!active_) return;
  active_ = false;
  qApp->removeEventFilter(this);
}

bool Catcher::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (!active_ || (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride))
    return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !window_ || widget->window() != window_) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (type == QEvent::ShortcutOverride) {
    // Accepted, no shortcut of the window acts on it: the key comes as a press.
    event->accept();
    return true;
  }
  if (type == QEvent::KeyRelease) {
    repeats_.released(*key);
    return true;
  }
  if (repeats_.repeat(*key) || is_modifier_key(key->nativeScanCode(), key->key())) return true;
  const KeyPress press = press_of(*key);
  // A copy: the handler may end the recording and with it this catcher's use.
  auto handler = on_press_;
  if (handler) handler(press);
  return true;
}

}  // namespace recorder
