// File helpers: whole-file reads, folder creation with a mode, atomic writes.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads a regular file whole, up to the size it has when opened (what is
// appended meanwhile is left for the next read). Anything else (a FIFO, a
// device, a link to one) is refused without waiting. The error keeps the
// system's error number.
Result<std::string> read_file(const std::filesystem::path& path);

// Opens `path` for reading only when it is a regular file: opened without
// blocking (a FIFO or a device never holds the caller up) and checked with
// fstat. Returns the descriptor (O_CLOEXEC); the caller closes it.
Result<int> open_regular(const std::filesystem::path& path);
// The most a small file of settings (ours, or the desktop's) may hold.
inline constexpr size_t SETTINGS_FILE_LIMIT = size_t(1) << 20;

// Reads a regular file of at most `limit` bytes whole; a larger one is an
// error, never cut short.
Result<std::string> read_regular(const std::filesystem::path& path, size_t limit);
// Whether read_regular would find a regular file of at most `limit` bytes
// there now, with its error when not; reads nothing.
Status check_regular(const std::filesystem::path& path, size_t limit);

// Appends `text` to the regular file at `path`, made with `mode` when missing.
// A torn last line (a writer that died mid-line) is ended first, so that the
// text starts a line of its own. Anything but a regular file is refused, so
// an append never blocks on a FIFO nor vanishes into a device.
Status append_regular(const std::filesystem::path& path, std::string_view text, unsigned mode = 0600);

// Creates `dir` and every missing parent with `mode` (before the umask).
Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Writes `bytes` to `tmp`, syncs it and renames it over `path`. Whatever
// stood at `tmp` is removed first (a link, never its target) and the file is
// made afresh (0600, then `mode`), refusing to follow a link put there
// meanwhile.
// Contexts: "writing {what}", "replacing {what}".
Status write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes,
                    unsigned mode, std::string_view what);

// True when the file open at `fd` is not empty and its last byte is not a
// line break: a line torn by a writer that died, to be ended before appending.
bool ends_torn(int fd);

// Writes all of `bytes` to an open descriptor.
Status write_all(int fd, std::string_view bytes);

// True when anything at all stands at `path` (lstat succeeds).
bool exists_entry(const std::filesystem::path& path);

}  // namespace base
