// Where the program keeps its files, the log, the single-instance lock, the
// carry-over of the earlier product's folder, and the fatal-error log.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace paths {

using std::filesystem::path;

// The data folder: QUARLOX_HOME when set (read afresh every time), else HOME.
path data_dir();
// `first`, unless nothing stands at `first` and something stands at `second`.
path home_between(const path& first, const path& second);
// The default screenshots folder (not created here).
path screenshots_dir();

// The platform's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::optional<path> support_dir();
// The user's Pictures folder (XDG_PICTURES_DIR from user-dirs.dirs, else ~/Pictures).
std::optional<path> pictures_dir();
std::optional<path> home_dir();

// Appends one time-stamped line to quarlox.log; never fails.
void log(std::string_view message);

// True when this copy may run (it holds the lock until the process ends).
bool claim_single_instance();

// Moves the earlier product's data folder over to the current name.
void carry_over(bool after_update);

namespace imp {
// Tests: a step that runs in carry-over after the old folder was looked
// through and before its files are deleted.
void set_carry_over_step(std::function<void()> step);
}  // namespace imp

// Logs uncaught exceptions and fatal signals with a backtrace.
void install_panic_log();

// Log rotation threshold: a log larger than this is moved aside first.
inline constexpr uintmax_t LOG_LIMIT = 1'048'576;

}  // namespace paths
