// The running copy's local socket: a second copy of the same user asks it to
// show its main window; test builds also take test commands on it.
#pragma once
#include <QObject>
#include <functional>
#include <string>
#include <string_view>

namespace instance {

// Abstract-namespace name from the user id and a hash of the data folder.
std::string socket_name();

// Sends one line to the running copy; false when none listens.
bool send(std::string_view line);

// Listens on the socket; every line from a peer of the same user is handed
// to `on_line` on the UI thread. Lines from other users are refused.
bool listen(QObject* owner, std::function<void(const std::string& line)> on_line);

}  // namespace instance
