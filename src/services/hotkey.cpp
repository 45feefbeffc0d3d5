#include "services/hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "services/x11.h"
#include "services/log.h"
#include "services/recorder.h"
#include "services/settings.h"
#include "base/channel.h"
#include "base/text.h"
#include "base/ui.h"
#ifdef QUARLOX_TEST_BUILD
#include "services/instance.h"
#endif

// <xcb/xkb.h> does not compile as C++ (a member is named "explicit"): the
// two names needed from it are declared here.
extern "C" xcb_extension_t xcb_xkb_id;

namespace hotkey {

namespace {

constexpr uint8_t XKB_NEW_KEYBOARD_NOTIFY = 0, XKB_MAP_NOTIFY = 1;

}  // namespace

std::string tooltip(std::string_view text, bool registered, bool suspended) {
  const std::string words = pretty(text);
  return registered || suspended ? fmt::format("Quarlox: {}", words)
                                 : fmt::format("Quarlox: {} is taken by another app", words);
}

// ---- the registry on X11 ------------------------------------------------

namespace imp {

using testing::RegistryMaker;

namespace {

constexpr xcb_keysym_t XK_Num_Lock = 0xff7f, XK_Scroll_Lock = 0xff14, XK_Alt_L = 0xffe9, XK_Alt_R = 0xffea,
                       XK_Super_L = 0xffeb, XK_Super_R = 0xffec;
constexpr uint8_t BAD_ACCESS = 10;
// A press this long after the last one of a key still held counts as new:
// auto-repeat sends presses tens of milliseconds apart, so a gap this long
// means the release was lost.
constexpr uint32_t REPEAT_GAP_MS = 1000;

// The modifier masks the server gives the words and the lock keys.
struct Masks {
  uint16_t alt = XCB_MOD_MASK_1;
  uint16_t super = XCB_MOD_MASK_4;
  uint16_t num_lock = XCB_MOD_MASK_2;
  uint16_t scroll_lock = 0;
  uint16_t locks() const { return XCB_MOD_MASK_LOCK | num_lock | scroll_lock; }
};

struct Grab {
  Registration registration;
  uint8_t keycode = 0;
  uint16_t modifiers = 0;  // without the lock modifiers
};

// Passive key grabs on the root window through Qt's own connection, and the
// native event filter that turns the grabbed presses into calls of on_press.
class X11Keys : public QAbstractNativeEventFilter {
 public:
  X11Keys(xcb_connection_t* c, std::function<void()> on_press) : c_(c), on_press_(std::move(on_press)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    if (const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c_, &xcb_xkb_id); xkb && xkb->present)
      xkb_event_ = xkb->first_event;
    read_masks();
  }
  ~X11Keys() override {
    for (const Grab& g : grabs_) ungrab(g);
    xcb_flush(c_);
  }

  std::expected<Registration, Refusal> register_(const Hotkey& hk) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const unsigned keycode = hk.evdev + 8u;
    if (keycode < setup->min_keycode || keycode > setup->max_keycode)
      return std::unexpected(Refusal{false, fmt::format("the keyboard has no key {}", hk.code)});
    Grab g;
    g.registration = Registration{hk, ++next_id_};
    g.keycode = static_cast<uint8_t>(keycode);
    g.modifiers = x_modifiers(hk.modifiers);
    if (auto refused = grab(g)) return std::unexpected(*refused);
    grabs_.push_back(g);
    return g.registration;
  }

  uint8_t modifiers_of(uint16_t state) const {
    uint8_t bits = 0;
    if (state & XCB_MOD_MASK_CONTROL) bits |= CTRL;
    if (state & XCB_MOD_MASK_SHIFT) bits |= SHIFT;
    if (state & masks_.alt) bits |= ALT;
    if (state & masks_.super) bits |= SUPER;
    return bits;
  }

