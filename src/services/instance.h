// The running copy's local socket: a second copy of the same user asks it to
// show its main window; test builds also take test commands on it, and
// keep the registry of those commands here, beside the socket that serves them.
#pragma once
#include <QObject>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace instance {

// Abstract-namespace name from the user id and a hash of the data folder.
std::string socket_name();

// Sends one line to the running copy; false when none listens or it does not
// take the line within `limit`.
bool send(std::string_view line, std::chrono::milliseconds limit = std::chrono::milliseconds(300));

// Listens on the socket; every line from a peer of the same user is handed
// to `on_line` on the UI thread. Lines from other users are refused.
bool listen(QObject* owner, std::function<void(const std::string& line)> on_line);

#ifdef QUARLOX_TEST_BUILD
// Test builds accept "test <name> <argument>" lines on the local socket and
// run the command registered under that name on the UI thread.
void register_test_command(std::string name, std::function<void(const std::string& argument)> run);
// Runs a "test <name> <argument>" line; false when the line is not one.
bool run_test_command(const std::string& line);
#endif

}  // namespace instance
