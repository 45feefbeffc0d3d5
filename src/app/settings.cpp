/*
 * Turns the settings' enums into fixed words and holds the one shared settings record, which
 * update() changes in place before passing it to save().
 */
#include "app/settings.h"

#include "app/paths.h"

const char* glass_key(Glass g) {
  switch (g) {
    case Glass::Subtle: return "subtle";
    case Glass::Strong: return "strong";
    case Glass::Off: return "off";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "off";
}

const char* glass_debug(Glass g) {
  switch (g) {
    case Glass::Subtle: return "Subtle";
    case Glass::Strong: return "Strong";
    case Glass::Off: return "Off";
  }
  return "Off";
}

const char* host_key(HostKind h) {
  switch (h) {
    case HostKind::Imgur: return "imgur";
    case HostKind::Catbox: return "catbox";
    case HostKind::Custom: return "custom";
  }
  return "imgur";
}

base::Global<Settings>& settings_global() {
  // Made on the first call, so code that runs before main() can use it too.
  static base::Global<Settings> g;
  return g;
}

namespace settings {

std::filesystem::path settings_path() { return paths::data_dir() / "settings.json"; }

bool is_first_run() { return !std::filesystem::exists(settings_path()); }

Settings load() { return Settings{}; }

base::Status save(const Settings&) { return base::fail("saving settings is not built yet"); }

base::Status update(const std::function<void(Settings&)>& change) {
  // The shared record changes before the save, so a failed save does not undo the change.
  settings_global().update([&](Settings& s) { change(s); });
  return save(settings_global().get());
}

}  // namespace settings