  void unregister(const Registration& r) {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.registration.id == r.id; });
    if (it == grabs_.end()) return;
    ungrab(*it);
    xcb_flush(c_);
    grabs_.erase(it);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = ev->response_type & 0x7f;
    if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
      // Every key counts for telling repeats apart (a window of ours may
      // hold the keyboard when a key goes up); only the root's are ours.
      const bool ours = kind == XCB_KEY_PRESS ? pressed(*key) : released(*key);
      return ours && key->event == root_;
    }
    if (kind == XCB_MAPPING_NOTIFY) {
      auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
      if (m->request != XCB_MAPPING_POINTER) regrab_soon();
      return false;
    }
    if (xkb_event_ && kind == xkb_event_) {
      const uint8_t xkb_type = reinterpret_cast<uint8_t*>(ev)[1];
      if (xkb_type == XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XKB_MAP_NOTIFY) regrab_soon();
    }
    return false;
  }

 private:
  uint16_t x_modifiers(uint8_t bits) const {
    uint16_t m = 0;
    if (bits & CTRL) m |= XCB_MOD_MASK_CONTROL;
    if (bits & SHIFT) m |= XCB_MOD_MASK_SHIFT;
    if (bits & ALT) m |= masks_.alt;
    if (bits & SUPER) m |= masks_.super;
    return m;
  }

  // Every combination of the lock modifiers, each mask once.
  std::vector<uint16_t> lock_variants() const { return lock_variants(masks_); }
  static std::vector<uint16_t> lock_variants(const Masks& masks) {
    std::vector<uint16_t> out;
    const uint16_t locks[] = {XCB_MOD_MASK_LOCK, masks.num_lock, masks.scroll_lock};
    for (unsigned set = 0; set < 8; ++set) {
      uint16_t m = 0;
      for (unsigned i = 0; i < 3; ++i)
        if (set & (1u << i)) m |= locks[i];
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
    return out;
  }

  // Grabs every lock variant; when one is refused, lets go of the others.
  std::optional<Refusal> grab(const Grab& g) {
    const auto variants = lock_variants();
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t lock : variants)
      cookies.push_back(
          xcb_grab_key_checked(c_, 0, root_, g.modifiers | lock, g.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<Refusal> refused;
    std::vector<uint16_t> taken;
    for (size_t i = 0; i < cookies.size(); ++i) {
      const auto e = x11::reply(xcb_request_check(c_, cookies[i]));
      if (!e) {
        taken.push_back(variants[i]);
        continue;
      }
      if (!refused || e->error_code == BAD_ACCESS)
        refused = e->error_code == BAD_ACCESS
                      ? Refusal{true, "another program holds this key combination"}
                      : Refusal{false, fmt::format("the X server refused the key grab (error {})", e->error_code)};
    }
    if (refused) {
      for (uint16_t lock : taken) xcb_ungrab_key(c_, g.keycode, root_, g.modifiers | lock);
    }
    xcb_flush(c_);
    return refused;
  }

  void ungrab(const Grab& g) {
    for (uint16_t lock : lock_variants()) xcb_ungrab_key(c_, g.keycode, root_, g.modifiers | lock);
  }

  bool matches(const xcb_key_press_event_t& key) const {
    const uint16_t state = key.state & 0xff & ~masks_.locks();
    return std::any_of(grabs_.begin(), grabs_.end(),
                       [&](const Grab& g) { return g.keycode == key.detail && g.modifiers == state; });
  }

  bool pressed(const xcb_key_press_event_t& key) {
    const bool ours = matches(key);
    // Auto-repeat shows as a release and a press with the same time stamp,
    // or (with detectable auto-repeat) as presses while the key is down.
    const bool repeat = key.detail == down_key_ &&
                        ((!down_ && key.time == released_at_) || (down_ && key.time - pressed_at_ < REPEAT_GAP_MS));
    down_key_ = key.detail;
    down_ = true;
    pressed_at_ = key.time;
    if (!ours || key.event != root_) return ours;
    if (!repeat) on_press_();
    return true;
  }

  bool released(const xcb_key_press_event_t& key) {
    if (key.detail == down_key_) {
      down_ = false;
      released_at_ = key.time;
    }
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.keycode == key.detail; });
  }

  void read_masks() {
    masks_ = Masks{};
    bool alt_found = false, super_found = false, num_found = false;
    masks_.scroll_lock = 0;
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c_);
    const auto map = x11::reply(xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    if (syms && map) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
      const int per = map->keycodes_per_modifier;
      for (int mod = 3; mod < 8; ++mod) {  // Mod1 .. Mod5
        for (int k = 0; k < per; ++k) {
          const xcb_keycode_t code = codes[mod * per + k];
          if (!code) continue;
          for (int col = 0; col < 4; ++col) {
            const xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms, code, col);
            const uint16_t mask = static_cast<uint16_t>(1u << mod);
            if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt_found) masks_.alt = mask, alt_found = true;
            if ((sym == XK_Super_L || sym == XK_Super_R) && !super_found) masks_.super = mask, super_found = true;
            if (sym == XK_Num_Lock && !num_found) masks_.num_lock = mask, num_found = true;
            if (sym == XK_Scroll_Lock && !masks_.scroll_lock) masks_.scroll_lock = mask;
          }
        }
      }
    }
    if (syms) xcb_key_symbols_free(syms);
  }

  // A keyboard-mapping change may move the modifiers: grab again what moved.
  // A combination that did not move keeps its grab (the server also reports a
  // switch between keyboards, which moves nothing, and a press must not fall
  // into a gap between letting go and grabbing again); one that moved is
  // grabbed anew before the old one is let go. A combination another client
  // holds now is given up and reported lost, so the retry takes it when free.
  void regrab_soon() {
    if (regrab_posted_) return;
    regrab_posted_ = true;
    QTimer::singleShot(0, qApp, [this, alive = alive_] {
      if (!*alive) return;
      regrab_posted_ = false;
      const Masks old = masks_;
      read_masks();
      std::vector<Registration> lost;
      for (auto it = grabs_.begin(); it != grabs_.end();) {
        Grab next = *it;
        next.modifiers = x_modifiers(it->registration.hotkey.modifiers);
        if (next.modifiers == it->modifiers && lock_variants(old) == lock_variants()) {
          ++it;
          continue;
        }
        const auto refused = grab(next);
        std::vector<uint16_t> kept;
        if (!refused)
          for (uint16_t lock : lock_variants()) kept.push_back(next.modifiers | lock);
        for (uint16_t lock : lock_variants(old)) {
          const uint16_t combo = it->modifiers | lock;
          if (std::find(kept.begin(), kept.end(), combo) == kept.end()) xcb_ungrab_key(c_, it->keycode, root_, combo);
        }
        xcb_flush(c_);
        const uint8_t bits = next.registration.hotkey.modifiers;
        const recorder::KeyPress held{(bits & CTRL) != 0, (bits & ALT) != 0, (bits & SHIFT) != 0, (bits & SUPER) != 0,
                                      next.registration.hotkey.code};
        if (!refused) {
          paths::log(fmt::format("hotkey {} grabbed again after a keyboard change", pretty(held.spec())));
          *it++ = next;
          continue;
        }
        paths::log(fmt::format("hotkey {} could not be taken again after a keyboard change: {}", pretty(held.spec()),
                               refused->message));
        lost.push_back(it->registration);
        it = grabs_.erase(it);
      }
      for (const Registration& r : lost)
        if (on_lost) on_lost(r);
    });
  }

 public:
  std::function<void(const Registration&)> on_lost;

 public:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  xcb_connection_t* c_;
  std::function<void()> on_press_;
  xcb_window_t root_ = 0;
  uint8_t xkb_event_ = 0;
  Masks masks_;
  std::vector<Grab> grabs_;
  uint64_t next_id_ = 0;
  bool regrab_posted_ = false;
  xcb_keycode_t down_key_ = 0;
  bool down_ = false;
  xcb_timestamp_t pressed_at_ = 0;
  xcb_timestamp_t released_at_ = 0;
};

