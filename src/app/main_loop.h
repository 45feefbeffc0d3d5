// The process itself: command line, start-up order, the keep-alive window,
// the quit handler, the failed-start path, and the local socket through which
// a second copy asks the running one to show its main window.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/settings.h"
#include "base/error.h"

namespace app_main {

struct Args {
  std::optional<std::string> hotkey;
  bool settings = false;
  bool history = false;
  bool after_update = false;
  // Print the data folder and the screenshots folder, and end.
  bool folders = false;
};

// Whole arguments, case-sensitive; the program name is skipped.
Args parse_args(const std::vector<std::string>& argv);

struct StartOptions {
  bool show_settings = false;
  bool show_history = false;
  bool first_run = false;
  bool after_update = false;
};

// "Quarlox 0.2.7 release, written {}, from {}".
std::string start_line();

// Connects the lower floors' hooks to the modules above them (cards,
// clipboard writers, capture, tray); run once before start-up.
void install_hooks();

// The whole life of the process; returns its exit status.
int run(int argc, char** argv);

// Ends a start that cannot go on: logs, alerts, removes the tray item, quits.
void give_up(const std::string& reason);

// The abstract socket name of the copy that uses the current data folder.
std::string socket_name();
// Sent by a second copy; the running copy shows its main window.
inline constexpr std::string_view REOPEN_MESSAGE = "quarlox-show-main-window";

namespace imp {
// What runs as the application is about to quit, whatever asked for the quit
// (a signal, the tray, an update's restart, the session ending).
void quit_handler();
}  // namespace imp

}  // namespace app_main
