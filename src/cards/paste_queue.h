// Pasting several captures one after another from one clipboard item.
#pragma once
#include <filesystem>
#include <vector>

namespace paste_queue {

void start();

// Starts a queue over `files` (UI thread); false when nothing was offered.
bool copy(std::vector<std::filesystem::path> files);

namespace imp {
// Leaves the picture the queue offers on the clipboard and drops the queue.
void stop();
}  // namespace imp

}  // namespace paste_queue