RegistryMaker& maker() {
  static RegistryMaker m;
  return m;
}

int retry_ms = 3000;

}  // namespace

base::Result<std::shared_ptr<Registry>> x11_registry(std::function<void()> on_press) {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  xcb_connection_t* c = x11::connection();
  if (!c)
    return base::fail(fmt::format("there is no X11 connection to grab keys on (the Qt platform is {})",
                                  gui ? QGuiApplication::platformName().toStdString() : "none"));
  auto keys = std::make_shared<X11Keys>(c, std::move(on_press));
  QCoreApplication::instance()->installNativeEventFilter(keys.get());
  auto registry = std::make_shared<Registry>();
  registry->register_ = [keys](const Hotkey& hk) { return keys->register_(hk); };
  registry->unregister = [keys](const Registration& r) { keys->unregister(r); };
  registry->modifiers_of = [keys](uint16_t state) { return keys->modifiers_of(state); };
  keys->on_lost = [weak = std::weak_ptr<Registry>(registry)](const Registration& r) {
    if (auto reg = weak.lock(); reg && reg->on_lost) reg->on_lost(r);
  };
  return registry;
}

void set_retry_ms(int ms) { retry_ms = ms; }

namespace {
std::function<void()> press_target;
}

Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

// One press: test builds note it in the log so that presses can be counted
// apart from what the capture makes of them.
void pressed() {
#ifdef QUARLOX_TEST_BUILD
  paths::log("hotkey pressed");
#endif
  if (press_target) press_target();
  else if (hooks().start_capture) hooks().start_capture();
}

}  // namespace imp

