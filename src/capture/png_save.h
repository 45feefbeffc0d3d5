// The PNG save: a capture's file written whole under a hidden name (or none)
// and named only then, and the clean-up of saves that did not finish.
#pragma once
#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace output {

// Saves `png` in `folder` as "{stem}.png", or "{stem}-{n}.png" with n from 2
// upward when the name is taken; a file that fails half-way is removed. A
// folder or stem that is not UTF-8 is refused: the history could not record it.
// With `note`, the whole file is noted (history_note) before it is named and
// the note's path is put there; a note that cannot be made is logged only.
base::Result<std::filesystem::path> save_png(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view png, std::filesystem::path* note = nullptr);

// On a thread of its own: removes the hidden files of saves that did not
// finish from `screenshots` and its direct subfolders, those whose process
// is gone.
void remove_stale_partials(const std::filesystem::path& screenshots);

// Called when the app quits with deliveries still running: removes the
// hidden files no save will finish (files with no name go with the process),
// and no new save begins.
void drop_unfinished_saves();

#ifdef QUARLOX_TEST_BUILD
namespace imp {
// Tests: a pause between writing a file and naming it ("hold-delivery").
void hold_saves(std::chrono::milliseconds hold);
}  // namespace imp
#endif

}  // namespace output
