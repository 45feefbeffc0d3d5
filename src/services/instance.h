// The running copy's local socket: a second copy of the same user asks it to
// show its main window; test builds also take test commands on it, and
// keep the registry of those commands here, beside the socket that serves them.
#pragma once
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace instance {

// Abstract-namespace name from the user id and a hash of the data folder.
std::string socket_name();

// What became of a line sent to the running copy.
struct Sent {
  enum class Kind {
    Taken,
    NoAnswer,   // none listens, or it did not take the line within the limit
    OtherUser,  // the name is held by another user's socket: nothing was sent
  } kind = Kind::NoAnswer;
  uint32_t holder = 0;  // OtherUser: that user's id
};

// Sends one line to the running copy, only when the socket that listens
// under the name belongs to this user.
Sent send(std::string_view line, std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// Listens on the socket; every line from a peer of the same user is handed
// to `on_line` on the UI thread. Lines from other users are refused.
bool listen(QObject* owner, std::function<void(const std::string& line)> on_line);

// The id of the other user whose socket listens under the name now, if one
// does (after listen failed: who took the name first).
std::optional<uint32_t> held_by_other_user();

// The log of refused peers: another local user may connect as often as it
// likes, so the first refusal is logged at once and the later ones are
// counted into at most one line a minute.
struct Refusals {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> logged;  // when the last line was written
  uint64_t unlogged = 0;                    // refusals since then
};
inline constexpr std::chrono::minutes REFUSAL_LOG_INTERVAL{1};
// Counts one refusal at `now`; the line to log now, if one is due.
std::optional<std::string> refused(Refusals& r, Refusals::Clock::time_point now);
// The line for the refusals not logged yet, once the interval has passed
// since the last line (for a timer that fires then); none otherwise.
std::optional<std::string> refusals_due(Refusals& r, Refusals::Clock::time_point now);

#ifdef QUARLOX_TEST_BUILD
// Test builds accept "test <name> <argument>" lines on the local socket and
// run the command registered under that name on the UI thread.
void register_test_command(std::string name, std::function<void(const std::string& argument)> run);
// Runs a "test <name> <argument>" line; false when the line is not one.
bool run_test_command(const std::string& line);
#endif

}  // namespace instance
