// The capture history: records, the store and its events.
#pragma once
#include <filesystem>

namespace history {

// Loads the history (or scans `screenshots` when there is no history file)
// on the "history" thread and starts the UI task that applies its events.
void start(std::filesystem::path screenshots);

}  // namespace history
