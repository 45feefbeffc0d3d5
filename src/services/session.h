// The app's place in the desktop session: starting at login (an XDG
// autostart entry, and the state the settings page shows of it) and the
// desktop's own screenshot keys, which a hotkey would clash with, with the
// desktop's keyboard settings where they are changed.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace session {

// Starting at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/quarlox.desktop.
bool starts_at_login();
base::Status set_start_at_login(bool on);
// The entry's path; none without a home or config folder.
std::optional<std::string> autostart_entry_path();
// The program the entry starts, in double quotes; none without a readable entry.
std::optional<std::string> autostart_entry_command();
// The entry's text for `program`; an error when the path cannot be written into one.
base::Result<std::string> autostart_entry(std::string_view program);
// The program of an entry's Exec line, unquoted and unescaped.
std::optional<std::string> exec_program(std::string_view entry);

// The start-at-login state.
struct Autostart {
  enum class Kind { Off, ThisApp, Other } kind = Kind::Off;
  std::string program;  // for Other: the program the entry names, without quotes
  bool operator==(const Autostart&) const = default;
};

// The state for an entry's command (none when there is no entry) and the
// running executable's path.
Autostart autostart_from(const std::optional<std::string>& command, std::string_view executable);
// The start-at-login state of this program.
Autostart autostart();

// Whether one of the desktop's own screenshot keys is the same combination
// as `hotkey` (read from gsettings; none without such a desktop). The last
// answer is kept for 2 s for the same text.
bool system_takes_hotkey(const std::string& hotkey);
// The same against a list of desktop accelerators ("<Shift>Print").
bool takes_hotkey(std::string_view hotkey, const std::vector<std::string>& accelerators);
// The screenshot keys in `gsettings list-recursively` output.
std::vector<std::string> screenshot_accelerators(std::string_view gsettings_output);
// The cached answer of system_takes_hotkey, with the clock given.
struct TakesCache {
  std::string text;
  std::chrono::steady_clock::time_point at;
  bool answer = false;
  bool filled = false;
  // The cached answer when it is for `text` and younger than 2 s (whole seconds).
  std::optional<bool> lookup(std::string_view text, std::chrono::steady_clock::time_point now) const;
};

// Opens the desktop's keyboard settings, or logs that there are none.
void open_keyboard_shortcuts();

#ifdef QUARLOX_TEST_BUILD
// "login-item", "autostart", "system-takes" and "keyboard-shortcuts".
void register_test_commands();
#endif

}  // namespace session
