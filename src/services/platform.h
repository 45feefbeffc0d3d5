// Handing things to the desktop: opening a capture with its default program,
// showing it in the file manager, opening a web link and the critical alert.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Only plain "https://" links with a host and no white space, control
// characters or double quotes.
bool is_web_link(std::string_view text);
// An absolute path to an existing regular file ending in .png, .jpg or
// .jpeg (any ASCII case) without double quotes.
bool is_local_image(const std::string& path);

// The file:// address of an absolute path, every byte that needs it
// percent-encoded (also bytes that are not UTF-8).
std::string file_uri(std::string_view path);

// Open a local picture with its default program / show it in the file
// manager; anything else is logged and dropped.
void open_capture(const std::string& path);
void show_in_folder(const std::string& path);
// Opens an https link in the default browser; anything else is logged and dropped.
void open_link(const std::string& text);

// Logs `message`, then shows it in a critical dialog titled "Quarlox" from a
// separate process; returns at once. Callable from any thread.
void alert(const std::string& message);

// Whether a session bus is there to talk to: its address is set or the user
// bus socket exists. Without one, connecting would make libdbus start a bus
// of its own for the X display.
bool has_session_bus();
// When there is no session bus, sets one up that connects to nothing, before
// anything asks for it: otherwise Qt's accessibility bridge and the tray's
// look for a StatusNotifier host autolaunch a bus daemon through dbus-launch,
// which outlives the app. Its own helpers inherit it and start none either;
// the programs it opens for the user get the environment as it was.
// has_session_bus() still answers false.
void forgo_autolaunched_bus();

#ifdef QUARLOX_TEST_BUILD
// Test builds: the commands of this module on the local socket ("open-capture", "show-in-folder", "open-link").
void register_test_commands();
#endif

}  // namespace platform

namespace platform::imp {

// The unchecked steps behind the calls above: "xdg-open" with one argument,
// and the file manager's ShowItems over D-Bus, else the folder opened.
void open_externally(const std::string& path_or_link);
void show_in_folder(const std::string& path);

}  // namespace platform::imp