void testing::set_registry_maker(RegistryMaker m) { imp::maker() = std::move(m); }
void testing::set_press_target(std::function<void()> target) { imp::press_target = std::move(target); }

// ---- the hotkey in use --------------------------------------------------

namespace {

struct Press {};

// Lives as long as the installed hotkey: the press channel's receiver and
// the retry timer hang off it.
QObject* context = nullptr;
base::Sender<Press> presses;
QPointer<QTimer> retry;

// The retry runs only while the hotkey is neither registered nor suspended,
// so an app whose hotkey is in place never wakes for it.
void run_retry_while_needed() {
  if (!retry) return;
  const Active& a = global().get();
  const bool needed = !a.registered && !a.suspended;
  if (needed && !retry->isActive()) retry->start();
  if (!needed) retry->stop();
}

}  // namespace

base::Status install(std::string text) {
  // A text that does not parse is replaced by the default before anything is grabbed.
  if (auto parsed = parse(text); !parsed) {
    paths::log(fmt::format("hotkey {} is not valid, using the default", text));
    text = std::string(DEFAULT);
  }
  // A fresh context for the press channel and the retry timer, and the
  // registry that grabs the keys.
  delete context;  // a second install (tests) replaces the first
  context = new QObject(QCoreApplication::instance());
  // Each press runs the capture in its own step of the event loop.
  presses = base::channel<Press>(context, [](Press) { base::post_ui([] { imp::pressed(); }); });
  auto on_press = [sender = presses] { (void)sender.send(Press{}); };
  auto made = imp::maker() ? imp::maker()(on_press) : imp::x11_registry(on_press);
  if (!made) {
    delete context;
    context = nullptr;
    presses = {};
    return made.error();
  }
  // A registration the registry lost is the "taken" state: none registered,
  // the tooltip says so, and the retry below takes it back once it is free.
  (*made)->on_lost = [](const Registration& r) {
    if (global()->registered != r) return;
    global().update([](Active& a) { a.registered.reset(); });
    update_tooltip();
    paths::log(fmt::format("hotkey {} unavailable, another app holds it", pretty(global()->text)));
  };
  // The hotkey in use, not yet registered and not suspended.
  global().set(Active{text, *made, std::nullopt, false});
  // A hotkey another app holds is logged; the retry below takes it once free.
  if (!register_current()) paths::log(fmt::format("hotkey {} unavailable, another app holds it", pretty(text)));
  // Every few seconds, while the hotkey is neither registered nor suspended,
  // registering is tried again; the timer stops whenever it is not needed.
  retry = new QTimer(context);
  retry->setInterval(imp::retry_ms);
  QObject::connect(retry, &QTimer::timeout, context, [] {
    const Active& a = global().get();
    if (!a.registered && !a.suspended && register_current())
      paths::log(fmt::format("hotkey {} is free now", pretty(global()->text)));
    run_retry_while_needed();
  });
  static const bool follows = (global().subscribe([](const Active&) { run_retry_while_needed(); }), true);
  (void)follows;
  run_retry_while_needed();
  return base::ok();
}

