// Acting on captures already in the history: uploading a saved capture
// again, taking its Imgur upload down, and the records the upload workers
// leave behind (link lines, gone lines and the events that end busy marks).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "services/settings.h"
#include "library/history.h"

namespace history {

// UI thread. Uploads the entry's file again unless an upload or a take-down
// of that capture is under way (then nothing happens). Only `id` and `path`
// are used.
void upload_saved(Entry entry, settings::Settings settings);

// UI thread. Starts the take-down of the entry's upload on an "upload-delete"
// thread; false when it has no delete code, a take-down or an upload of it is
// under way, or the thread could not start.
bool delete_upload(const Entry& entry, settings::Settings settings);

// Re-uploads read at most this many files ahead of the upload queue.
inline constexpr size_t READ_AHEAD = 2;

#ifdef QUARLOX_TEST_BUILD
// Until the Upload buttons exist, the "upload <id>" and "take-down <id>" test
// commands make exactly the calls those buttons make.
void register_upload_test_commands();
#endif

namespace imp {
// How the "history-upload" thread reads a capture file; tests replace it.
std::function<base::Result<std::string>(const std::filesystem::path&)>& saved_reader();
}  // namespace imp

}  // namespace history
