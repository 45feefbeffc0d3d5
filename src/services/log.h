// The program's log, quarlox.log in the data folder, and the fatal-error log
// that writes uncaught exceptions and fatal signals into it.
#pragma once
#include <cstdint>
#include <string_view>

namespace paths {

// Appends one time-stamped line to quarlox.log; never fails.
void log(std::string_view message);

// Logs uncaught exceptions and fatal signals with a backtrace.
void install_panic_log();

// Log rotation threshold: a log larger than this is moved aside first.
inline constexpr uintmax_t LOG_LIMIT = 1'048'576;

}  // namespace paths