bool register_current() {
  Active& a = global().quiet();
  const bool was = a.registered.has_value();
  a.registered.reset();
  if (auto parsed = parse(a.text); parsed && a.manager) {
    if (auto r = a.manager->register_(*parsed)) a.registered = *r;
  }
  const bool registered = a.registered.has_value();
  if (registered || was) global().notify();  // a failed retry changes nothing
  update_tooltip();
  run_retry_while_needed();  // also after a quiet change of `suspended`
  return registered;
}

namespace {

std::string taken_message(const std::string& text) {
  return fmt::format("{} is taken by another app or by the system", pretty(text));
}

// A change that did not happen: logged, and the old hotkey back in force.
std::string refuse(const std::string& text, std::string message) {
  paths::log(fmt::format("could not set hotkey {}: {}", text, message));
  global().quiet().suspended = false;
  register_current();
  return message;
}

}  // namespace

std::string refuse_taken(const std::string& text) { return refuse(text, taken_message(text)); }

std::optional<std::string> change(const std::string& text) {
  std::optional<std::string> message;
  std::optional<Registration> registration;
  if (auto parsed = parse(text); !parsed) {
    message = fmt::format("{:#}", parsed.error());
  } else if (!global()->manager) {
    message = std::string("the hotkey is not set up");
  } else if (auto r = global()->manager->register_(*parsed); !r) {
    message = r.error().taken ? taken_message(text) : r.error().message;
  } else {
    registration = *r;
  }
  if (message) return refuse(text, std::move(*message));
  global().update([&](Active& a) {
    a.text = text;
    a.registered = registration;
    a.suspended = false;
  });
  update_tooltip();
  paths::log(fmt::format("hotkey set to {}", text));
  if (!settings::update([&](settings::Settings& s) { s.hotkey = text; }))
    return std::string("It works for now, but it could not be saved");
  return std::nullopt;
}

void suspend() {
  std::optional<Registration> was;
  global().update([&](Active& a) {
    a.suspended = true;
    was = std::exchange(a.registered, std::nullopt);
  });
  if (was && global()->manager) global()->manager->unregister(*was);
}

void set_hooks(Hooks h) { imp::hooks() = std::move(h); }

void update_tooltip() {
  const Active& a = global().get();
  if (imp::hooks().set_tooltip) imp::hooks().set_tooltip(tooltip(a.text, a.registered.has_value(), a.suspended));
}

base::Global<Active>& global() {
  static base::Global<Active> g;
  return g;
}

}  // namespace hotkey

#ifdef QUARLOX_TEST_BUILD
// Test builds drive the settings page's calls from the local socket.

namespace hotkey {
void register_test_commands() {
  instance::register_test_command("hotkey-suspend", [](const std::string&) { suspend(); });
  instance::register_test_command("hotkey-cancel", [](const std::string&) {
    global().quiet().suspended = false;
    paths::log(fmt::format("hotkey registered again: {}", register_current()));
  });
  instance::register_test_command("hotkey-change", [](const std::string& text) {
    auto message = change(text);
    paths::log(fmt::format("hotkey change answered: {}", message.value_or("ok")));
  });
}
}  // namespace hotkey
#endif
