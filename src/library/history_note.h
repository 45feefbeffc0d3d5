// The notes of captures being saved: one empty file in the data folder per
// delivery in flight, named by the saved file's inode and size, made before
// the file gets its name and removed once its history line is written. A
// note left behind names a capture of this app whose line never came; the
// next load adds that capture. The name alone holds the note, so that it can
// be made when the data folder has no room left for any byte.
#pragma once
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace history {

// What identifies the saved file while it is on its way to its name.
struct NoteKey {
  uint64_t inode = 0;
  uint64_t size = 0;
  auto operator<=>(const NoteKey&) const = default;
};

std::filesystem::path notes_dir();
// The note's file name for a key, and the key of a note's file name.
std::string note_name(NoteKey key);
std::optional<NoteKey> note_key(std::string_view name);

// Notes the whole file open at `fd`, about to be named. On success the note
// is on disk (its folder synced) and its path is returned.
base::Result<std::filesystem::path> note_delivery(int fd);
// Removes a note once its capture's line is written; nothing for an empty path.
void clear_note(const std::filesystem::path& note);
// The notes left by earlier runs; those of this run's deliveries are not among them.
std::vector<std::pair<NoteKey, std::filesystem::path>> left_notes();

namespace testing {
// Lets a test program take this run's notes for an earlier run's.
void forget_own_notes();
}  // namespace testing

}  // namespace history
