// Acting on captures already in the history: uploading a saved capture
// again, taking its Imgur upload down, and the records the upload workers
// leave behind (link lines, gone lines and the events that end busy marks).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "app/settings.h"
#include "library/history.h"

namespace history {

// UI thread. Uploads the entry's file again unless an upload of that capture
// is under way (then nothing happens). Only `id` and `path` are used.
void upload_saved(Entry entry, Settings settings);

// UI thread. Starts the take-down of the entry's upload on an "upload-delete"
// thread; false when it has no delete code, one is under way, or the thread
// could not start.
bool delete_upload(const Entry& entry, Settings settings);

// Records that capture `id`'s upload was taken down: the gone line, then a
// Gone event. Called by the take-down worker.
void link_gone(uint64_t id);

// Records capture `id`'s new link: the link line, then a Linked event.
void record_link(uint64_t id, const std::string& link, const std::optional<std::string>& code);
// Ends the upload mark of a capture whose upload gave no link.
void upload_ended(uint64_t id);
// Ends the take-down mark of a capture whose take-down failed.
void take_down_ended(uint64_t id);

}  // namespace history
