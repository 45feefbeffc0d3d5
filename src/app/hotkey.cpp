#include "app/hotkey.h"

namespace hotkey {

// The registry is not built yet: nothing is registered, which start-up
// treats as a shortcut that is not active.
base::Status install(std::string text) {
  active_hotkey().update([&](Active& a) { a.text = std::move(text); });
  return base::ok();
}

std::string pretty(std::string_view text) { return std::string(text); }

}  // namespace hotkey

base::Global<ActiveHotkey>& active_hotkey() {
  static base::Global<ActiveHotkey> g;
  return g;
}
