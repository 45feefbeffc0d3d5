// The global hotkey: its text form, the registration with the X server's key
// grabs, the presses, the retry while another program holds it, and the
// shortcut in words.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/global.h"
#include "services/hotkey_text.h"

namespace hotkey {

// A hotkey as registered with the registry.
struct Registration {
  Hotkey hotkey;
  uint64_t id = 0;
  bool operator==(const Registration&) const = default;
};

// Why the registry refused a hotkey.
struct Refusal {
  bool taken = false;  // another program holds the combination
  std::string message;
};

// The global hotkey registry. `register_` and `unregister` run on the UI
// thread; presses arrive through the `on_press` given when it was made.
struct Registry {
  std::function<std::expected<Registration, Refusal>(const Hotkey&)> register_;
  std::function<void(const Registration&)> unregister;
  // The hotkey modifier bits (CTRL, ALT, ...) of an X key event's state, by
  // the masks the registry grabs with; empty for a registry without them.
  std::function<uint8_t(uint16_t state)> modifiers_of;
  // Set by install: called on the UI thread when the registry lost a
  // registration (a keyboard change moved it onto a combination another
  // program holds).
  std::function<void(const Registration&)> on_lost;
};

struct Active {
  std::string text;                   // the hotkey text in use
  std::shared_ptr<Registry> manager;  // made once at install
  std::optional<Registration> registered;
  bool suspended = false;  // while the settings page records a new shortcut
};
// The hotkey in use, a UI global.
base::Global<Active>& global();

// Sets everything up at start-up: the default is used when `text` does not
// parse; a shortcut held by another program is retried every 3 s. Fails only
// when the registry cannot be made (no X11 connection).
base::Status install(std::string text);
// Registers Active::text; true when it is registered.
bool register_current();
// Switches to `text` and saves it; the message for the user on failure.
std::optional<std::string> change(const std::string& text);
// Refuses `text` without trying to register it: its press went to another
// program's grab, so it is taken even where a registration would succeed
// right now (a window manager lets its keys go for a moment after running a
// binding). The old hotkey stays; the message for the user.
std::string refuse_taken(const std::string& text);
// Unregisters for the time of a recording.
void suspend();
// Hands the tray item's tooltip the shortcut and its state.
void update_tooltip();
// The tooltip text for a state.
std::string tooltip(std::string_view text, bool registered, bool suspended);

// What a press starts (a capture session) and where the tooltip goes (the
// tray item): both live on higher floors, so start-up installs them.
struct Hooks {
  std::function<void()> start_capture;
  std::function<void(std::string_view tooltip)> set_tooltip;
};
void set_hooks(Hooks hooks);

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("hotkey-suspend", "hotkey-cancel", "hotkey-change").
void register_test_commands();
#endif

// The seams other modules' tests use.
namespace testing {
// The registry install() makes instead of the X11 one (empty: the X11 one).
using RegistryMaker = std::function<base::Result<std::shared_ptr<Registry>>(std::function<void()> on_press)>;
void set_registry_maker(RegistryMaker maker);
// What a press runs instead of starting a capture (empty: capture).
void set_press_target(std::function<void()> target);
}  // namespace testing

namespace imp {
// Makes the X11 registry on Qt's own connection; fails off X11.
base::Result<std::shared_ptr<Registry>> x11_registry(std::function<void()> on_press);
// The retry period (3 s); tests shorten it.
void set_retry_ms(int ms);
}  // namespace imp

}  // namespace hotkey
