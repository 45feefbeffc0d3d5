/*
 * Takes the keys of one window while a recording runs and turns them into combinations for a
 * handler. Keys arrive by two routes: an application-wide Qt event filter sees those that reach
 * the window, and a native filter infers those taken by another program's grab from raw key events
 * and focus changes. Both report to the same handler, which may stop the catcher and is therefore
 * called through a copy. Starting and stopping switch both routes together, and take_grabbed has
 * to come before stop, which forgets the key.
 */
#include "services/key_catcher.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <set>
#include <utility>
#include <utility>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "services/hotkey.h"
#include "services/x11.h"

namespace recorder {

KeyPress press_of(const QKeyEvent& event) {
  KeyPress p;
  p.code = code_of(event.nativeScanCode(), event.key());
  uint8_t bits = 0;
  if (event.nativeScanCode() != 0) {
    const uint16_t state = static_cast<uint16_t>(event.nativeModifiers());
    const hotkey::Active& a = hotkey::global().get();
    // The registry's masks come first, because which Mod bit means Alt or Super depends on the
    // keyboard map. In the fallback a state of 0x05 gives Control and Shift.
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
  // Only the last release is kept, which is enough because the press of a repeat directly follows
  // its release. Zero scan codes are left out, since they would make unrelated synthetic keys look
  // alike.
  return any_release_ && press.nativeScanCode() != 0 && press.nativeScanCode() == released_scan_ &&
         press.timestamp() == released_at_;
}

void RepeatFilter::released(const QKeyEvent& release) {
  any_release_ = true;
  released_scan_ = release.nativeScanCode();
  released_at_ = release.timestamp();
}

// ---- keys another program holds ------------------------------------------------

namespace {

// The hotkey modifier of a modifier key's evdev code; 0 for other keys.
uint8_t modifier_bit(uint32_t evdev) {
  switch (evdev) {
    case 29:
    case 97: return hotkey::CTRL;
    case 42:
    case 54: return hotkey::SHIFT;
    case 56:
    case 100: return hotkey::ALT;
    case 125:
    case 126: return hotkey::SUPER;
    default: return 0;
  }
}

}  // namespace

struct GrabWatch::Filter : QAbstractNativeEventFilter {
  std::function<void(const KeyPress&)> on_taken;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  uint8_t xinput = 0;               // the extension's major opcode; 0 while not watching
  std::set<uint32_t> held;          // modifier keycodes down
  uint32_t pending = 0;             // the last other key down, until the window gets it
  std::optional<KeyPress> grabbed;  // the key of a grab that has not ended

  // A mask of zero withdraws the selection. The 1 in the header counts 32-bit words, so the mask
  // has to follow the header directly in memory. The flush sends the request now rather than with
  // some later one.
  void select(uint32_t mask) {
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } m{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
    xcb_input_xi_select_events(c, root, 1, &m.head);
    xcb_flush(c);
  }

  // Only observes: every path returns false, so Qt still handles the event. With Super down
  // (keycode 133) and then keycode 33, held is {133} and pending is 33; losing the focus to a grab
  // makes them the grabbed press, and the focus coming back by an ungrab reports it.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (!xinput || type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = ev->response_type & 0x7f;
    if (kind == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      if (ge->extension != xinput) return false;
      if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return false;
      auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
      const bool down = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
      // X keycodes are evdev codes plus 8: left Control is 29 there and 37 here. The set holds
      // left and right keys separately, so releasing one Shift leaves the other counted.
      if (modifier_bit(raw->detail - 8)) {
        if (down) held.insert(raw->detail);
        else held.erase(raw->detail);
      } else if (down) {
        // A repeat must not become pending again after the window got the key, or a later grab
        // would be blamed on it.
        if (!(raw->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT)) pending = raw->detail;
      } else if (raw->detail == pending) {
        pending = 0;
      }
      return false;
    }
    if (kind == XCB_KEY_PRESS) {
      // The window got the key: the catcher judges it.
      if (reinterpret_cast<xcb_key_press_event_t*>(ev)->detail == pending) pending = 0;
      return false;
    }
    if (kind == XCB_FOCUS_IN && grabbed &&
        reinterpret_cast<xcb_focus_in_event_t*>(ev)->mode == XCB_NOTIFY_MODE_UNGRAB) {
      const KeyPress press = *grabbed;
      grabbed.reset();
      // A copy: the handler may stop this watch.
      if (auto handler = on_taken) handler(press);
      return false;
    }
    if (kind == XCB_FOCUS_OUT && pending &&
        reinterpret_cast<xcb_focus_out_event_t*>(ev)->mode == XCB_NOTIFY_MODE_GRAB) {
      KeyPress press;
      press.code = code_of(pending, 0);
      uint8_t bits = 0;
      for (uint32_t k : held) bits |= modifier_bit(k - 8);
      press.ctrl = bits & hotkey::CTRL;
      press.alt = bits & hotkey::ALT;
      press.shift = bits & hotkey::SHIFT;
      press.super = bits & hotkey::SUPER;
      press.held_elsewhere = true;
      pending = 0;
      grabbed = press;
    }
    return false;
  }
};

GrabWatch::GrabWatch(std::function<void(const KeyPress&)> on_taken) : filter_(std::make_unique<Filter>()) {
  filter_->on_taken = std::move(on_taken);
}

GrabWatch::~GrabWatch() { stop(); }

void GrabWatch::start() {
  Filter& f = *filter_;
  if (f.xinput) return;
  f.c = x11::connection();
  if (!f.c) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(f.c, &xcb_input_id);
  if (!ext || !ext->present) return;
  f.root = xcb_setup_roots_iterator(xcb_get_setup(f.c)).data->root;
  // The opcode doubles as the running flag, so it is set only once the connection and the
  // extension are there; until then stop has nothing to undo.
  f.xinput = ext->major_opcode;
  f.held.clear();
  f.pending = 0;
  f.grabbed.reset();
  f.select(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE);
  qApp->installNativeEventFilter(&f);
}

void GrabWatch::stop() {
  Filter& f = *filter_;
  if (!f.xinput) return;
  qApp->removeNativeEventFilter(&f);
  f.select(0);
  f.xinput = 0;
  f.grabbed.reset();
}

// Taking the key out leaves nothing for the ungrab event to report, so the handler does not get it
// a second time.
std::optional<KeyPress> GrabWatch::take_grabbed() { return std::exchange(filter_->grabbed, std::nullopt); }

// ---- the catcher --------------------------------------------------------------

Catcher::Catcher(QWidget* window, std::function<void(const KeyPress&)> on_press, QObject* parent)
    : QObject(parent), window_(window), on_press_(std::move(on_press)), taken_([this](const KeyPress& press) {
        if (auto handler = on_press_) handler(press);
      }) {}

Catcher::~Catcher() { stop(); }

void Catcher::start() {
  if (active_) return;
  active_ = true;
  // Installed on the application, so it sees a key before the widget that has the focus, whichever
  // that is.
  qApp->installEventFilter(this);
  taken_.start();
}

void Catcher::stop() {
  if (!active_) return;
  active_ = false;
  qApp->removeEventFilter(this);
  taken_.stop();
}

bool Catcher::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (!active_ || (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride))
    return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // Other top-level windows, dialogs included, keep their keys. window_ turns null when the window
  // is destroyed, and from then on nothing is taken.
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
