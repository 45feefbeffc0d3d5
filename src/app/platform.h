// Opening files and links, and alerts.
#pragma once
#include <string>

namespace platform::imp {

// Logs `message`, then shows it in a critical dialog titled "Quarlox" from a
// separate process; returns at once. Callable from any thread.
void alert(const std::string& message);

}  // namespace platform::imp
