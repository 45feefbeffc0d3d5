// The global hotkey: its text form, the registration and the presses.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/global.h"

namespace hotkey {

inline constexpr std::string_view DEFAULT = "ctrl+alt+KeyW";

// A registered shortcut with the registry.
struct Registration {
  std::string text;
};

struct Active {
  std::string text;
  std::optional<Registration> registered;
  bool suspended = false;
};

// Installs the shortcut `text` (the default when it does not parse); a
// shortcut held by another program is retried every 3 s. Fails only when the
// registry itself cannot be made.
base::Status install(std::string text);

// Display form: "Ctrl + Alt + W".
std::string pretty(std::string_view text);

}  // namespace hotkey

using ActiveHotkey = hotkey::Active;
base::Global<ActiveHotkey>& active_hotkey();
